#!/usr/bin/env python3
"""The agent and Debian's rsyslog following files as writers load them, in the same run.

  open-append-close  A writer that opens, appends one line and closes (as `>>` in a shell does) at
                     2,000 lines/s for 15 s into a directory of 2,000 idle files, then the same writer
                     keeping its file open; the agent on each, and rsyslog (imfile, inotify mode) on
                     each. Prints the CPU seconds of every run and the ratios.
  delay-and-copytruncate
                     The agents and rsyslog follow the same file at once, each into a TCP sink of its
                     own: a line's delay at 100 lines/s (median and worst), then lines lost to
                     logrotate `copytruncate` every 3 s at 4,000 lines/s for 30 s (lines that are on
                     disk in a copy or the file but never arrived, and lines that are in no copy:
                     written between logrotate's copy and its truncation, only a reader that read them
                     before the truncation has them).
  copytruncate-names logrotate `copytruncate` (rotate 1000, run every 3 s) on app.log, written at 3,000
                     lines/s for 30 s by a writer that keeps it open (O_APPEND, one write per line),
                     once for each way logrotate names its copies: app.log.N, app.log-DATE (dateext),
                     app.1.log (extension .log) and app-DATE.log (both). The source follows app.log
                     alone. Lines lost, split into those still on disk (in a copy or the file) and
                     those in no copy (written between the copy and the truncation).
  outage             The same source and writer at 2,000 lines/s for 30 s, logrotate `copytruncate`
                     every 3 s; each reader's TCP collector goes down at 5 s as a killed process does
                     (listening socket and connections closed at once, what they held unread lost)
                     and listens again on the same port at 20 s. Lines lost, those still on disk, and
                     those in flight when the collector went down (between the last line it took in
                     before it went and the first it took in after it came back: lost to any
                     forwarder).
  stop-rotation      The same source and writer at 300 lines/s; eight rounds of 3 s. At the start of
                     every other round each reader is stopped (the agents with SIGINT, rsyslog with
                     SIGTERM) while the writer goes on; after --down seconds app.log is copied to
                     app.log.N and truncated (cp, then truncate, as `copytruncate` does), a few lines
                     are written, and the readers start again on their state. Lines lost and those
                     still on disk in the copies.
  stop-rotation-create
                     The same source on app.log, written at 500 lines/s (--rate) for 600 s (--seconds)
                     by a writer that keeps it open and opens it again after each rotation; logrotate
                     `create` (`rotate 5`: app.log renamed app.log.1, the older ones shifted, a new
                     app.log made) every 10 s, every third rotation 2 s after the readers are stopped
                     (SIGTERM, every third stop kill -9) and 2 s before they start again on their
                     state: one stop every 30 s. Lines lost, of them still on disk in app.log or its
                     rotations at the end or in rotations deleted, and lines that arrived twice or more.
  copytruncate-olddir
                     logrotate `copytruncate` with `olddir` (the copies made in another directory,
                     where no copy search looks) on app.log, written at 3,000 lines/s for 30 s by a
                     writer that keeps it open, rotated every 2.5 s: lines lost, split into those still
                     on disk (in a copy or the file) and those in no copy. --beside-writer N adds a
                     writer that opens, appends one line and closes (a shell's `>>`) at N lines/s to
                     other.txt in the same directory, a file no reader follows. --config-pattern has
                     the config name the directory's *.log (logrotate then lists the directory before
                     it opens the file); --before-rotation ls or cat runs `ls`, or `cat other.txt`,
                     in the directory just before each rotation. --levels 1 has the source on logs/*
                     and the file logs/a/app.log, --levels 2 on logs/*/* and logs/a/b/app.log; --levels
                     1,2 --rates 1000,3000 runs a round for each level at each rate and a table of all.
  snapshot-copy      app.log written at 2,000 lines/s for 30 s, one write per line, by a writer that
                     keeps it open; every second copied to snap-<ns>.txt in the same directory and
                     truncated in place (as `cp app.log snap-$(date +%s%N).txt; : > app.log`),
                     between two lines (--no-pause: while the writer goes on). The source follows
                     app.log alone, not the snapshots. Lines lost, split into those still on disk (in
                     a snapshot or the file) and those in no copy.
  twin               app.log followed and twin.log beside it not followed, both written the very same
                     line (a log tee'd to two files): at start, three rounds of 1,000 lines into both
                     while the readers run, then the readers stopped, 100 more lines into both,
                     app.log copied to app.log.R<round> and truncated, the readers started; after a
                     pause, four rounds of 300 lines read, 1 s without a write, app.log copied and
                     truncated, 1.5 s, 100 lines (the copy holds nothing more to read); while
                     running, both at 200 lines/s for 15 s with app.log copied to app.log.R<n> and
                     truncated every 3 s. Lines written to app.log and delivered: doubled (more
                     delivered) or lost (fewer).
  name-churn         One log at 2,000 lines/s, one write per line, while another program makes and
                     deletes a temporary file every 0.9 s in another source's directory (a name no
                     source takes); then the same lines spread over 50 busy files. Prints the CPU
                     seconds of every run and the ratios.
  name-churn-extends The followed files' own directory (pattern *.log) written at 2,000 lines/s for
                     20 s, on app.log alone and then spread over 50 files (app.log among them), while
                     a name that extends a followed name (app.log.tmp), or one that does not
                     (other.tmp), is made and removed twice a second beside them. Prints the CPU
                     seconds of every run and the ratios; --baseline adds runs without a name.
  open-loop          A program that opens and reads every file of a followed directory over and over,
                     writing nothing (`while :; do cat logs/*.log > /dev/null; done`; --loop ls: `ls -l
                     logs` over and over, tail: one long-running `tail -f logs/*.log`, grep: `grep -r`
                     over logs over and over): app.log and 49 idle files, for 30 s each with the
                     directory idle (no loop), with the loop over the idle files, and with the loop
                     while app.log is written at 2,000 lines/s (one write per line). The source takes
                     *.log (--pattern app.log: app.log alone, the others beside it). Prints the CPU
                     seconds of every run and the ratios.
  wildcard-delay     Three sources at once, each on app.log: P (the file P/app.log), W1/* (W1/a/app.log)
                     and W2/*/* (W2/a/b/app.log); a line's delay (median, p90, worst) with each line
                     written to the three files at once, each kept open, at 10 lines/s for 30 s and
                     then 100 lines/s for 30 s (--rates, --seconds); then 8 times (--late), one every
                     1.3 s, a file made with one line in a directory that was there from the start,
                     W2/a/late<k>/app.log (level two) and W1/late<k>/app.log (level one): the seconds
                     until the line arrived.
  file-churn         One directory followed (*.log) while 20 files a second (--rate) are made for 180 s
                     (--seconds), each written a line when made, one at a third and one at two thirds
                     of its life (open, append, close) and deleted after 100 s (--lifetime): about 2,000
                     followed files once the first are deleted. CPU seconds over the churn, open
                     descriptors, resident memory and inotify watches of each reader at its end, and
                     the most watches seen.
  wildcard-idle      5,000 directories W/d0000 ... W/d4999 (--dirs), each with one idle app.log, the
                     source W/* app.log: once every reader follows the files (a line of the last and
                     of the first directory's file arrived) and 10 s more (--settle), the CPU seconds
                     over 60 s idle (--seconds), descriptors, resident memory and inotify watches.
  tree-growth        5,000 directories T/d00000 ... T/d04999 (--dirs), each with one idle app.log, the
                     source T/* app.log: once every reader follows the files, as wildcard-idle waits,
                     30 s idle (--seconds) and then 30 s while 2 directories a second, and in a round
                     of its own 50 (--per-second 2,50), are made under T, each with an app.log of one
                     line carrying its write time: the new lines' delay (median, p90, worst, arrived
                     of written) and each reader's CPU seconds over the growth against its own over
                     the idle time just before.
  tree-churn-beside  The same tree under one source, and a second source on B app.log, written at
                     2,000 lines/s (--rate) for 30 s (--seconds) while 100 directories a second
                     (--per-second) are made under T, each given an app.log and removed 0.2 s later
                     (--churn-life): B/app.log's line delay (median, p90, worst, arrived of written)
                     and each reader's CPU seconds over the 30 s.
  tree-nested        The same tree under one source, and a second source on T/d00000 *.txt, its own
                     directory inside the tree: for 30 s (--seconds) T/d00000 removed and made again
                     twice a second (--remakes; rm -r, mkdir) while one directory a second
                     (--per-second) is made under T, T/n0000 ..., with an app.log of one line carrying
                     its write time: the new lines' delay (median, p90, worst, arrived of written) and
                     each reader's CPU seconds over the 30 s.
                     file-churn, wildcard-idle and the tree modes run each reader alone, one after the
                     other, or with --together all at once on the same files.
  filter-toggle      20 directories S/d00 ... S/d19, each with a.log and keep.log, a source each on
                     *.log; the readers at once, and once every reader follows the files the agents are
                     stopped and started again (their sources then come from the saved positions). Then
                     every file written at 10 lines/s (--rate; one write per line, kept open) for 600 s
                     (--seconds) while every 10 s (--toggle-period) each agent's 20 sources are stored
                     again with orvane-reg (built beside the agent's executable; settings checked every
                     second), with the file filter k*.log, and at the next period *.log again; rsyslog
                     follows keep.log alone, what both filters take. Resident memory and the
                     read-positions file's size at the start, their most (sampled every 60 s) and at the
                     end, CPU seconds over the writing; keep.log's lines written, arrived, missing and
                     arrived twice or more, a.log's arrived and arrived twice or more; the ratios.
  reset-rotation     One directory with app.log and keep.log, a source on *.log; both files written at
                     20 lines/s (--rate; one write per line, kept open and opened again after each
                     rotation) for 240 s (--seconds) while every 2 s (--toggle-period) each agent's
                     source is stored again with orvane-reg (settings checked every second: the services
                     reset at each change), with the file filter keep*.log and *.log in turn, and every
                     5 s (--rotate-period) logrotate `create` (`rotate 10`) renames both and makes them
                     again: rotations that land while the services are reset. rsyslog follows keep.log.
                     Four runs (--runs), each in a work directory of its own, one after the other
                     (--parallel 2: two at once): per run and reader a.log's lines arrived twice or more
                     (those written while the filter leaves app.log out are not expected), keep.log's
                     lines missing and arrived twice or more, the agents' resets, CPU seconds over the
                     writing and the ratios to rsyslog's; a row of all runs.
  main-road          One source on logs/app.log (file filter app.log, no wildcard): once the reader
                     follows the file, 1,000,000 lines (--lines) of about 180 bytes are appended in
                     4 KiB writes as fast as they go, into a sink that only counts them; lines/s from
                     the first line at the sink to the last and CPU seconds from the first write to the
                     last line, each reader alone, over 14 pairs (--pairs) of the agent and the build
                     before (taking turns at going first), rsyslog after each pair; the means and how
                     many pairs the agent won.
  let-go-away        Two agents of one build at once, each on a directory of its own of 20,000 other
                     files (--others; names no source takes) with a.log and k.log, a source on *.log:
                     once a.log was read, both sources are stored again with the file filter k*.log
                     (orvane-reg, built beside the agent's executable; settings checked every second),
                     which lets a.log go, and then a.log is deleted in one directory (the record of a
                     file let go of that is away) and kept in the other. CPU seconds of each over the
                     next 60 s (--seconds) while each k.log is written at 10 lines/s (--rate; 0: idle),
                     and the ratio deleted / kept; rsyslog follows both k.log at the same time. A round
                     for each agent build (--orvane-before: the build before a change).
                     --names-per-second K: while measuring, n.tmp (a name no filter takes) is made and
                     removed K times a second in both directories (0, the default: never).
  waiting-gone       Two agents of one build at once, each on a directory of its own with 1,500 logs
                     f0000.log ... (--files) and busy.log, a source on *.log: each log given 5 lines and
                     read, the agents stopped (SIGTERM), 3 lines appended to each log, each renamed to
                     <log>.1 and made again with 2 lines (logrotate `create`), the agents started: the
                     rotated files are read on from their saved positions, at most 256 held open at
                     once, the others waiting their turn. 1 s after the start the .1 files of logs 300
                     on are deleted in one directory (while they wait) and kept in the other. Over the
                     40 s (--seconds) from the start, each busy.log written at 20 lines/s (--rate): CPU
                     seconds of each, busy.log's line delay (median, p90, worst), the logs' lines arrived
                     of those expected, missing and arrived twice, the ratio deleted / kept, and the
                     agents' WARNING and ERROR lines; rsyslog follows both busy.log at the same time. A
                     round for each agent build (--orvane-before: the build before a change).

The modes but open-append-close run the agent, a second agent build given with --orvane-before (the
build before a change; --orvane-before2 a third, shown as before2) and rsyslog (imfile, inotify mode;
`reopenOnTruncate` where files are truncated; omfwd over TCP) on the same work in the same run: the loss
and delay modes all of them on the same file at once, each into a sink of its own, the CPU modes one
after the other (file-churn, wildcard-idle and the tree modes at once with --together). Each agent run
has a state directory of its own and its settings are imported with `orvane -p`. Everything listens on
127.0.0.1, port 0.
"""
import argparse
import concurrent.futures
import contextlib
import json
import os
import random
import re
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

TICKS = os.sysconf("SC_CLK_TCK")
# Every reader process started (agents and rsyslog), stopped at the end if still running: a run that
# ends early leaves none behind.
STARTED = []
LOGROTATE = "/usr/sbin/logrotate"


class Sink:
    """Keeps the arrival time of every numbered line `<tag>-<n>` it receives, per tag, and counts the
    lines that arrive again (and keeps which). It can go down as a killed collector does and come back
    on its port."""

    NUMBER = re.compile(rb"(bench-probe|oac|keep|delay|ct|out|stop|churn|old|twin|loop|snap|plain|wild1|wild2|late"
                        rb"|born|grow|beside|tga|tgk|create|rra|rrk|lgk|wgf|wgb)-(\d+)")

    def __init__(self):
        self._lock = threading.Lock()
        self.arrived = {}
        self.repeated = {}
        self.again = {}
        self._connections = set()
        self._server = None
        self.port = 0
        self._listen()

    def _listen(self):
        server = socket.socket()
        server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        server.bind(("127.0.0.1", self.port))
        server.listen(16)
        self.port = server.getsockname()[1]
        with self._lock:
            self._server = server
        threading.Thread(target=self._accept, args=(server,), daemon=True).start()

    def _accept(self, server):
        while True:
            try:
                connection, _ = server.accept()
            except OSError:
                return
            with self._lock:
                if self._server is not server:
                    connection.close()
                    return
                self._connections.add(connection)
            threading.Thread(target=self._read, args=(connection,), daemon=True).start()

    def _read(self, connection):
        rest = b""
        while True:
            try:
                data = connection.recv(1 << 16)
            except OSError:
                data = b""
            if not data:
                with self._lock:
                    self._connections.discard(connection)
                return
            now = time.time()
            lines = (rest + data).split(b"\n")
            rest = lines.pop()
            with self._lock:
                if connection not in self._connections:
                    return  # the sink went down: what it had not taken in is lost
                for line in lines:
                    match = Sink.NUMBER.search(line)
                    if match:
                        tag = match.group(1).decode()
                        numbers = self.arrived.setdefault(tag, {})
                        number = int(match.group(2))
                        if number in numbers:
                            self.repeated[tag] = self.repeated.get(tag, 0) + 1
                            self.again.setdefault(tag, set()).add(number)
                        else:
                            numbers[number] = now

    def go_down(self):
        """Closes the listening socket and every connection at once, as a collector killed with SIGKILL
        (a reset to each peer): what the connections held and had not been taken in is lost."""
        with self._lock:
            server, self._server = self._server, None
            connections, self._connections = self._connections, set()
        for s in [server] + list(connections):
            try:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()

    def come_back(self):
        """Listens again on the same port."""
        self._listen()

    def count(self, tag):
        with self._lock:
            return len(self.arrived.get(tag, {}))

    def times(self, tag):
        with self._lock:
            return dict(self.arrived.get(tag, {}))

    def repeats(self, tag):
        with self._lock:
            return self.repeated.get(tag, 0)

    def lines_again(self, tag):
        """The numbers of the `tag` lines that arrived twice or more."""
        with self._lock:
            return set(self.again.get(tag, ()))


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def stop(process, how=signal.SIGTERM):
    process.send_signal(how)
    try:
        process.wait(60)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def wait_for(condition, limit):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.05)
    return condition()


def wait_settled(sink, tag, total, quiet=3, limit=60):
    """Waits until every line arrived, or none arrived for `quiet` seconds (at most `limit`)."""
    deadline = time.monotonic() + limit
    count, since = -1, time.monotonic()
    while time.monotonic() < deadline and sink.count(tag) < total:
        if sink.count(tag) != count:
            count, since = sink.count(tag), time.monotonic()
        elif time.monotonic() - since >= quiet:
            return
        time.sleep(0.1)


def probe_lines(path, sinks, limit=120, first=0):
    """Appends probe lines to `path` until every sink has one more (each reader follows the file), for
    `limit` seconds at most; returns the sinks that have none. Probes of several files take numbers of
    their own (`first`): a sink counts a number once."""
    if isinstance(sinks, Sink):
        sinks = [sinks]
    before = [sink.count("bench-probe") for sink in sinks]

    def missing():
        return [sink for sink, count in zip(sinks, before) if sink.count("bench-probe") <= count]
    for n in range(first, first + int(limit / 0.2)):
        with open(path, "a") as out:
            out.write(f"bench-probe-{n}\n")
        if wait_for(lambda: not missing(), 0.2):
            return []
    return missing()


def probe_until_read(path, sinks, limit=120, first=0):
    """Appends probe lines to `path` until every sink has one more: each reader follows the file."""
    if probe_lines(path, sinks, limit, first):
        sys.exit(f"no probe line arrived from {path}")


def probe_file(directory):
    return os.path.join(directory, "bench-probe.log")


def clean_env():
    return {k: v for k, v in os.environ.items() if not k.startswith("ORVANE_")}


# Where the agent keeps its sources in its settings hive (orvane-reg's key name).
SOURCES_KEY = r"HKLM\SOFTWARE\Brenmoor\Orvane\Log"


def registry_tool(orvane):
    """orvane-reg, built beside the agent's executable."""
    return os.path.join(os.path.dirname(os.path.abspath(orvane)), "orvane-reg")


def source_texts(directories, pattern):
    """The stored sources, by value name: Log1 on the first directory and so on, each on the files
    matching `pattern` or, for a (directory, pattern) pair, its own; a source keeps its uuid however
    often it is stored."""
    sources = {}
    for n, directory in enumerate(directories, 1):
        directory, files = directory if isinstance(directory, tuple) else (directory, pattern)
        sources[f"Log{n}"] = (f'logtype=0logval=""linetype=0lineval="1"watchtype=0watchval="1"'
                              f'dirfilter="{directory}"filefilter="{files}"features=0state=1'
                              f'uuid=be7c0000-0000-4000-8000-{n + 1:012d}')
    return sources


class Agent:
    """The agent with one source on the files matching `pattern` (*.log) in each directory given, or on
    the files of its own pattern for a (directory, pattern) pair. The console is off: the agent listens
    on nothing, and agents run side by side. `check_time` shortens the seconds between its settings
    checks (ORVANE_CHECK_TIME)."""

    def __init__(self, orvane, work, directories, port, pattern="*.log", check_time=None):
        if isinstance(directories, str):
            directories = [directories]
        self.orvane = orvane
        self.state = os.path.join(work, "state")
        os.makedirs(self.state, mode=0o700)
        self.env = clean_env()
        self.env["ORVANE_STATE_DIR"] = self.state
        if check_time:
            self.env["ORVANE_CHECK_TIME"] = str(check_time)
        self.log = open(os.path.join(work, "orvane.log"), "ab")
        sources = source_texts(directories, pattern)
        document = {"APIVersion": "2", "Header": {}, "Configuration": {
            "Network": {"Destination1Host": "127.0.0.1", "Destination1Port": str(port),
                        "Destination1SocketType": "1", "Destination1Format": "5", "Destination1Delimiter": "\t"},
            "Config": {"HeartBeat": "0", "CachePath": self.state},
            "Remote": {"Allow": "0"},
            "Log": sources}}
        settings = os.path.join(work, "settings.json")
        with open(settings, "w") as out:
            json.dump(document, out)
        if subprocess.run([orvane, "-p", settings], env=self.env, stdout=self.log, stderr=self.log).returncode:
            sys.exit(f"the settings import failed; see {self.log.name}")
        self.start()

    def start(self):
        self.process = subprocess.Popen([self.orvane, "-c"], env=self.env, stdout=self.log, stderr=self.log,
                                        stdin=subprocess.DEVNULL)
        STARTED.append((self.process, signal.SIGINT))

    def halt(self):
        """Sends SIGINT, as Ctrl+C at the console does."""
        self.process.send_signal(signal.SIGINT)

    def stop(self):
        stop(self.process, signal.SIGINT)

    def store_sources(self, directories, pattern):
        """Stores the sources again while the agent runs, one orvane-reg add each (orvane-reg beside the
        agent's executable), as a hand edit does: the agent takes them at its next settings check."""
        for name, text in source_texts(directories, pattern).items():
            stored = subprocess.run([registry_tool(self.orvane), "add", SOURCES_KEY, name, "REG_SZ", text],
                                    env=self.env, stdout=self.log, stderr=self.log)
            if stored.returncode:
                raise RuntimeError(f"orvane-reg could not store {name}; see {self.log.name}")

    def resets(self):
        """The times the agent started its services again after a settings check, so far."""
        with open(self.log.name, "rb") as log:
            return log.read().count(b"Agent Internal Reset")

    def positions_size(self):
        """The size of the read-positions file in bytes (None before the agent first saves it)."""
        with contextlib.suppress(OSError):
            return os.path.getsize(os.path.join(self.state, "logaudit", "read-positions"))
        return None


class Rsyslog:
    """rsyslog with one imfile input per file pattern given. With `retry`, the forwarding action is
    retried for ever, every second at first (rsyslog's default gives up and drops)."""

    def __init__(self, work, patterns, port, truncation=False, retry=False):
        if isinstance(patterns, str):
            patterns = [patterns]
        os.makedirs(os.path.join(work, "spool"))
        self.conf = os.path.join(work, "rsyslog.conf")
        self.pid = os.path.join(work, "pid")
        with open(self.conf, "w") as out:
            out.write(f'global(workDirectory="{work}/spool")\n'
                      'module(load="imfile" mode="inotify")\n'
                      'ruleset(name="forward") {\n'
                      f'  action(type="omfwd" target="127.0.0.1" port="{port}" protocol="tcp"'
                      ' template="RSYSLOG_SyslogProtocol23Format"'
                      + (' action.resumeRetryCount="-1" action.resumeInterval="1"' if retry else "") + ')\n'
                      '}\n')
            for pattern in patterns:
                out.write(f'input(type="imfile" file="{pattern}" tag="app" ruleset="forward" freshStartTail="on"'
                          + (' reopenOnTruncate="on"' if truncation else "") + ")\n")
        self.log = open(os.path.join(work, "rsyslogd.log"), "ab")
        self.start()

    def start(self):
        self.process = subprocess.Popen(["/usr/sbin/rsyslogd", "-n", "-f", self.conf, "-i", self.pid],
                                        stdout=self.log, stderr=self.log, stdin=subprocess.DEVNULL)
        STARTED.append((self.process, signal.SIGTERM))

    def halt(self):
        """Sends SIGTERM; rsyslog keeps imfile's positions in its work directory."""
        self.process.send_signal(signal.SIGTERM)

    def stop(self):
        stop(self.process)


def reader_builds(options):
    """The readers compared: (name, agent executable), rsyslog with none."""
    readers = [("agent", options.orvane)]
    if options.orvane_before:
        readers.append(("before", options.orvane_before))
    if options.orvane_before2:
        readers.append(("before2", options.orvane_before2))
    readers.append(("rsyslog", None))
    return readers


class Reader:
    """One reader of shared work into a sink of its own: an agent build, or rsyslog."""

    def __init__(self, name, orvane, work_root, directory, pattern, retry=False, check_time=None):
        """`directory` is one source's directory (a wildcard path, as `logs/*`, is one) or a list of them,
        each a source of its own with the same file pattern, or with its own as a (directory, pattern)
        pair. `check_time`: an agent's seconds between settings checks."""
        self.name = name
        self.sink = Sink()
        work = os.path.join(work_root, name)
        os.makedirs(work)
        directories = [directory] if isinstance(directory, str) else list(directory)
        if orvane:
            self.daemon = Agent(orvane, work, directories, self.sink.port, pattern, check_time)
        else:
            self.daemon = Rsyslog(work, [os.path.join(*d) if isinstance(d, tuple) else os.path.join(d, pattern)
                                         for d in directories], self.sink.port, truncation=True, retry=retry)

    @property
    def pid(self):
        return self.daemon.process.pid


def start_readers(options, work_root, directory, pattern, retry=False, builds=None):
    """A reader of each build (every build compared unless `builds` names some)."""
    return [Reader(name, orvane, work_root, directory, pattern, retry)
            for name, orvane in (builds or reader_builds(options))]


def halt_readers(readers, how=None):
    """Stops every reader at once (its own way, or with the signal `how`) and waits for each."""
    for reader in readers:
        if how:
            reader.daemon.process.send_signal(how)
        else:
            reader.daemon.halt()
    for reader in readers:
        try:
            reader.daemon.process.wait(60)
        except subprocess.TimeoutExpired:
            reader.daemon.process.kill()
            reader.daemon.process.wait()


def paced(rate, seconds, write_batch):
    """Calls write_batch(first, count) every 10 ms so that rate lines a second are written."""
    started = time.monotonic()
    written = 0
    while True:
        elapsed = time.monotonic() - started
        if elapsed >= seconds:
            break
        due = min(int(elapsed * rate) + 1, int(seconds * rate))
        if due > written:
            write_batch(written, due - written)
            written = due
        time.sleep(0.01 - (time.monotonic() - started) % 0.01)
    return written


def paced_lines(rate, seconds, write_line, first=0):
    """Calls write_line(n) for each line at its own time, (n - first) / rate seconds after the start (a
    writer that logs as things happen, not in batches); returns the number after the last line."""
    started = time.monotonic()
    end = first + int(rate * seconds)
    for n in range(first, end):
        wait = started + (n - first) / rate - time.monotonic()
        if wait > 0:
            time.sleep(wait)
        write_line(n)
    return end


def print_runs(results, heading):
    """Prints the heading, then each run's CPU seconds and lines written and arrived; returns the ratio
    of two runs' CPU seconds, by name."""
    print(f"\n{heading}\n")
    print(f"{'run':32} {'CPU s':>8} {'written':>9} {'arrived':>9}")
    for name, (cpu, written, arrived) in results.items():
        print(f"{name:32} {cpu:8.2f} {written:9} {arrived:9}")

    def ratio(a, b):
        return results[a][0] / results[b][0] if results[b][0] > 0 else float("inf")
    return ratio


def line(tag, number):
    return f"{tag}-{number} {'x' * 100}\n"


def append_open(path):
    return os.open(path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)


# ----- copy-and-truncate ----------------------------------------------------------------------------------


class Logrotate:
    """Debian's logrotate with `copytruncate` and `rotate 1000` on one file (or the files a pattern
    names), run with -f every `period` seconds; `settings` are further lines of the file's block (how
    copies are named, where they go); `before()`, when given, is called just before each run. `style`
    replaces copytruncate and rotate 1000 (as `create` and `rotate 5`); rotate() runs it once, for a
    caller that keeps its own schedule."""

    def __init__(self, work, path, settings=(), period=3, before=None, style=("copytruncate", "rotate 1000")):
        self.conf = os.path.join(work, "logrotate.conf")
        self.state = os.path.join(work, "logrotate.state")
        with open(self.conf, "w") as out:
            out.write(f"{path} {{\n" + "".join(f"  {setting}\n" for setting in style)
                      + "  missingok\n  nocompress\n" + "".join(f"  {setting}\n" for setting in settings) + "}\n")
        self.period = period
        self.before = before
        self.rotations = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run)

    def rotate(self):
        done = subprocess.run([LOGROTATE, "-f", "-s", self.state, self.conf], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
        self.rotations += done.returncode == 0

    def _run(self):
        while not self._stop.wait(self.period):
            if self.before:
                self.before()
            self.rotate()

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *_):
        self._stop.set()
        self._thread.join()


def copy_and_truncate(path, copy):
    """What `copytruncate` does: the file copied, then truncated in place (its writers keep it open)."""
    shutil.copyfile(path, copy)
    os.truncate(path, 0)


def numbers_on_disk(directory, tag):
    """The numbers of the `tag` lines that some file of the directory holds (copies and the file)."""
    numbers = set()
    pattern = re.compile(tag.encode() + rb"-(\d+)")
    for name in os.listdir(directory):
        with open(os.path.join(directory, name), "rb") as copy:
            numbers.update(int(m.group(1)) for m in pattern.finditer(copy.read()))
    return numbers


class Losses:
    """A reader's lost lines: never arrived, of them still on disk or in no copy, and lines that arrived
    twice."""

    def __init__(self, sink, tag, total, on_disk):
        self.arrived = sink.times(tag)
        self.lost = set(range(total)) - set(self.arrived)
        self.on_disk = self.lost & on_disk
        self.in_no_copy = self.lost - on_disk
        self.twice = sink.repeats(tag)


def spans(numbers, most=6):
    """The numbers as ranges, `most` of them at most: "900-1079 2700-2702 ..."."""
    runs = []
    for n in sorted(numbers):
        if runs and runs[-1][1] == n - 1:
            runs[-1][1] = n
        else:
            runs.append([n, n])
    text = " ".join(f"{a}-{b}" if a != b else f"{a}" for a, b in runs[:most])
    return text + (f" ... ({len(runs)} ranges)" if len(runs) > most else "")


LOSS_HEADING = f"{'lost':>7} {'on disk':>8} {'no copy':>8} {'twice':>6}"


def loss_columns(losses):
    return f"{len(losses.lost):7} {len(losses.on_disk):8} {len(losses.in_no_copy):8} {losses.twice:6}"


def print_lost(rows):
    """Under a table: the lines each run lost, as ranges of their numbers (rows of (name, Losses))."""
    for name, losses in rows:
        if losses.lost:
            print(f"  {name} lost: {spans(losses.lost)}")


def print_losses(readers, tag, total, on_disk):
    """Prints each reader's losses of the `tag` lines, one row each, and then the lines lost; stops the
    readers; returns {reader name: Losses}."""
    print(f"{'reader':8} {LOSS_HEADING}")
    rows = []
    for reader in readers:
        rows.append((reader.name, Losses(reader.sink, tag, total, on_disk)))
        print(f"{reader.name:8} {loss_columns(rows[-1][1])}")
        reader.daemon.stop()
    print()
    print_lost(rows)
    return dict(rows)


def settle(readers, tag, total, quiet=3, limit=60):
    """Waits until every reader has every line, or none arrived at any for `quiet` seconds (at most
    `limit`)."""
    deadline = time.monotonic() + limit
    counts, since = None, time.monotonic()
    while time.monotonic() < deadline:
        now = [reader.sink.count(tag) for reader in readers]
        if min(now) >= total:
            return
        if now != counts:
            counts, since = now, time.monotonic()
        elif time.monotonic() - since >= quiet:
            return
        time.sleep(0.1)


def rotated_run(work, directory, readers, rate, seconds, settings, write_line, tag, on_start=None, quiet=3,
                limit=60, period=3, names="app.log", before=None):
    """Writes app.log at `rate` lines/s for `seconds`, one write_line(n) each, while logrotate copies and
    truncates it (its config naming `names` in the directory) every `period` s, before() called just
    before each rotation (on_start() called as the writing starts); waits until every reader has every
    line or none came for `quiet` seconds; returns (lines written, numbers on disk, logrotate runs that
    rotated)."""
    path = os.path.join(directory, names)
    with Logrotate(work, path, settings, period, before) as rotation:
        if on_start:
            on_start()
        total = paced_lines(rate, seconds, write_line)
    settle(readers, tag, total, quiet, limit)
    return total, numbers_on_disk(directory, tag), rotation.rotations


def level_tree(root, levels):
    """A source `levels` wildcard levels under root: its directory filter (root, root/*, root/*/*) and
    the directory of its app.log (root, root/a, root/a/b)."""
    return root + "/*" * levels, os.path.join(root, *["a", "b", "c", "d"][:levels])


def followed_app_log(options, work, levels=0):
    """The readers on a fresh directory whose source takes app.log alone, each reading it; returns the
    directory of app.log, the readers and app.log opened for appending. With `levels`, the source is
    logs/* (app.log in logs/a), logs/*/* (logs/a/b), ...: the file is made before the readers start."""
    dirfilter, directory = level_tree(os.path.join(work, "logs"), levels)
    os.makedirs(directory)
    path = os.path.join(directory, "app.log")
    if levels:
        with open(path, "w"):
            pass
    readers = start_readers(options, work, dirfilter, "app.log", retry=True)
    probe_until_read(path, [reader.sink for reader in readers])
    return directory, readers, append_open(path)


# ----- open-append-close --------------------------------------------------------------------------------


def idle_directory(work, count, followed):
    # Idle files beside the log cost a reader that scans the directory at every notice; with
    # --idle-followed they match the source too and both readers follow every one of them.
    directory = os.path.join(work, "watch")
    os.makedirs(directory)
    suffix = "log" if followed else "txt"
    for n in range(count):
        with open(os.path.join(directory, f"idle-{n:05d}.{suffix}"), "w") as out:
            out.write(f"idle file {n}\n")
    return directory


def oac_writer(path):
    def write(first, count):
        for n in range(first, first + count):
            fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
            os.write(fd, line("oac", n).encode())
            os.close(fd)
    return write


def keep_writer(path):
    fd = append_open(path)

    def write(first, count):
        os.write(fd, "".join(line("keep", n) for n in range(first, first + count)).encode())
    return write


def load_run(name, reader, options, work_root):
    """One reader over a fresh directory of idle files; returns (CPU s, lines written, lines arrived)."""
    work = os.path.join(work_root, name)
    os.makedirs(work)
    directory = idle_directory(work, options.idle, options.idle_followed)
    sink = Sink()
    if reader == "agent":
        process = Agent(options.orvane, work, directory, sink.port).process
    else:
        process = Rsyslog(work, os.path.join(directory, "*.log"), sink.port).process
    probe_until_read(probe_file(directory), sink)
    tag = "oac" if name.endswith("open-append-close") else "keep"
    path = os.path.join(directory, "app.log")
    write = oac_writer(path) if tag == "oac" else keep_writer(path)
    before = cpu_seconds(process.pid)
    written = paced(options.rate, options.seconds, write)
    wait_for(lambda: sink.count(tag) >= written, 60)
    cpu = cpu_seconds(process.pid) - before
    stop(process)
    return cpu, written, sink.count(tag)


def open_append_close(options, work_root):
    results = {}
    for reader in ("agent", "rsyslog"):
        for writer in ("open-append-close", "keep-open"):
            name = f"{reader}-{writer}"
            print(f"{name} ...", flush=True)
            results[name] = load_run(name, reader, options, work_root)
    ratio = print_runs(results, f"{options.rate} lines/s for {options.seconds} s into a directory of "
                       f"{options.idle} idle files"
                       f"{' (followed)' if options.idle_followed else ' (not matching the source)'}")
    print(f"\nagent open-append-close / agent keep-open     {ratio('agent-open-append-close', 'agent-keep-open'):.2f}"
          "  (target at most 1.5)")
    print(f"agent open-append-close / rsyslog open-append-close  "
          f"{ratio('agent-open-append-close', 'rsyslog-open-append-close'):.2f}  (target below 1)")


# ----- name churn -----------------------------------------------------------------------------------------


def churn_names(directory, period, stop_churning, name_of):
    """Makes and deletes a file named name_of(n) every `period` seconds."""
    n = 0
    while not stop_churning.wait(period):
        path = os.path.join(directory, name_of(n))
        with open(path, "w") as out:
            out.write("temporary\n")
        os.unlink(path)
        n += 1


def line_writer(paths):
    """One write per line, the lines dealt to the files in turn; each file kept open."""
    fds = [append_open(path) for path in paths]

    def write(n):
        os.write(fds[n % len(fds)], line("churn", n).encode())
    return write, fds


def churn_run(name, orvane, names, churn, options, work_root, other_source=True):
    """One reader (rsyslog where `orvane` is None) over a log directory holding the files `names`, with
    a name made and removed every churn period: churn is (directory, name_of), the directory "logs" or
    "other" (a second source's directory, followed with `other_source`). Returns (CPU s, lines written,
    lines arrived)."""
    work = os.path.join(work_root, name)
    directories = {"logs": os.path.join(work, "logs"), "other": os.path.join(work, "other")}
    followed = [directories["logs"]] + ([directories["other"]] if other_source else [])
    for directory in directories.values():
        os.makedirs(directory)
    sink = Sink()
    if orvane is None:
        process = Rsyslog(work, [os.path.join(directory, "*.log") for directory in followed], sink.port).process
    else:
        process = Agent(orvane, work, followed, sink.port).process
    write, fds = line_writer([os.path.join(directories["logs"], file) for file in names])
    probe_until_read(probe_file(directories["logs"]), sink)
    stop_churning = threading.Event()
    churner = None
    if churn:
        churn_directory, name_of = churn
        churner = threading.Thread(target=churn_names, args=(directories[churn_directory], options.churn_period,
                                                             stop_churning, name_of))
    before = cpu_seconds(process.pid)
    if churner:
        churner.start()
    try:
        written = paced_lines(options.rate, options.seconds, write)
        wait_for(lambda: sink.count("churn") >= written, 60)
        cpu = cpu_seconds(process.pid) - before
    finally:
        stop_churning.set()
        if churner:
            churner.join()
        for fd in fds:
            os.close(fd)
    stop(process)
    return cpu, written, sink.count("churn")


def name_churn(options, work_root):
    readers = reader_builds(options)
    layouts = [(1, "one-file")] + ([(options.busy, f"{options.busy}-files")] if options.busy > 0 else [])
    results = {}
    for files, layout in layouts:
        for reader, orvane in readers:
            name = f"{reader}-{layout}"
            print(f"{name} ...", flush=True)
            results[name] = churn_run(name, orvane, [f"busy-{n:02d}.log" for n in range(files)],
                                      ("other", lambda n: f"tmp.{n:06d}"), options, work_root)
    ratio = print_runs(results, f"{options.rate} lines/s for {options.seconds} s, one write per line; a temporary "
                       f"file made and deleted every {options.churn_period} s in another source's directory")
    print()
    for _, layout in layouts:
        if options.orvane_before:
            print(f"{layout:10} agent / before   {ratio(f'agent-{layout}', f'before-{layout}'):6.2f}  (target at most 1.5)")
        print(f"{layout:10} agent / rsyslog  {ratio(f'agent-{layout}', f'rsyslog-{layout}'):6.2f}  (target below 1)")
        if options.orvane_before:
            print(f"{layout:10} before / rsyslog {ratio(f'before-{layout}', f'rsyslog-{layout}'):6.2f}")


def name_churn_extends(options, work_root):
    """A name made and removed beside the followed files, in their own directory: app.log.tmp extends
    the followed name app.log, other.tmp extends none."""
    readers = reader_builds(options)
    layouts = [(1, "one-file")] + ([(options.busy, f"{options.busy}-files")] if options.busy > 0 else [])
    names = [("app.log.tmp", ("logs", lambda n: "app.log.tmp")), ("other.tmp", ("logs", lambda n: "other.tmp"))]
    if options.baseline:
        names.insert(0, ("no-name", None))
    results = {}
    for files, layout in layouts:
        followed = ["app.log"] + [f"busy-{n:02d}.log" for n in range(1, files)]
        for label, churn in names:
            for reader, orvane in readers:
                name = f"{reader}-{layout}-{label}"
                print(f"{name} ...", flush=True)
                results[name] = churn_run(name, orvane, followed, churn, options, work_root, other_source=False)
    ratio = print_runs(results, f"{options.rate} lines/s for {options.seconds} s, one write per line, over the "
                       f"files of one source (*.log); a name made and removed every {options.churn_period} s "
                       "beside them")
    print()
    for _, layout in layouts:
        for label, _ in names:
            key = f"{layout}-{label}"
            pairs = [("agent", "rsyslog", "  (target at most 1)")]
            if options.orvane_before:
                pairs += [("before", "rsyslog", ""), ("agent", "before", "")]
            for a, b, target in pairs:
                print(f"{key:26} {a + ' / ' + b:34} {ratio(f'{a}-{key}', f'{b}-{key}'):6.2f}{target}")
            if options.baseline and label != "no-name":
                for reader, _ in readers:
                    print(f"{key:26} {reader + ' / ' + reader + ' without a name':34} "
                          f"{ratio(f'{reader}-{key}', f'{reader}-{layout}-no-name'):6.2f}")


# ----- open loop -----------------------------------------------------------------------------------------


OPEN_LOOP_SCENARIOS = ("idle", "open-loop", "open-loop-writing")

# The programs of the loop over the directory (a shell script given the directory as $1), and how a
# heading names each.
OPEN_LOOPS = {
    "cat": ('while :; do cat "$1"/*.log > /dev/null; done', "`cat` over and over"),
    "ls": ('while :; do ls -l "$1" > /dev/null; done', "`ls -l` of the directory over and over"),
    "tail": ('exec tail -f "$1"/*.log > /dev/null', "one long-running `tail -f` over the files"),
    "grep": ('while :; do grep -r no-such-text "$1" > /dev/null; done', "`grep -r` over the directory over and over"),
}


def open_loop_run(name, orvane, scenario, options, work_root):
    """One reader (rsyslog where `orvane` is None) over a directory of app.log and idle files: idle, or
    under the loop program (--loop), or so while app.log is written. Returns (CPU s, lines written,
    lines arrived)."""
    work = os.path.join(work_root, name)
    directory = os.path.join(work, "logs")
    os.makedirs(directory)
    path = os.path.join(directory, "app.log")
    with open(path, "w"):
        pass
    for n in range(1, options.files):
        with open(os.path.join(directory, f"idle-{n:02d}.log"), "w") as out:
            out.write(f"idle file {n}\n")
    sink = Sink()
    if orvane is None:
        process = Rsyslog(work, os.path.join(directory, options.pattern), sink.port).process
    else:
        process = Agent(orvane, work, directory, sink.port, options.pattern).process
    probe_until_read(path, sink)
    write, fds = line_writer([path])
    loop = None
    before = cpu_seconds(process.pid)
    if scenario != "idle":
        loop = subprocess.Popen(["bash", "-c", OPEN_LOOPS[options.loop][0], "open-loop", directory],
                                start_new_session=True, stdin=subprocess.DEVNULL)
    try:
        if scenario == "open-loop-writing":
            written = paced_lines(options.rate, options.seconds, lambda n: os.write(fds[0], line("loop", n).encode()))
        else:
            time.sleep(options.seconds)
            written = 0
    finally:
        if loop:
            os.killpg(loop.pid, signal.SIGKILL)
            loop.wait()
        for fd in fds:
            os.close(fd)
    wait_for(lambda: sink.count("loop") >= written, 60)
    cpu = cpu_seconds(process.pid) - before
    stop(process)
    return cpu, written, sink.count("loop")


def open_loop(options, work_root):
    readers = reader_builds(options)
    results = {}
    for scenario in OPEN_LOOP_SCENARIOS:
        for reader, orvane in readers:
            name = f"{reader}-{scenario}"
            print(f"{name} ...", flush=True)
            results[name] = open_loop_run(name, orvane, scenario, options, work_root)
    ratio = print_runs(results, f"app.log and {options.files - 1} idle files, the source on {options.pattern}, "
                       f"{options.seconds} s each: idle; {OPEN_LOOPS[options.loop][1]} (nothing written); so while "
                       f"app.log is written at {options.rate} lines/s")
    print()
    for reader, _ in readers:
        target = "  (target at most 2)" if reader == "agent" else ""
        print(f"{reader + ' open-loop / idle':34} {ratio(f'{reader}-open-loop', f'{reader}-idle'):6.2f}{target}")
    pairs = [("agent", "rsyslog", "  (target at most 1)")]
    if options.orvane_before:
        pairs += [("before", "rsyslog", ""), ("agent", "before", "")]
    for scenario in OPEN_LOOP_SCENARIOS[1:]:
        for a, b, target in pairs:
            text = f"{scenario} {a} / {b}"
            print(f"{text:34} {ratio(f'{a}-{scenario}', f'{b}-{scenario}'):6.2f}"
                  f"{target if scenario == 'open-loop-writing' else ''}")


# ----- delay and copy-truncate ----------------------------------------------------------------------------


def delay_and_copytruncate(options, work_root):
    directory = os.path.join(work_root, "watch")
    os.makedirs(directory)
    readers = start_readers(options, work_root, directory, "*.log")
    probe_until_read(probe_file(directory), [reader.sink for reader in readers])
    path = os.path.join(directory, "app.log")

    # A line's delay: written with its time, kept open, 100 lines/s.
    written_at = {}
    keep = append_open(path)

    def write_delay(first, count):
        for n in range(first, first + count):
            written_at[n] = time.time()
            os.write(keep, line("delay", n).encode())
    total = paced(100, options.delay_seconds, write_delay)
    for reader in readers:
        wait_for(lambda: reader.sink.count("delay") >= total, 30)
    print(f"\na line's delay at 100 lines/s, {total} lines")
    for reader in readers:
        delays = [at - written_at[n] for n, at in reader.sink.times("delay").items() if n in written_at]
        if delays:
            print(f"  {reader.name:8} median {statistics.median(delays):.3f} s   worst {max(delays):.3f} s"
                  f"   ({len(delays)} of {total} arrived)")
        else:
            print(f"  {reader.name:8} no line arrived")

    # Copy-and-truncate by logrotate every 3 s at 4,000 lines/s.
    def write_ct(first, count):
        os.write(keep, "".join(line("ct", n) for n in range(first, first + count)).encode())
    with Logrotate(work_root, path):
        total = paced(4000, options.rotate_seconds, write_ct)
    for reader in readers:
        wait_settled(reader.sink, "ct", total)
    on_disk = numbers_on_disk(directory, "ct")
    print(f"\nlogrotate copytruncate every 3 s at 4,000 lines/s for {options.rotate_seconds} s: {total} lines, "
          f"{total - len(on_disk)} of them in no copy (written between the copy and the truncation: only a "
          "reader that read them before the truncation has them)")
    for reader in readers:
        losses = Losses(reader.sink, "ct", total, on_disk)
        print(f"  {reader.name:8} lost {len(losses.lost):6}   of them on disk {len(losses.on_disk):6}   in no copy "
              f"{len(losses.in_no_copy):6}")
    os.close(keep)
    for reader in readers:
        reader.daemon.stop()


# ----- copy-and-truncate with each naming of the copies ---------------------------------------------------

NAMINGS = [
    ("app.log.N", []),
    ("app.log-DATE", ["dateext", "dateformat -%Y%m%d-%s"]),
    ("app.1.log", ["extension .log"]),
    ("app-DATE.log", ["dateext", "dateformat -%Y%m%d-%s", "extension .log"]),
]


def copytruncate_names(options, work_root):
    rows = []
    for naming, settings in NAMINGS:
        print(f"copies named {naming} ...", flush=True)
        work = os.path.join(work_root, naming)
        os.makedirs(work)
        directory, readers, fd = followed_app_log(options, work)
        total, on_disk, rotations = rotated_run(work, directory, readers, options.rate, options.seconds, settings,
                                                lambda n: os.write(fd, line("ct", n).encode()), "ct")
        os.close(fd)
        for reader in readers:
            rows.append((naming, reader.name, total, total - len(on_disk), rotations,
                         Losses(reader.sink, "ct", total, on_disk)))
            reader.daemon.stop()
    print(f"\nlogrotate copytruncate (rotate 1000) every 3 s, app.log written at {options.rate} lines/s for "
          f"{options.seconds} s, one write per line; the source follows app.log alone. 'no copy' lines were written "
          "between a copy and its truncation: only a reader that read them before the truncation has them\n")
    print(f"{'copies':14} {'reader':8} {'written':>8} {'in no copy':>11} {'rotations':>9}  {LOSS_HEADING}")
    for naming, reader, total, nowhere, rotations, losses in rows:
        print(f"{naming:14} {reader:8} {total:8} {nowhere:11} {rotations:9}  {loss_columns(losses)}")
    print()
    print_lost([(f"{naming} {reader}", losses) for naming, reader, _, _, _, losses in rows])
    print()
    by = {(naming, reader): losses for naming, reader, _, _, _, losses in rows}
    for naming, _ in NAMINGS:
        agent = len(by[(naming, "agent")].lost)
        others = [(name, len(losses.lost)) for (n, name), losses in by.items() if n == naming and name != "agent"]
        print(f"{naming:14} agent lost {agent:6}   " + "   ".join(f"{name} {lost}" for name, lost in others)
              + "   (target: no more than either)")


# ----- copy-and-truncate into another directory ----------------------------------------------------------


# What is run in the log's directory just before each rotation: a listing of it, or an open of a file
# of it that no source follows.
BEFORE_ROTATION = {"ls": ["ls"], "cat": ["cat", "other.txt"]}


def olddir_run(options, work_root, levels, rate):
    """One round of copytruncate-olddir: app.log `levels` wildcard levels under the source's directory,
    written at `rate` lines/s. Returns (lines written, lines in no copy, rotations, {reader: Losses})."""
    old = os.path.join(work_root, "old")
    os.makedirs(old)
    directory, readers, fd = followed_app_log(options, work_root, levels)
    beside = None
    if options.beside_writer:
        other = oac_writer(os.path.join(directory, "other.txt"))
        beside = threading.Thread(target=paced, args=(options.beside_writer, options.seconds, other))
    before = None
    if options.before_rotation:
        if not os.path.exists(os.path.join(directory, "other.txt")):
            with open(os.path.join(directory, "other.txt"), "w") as out:
                out.write("a file no source follows\n")

        def before():
            subprocess.run(BEFORE_ROTATION[options.before_rotation], cwd=directory, stdout=subprocess.DEVNULL)
    names = "*.log" if options.config_pattern else "app.log"
    total, on_disk, rotations = rotated_run(work_root, directory, readers, rate, options.seconds,
                                            [f"olddir {old}"], lambda n: os.write(fd, line("old", n).encode()), "old",
                                            on_start=beside.start if beside else None, period=options.period,
                                            names=names, before=before)
    if beside:
        beside.join()
    on_disk |= numbers_on_disk(old, "old")
    os.close(fd)
    where = os.path.relpath(os.path.join(directory, "app.log"), work_root)
    print(f"\nlogrotate copytruncate with olddir (rotate 1000) every {options.period} s ({rotations} rotations), "
          f"{where} written at {rate} lines/s for {options.seconds} s ({total} lines, {total - len(on_disk)} in "
          f"no copy), one write per line; the copies go to another directory; the source is "
          f"{level_tree('logs', levels)[0]} app.log; the config names {names}"
          + (f"; `{' '.join(BEFORE_ROTATION[options.before_rotation])}` in the directory just before each rotation"
             if before else "")
          + (f"; a `>>` writer at {options.beside_writer} lines/s beside it" if beside else "") + "\n")
    by = print_losses(readers, "old", total, on_disk)
    print(f"\ntarget: the agent's lost lines on disk ({len(by['agent'].on_disk)}) no more than rsyslog's "
          f"({len(by['rsyslog'].on_disk)})")
    return total, total - len(on_disk), rotations, by


def copytruncate_olddir(options, work_root):
    """A round for each level and rate given (--levels, --rates), then, for more than one, a table of
    them all."""
    rounds = [(levels, rate) for levels in options.levels for rate in (options.rates or [options.rate])]
    rows = []
    for levels, rate in rounds:
        work = work_root
        if len(rounds) > 1:
            work = os.path.join(work_root, f"levels-{levels}-rate-{rate}")
            os.makedirs(work)
            print(f"\n===== {level_tree('logs', levels)[0]} at {rate} lines/s =====", flush=True)
        rows.append((levels, rate) + olddir_run(options, work, levels, rate))
    if len(rounds) < 2:
        return
    print(f"\nlogrotate copytruncate with olddir every {options.period} s for {options.seconds} s, each round "
          "above in one line: 'delivered' lines arrived once or more, 'on disk' lost lines still in a moved copy "
          "or the file, 'no copy' lost lines in no copy (written between the copy and the truncation)\n")
    print(f"{'source':10} {'lines/s':>7} {'reader':8} {'written':>8} {'delivered':>9} {'rotations':>9}  {LOSS_HEADING}")
    for levels, rate, total, _, rotations, by in rows:
        for name, losses in by.items():
            print(f"{level_tree('logs', levels)[0]:10} {rate:7} {name:8} {total:8} {len(losses.arrived):9} "
                  f"{rotations:9}  {loss_columns(losses)}")


# ----- snapshots of another name in the same directory ---------------------------------------------------


def snapshot_copy(options, work_root):
    directory, readers, fd = followed_app_log(options, work_root)
    path = os.path.join(directory, "app.log")
    # Unless --no-pause, the copy and the truncation are made between two lines: every line is on disk.
    writing = contextlib.nullcontext() if options.no_pause else threading.Lock()
    snapshots = 0

    def write(n):
        with writing:
            os.write(fd, line("snap", n).encode())
    stop_copying = threading.Event()

    def copy_every_period():
        nonlocal snapshots
        while not stop_copying.wait(options.period):
            snapshot = os.path.join(directory, f"snap-{time.time_ns()}.txt")
            with writing:
                copy_and_truncate(path, snapshot)
            snapshots += 1
    copier = threading.Thread(target=copy_every_period)
    copier.start()
    try:
        total = paced_lines(options.rate, options.seconds, write)
    finally:
        stop_copying.set()
        copier.join()
    os.close(fd)
    settle(readers, "snap", total)
    on_disk = numbers_on_disk(directory, "snap")
    print(f"\napp.log written at {options.rate} lines/s for {options.seconds} s ({total} lines, {total - len(on_disk)} "
          f"in no copy), one write per line; every {options.period} s copied to snap-<ns>.txt beside it and truncated "
          f"in place ({snapshots} times"
          + ("; the writer goes on during the copy" if options.no_pause else ", between two lines")
          + "); the source follows app.log alone\n")
    print_losses(readers, "snap", total, on_disk)
    print("\ntarget: lost lines on disk 0")


# ----- a file with the same content beside the followed one ------------------------------------------------

TWIN_LINE = line("twin", 0).replace("twin-0 ", "twin-0 GET /health 200 OK SAMETOKEN ")


def delivered(sink, tag):
    """Every arrival of tag's lines, repeats included."""
    return sink.count(tag) + sink.repeats(tag)


def twin(options, work_root):
    rows = []
    for when in ("at start", "after a pause", "while running"):
        print(f"twin {when} ...", flush=True)
        work = os.path.join(work_root, when.replace(" ", "-"))
        os.makedirs(work)
        directory = os.path.join(work, "logs")
        os.makedirs(directory)
        path = os.path.join(directory, "app.log")
        twin_path = os.path.join(directory, "twin.log")
        readers = start_readers(options, work, directory, "app.log")
        probe_until_read(path, [reader.sink for reader in readers])
        # Both files from the same start: app.log holds the probe lines, and so does its twin.
        shutil.copyfile(path, twin_path)
        # The twin is written first: it is never behind app.log.
        fds = [append_open(twin_path), append_open(path)]
        written = 0

        def both(count):
            nonlocal written
            text = (TWIN_LINE * count).encode()
            for fd in fds:
                os.write(fd, text)
            written += count

        def copy_truncate(n):
            # As `cp` and `truncate` do it, while the writer goes on.
            copy_and_truncate(path, f"{path}.R{n}")
        if when == "at start":
            for round_number in range(1, options.rounds + 1):
                both(1000)
                settle(readers, "twin", 1 << 30, quiet=2, limit=30)
                halt_readers(readers)
                both(100)
                copy_truncate(round_number)
                for reader in readers:
                    reader.daemon.start()
                # Probe lines into both files, so that they go on alike, until every reader has one.
                before = [reader.sink.count("bench-probe") for reader in readers]
                for n in range(600):
                    for fd in fds:
                        os.write(fd, f"bench-probe-{round_number * 1000 + n}\n".encode())
                    if wait_for(lambda: all(reader.sink.count("bench-probe") > count
                                            for reader, count in zip(readers, before)), 0.2):
                        break
        elif when == "after a pause":
            for round_number in range(1, options.rounds + 2):
                both(300)
                settle(readers, "twin", 1 << 30, quiet=1, limit=30)
                time.sleep(1)
                copy_truncate(round_number)
                time.sleep(1.5)
                both(100)
        else:
            def batch(first, count):
                both(count)
            stop = threading.Event()

            def rotate():
                n = 0
                while not stop.wait(3):
                    n += 1
                    copy_truncate(n)
            rotation = threading.Thread(target=rotate)
            rotation.start()
            paced(200, options.seconds, batch)
            stop.set()
            rotation.join()
        settle(readers, "twin", 1 << 30, quiet=3, limit=60)
        for fd in fds:
            os.close(fd)
        for reader in readers:
            rows.append((when, reader.name, written, delivered(reader.sink, "twin")))
            reader.daemon.stop()
    print(f"\napp.log followed, twin.log beside it not followed, both written the same line; app.log copied and "
          f"truncated ({options.rounds} rounds while the readers are stopped; {options.rounds + 1} rounds of 300 "
          "lines read, a pause of 1 s, the copy and truncation, 1.5 s, 100 lines; every 3 s for "
          f"{options.seconds} s at 200 lines/s while they run)\n")
    print(f"{'when':14} {'reader':8} {'written':>8} {'delivered':>10} {'doubled':>8} {'lost':>6}")
    for when, reader, written, arrived in rows:
        print(f"{when:14} {reader:8} {written:8} {arrived:10} {max(0, arrived - written):8} "
              f"{max(0, written - arrived):6}")
    print("\ntarget: the agent doubles and loses 0")


# ----- a collector down while the file is copied and truncated --------------------------------------------


def outage(options, work_root):
    directory, readers, fd = followed_app_log(options, work_root)
    written_at = {}

    def write(n):
        written_at[n] = time.time()
        os.write(fd, line("out", n).encode())
    went_down, came_back = [], []

    def collector_outage():
        started = time.monotonic()
        time.sleep(max(0, started + options.down_at - time.monotonic()))
        went_down.append(time.time())
        for reader in readers:
            reader.sink.go_down()
        time.sleep(max(0, started + options.up_at - time.monotonic()))
        came_back.append(time.time())
        for reader in readers:
            reader.sink.come_back()
    outage_thread = threading.Thread(target=collector_outage)
    total, on_disk, rotations = rotated_run(work_root, directory, readers, options.rate, options.seconds, [], write,
                                            "out", on_start=outage_thread.start,
                                            quiet=options.outage_quiet, limit=options.outage_quiet + 60)
    outage_thread.join()
    os.close(fd)
    down = went_down[0]
    before_down = sum(1 for at in written_at.values() if at < down)
    print(f"\nlogrotate copytruncate (rotate 1000) every 3 s ({rotations} rotations), app.log written at "
          f"{options.rate} lines/s for {options.seconds} s ({total} lines, {total - len(on_disk)} in no copy); each "
          f"reader's collector down from {options.down_at} s to {options.up_at} s as a killed process "
          f"({before_down} lines written before it went down). 'in flight' are lost lines between the last line "
          "the collector took in from that reader before it went down and the first it took in after it came back: "
          "sent when it went, what a killed collector takes with it from any forwarder; 'delay' is the median and "
          "worst delay of the lines that arrived before it went down\n")
    print(f"{'reader':8} {LOSS_HEADING} {'in flight':>9}  {'delay':>15}")
    rows = []
    for reader in readers:
        losses = Losses(reader.sink, "out", total, on_disk)
        rows.append((reader.name, losses))
        taken_in = [n for n, at in losses.arrived.items() if at < down]
        last_in = max(taken_in, default=-1)
        first_back = min((n for n, at in losses.arrived.items() if at >= came_back[0]), default=None)
        in_flight = "-" if first_back is None else len({n for n in losses.lost if last_in < n < first_back})
        delays = [losses.arrived[n] - written_at[n] for n in taken_in]
        delay = f"{statistics.median(delays):.3f} / {max(delays):.3f}" if delays else "-"
        print(f"{reader.name:8} {loss_columns(losses)} {in_flight:>9}  {delay:>15}")
        reader.daemon.stop()
    print()
    print_lost(rows)
    print("\ntarget: lost lines on disk 0")


# ----- copy-and-truncate while the readers are stopped ----------------------------------------------------


def stop_rotation(options, work_root):
    directory, readers, fd = followed_app_log(options, work_root)
    path = os.path.join(directory, "app.log")
    written = 0
    copies = 0
    # The copy and the truncation are made between two lines: no line falls between them, since no
    # stopped reader could have read it.
    writing = threading.Lock()

    def write(n):
        with writing:
            os.write(fd, line("stop", n).encode())
    for round_number in range(options.rounds):
        if round_number % 2 == 0:
            written = paced_lines(options.rate, options.round_seconds, write, written)
            continue
        # The writer goes on while the readers are stopped, their files copied and truncated and started.
        first = written

        def stop_copy_start():
            nonlocal copies
            halt_readers(readers)
            time.sleep(options.down)
            copies += 1
            with writing:
                copy_and_truncate(path, os.path.join(directory, f"app.log.{copies}"))
            time.sleep(options.few_lines / options.rate)
            for reader in readers:
                reader.daemon.start()
        print(f"round {round_number + 1}: readers stopped, app.log copied to app.log.{copies + 1} and truncated, "
              "readers started", flush=True)
        stopper = threading.Thread(target=stop_copy_start)
        stopper.start()
        written = paced_lines(options.rate, options.round_seconds, write, first)
        stopper.join()
    os.close(fd)
    total = written
    settle(readers, "stop", total)
    on_disk = numbers_on_disk(directory, "stop")
    print(f"\napp.log written at {options.rate} lines/s, {options.rounds} rounds of {options.round_seconds} s "
          f"({total} lines); at the start of every other round the readers stopped (the agents SIGINT, rsyslog "
          f"SIGTERM), {options.down} s later app.log copied to app.log.N and truncated, about {options.few_lines} "
          f"lines written, the readers started on their state ({copies} times)\n")
    print_losses(readers, "stop", total, on_disk)
    print("\ntarget: lost lines on disk 0")


# ----- rotation by rename while the readers are stopped, and kill -9 ----------------------------------------

# logrotate `create` every 10 s from 6 s on; every third rotation falls while the readers are stopped,
# 2 s after their stop and 2 s before their start; every third stop is a kill -9.
CREATE_PERIOD = 10
CREATE_FIRST = 6
CREATE_AROUND = 2
CREATE_KEPT = 5


def stop_rotation_create(options, work_root):
    directory, readers, fd = followed_app_log(options, work_root)
    path = os.path.join(directory, "app.log")
    rotation = Logrotate(work_root, path, style=("create", f"rotate {CREATE_KEPT}"))
    writing = threading.Lock()
    fds = [fd]

    def write(n):
        with writing:
            os.write(fds[0], line("create", n).encode())

    def rotate():
        rotation.rotate()
        # The writer opens the new app.log once logrotate has made it, as a program told by a postrotate
        # script does: what it writes meanwhile goes on into app.log.1.
        with writing:
            os.close(fds[0])
            fds[0] = append_open(path)
    written = []
    writer = threading.Thread(target=lambda: written.append(paced_lines(options.rate, options.seconds, write)),
                              daemon=True)
    began = time.monotonic()
    writer.start()

    def at(offset):
        time.sleep(max(0.0, began + offset - time.monotonic()))
    stops = kills = 0
    for k in range(int((options.seconds - CREATE_FIRST) // CREATE_PERIOD) + 1):
        rotated_at = CREATE_FIRST + k * CREATE_PERIOD
        down = k % 3 == 0
        if down:
            at(rotated_at - CREATE_AROUND)
            stops += 1
            kill = stops % 3 == 0
            kills += kill
            print(f"{rotated_at - CREATE_AROUND} s: readers {'killed' if kill else 'stopped'}, app.log rotated, "
                  "readers started", flush=True)
            halt_readers(readers, signal.SIGKILL if kill else signal.SIGTERM)
        at(rotated_at)
        rotate()
        if down:
            at(rotated_at + CREATE_AROUND)
            for reader in readers:
                reader.daemon.start()
    writer.join()
    os.close(fds[0])
    total = written[0]
    settle(readers, "create", total, quiet=10, limit=120)
    on_disk = numbers_on_disk(directory, "create")
    print(f"\napp.log written at {options.rate} lines/s for {options.seconds:g} s ({total} lines, one write each, "
          f"kept open and opened again after each rotation); logrotate `create`, `rotate {CREATE_KEPT}` every "
          f"{CREATE_PERIOD} s ({rotation.rotations} rotations), every third while the readers were stopped, "
          f"{CREATE_AROUND} s after the stop and {CREATE_AROUND} s before the start ({stops} stops: SIGTERM, "
          f"{kills} of them kill -9). 'on disk' lost lines still in app.log or its rotations at the end, "
          f"'deleted' lost lines in rotations logrotate had deleted; 'twice+' lines that arrived twice or more\n")
    print(f"{'reader':8} {'lost':>7} {'lost %':>7} {'on disk':>8} {'deleted':>8} {'twice+':>7} {'twice %':>7}")
    lost, twice = {}, {}
    for reader in readers:
        losses = Losses(reader.sink, "create", total, on_disk)
        again = reader.sink.lines_again("create")
        lost[reader.name], twice[reader.name] = losses.lost, again
        print(f"{reader.name:8} {len(losses.lost):7} {100 * len(losses.lost) / total:7.2f} {len(losses.on_disk):8} "
              f"{len(losses.in_no_copy):8} {len(again):7} {100 * len(again) / total:7.2f}")
        reader.daemon.stop()
    print()
    for reader in readers:
        for what, numbers in (("lost", lost[reader.name]), ("twice+", twice[reader.name])):
            if numbers:
                print(f"  {reader.name} {what}: {spans(numbers)}")
    print()
    print_ratios("lines lost", {name: len(numbers) for name, numbers in lost.items()})
    print_ratios("lines twice or more", {name: len(numbers) for name, numbers in twice.items()})


# ----- wildcard directories: a line's delay, a file made later ---------------------------------------------


def process_usage(pid):
    """A process's CPU seconds, open file descriptors, resident memory (MB) and inotify watches (the
    "inotify wd:" lines of its descriptors' fdinfo)."""
    fds = os.listdir(f"/proc/{pid}/fd")
    watches = 0
    for fd in fds:
        with contextlib.suppress(OSError), open(f"/proc/{pid}/fdinfo/{fd}") as info:
            watches += sum(1 for text in info if text.startswith("inotify wd:"))
    rss = 0
    with open(f"/proc/{pid}/status") as status:
        for text in status:
            if text.startswith("VmRSS:"):
                rss = int(text.split()[1]) / 1024
    return {"cpu": cpu_seconds(pid), "fds": len(fds), "rss": rss, "watches": watches}


def percentile(values, fraction):
    """The nearest-rank percentile of values."""
    ordered = sorted(values)
    return ordered[max(0, min(len(ordered) - 1, int(fraction * len(ordered) + 0.999999) - 1))]


def delay_columns(delays, total):
    if not delays:
        return f"{'-':>8} {'-':>8} {'-':>8} {0:>5}/{total}"
    return (f"{statistics.median(delays):8.3f} {percentile(delays, 0.9):8.3f} {max(delays):8.3f} "
            f"{len(delays):>5}/{total}")


# The sources of wildcard-delay: (tag of their lines, root directory, wildcard levels).
DELAY_SOURCES = (("plain", "P", 0), ("wild1", "W1", 1), ("wild2", "W2", 2))


def wildcard_delay(options, work_root):
    sources = []
    for tag, root, levels in DELAY_SOURCES:
        dirfilter, directory = level_tree(os.path.join(work_root, root), levels)
        os.makedirs(directory)
        path = os.path.join(directory, "app.log")
        with open(path, "w"):
            pass
        sources.append((tag, dirfilter, path))
    # Directories that are there from the start and get their app.log later: a level-two one beside
    # W2/a/b, and a level-one one beside W1/a.
    late = []
    for k in range(options.late):
        for levels, directory in ((2, os.path.join(work_root, "W2", "a", f"late{k}")),
                                  (1, os.path.join(work_root, "W1", f"late{k}"))):
            os.makedirs(directory)
            late.append((k, levels, os.path.join(directory, "app.log")))
    readers = start_readers(options, work_root, [dirfilter for _, dirfilter, _ in sources], "app.log")
    for n, (_, _, path) in enumerate(sources):
        probe_until_read(path, [reader.sink for reader in readers], first=n * 100000)
    print("sources: " + ", ".join(f"{os.path.relpath(dirfilter, work_root)} app.log (file "
                                  f"{os.path.relpath(path, work_root)})" for _, dirfilter, path in sources), flush=True)

    # Each line written to the three files at its own time, each file kept open.
    fds = {tag: append_open(path) for tag, _, path in sources}
    written_at = {tag: {} for tag in fds}

    def write(n):
        for tag, fd in fds.items():
            written_at[tag][n] = time.time()
            os.write(fd, line(tag, n).encode())
    phases = []
    number = 0
    for rate in options.rates or [10, 100]:
        print(f"{rate} lines/s for {options.seconds} s ...", flush=True)
        first = number
        number = paced_lines(rate, options.seconds, write, first)
        for tag in fds:
            settle(readers, tag, number, quiet=6, limit=60)
        phases.append((rate, first, number))
    for fd in fds.values():
        os.close(fd)

    # A file made later in a directory that is there: made with its first line, then nothing more. One
    # every --late-gap seconds, whatever arrived: the files fall at every point of a reader's periodic
    # scan, not at the same point after the last one's arrival.
    made = {}
    started = time.monotonic()
    for k, levels, path in late:
        time.sleep(max(0.0, started + k * options.late_gap - time.monotonic()))
        number = k * 10 + levels
        made[number] = time.time()
        with open(path, "w") as out:
            out.write(line("late", number))
    wait_for(lambda: all(reader.sink.count("late") >= len(late) for reader in readers), 30)
    late_delays = {}
    for reader in readers:
        arrived = reader.sink.times("late")
        for k, levels, path in late:
            number = k * 10 + levels
            late_delays.setdefault((reader.name, levels), [])
            if number in arrived:
                late_delays[(reader.name, levels)].append(arrived[number] - made[number])

    print(f"\na line's delay (s), each line written to the three files at once, one write per line, each file kept "
          f"open; {options.seconds} s at each rate\n")
    print(f"{'lines/s':>7} {'source':9} {'reader':8} {'median':>8} {'p90':>8} {'worst':>8} {'arrived':>11}")
    for rate, first, last in phases:
        for tag, dirfilter, _ in sources:
            for reader in readers:
                arrived = reader.sink.times(tag)
                delays = [arrived[n] - written_at[tag][n] for n in range(first, last) if n in arrived]
                print(f"{rate:7} {os.path.relpath(dirfilter, work_root):9} {reader.name:8} "
                      f"{delay_columns(delays, last - first)}")
        print()
    print(f"a file made later in a directory that was there from the start (W2/a/late<k>/app.log, level two; "
          f"W1/late<k>/app.log, level one), made with one line: seconds until the line arrived, "
          f"{options.late} files each (median, p90, worst of them)\n")
    print(f"{'level':>7} {'reader':8} {'median':>8} {'p90':>8} {'worst':>8} {'arrived':>11}  each")
    for levels in (2, 1):
        for reader in readers:
            delays = late_delays.get((reader.name, levels), [])
            print(f"{levels:7} {reader.name:8} {delay_columns(delays, options.late)}  "
                  + " ".join(f"{d:.2f}" for d in delays))
    for reader in readers:
        reader.daemon.stop()


# ----- many followed files made and deleted -----------------------------------------------------------------


def usage_heading():
    return f"{'reader':8} {'CPU s':>8} {'fds':>6} {'RSS MB':>8} {'watches':>8} {'most watches':>12}"


def usage_columns(name, cpu, usage, most):
    return f"{name:8} {cpu:8.2f} {usage['fds']:6} {usage['rss']:8.1f} {usage['watches']:8} {most:12}"


def reader_groups(options):
    """Each build alone, one after the other, or, with --together, all at once."""
    builds = reader_builds(options)
    return [builds] if options.together else [[build] for build in builds]


def sample_most_watches(readers, most):
    """Keeps in most, by reader name, the most inotify watches each reader held, sampled every 2 s until
    the function returned is called."""
    stop = threading.Event()

    def sample():
        while not stop.wait(2):
            for reader in readers:
                with contextlib.suppress(OSError):
                    most[reader.name] = max(most[reader.name], process_usage(reader.pid)["watches"])
    sampler = threading.Thread(target=sample)
    sampler.start()

    def stop_sampling():
        stop.set()
        sampler.join()
    return stop_sampling


def file_churn_round(options, work, builds):
    """The readers of `builds` at once on a fresh directory while files are made and deleted in it;
    returns rows of (reader, CPU s over the churn, usage at the end, most watches seen, lines arrived) and
    (lines written, files made, files there at the end)."""
    directory = os.path.join(work, "churn")
    os.makedirs(directory)
    readers = start_readers(options, work, directory, "*.log", builds=builds)
    probe_until_read(probe_file(directory), [reader.sink for reader in readers])
    most = {reader.name: 0 for reader in readers}
    cpu_before = {reader.name: cpu_seconds(reader.pid) for reader in readers}
    stop_sampling = sample_most_watches(readers, most)
    # Every tick a file is made with its first line; the file made a third of a life ago gets its second
    # line and the one made two thirds ago its third, each by an open, an append and a close; the one
    # made a life ago is deleted.
    life = max(3, int(options.lifetime * options.rate))
    written = 0

    def name(k):
        return os.path.join(directory, f"f-{k:06d}.log")

    def append(k, nth):
        nonlocal written
        with open(name(k), "a") as out:
            out.write(line("born", 3 * k + nth))
        written += 1

    def tick(k):
        append(k, 0)
        for nth in (1, 2):
            if k - nth * life // 3 >= 0:
                append(k - nth * life // 3, nth)
        if k - life >= 0:
            os.unlink(name(k - life))
    made = paced_lines(options.rate, options.seconds, tick)
    end = {reader.name: process_usage(reader.pid) for reader in readers}
    stop_sampling()
    for reader in readers:
        most[reader.name] = max(most[reader.name], end[reader.name]["watches"])
    settle(readers, "born", written, quiet=5, limit=60)
    rows = [(reader.name, end[reader.name]["cpu"] - cpu_before[reader.name], end[reader.name], most[reader.name],
             reader.sink.count("born")) for reader in readers]
    there = sum(1 for entry in os.listdir(directory) if entry.startswith("f-"))
    for reader in readers:
        reader.daemon.stop()
    return rows, (written, made, there)


def file_churn(options, work_root):
    rows = []
    for n, builds in enumerate(reader_groups(options)):
        work = os.path.join(work_root, f"round-{n}")
        os.makedirs(work)
        print(f"{' and '.join(name for name, _ in builds)} ...", flush=True)
        round_rows, (written, made, there) = file_churn_round(options, work, builds)
        rows += round_rows
    print(f"\none directory followed (*.log): {options.rate} files a second made for {options.seconds} s ({made} "
          f"made, {there} there at the end), each living {options.lifetime} s and written one line when made, one "
          f"at a third and one at two thirds of its life (open, append, close; {written} lines); the readers "
          + ("at once" if options.together else "each alone, one after the other") + ". CPU seconds over the churn; descriptors, resident "
          "memory and inotify watches at its end; the most watches seen (sampled every 2 s)\n")
    print(f"{usage_heading()} {'arrived':>8}")
    for name, cpu, usage, most, arrived in rows:
        print(f"{usage_columns(name, cpu, usage, most)} {arrived:8}")
    print(f"\n{written} lines written")


# ----- many idle directories under a wildcard ---------------------------------------------------------------


def idle_tree(root, count, width):
    """count directories root/d0...0 ... (numbers `width` digits wide), each with one idle app.log;
    returns the directories' names, first to last."""
    names = [f"d{k:0{width}d}" for k in range(count)]
    for k, name in enumerate(names):
        directory = os.path.join(root, name)
        os.makedirs(directory)
        with open(os.path.join(directory, "app.log"), "w") as out:
            out.write(f"idle file {k}\n")
    return names


def follow_tree(options, work, root, names, builds, beside=()):
    """The readers of `builds` on root/* app.log (and on app.log in each directory of `beside`, a source
    each), over the directories `names` made beforehand; returns once each reader follows the files (a
    line of the last and of the first directory's file arrived, and of each `beside` directory's
    app.log) and --settle seconds more: the readers, and by reader name the seconds from its start until
    the tree's two lines arrived (None: one never did)."""
    started = time.time()
    readers = start_readers(options, work, [root + "/*"] + list(beside), "app.log", builds=builds)
    for first, directory in ((0, names[-1]), (100000, names[0])):
        probe_lines(os.path.join(root, directory, "app.log"), [reader.sink for reader in readers], 120, first)
    for n, directory in enumerate(beside, 2):
        probe_until_read(os.path.join(directory, "app.log"), [reader.sink for reader in readers], first=n * 100000)
    followed = {}
    for reader in readers:
        probes = reader.sink.times("bench-probe")
        firsts = [min((at for n, at in probes.items() if first <= n < first + 100000), default=None)
                  for first in (0, 100000)]
        followed[reader.name] = None if None in firsts else max(firsts) - started
    time.sleep(options.settle)
    return readers, followed


def wildcard_idle_round(options, work, builds):
    root = os.path.join(work, "W")
    names = idle_tree(root, options.dirs, 4)
    readers, followed = follow_tree(options, work, root, names, builds)
    settled = {reader.name: process_usage(reader.pid) for reader in readers}
    most = {reader.name: settled[reader.name]["watches"] for reader in readers}
    stop_sampling = sample_most_watches(readers, most)
    time.sleep(options.seconds)
    stop_sampling()
    rows = []
    for reader in readers:
        end = process_usage(reader.pid)
        most[reader.name] = max(most[reader.name], end["watches"])
        rows.append((reader.name, settled[reader.name]["cpu"], end["cpu"] - settled[reader.name]["cpu"], end,
                     most[reader.name], followed[reader.name]))
        reader.daemon.stop()
    return rows


def wildcard_idle(options, work_root):
    rows = []
    for n, builds in enumerate(reader_groups(options)):
        work = os.path.join(work_root, f"round-{n}")
        os.makedirs(work)
        print(f"{' and '.join(name for name, _ in builds)} ...", flush=True)
        rows += wildcard_idle_round(options, work, builds)
    print(f"\n{options.dirs} directories W/d0000 ... W/d{options.dirs - 1:04d}, each with one idle app.log, the "
          f"source W/* app.log; the readers " + ("at once" if options.together else "each alone, one after the other") + ". 'start CPU' is "
          f"the CPU seconds until a line of the last and the first directory's file arrived from every reader (at "
          f"most 2 x 120 s) and {options.settle} s more; 'following after' the seconds from a reader's start until "
          f"it sent both; 'CPU s' those of the {options.seconds} s idle after that; descriptors, "
          "resident memory and inotify watches at the end; the most watches seen (sampled every 2 s)\n")
    print(f"{usage_heading()} {'start CPU':>9} {'following after':>15}")
    for name, start_cpu, cpu, usage, most, followed in rows:
        following = "never" if followed is None else f"{followed:.1f} s"
        print(f"{usage_columns(name, cpu, usage, most)} {start_cpu:9.2f} {following:>15}")


# ----- directories made and removed under a large wildcard tree ----------------------------------------------


def print_ratios(label, values):
    """Under a table: each reader's value (by reader name) against rsyslog's, and the agent's against
    each build before it."""
    names = list(values)
    pairs = ([(name, "rsyslog") for name in names if name != "rsyslog" and "rsyslog" in values]
             + [("agent", name) for name in names if name.startswith("before") and "agent" in values])
    for a, b in pairs:
        ratio = values[a] / values[b] if values[b] > 0 else float("inf") if values[a] > 0 else float("nan")
        print(f"{label:34} {a + ' / ' + b:18} {ratio:6.2f}")


def delays_of(sink, tag, written_at):
    arrived = sink.times(tag)
    return [at - written_at[n] for n, at in arrived.items() if n in written_at]


def tree_growth_round(options, work, builds, per_second):
    """The readers of `builds` on T/* app.log over --dirs idle directories: once they follow the files,
    --seconds idle and then --seconds while `per_second` directories a second are made under T, each
    with an app.log of one line. Returns rows of (reader, CPU s idle, CPU s growing, delays of the new
    lines, new lines, seconds until following the tree)."""
    root = os.path.join(work, "T")
    names = idle_tree(root, options.dirs, 5)
    readers, followed = follow_tree(options, work, root, names, builds)
    idle_from = {reader.name: cpu_seconds(reader.pid) for reader in readers}
    time.sleep(options.seconds)
    growth_from = {reader.name: cpu_seconds(reader.pid) for reader in readers}
    started = time.monotonic()
    written_at = {}

    def make(n):
        directory = os.path.join(root, f"g{n:06d}")
        os.mkdir(directory)
        written_at[n] = time.time()
        with open(os.path.join(directory, "app.log"), "w") as out:
            out.write(f"grow-{n} written at {written_at[n]:.6f}\n")
    total = paced_lines(per_second, options.seconds, make)
    time.sleep(max(0.0, started + options.seconds - time.monotonic()))
    growth_to = {reader.name: cpu_seconds(reader.pid) for reader in readers}
    # Longer than a reader's scan every few seconds: a line that waits for the scan still counts.
    settle(readers, "grow", total, quiet=10, limit=60)
    rows = []
    for reader in readers:
        rows.append((reader.name, growth_from[reader.name] - idle_from[reader.name],
                     growth_to[reader.name] - growth_from[reader.name], delays_of(reader.sink, "grow", written_at),
                     total, followed[reader.name]))
        reader.daemon.stop()
    return rows


def tree_growth(options, work_root):
    rounds = []
    for per_second in options.per_second or [2, 50]:
        rows = []
        for n, builds in enumerate(reader_groups(options)):
            work = os.path.join(work_root, f"dirs-{per_second}-round-{n}")
            os.makedirs(work)
            print(f"{per_second} directories a second: {' and '.join(name for name, _ in builds)} ...", flush=True)
            rows += tree_growth_round(options, work, builds, per_second)
        rounds.append((per_second, rows))
    print(f"\n{options.dirs} directories T/d00000 ... T/d{options.dirs - 1:05d}, each with one idle app.log, the "
          f"source T/* app.log; the readers " + ("at once" if options.together else "each alone, one after the other")
          + f". Once a reader follows the files and {options.settle} s more: 'idle CPU' its CPU seconds over "
          f"{options.seconds} s idle, then 'growth CPU' over {options.seconds} s while directories are made under T "
          f"(T/g000000 ...), each with an app.log of one line carrying its write time; 'extra' growth less idle; a "
          "new line's delay (s) from its write to its arrival; 'following after' the seconds from a reader's start "
          "until a line of the tree's last and first directory's file arrived\n")
    print(f"{'dirs/s':>6} {'reader':8} {'idle CPU':>8} {'growth CPU':>10} {'extra':>7} {'median':>8} {'p90':>8} "
          f"{'worst':>8} {'arrived':>11} {'following after':>15}")
    for per_second, rows in rounds:
        for name, idle, growth, delays, total, followed in rows:
            following = "never" if followed is None else f"{followed:.1f} s"
            print(f"{per_second:6} {name:8} {idle:8.2f} {growth:10.2f} {growth - idle:7.2f} "
                  f"{delay_columns(delays, total)} {following:>15}")
    for per_second, rows in rounds:
        print()
        print_ratios(f"{per_second} dirs/s growth CPU", {name: growth for name, _, growth, _, _, _ in rows})
        print_ratios(f"{per_second} dirs/s extra CPU", {name: growth - idle for name, idle, growth, _, _, _ in rows})
        print_ratios(f"{per_second} dirs/s median delay",
                     {name: statistics.median(delays) if delays else float("inf") for name, _, _, delays, _, _ in rows})


def churn_tree(root, per_second, seconds, life):
    """Makes `per_second` directories a second under root for `seconds` (root/c0000000 ...), each given
    an app.log of one line and removed with it `life` seconds later; returns the directories made."""
    lag = max(1, round(life * per_second))

    def name(k):
        return os.path.join(root, f"c{k:07d}")

    def tick(k):
        os.mkdir(name(k))
        with open(os.path.join(name(k), "app.log"), "w") as out:
            out.write(f"churned directory {k}\n")
        if k >= lag:
            shutil.rmtree(name(k - lag))
    made = paced_lines(per_second, seconds, tick)
    for k in range(max(0, made - lag), made):
        shutil.rmtree(name(k))
    return made


def tree_churn_beside_round(options, work, builds, per_second):
    """The readers of `builds` with two sources, T/* app.log over --dirs idle directories and B app.log:
    once they follow the files, B/app.log written at --rate lines/s for --seconds while `per_second`
    directories a second are made and removed under T. Returns rows of (reader, CPU s, delays of the
    busy lines, busy lines) and the directories made."""
    root = os.path.join(work, "T")
    names = idle_tree(root, options.dirs, 5)
    busy = os.path.join(work, "B")
    os.makedirs(busy)
    path = os.path.join(busy, "app.log")
    with open(path, "w"):
        pass
    readers, _ = follow_tree(options, work, root, names, builds, beside=[busy])
    fd = append_open(path)
    written_at = {}

    def write(n):
        written_at[n] = time.time()
        os.write(fd, line("beside", n).encode())
    made = []
    churner = threading.Thread(target=lambda: made.append(churn_tree(root, per_second, options.seconds,
                                                                     options.churn_life)))
    cpu_from = {reader.name: cpu_seconds(reader.pid) for reader in readers}
    started = time.monotonic()
    churner.start()
    try:
        total = paced_lines(options.rate, options.seconds, write)
    finally:
        churner.join()
        os.close(fd)
    time.sleep(max(0.0, started + options.seconds - time.monotonic()))
    cpu_to = {reader.name: cpu_seconds(reader.pid) for reader in readers}
    settle(readers, "beside", total, quiet=5, limit=60)
    rows = []
    for reader in readers:
        rows.append((reader.name, cpu_to[reader.name] - cpu_from[reader.name],
                     delays_of(reader.sink, "beside", written_at), total))
        reader.daemon.stop()
    return rows, made[0] if made else 0


def tree_churn_beside(options, work_root):
    rounds = []
    for per_second in options.per_second or [100]:
        rows = []
        made = 0
        for n, builds in enumerate(reader_groups(options)):
            work = os.path.join(work_root, f"dirs-{per_second}-round-{n}")
            os.makedirs(work)
            print(f"{per_second} directories a second: {' and '.join(name for name, _ in builds)} ...", flush=True)
            round_rows, made = tree_churn_beside_round(options, work, builds, per_second)
            rows += round_rows
        rounds.append((per_second, made, rows))
    print(f"\ntwo sources: T/* app.log over {options.dirs} directories T/d00000 ... T/d{options.dirs - 1:05d}, each "
          f"with one idle app.log, and B app.log, written at {options.rate} lines/s for {options.seconds} s (one "
          "write per line, kept open) while directories are made under T (T/c0000000 ...), each given an app.log of "
          f"one line and removed {options.churn_life} s later; the readers "
          + ("at once" if options.together else "each alone, one after the other")
          + f", from {options.settle} s after they follow the files. CPU seconds over the {options.seconds} s; "
          "B/app.log's line delay (s) from its write to its arrival\n")
    print(f"{'dirs/s':>6} {'made':>6} {'reader':8} {'CPU s':>8} {'median':>8} {'p90':>8} {'worst':>8} {'arrived':>11}")
    for per_second, made, rows in rounds:
        for name, cpu, delays, total in rows:
            print(f"{per_second:6} {made:6} {name:8} {cpu:8.2f} {delay_columns(delays, total)}")
    for per_second, _, rows in rounds:
        print()
        print_ratios(f"{per_second} dirs/s CPU", {name: cpu for name, cpu, _, _ in rows})
        print_ratios(f"{per_second} dirs/s median delay",
                     {name: statistics.median(delays) if delays else float("inf") for name, _, delays, _ in rows})


# ----- the main road: one busy file read as fast as a reader can ---------------------------------------------


class CountingSink:
    """Counts the lines it receives on every connection, with the time the first and the last came:
    nothing is done per line but the count, so that it keeps up with any reader."""

    def __init__(self):
        self._lock = threading.Lock()
        self.lines = 0
        self.first = None
        self.last = None
        self._server = socket.socket()
        self._server.bind(("127.0.0.1", 0))
        self._server.listen(16)
        self.port = self._server.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                connection, _ = self._server.accept()
            except OSError:
                return
            threading.Thread(target=self._read, args=(connection,), daemon=True).start()

    def _read(self, connection):
        with connection:
            while True:
                try:
                    data = connection.recv(1 << 20)
                except OSError:
                    return
                if not data:
                    return
                now = time.monotonic()
                count = data.count(b"\n")
                if count:
                    with self._lock:
                        self.lines += count
                        self.first = self.first or now
                        self.last = now

    def reset(self):
        with self._lock:
            self.lines, self.first, self.last = 0, None, None

    def count(self):
        with self._lock:
            return self.lines

    def taken(self):
        """The lines counted, and when the first and the last came (None before any)."""
        with self._lock:
            return self.lines, self.first, self.last

    def close(self):
        self._server.close()


def main_road_data(path, count):
    """count lines as a busy web service writes them (time, level, service, request, status, sizes,
    timing, client, trace id; about 180 bytes each) into path; returns its size in bytes."""
    rng = random.Random(20261213)
    levels = ["INFO", "INFO", "INFO", "WARN", "DEBUG", "ERROR"]
    services = ["checkout", "catalog", "auth", "search", "billing", "gateway"]
    methods = ["GET", "GET", "POST", "PUT", "DELETE"]
    paths = ["/api/v2/orders", "/api/v2/cart/items", "/login", "/api/v1/search", "/api/v2/invoices/pending",
             "/static/app.js"]
    agents = ["Mozilla/5.0 (X11; Linux x86_64)", "curl/7.88.1", "okhttp/4.11.0", "python-requests/2.31"]
    with open(path, "w") as out:
        for i in range(count):
            r = rng.getrandbits(32)
            out.write(f"2026-12-13T19:{i // 60000 % 60:02d}:{i // 1000 % 60:02d}.{r % 1000:03d}+00:00 "
                      f"{levels[r % 6]} [{services[(r >> 3) % 6]}] req={i:08x} {methods[(r >> 6) % 5]} "
                      f"{paths[(r >> 9) % 6]}?page={(r >> 12) % 40} status={500 if (r >> 5) % 7 == 0 else 200} "
                      f"bytes={(r >> 7) % 90000} ms={(r >> 11) % 900} client=10.{(r >> 2) % 256}."
                      f"{(r >> 10) % 256}.{(r >> 18) % 256} ua=\"{agents[(r >> 20) % 4]}\" "
                      f"trace={rng.getrandbits(64):016x}\n")
    return os.path.getsize(path)


def main_road_run(name, orvane, data, total, work):
    """One reader alone on logs/app.log (the agent: a source on logs with the file filter app.log, no
    wildcard) into a counting sink: once it follows the file, the data is appended in 4 KiB writes, as
    a stdio-buffered writer does, as fast as it goes. Returns (lines/s from the first line at the sink to
    the last, seconds from the first write to the last line, CPU seconds over that time, lines
    arrived)."""
    os.makedirs(work)
    directory = os.path.join(work, "logs")
    os.makedirs(directory)
    path = os.path.join(directory, "app.log")
    sink = CountingSink()
    if orvane:
        daemon = Agent(orvane, work, directory, sink.port, "app.log")
    else:
        daemon = Rsyslog(work, path, sink.port)
    for n in range(600):
        with open(path, "a") as out:
            out.write(f"bench-probe-{n}\n")
        if wait_for(lambda: sink.count() > 0, 0.2):
            break
    else:
        sys.exit(f"no probe line arrived from {name}")
    # A probe written meanwhile arrives before the data does.
    time.sleep(0.5)
    sink.reset()
    cpu_from = cpu_seconds(daemon.process.pid)
    started = time.monotonic()
    with open(data, "rb") as source, open(path, "ab", buffering=0) as out:
        while block := source.read(4096):
            out.write(block)
    wait_for(lambda: sink.count() >= total, 600)
    cpu = cpu_seconds(daemon.process.pid) - cpu_from
    daemon.stop()
    sink.close()
    lines, first, last = sink.taken()
    if lines < total:
        print(f"{name}: {lines} of {total} lines arrived", flush=True)
    span = (last - first) if first is not None and last > first else float("inf")
    wall = (last - started) if last is not None else float("inf")
    return lines / span, wall, cpu, lines


def main_road(options, work_root):
    total = options.lines
    data = os.path.join(work_root, "data.log")
    size = main_road_data(data, total)
    builds = reader_builds(options)
    agents = [build for build in builds if build[1]]
    peers = [build for build in builds if not build[1]]
    rows = []
    for pair in range(options.pairs):
        # The agent builds take turns at going first, so that a drift of the machine favours none.
        turn = pair % len(agents)
        order = agents[turn:] + agents[:turn]
        for name, orvane in order + peers:
            lines_per_second, wall, cpu, lines = main_road_run(name, orvane, data, total,
                                                               os.path.join(work_root, f"pair-{pair}-{name}"))
            rows.append((pair, name, lines_per_second, wall, cpu, lines))
            print(f"pair {pair + 1:2} {name:8} {lines_per_second:10.0f} lines/s {wall:7.2f} s {cpu:7.2f} CPU s "
                  f"{lines:8} lines", flush=True)
    print(f"\none source on logs/app.log (file filter app.log, no wildcard), {total} lines of about "
          f"{size / total:.0f} bytes appended in 4 KiB writes as fast as they go once the reader follows the file, "
          f"sent over TCP to a sink that counts them; {options.pairs} pairs, the agent builds taking turns at going "
          "first, rsyslog after them. lines/s from the first line at the sink to the last; 'wall s' from the first "
          "write to the last line; CPU seconds over that time\n")
    print(f"{'reader':8} {'mean lines/s':>12} {'median':>10} {'mean wall s':>11} {'mean CPU s':>10} "
          f"{'CPU s/M lines':>13} {'arrived':>14}")
    means = {}
    cpus = {}
    for name, _ in builds:
        mine = [row for row in rows if row[1] == name]
        speeds = [row[2] for row in mine]
        means[name] = statistics.mean(speeds)
        cpus[name] = statistics.mean(row[4] for row in mine)
        arrived = sum(row[5] for row in mine)
        print(f"{name:8} {means[name]:12.0f} {statistics.median(speeds):10.0f} "
              f"{statistics.mean(row[3] for row in mine):11.2f} {cpus[name]:10.2f} {cpus[name] * 1e6 / total:13.2f} "
              f"{arrived:>8} of {total * len(mine)}")
    print()
    print_ratios("mean lines/s", means)
    print_ratios("mean CPU s", cpus)
    speed = {(row[0], row[1]): row[2] for row in rows}
    for name, _ in agents[1:]:
        faster = sum(1 for pair in range(options.pairs) if speed[pair, "agent"] > speed[pair, name])
        print(f"agent faster than {name} in {faster} of {options.pairs} pairs")


def tree_nested_round(options, work, builds, per_second):
    """The readers of `builds` with two sources, T/* app.log over --dirs idle directories and T/d00000 *.txt
    (a source's own directory inside the other's tree): once they follow the files, for --seconds T/d00000
    is removed and made again --remakes times a second while `per_second` directories a second are made
    under T, each with an app.log of one line carrying its write time. Returns rows of (reader, CPU s,
    delays of the new lines, new lines) and the times T/d00000 was made again."""
    root = os.path.join(work, "T")
    names = idle_tree(root, options.dirs, 5)
    own = os.path.join(root, names[0])
    readers = start_readers(options, work, [(root + "/*", "app.log"), (own, "*.txt")], None, builds=builds)
    sinks = [reader.sink for reader in readers]
    for first, name in ((0, names[-1]), (100000, names[0])):
        probe_until_read(os.path.join(root, name, "app.log"), sinks, first=first)
    probe_until_read(os.path.join(own, "probe.txt"), sinks, first=200000)
    time.sleep(options.settle)
    written_at = {}

    def make(n):
        directory = os.path.join(root, f"n{n:04d}")
        os.mkdir(directory)
        written_at[n] = time.time()
        with open(os.path.join(directory, "app.log"), "w") as out:
            out.write(f"grow-{n} written at {written_at[n]:.6f}\n")
    done = threading.Event()
    remade = []

    def remake():
        count = 0
        began = time.monotonic()
        while not done.wait(max(0.0, began + count / options.remakes - time.monotonic())):
            shutil.rmtree(own)
            os.mkdir(own)
            count += 1
        remade.append(count)
    remaker = threading.Thread(target=remake)
    cpu_from = {reader.name: cpu_seconds(reader.pid) for reader in readers}
    started = time.monotonic()
    remaker.start()
    try:
        total = paced_lines(per_second, options.seconds, make)
        time.sleep(max(0.0, started + options.seconds - time.monotonic()))
    finally:
        done.set()
        remaker.join()
    cpu_to = {reader.name: cpu_seconds(reader.pid) for reader in readers}
    # Longer than a reader's scan every few seconds: a line that waits for the scan still counts.
    settle(readers, "grow", total, quiet=10, limit=60)
    rows = []
    for reader in readers:
        rows.append((reader.name, cpu_to[reader.name] - cpu_from[reader.name],
                     delays_of(reader.sink, "grow", written_at), total))
        reader.daemon.stop()
    return rows, remade[0] if remade else 0


def tree_nested(options, work_root):
    rounds = []
    for per_second in options.per_second or [1]:
        rows = []
        remade = 0
        for n, builds in enumerate(reader_groups(options)):
            work = os.path.join(work_root, f"dirs-{per_second}-round-{n}")
            os.makedirs(work)
            print(f"{per_second} directories a second: {' and '.join(name for name, _ in builds)} ...", flush=True)
            round_rows, remade = tree_nested_round(options, work, builds, per_second)
            rows += round_rows
        rounds.append((per_second, remade, rows))
    print(f"\ntwo sources: T/* app.log over {options.dirs} directories T/d00000 ... T/d{options.dirs - 1:05d}, each "
          f"with one idle app.log, and T/d00000 *.txt (its own directory inside the tree); for {options.seconds} s "
          f"T/d00000 removed and made again {options.remakes:g} times a second (rm -r, mkdir) while directories are "
          "made under T (T/n0000 ...), each with an app.log of one line carrying its write time; the readers "
          + ("at once" if options.together else "each alone, one after the other")
          + f", from {options.settle} s after they follow the files. CPU seconds over the {options.seconds} s; a new "
          "line's delay (s) from its write to its arrival\n")
    print(f"{'dirs/s':>6} {'remade':>6} {'reader':8} {'CPU s':>8} {'median':>8} {'p90':>8} {'worst':>8} "
          f"{'arrived':>11}")
    for per_second, remade, rows in rounds:
        for name, cpu, delays, total in rows:
            print(f"{per_second:6} {remade:6} {name:8} {cpu:8.2f} {delay_columns(delays, total)}")
    for per_second, _, rows in rounds:
        print()
        print_ratios(f"{per_second} dirs/s CPU", {name: cpu for name, cpu, _, _ in rows})
        print_ratios(f"{per_second} dirs/s median delay",
                     {name: statistics.median(delays) if delays else float("inf") for name, _, delays, _ in rows})
        print_ratios(f"{per_second} dirs/s p90 delay",
                     {name: percentile(delays, 0.9) if delays else float("inf") for name, _, delays, _ in rows})


# ----- sources narrowed and widened again and again at the settings check, after a restart ------------------


# The file filters every source is stored with in turn: keep.log alone, then a.log beside it again.
TOGGLED_FILTERS = ("k*.log", "*.log")
TOGGLED_DIRS = 20
# Seconds between two samples of the readers' memory.
SAMPLE_PERIOD = 60


def every(period, action):
    """Calls action() every `period` seconds, the first `period` seconds from now, until the function
    returned is called: that waits for a call under way, and raises what a call raised (the calls stop
    at the first that raises)."""
    done = threading.Event()
    failed = []
    began = time.monotonic()

    def run():
        calls = 1
        while not done.wait(max(0.0, began + calls * period - time.monotonic())):
            try:
                action()
            except Exception as error:
                failed.append(error)
                return
            calls += 1
    # A daemon: calls left going when the run ends early do not keep the script alive.
    thread = threading.Thread(target=run, daemon=True)
    thread.start()

    def stop_calling():
        done.set()
        thread.join()
        if failed:
            raise failed[0]
    return stop_calling


def memory_sample(readers):
    """By reader name: its resident memory (MB) and, for an agent, the size of its read-positions file
    (bytes)."""
    return {reader.name: (process_usage(reader.pid)["rss"],
                          reader.daemon.positions_size() if isinstance(reader.daemon, Agent) else None)
            for reader in readers}


def size_columns(sizes, width, digits):
    """The first, the most and the last of sizes sampled ("-" where none was)."""
    sizes = [size for size in sizes if size is not None]
    if not sizes:
        return " ".join(f"{'-':>{width}}" for _ in range(3))
    return " ".join(f"{size:{width}.{digits}f}" for size in (sizes[0], max(sizes), sizes[-1]))


def filter_toggle(options, work_root):
    builds = reader_builds(options)
    for _, orvane in builds:
        if orvane and not os.access(registry_tool(orvane), os.X_OK):
            sys.exit(f"{registry_tool(orvane)} is missing: build the orvane-reg target beside {orvane}")
    root = os.path.join(work_root, "S")
    directories = [os.path.join(root, f"d{d:02d}") for d in range(TOGGLED_DIRS)]
    files = []
    for directory in directories:
        os.makedirs(directory)
        for name in ("a.log", "keep.log"):
            files.append(os.path.join(directory, name))
            with open(files[-1], "w"):
                pass
    # The agents' settings are checked every second; rsyslog follows what either filter takes, keep.log.
    readers = [Reader(name, orvane, work_root, directories, "*.log" if orvane else "keep.log", check_time=1)
               for name, orvane in builds]
    agents = [reader for reader in readers if isinstance(reader.daemon, Agent)]

    def probe_every_file(first):
        for k, path in enumerate(files):
            sinks = [reader.sink for reader in readers if reader in agents or path.endswith("keep.log")]
            probe_until_read(path, sinks, first=first + k * 1000)
    probe_every_file(0)
    # The case under test: sources that come from the saved positions, as after any restart.
    print("every reader follows the files; the agents stopped and started again ...", flush=True)
    halt_readers(agents)
    for reader in agents:
        reader.daemon.start()
    probe_every_file(len(files) * 1000)

    # Line n of directory d is numbered n * 100 + d, in a.log and in keep.log: its last two digits name
    # the directory. Each file kept open, one write per line.
    fds = [(append_open(os.path.join(directory, "a.log")), append_open(os.path.join(directory, "keep.log")))
           for directory in directories]

    def write(n):
        for d, (a, keep) in enumerate(fds):
            os.write(a, line("tga", n * 100 + d).encode())
            os.write(keep, line("tgk", n * 100 + d).encode())
    stored = []

    def toggle():
        pattern = TOGGLED_FILTERS[len(stored) % 2]
        for reader in agents:
            reader.daemon.store_sources(directories, pattern)
        stored.append(pattern)
    print(f"{options.seconds:g} s of writing, the filters toggled every {options.toggle_period:g} s ...", flush=True)
    resets_from = {reader.name: reader.daemon.resets() for reader in agents}
    cpu_from = {reader.name: cpu_seconds(reader.pid) for reader in readers}
    samples = [memory_sample(readers)]
    stop_sampling = every(SAMPLE_PERIOD, lambda: samples.append(memory_sample(readers)))
    stop_toggling = every(options.toggle_period, toggle)
    try:
        written = paced_lines(options.rate, options.seconds, write)
    finally:
        stop_toggling()
        stop_sampling()
        for a, keep in fds:
            os.close(a)
            os.close(keep)
    cpu_to = {reader.name: cpu_seconds(reader.pid) for reader in readers}
    samples.append(memory_sample(readers))
    total = written * TOGGLED_DIRS
    settle(readers, "tgk", total, quiet=30, limit=300)
    resets = {reader.name: reader.daemon.resets() - resets_from[reader.name] for reader in agents}
    numbers = {n * 100 + d for n in range(written) for d in range(TOGGLED_DIRS)}

    print(f"\n{TOGGLED_DIRS} directories S/d00 ... S/d{TOGGLED_DIRS - 1:02d}, each with a.log and keep.log, a source "
          "each on *.log; the readers at once, the agents stopped and started once they followed the files. Then "
          f"every file written at {options.rate} lines/s (one write per line, kept open) for {options.seconds:g} s "
          f"({written} lines a file) while every {options.toggle_period:g} s each agent's sources were stored again "
          f"(orvane-reg; settings checked every second), in turn with the file filter k*.log and *.log ({len(stored)} "
          "times); rsyslog follows keep.log alone. Resident memory and the read-positions file's size at the start "
          f"of the writing, their most (sampled every {SAMPLE_PERIOD} s) and at the end; CPU seconds over the "
          "writing; 'resets' the agent's services started again after a settings check (one more where a check fell "
          "amid a storing)\n")
    print(f"{'':8} {'resident memory (MB)':>26}  {'read-positions (bytes)':>29}")
    print(f"{'reader':8} {'start':>8} {'most':>8} {'end':>8}  {'start':>9} {'most':>9} {'end':>9} {'CPU s':>8} "
          f"{'resets':>6}")
    for reader in readers:
        rss = [sample[reader.name][0] for sample in samples]
        positions = [sample[reader.name][1] for sample in samples]
        print(f"{reader.name:8} {size_columns(rss, 8, 1)}  {size_columns(positions, 9, 0)} "
              f"{cpu_to[reader.name] - cpu_from[reader.name]:8.2f} {resets.get(reader.name, '-'):>6}")
    print(f"\nlines of every file: keep.log's taken by either filter, a.log's by *.log alone ('twice+' arrived twice "
          "or more, 'extra' the arrivals after a line's first)\n")
    print(f"{'':8} {'keep.log':>35}  {'a.log':>26}")
    print(f"{'reader':8} {'written':>8} {'arrived':>8} {'missing':>8} {'twice+':>8}  {'arrived':>8} {'twice+':>8} "
          f"{'extra':>8}")
    missing = {}
    for reader in readers:
        sink = reader.sink
        missing[reader.name] = numbers - set(sink.times("tgk"))
        a_log = (f"{sink.count('tga'):8} {len(sink.lines_again('tga')):8} {sink.repeats('tga'):8}"
                 if reader in agents else f"{'-':>8} {'-':>8} {'-':>8}")
        print(f"{reader.name:8} {total:8} {total - len(missing[reader.name]):8} {len(missing[reader.name]):8} "
              f"{len(sink.lines_again('tgk')):8}  {a_log}")
    print()
    for reader in readers:
        if missing[reader.name]:
            print(f"  {reader.name} missing keep.log lines: {spans(missing[reader.name])}")
        if reader.sink.lines_again("tga"):
            print(f"  {reader.name} a.log lines twice+: {spans(reader.sink.lines_again('tga'))}")
    print()
    print_ratios("resident memory at the end", {name: rss for name, (rss, _) in samples[-1].items()})
    print_ratios("most resident memory", {reader.name: max(sample[reader.name][0] for sample in samples)
                                          for reader in readers})
    print_ratios("CPU s", {reader.name: cpu_to[reader.name] - cpu_from[reader.name] for reader in readers})
    for reader in readers:
        reader.daemon.stop()


# ----- rotations that land while the services are reset ---------------------------------------------------


# The file filters the source is stored with in turn: keep.log alone, then app.log beside it again.
RESET_FILTERS = ("keep*.log", "*.log")
RESET_KEPT = 10
# After the writing: seconds without a line of any kind that end the wait for late lines (those read
# again come after the rotated files' wait of 5 s).
RESET_QUIET = 15


def wait_quiet(readers, quiet, limit):
    """Waits until no line, first or again, arrived at any reader for `quiet` seconds (at most
    `limit`)."""
    deadline = time.monotonic() + limit
    counts, since = None, time.monotonic()
    while time.monotonic() < deadline and time.monotonic() - since < quiet:
        now = [(reader.sink.count(tag), reader.sink.repeats(tag)) for reader in readers for tag in ("rra", "rrk")]
        if now != counts:
            counts, since = now, time.monotonic()
        time.sleep(0.2)


def reset_rotation_run(options, work, run):
    """One run in a work directory of its own (its readers' state directories and sinks, on ports of
    their own, inside it); returns (lines written to each file, rotations, storings, {reader name: its
    numbers})."""
    builds = reader_builds(options)
    directory = os.path.join(work, "logs")
    os.makedirs(directory)
    app, keep = os.path.join(directory, "app.log"), os.path.join(directory, "keep.log")
    for path in (app, keep):
        with open(path, "w"):
            pass
    readers = [Reader(name, orvane, work, directory, "*.log" if orvane else "keep.log", check_time=1)
               for name, orvane in builds]
    agents = [reader for reader in readers if isinstance(reader.daemon, Agent)]
    probe_until_read(app, [reader.sink for reader in agents])
    probe_until_read(keep, [reader.sink for reader in readers], first=1000)
    print(f"run {run}: every reader follows the files; {options.seconds:g} s of writing ...", flush=True)

    # Line n is numbered n in both files; each kept open, one write per line, and opened again after each
    # rotation, as a program told by a postrotate script does (what it writes meanwhile goes on into the
    # renamed file).
    writing = threading.Lock()
    fds = {path: append_open(path) for path in (app, keep)}

    def write(n):
        with writing:
            os.write(fds[app], line("rra", n).encode())
            os.write(fds[keep], line("rrk", n).encode())
    rotation = Logrotate(work, f"{app} {keep}", style=("create", f"rotate {RESET_KEPT}"))

    def rotate():
        rotation.rotate()
        with writing:
            for path in fds:
                os.close(fds[path])
                fds[path] = append_open(path)
    stored = []

    def toggle():
        pattern = RESET_FILTERS[len(stored) % 2]
        for reader in agents:
            reader.daemon.store_sources([directory], pattern)
        stored.append(pattern)
    resets_from = {reader.name: reader.daemon.resets() for reader in agents}
    cpu_from = {reader.name: cpu_seconds(reader.pid) for reader in readers}
    stop_toggling = every(options.toggle_period, toggle)
    stop_rotating = every(options.rotate_period, rotate)
    try:
        written = paced_lines(options.rate, options.seconds, write)
    finally:
        stop_rotating()
        stop_toggling()
        with writing:
            for fd in fds.values():
                os.close(fd)
    cpu = {reader.name: cpu_seconds(reader.pid) - cpu_from[reader.name] for reader in readers}
    settle(readers, "rrk", written, quiet=30, limit=300)
    wait_quiet(readers, RESET_QUIET, 120)
    numbers = {}
    for reader in readers:
        sink = reader.sink
        numbers[reader.name] = {
            "app twice": sink.lines_again("rra"),
            "keep lost": set(range(written)) - set(sink.times("rrk")),
            "keep twice": sink.lines_again("rrk"),
            "resets": reader.daemon.resets() - resets_from[reader.name] if reader in agents else None,
            "cpu": cpu[reader.name],
        }
        reader.daemon.stop()
    print(f"run {run}: done", flush=True)
    return written, rotation.rotations, len(stored), numbers


def reset_rotation(options, work_root):
    builds = reader_builds(options)
    for _, orvane in builds:
        if orvane and not os.access(registry_tool(orvane), os.X_OK):
            sys.exit(f"{registry_tool(orvane)} is missing: build the orvane-reg target beside {orvane}")
    runs = range(1, options.runs + 1)
    with concurrent.futures.ThreadPoolExecutor(max_workers=options.parallel) as pool:
        futures = {run: pool.submit(reset_rotation_run, options, os.path.join(work_root, f"run{run}"), run)
                   for run in runs}
        results = {run: futures[run].result() for run in runs}
    agents = [name for name, orvane in builds if orvane]

    print(f"\n{options.runs} runs ({options.parallel} at once), each in a work directory of its own: one source on "
          f"logs/*.log, app.log and keep.log written at {options.rate} lines/s each for {options.seconds:g} s (one "
          "write per line, kept open and opened again after each rotation); every "
          f"{options.toggle_period:g} s the agents' source stored again (orvane-reg; settings checked every second, "
          f"the services reset at a change) with the file filter {RESET_FILTERS[0]} and {RESET_FILTERS[1]} in turn; "
          f"every {options.rotate_period:g} s logrotate `create`, `rotate {RESET_KEPT}` of both files. rsyslog follows "
          "keep.log alone. 'app 2x' app.log's lines that arrived twice or more (its lines written while the filter "
          "leaves it out are not expected); 'keep lost' and 'keep 2x' keep.log's lines never arrived and arrived "
          "twice or more; 'resets' the services started again after a settings check; CPU seconds over the "
          "writing\n")
    agent_heading = f"{'app 2x':>6} {'keep lost':>9} {'keep 2x':>7} {'resets':>6} {'CPU s':>7}"
    rsyslog_heading = f"{'keep lost':>9} {'keep 2x':>7} {'CPU s':>7}"
    ratio_names = [f"{name}/rsyslog" for name in agents]
    print(f"{'':25} " + " ".join(f"{name:>{len(agent_heading)}}" for name in agents)
          + f" {'rsyslog':>{len(rsyslog_heading)}}  {'CPU':>{len(' '.join(ratio_names))}}")
    print(f"{'run':>3} {'lines':>6} {'rotated':>7} {'stored':>6} " + " ".join(agent_heading for _ in agents)
          + f" {rsyslog_heading}  " + " ".join(ratio_names))

    def ratio(a, b):
        return a / b if b > 0 else float("inf") if a > 0 else float("nan")

    def row(label, written, rotations, storings, numbers):
        text = f"{label:>3} {written:6} {rotations:7} {storings:6} "
        for name in agents:
            n = numbers[name]
            text += (f"{n['app twice']:6} {n['keep lost']:9} {n['keep twice']:7} {n['resets']:6} "
                     f"{n['cpu']:7.2f} ")
        n = numbers["rsyslog"]
        text += f"{n['keep lost']:9} {n['keep twice']:7} {n['cpu']:7.2f}  "
        text += " ".join(f"{ratio(numbers[name]['cpu'], n['cpu']):{len(label)}.2f}"
                         for name, label in zip(agents, ratio_names))
        print(text)
    counted = ("app twice", "keep lost", "keep twice")
    for run in runs:
        written, rotations, storings, numbers = results[run]
        row(str(run), written, rotations, storings,
            {name: {**values, **{key: len(values[key]) for key in counted}} for name, values in numbers.items()})
    total = {name: {key: sum(len(results[run][3][name][key]) for run in runs) for key in counted}
             for name, _ in builds}
    for name in total:
        total[name]["cpu"] = sum(results[run][3][name]["cpu"] for run in runs)
        total[name]["resets"] = sum(results[run][3][name]["resets"] or 0 for run in runs)
    row("all", sum(results[run][0] for run in runs), sum(results[run][1] for run in runs),
        sum(results[run][2] for run in runs), total)
    print()
    for name, _ in builds:
        for key in counted:
            hit = [run for run in runs if results[run][3][name][key]]
            if hit and (name != "rsyslog" or key != "app twice"):
                print(f"  {name}: {key} in {len(hit)} of {options.runs} runs")
                for run in hit:
                    print(f"    run {run}: {spans(results[run][3][name][key])}")


# ----- a file let go of and deleted beside many others ------------------------------------------------------


def let_go_directory(directory, others):
    """directory with `others` empty files o-00000.txt ... (names no source takes), and an empty a.log and
    k.log."""
    os.makedirs(directory)
    for k in range(others):
        with open(os.path.join(directory, f"o-{k:05d}.txt"), "w"):
            pass
    for name in ("a.log", "k.log"):
        with open(os.path.join(directory, name), "w"):
            pass


LET_GO_CASES = ("deleted", "kept")


def let_go_away_round(options, work, build, orvane):
    """The agent build's two agents and rsyslog at once on two fresh directories; returns by reader name
    (CPU seconds over the measured time, k.log lines written for it, arrived)."""
    directories = {case: os.path.join(work, f"{case}-dir") for case in LET_GO_CASES}
    for directory in directories.values():
        let_go_directory(directory, options.others)
    agents = {case: Reader(f"{build}-{case}", orvane, work, directories[case], "*.log", check_time=1)
              for case in LET_GO_CASES}
    rsyslog = Reader("rsyslog", None, work, [(directories[case], "k.log") for case in LET_GO_CASES], "k.log")
    readers = list(agents.values()) + [rsyslog]
    for k, case in enumerate(LET_GO_CASES):
        probe_until_read(os.path.join(directories[case], "a.log"), [agents[case].sink], first=k * 1000)
        probe_until_read(os.path.join(directories[case], "k.log"), [agents[case].sink, rsyslog.sink],
                         first=10000 + k * 1000)
    # Narrowed at the agents' settings check: a.log is let go of, what was read of it kept.
    resets = {case: agents[case].daemon.resets() for case in LET_GO_CASES}
    for case in LET_GO_CASES:
        agents[case].daemon.store_sources([directories[case]], "k*.log")
    if not wait_for(lambda: all(agents[case].daemon.resets() > resets[case] for case in LET_GO_CASES), 120):
        sys.exit(f"the {build} agents did not take the narrowed sources; see their orvane.log")
    for k, case in enumerate(LET_GO_CASES):
        probe_until_read(os.path.join(directories[case], "k.log"), [agents[case].sink], first=20000 + k * 1000)
    time.sleep(2)

    fds = [append_open(os.path.join(directories[case], "k.log")) for case in LET_GO_CASES]

    def write(n):
        for k, fd in enumerate(fds):
            os.write(fd, line("lgk", n * 2 + k).encode())
    print(f"{build}: a.log deleted in one directory, kept in the other; {options.seconds:g} s ...", flush=True)
    # Names that come into both directories while measuring: n.tmp, a name no filter takes, made and
    # removed --names-per-second times a second.
    stop_churning = threading.Event()
    churners = [threading.Thread(target=churn_names, args=(directories[case], 1 / options.names_per_second,
                                                           stop_churning, lambda n: "n.tmp"), daemon=True)
                for case in LET_GO_CASES] if options.names_per_second > 0 else []
    cpu_from = {reader.name: cpu_seconds(reader.pid) for reader in readers}
    os.unlink(os.path.join(directories["deleted"], "a.log"))
    for churner in churners:
        churner.start()
    try:
        if options.rate > 0:
            written = paced_lines(options.rate, options.seconds, write)
        else:
            time.sleep(options.seconds)
            written = 0
    finally:
        stop_churning.set()
        for churner in churners:
            churner.join()
        for fd in fds:
            os.close(fd)
    cpu_to = {reader.name: cpu_seconds(reader.pid) for reader in readers}
    settle(list(agents.values()), "lgk", written, quiet=5)
    settle([rsyslog], "lgk", 2 * written, quiet=5)
    results = {}
    for case in LET_GO_CASES:
        reader = agents[case]
        results[f"{build} {case}"] = (cpu_to[reader.name] - cpu_from[reader.name], written, reader.sink.count("lgk"))
    results[f"rsyslog beside {build}"] = (cpu_to[rsyslog.name] - cpu_from[rsyslog.name], 2 * written,
                                          rsyslog.sink.count("lgk"))
    for reader in readers:
        reader.daemon.stop()
    return results


def let_go_away(options, work_root):
    builds = [(name, orvane) for name, orvane in reader_builds(options) if orvane]
    for _, orvane in builds:
        if not os.access(registry_tool(orvane), os.X_OK):
            sys.exit(f"{registry_tool(orvane)} is missing: build the orvane-reg target beside {orvane}")
    results = {}
    for name, orvane in builds:
        work = os.path.join(work_root, name)
        os.makedirs(work)
        results.update(let_go_away_round(options, work, name, orvane))
    ratio = print_runs(results, f"Each agent build's two agents at once, each on a directory of {options.others} "
                       "other files with a.log and k.log, a source on *.log; a.log read, the sources narrowed to "
                       "k*.log (a.log let go of), then a.log deleted in one directory and kept in the other. CPU "
                       f"seconds over the next {options.seconds:g} s, while each k.log was written at {options.rate} "
                       "lines/s ('written', 'arrived': its lines)"
                       + (f" and n.tmp (a name no filter takes) was made and removed {options.names_per_second:g} "
                          "times a second in both directories" if options.names_per_second > 0 else "")
                       + "; rsyslog followed both k.log at the same time")
    print()
    for name, _ in builds:
        print(f"{'CPU s, a.log deleted / kept':34} {name:18} {ratio(f'{name} deleted', f'{name} kept'):6.2f}")
    for name, _ in builds:
        for case in LET_GO_CASES:
            print(f"{'CPU s / rsyslog':34} {name + ' ' + case:18} "
                  f"{ratio(f'{name} {case}', f'rsyslog beside {name}'):6.2f}")
    for name, _ in builds:
        if name != "agent" and "agent" in dict(builds):
            for case in LET_GO_CASES:
                print(f"{'CPU s, agent / ' + name:34} {case:18} {ratio(f'agent {case}', f'{name} {case}'):6.2f}")


# ----- files rotated while the agent was stopped, deleted while they wait their turn ------------------------


WAITING_CASES = ("deleted", "kept")
# The logs whose rotated file f<k>.log.1 stays in both directories (0 ... WAITING_KEPT - 1); those of
# the others are deleted in one directory WAITING_DELETE_AT s after the start.
WAITING_KEPT = 300
WAITING_DELETE_AT = 1.0
# Lines of each log: read before the stop, appended while stopped (then rotated to .1), in the new log.
WAITING_READ = range(0, 5)
WAITING_LEFT = range(5, 8)
WAITING_NEW = range(8, 10)


def waiting_log(directory, k):
    return os.path.join(directory, f"f{k:04d}.log")


def append_waiting_lines(path, k, numbers, mode="a"):
    """Appends the lines `numbers` of log k (line wgf-<k*10+j>) to path in one write."""
    with open(path, mode) as out:
        out.write("".join(line("wgf", k * 10 + j) for j in numbers))


def agent_log_notes(agent, offset):
    """The WARNING, ERROR and FATAL lines the agent logged from byte `offset` of its log on."""
    with open(agent.log.name, "rb") as log:
        log.seek(offset)
        return [text.decode(errors="replace").rstrip() for text in log
                if re.search(rb"\[(warning|error|fatal)\]", text, re.IGNORECASE)]


def waiting_gone_round(options, work, build, orvane):
    """The agent build's two agents and rsyslog at once on two fresh directories of --files logs and
    busy.log: the logs read, the agents stopped, every log given lines and rotated (logrotate `create`),
    the agents started; a second later the rotated files of the logs from WAITING_KEPT on deleted in one
    directory. Returns (rows by reader name, the agents' WARNING and ERROR lines since the start by
    reader name)."""
    files = options.files
    directories = {case: os.path.join(work, f"{case}-dir") for case in WAITING_CASES}
    for directory in directories.values():
        os.makedirs(directory)
        for k in range(files):
            with open(waiting_log(directory, k), "w"):
                pass
        with open(os.path.join(directory, "busy.log"), "w"):
            pass
    agents = {case: Reader(f"{build}-{case}", orvane, work, directories[case], "*.log") for case in WAITING_CASES}
    rsyslog = Reader("rsyslog", None, work, [(directories[case], "busy.log") for case in WAITING_CASES], "busy.log")
    readers = list(agents.values()) + [rsyslog]
    for n, case in enumerate(WAITING_CASES):
        probe_until_read(os.path.join(directories[case], "busy.log"), [agents[case].sink, rsyslog.sink],
                         first=n * 1000)
    for directory in directories.values():
        for k in range(files):
            append_waiting_lines(waiting_log(directory, k), k, WAITING_READ)
    first_read = len(WAITING_READ) * files
    if not wait_for(lambda: all(agent.sink.count("wgf") >= first_read for agent in agents.values()), 180):
        sys.exit(f"the {build} agents did not read the logs' first lines: "
                 + ", ".join(f"{agent.name} {agent.sink.count('wgf')} of {first_read}" for agent in agents.values()))
    time.sleep(1)

    # Stopped (their positions saved), every log given more lines and rotated, as logrotate `create` does.
    halt_readers(list(agents.values()), signal.SIGTERM)
    for directory in directories.values():
        for k in range(files):
            path = waiting_log(directory, k)
            append_waiting_lines(path, k, WAITING_LEFT)
            os.rename(path, path + ".1")
            append_waiting_lines(path, k, WAITING_NEW, mode="w")
    deleted = list(range(WAITING_KEPT, files))

    fds = [append_open(os.path.join(directories[case], "busy.log")) for case in WAITING_CASES]
    written_at = {}

    def write(n):
        for k, fd in enumerate(fds):
            written_at[n * 2 + k] = time.time()
            os.write(fd, line("wgb", n * 2 + k).encode())

    def delete():
        for k in deleted:
            os.unlink(waiting_log(directories["deleted"], k) + ".1")
    print(f"{build}: {files} logs rotated while stopped; agents started, the rotated files of {len(deleted)} logs "
          f"deleted in one directory {WAITING_DELETE_AT:g} s later; {options.seconds:g} s ...", flush=True)
    log_from = {case: os.path.getsize(agents[case].daemon.log.name) for case in WAITING_CASES}
    cpu_from = {rsyslog.name: cpu_seconds(rsyslog.pid)}
    for case in WAITING_CASES:
        agents[case].daemon.start()
        cpu_from[agents[case].name] = 0.0  # a new process: all its CPU seconds count
    deleter = threading.Timer(WAITING_DELETE_AT, delete)
    deleter.start()
    try:
        written = paced_lines(options.rate, options.seconds, write)
    finally:
        deleter.join()
        for fd in fds:
            os.close(fd)
    cpu_to = {reader.name: cpu_seconds(reader.pid) for reader in readers}

    # The lines of the logs each agent can read: all but the rotated lines of the deleted files (those
    # of them it read before the deletion are counted apart).
    gone_numbers = {k * 10 + j for k in deleted for j in WAITING_LEFT}
    every_number = set(range(files * 10))
    expected = {"deleted": every_number - gone_numbers, "kept": every_number}
    for case in WAITING_CASES:
        settle([agents[case]], "wgf", len(expected[case]), quiet=15, limit=300)
        settle([agents[case]], "wgb", written, quiet=5)
    settle([rsyslog], "wgb", 2 * written, quiet=5)
    rows, notes = {}, {}
    for case in WAITING_CASES:
        reader = agents[case]
        arrived = set(reader.sink.times("wgf"))
        delays = delays_of(reader.sink, "wgb", written_at)
        rows[reader.name] = (case, cpu_to[reader.name] - cpu_from[reader.name], delays, written,
                             len(arrived & expected[case]), len(expected[case]),
                             len(arrived & gone_numbers) if case == "deleted" else None,
                             len(reader.sink.lines_again("wgf")))
        notes[reader.name] = agent_log_notes(reader.daemon, log_from[case])
    rows[f"rsyslog beside {build}"] = (None, cpu_to[rsyslog.name] - cpu_from[rsyslog.name],
                                      delays_of(rsyslog.sink, "wgb", written_at), 2 * written, None, None, None, None)
    for reader in readers:
        reader.daemon.stop()
    return rows, notes


def waiting_gone(options, work_root):
    builds = [(name, orvane) for name, orvane in reader_builds(options) if orvane]
    rows, notes = {}, {}
    for name, orvane in builds:
        work = os.path.join(work_root, name)
        os.makedirs(work)
        round_rows, round_notes = waiting_gone_round(options, work, name, orvane)
        rows.update(round_rows)
        notes.update(round_notes)
    files = options.files
    print(f"\nEach agent build's two agents at once, each on a directory of {files} logs f0000.log ... and busy.log, "
          f"a source on *.log: each log given {len(WAITING_READ)} lines and read, the agents stopped (SIGTERM), "
          f"{len(WAITING_LEFT)} lines appended to each log, each renamed to <log>.1 and made again with "
          f"{len(WAITING_NEW)} lines (logrotate `create`), the agents started; {WAITING_DELETE_AT:g} s later the .1 "
          f"files of logs {WAITING_KEPT} ... {files - 1} deleted in one directory ('deleted', while they wait their "
          f"turn) and kept in the other ('kept'). Over {options.seconds:g} s from the start, each busy.log written at "
          f"{options.rate} lines/s: CPU seconds, the busy.log lines' delay (s; median, p90, worst, arrived of "
          "written); the logs' lines arrived of those on disk or read before a deletion ('f expected': in "
          "'deleted' without the .1 files' lines deleted, of which 'of gone' counts those read before the "
          "deletion), missing, and arrived twice or more. rsyslog followed both busy.log at the same time\n")
    print(f"{'reader':24} {'CPU s':>7} {'median':>8} {'p90':>8} {'worst':>8} {'arrived':>11} {'f arrived':>10} "
          f"{'f expected':>10} {'missing':>8} {'of gone':>8} {'twice+':>7}")

    def cell(value, width):
        return f"{'-' if value is None else value:>{width}}"
    for name, (case, cpu, delays, written, arrived, expected, of_gone, twice) in rows.items():
        print(f"{name:24} {cpu:7.2f} {delay_columns(delays, written)} {cell(arrived, 10)} {cell(expected, 10)} "
              f"{cell(None if arrived is None else expected - arrived, 8)} {cell(of_gone, 8)} {cell(twice, 7)}")
    print()

    def ratio(a, b):
        return a / b if b > 0 else float("inf") if a > 0 else float("nan")
    for name, _ in builds:
        deleted, kept = rows[f"{name}-deleted"], rows[f"{name}-kept"]
        print(f"{'CPU s, deleted / kept':38} {name:18} {ratio(deleted[1], kept[1]):6.2f}")
        print(f"{'busy.log worst delay, deleted / kept':38} {name:18} "
              f"{ratio(max(deleted[2], default=0), max(kept[2], default=0)):6.2f}")
    for name, _ in builds:
        for case in WAITING_CASES:
            print(f"{'CPU s / rsyslog':38} {name + ' ' + case:18} "
                  f"{ratio(rows[f'{name}-{case}'][1], rows[f'rsyslog beside {name}'][1]):6.2f}")
    for name, _ in builds:
        if name != "agent" and "agent" in dict(builds):
            for case in WAITING_CASES:
                print(f"{'CPU s, agent / ' + name:38} {case:18} "
                      f"{ratio(rows[f'agent-{case}'][1], rows[f'{name}-{case}'][1]):6.2f}")
    print("\nthe agents' WARNING, ERROR and FATAL lines from the start on (each cut at 300 characters):")
    for name, lines in notes.items():
        print(f"  {name}: {len(lines)}")
        for text in lines:
            print(f"    {text[:300]}")


MODES = {
    # mode: (function, lines/s, seconds, churn period)
    "open-append-close": (open_append_close, 2000, 15, 0.9),
    "delay-and-copytruncate": (delay_and_copytruncate, 2000, 15, 0.9),
    "copytruncate-names": (copytruncate_names, 3000, 30, 0.9),
    "outage": (outage, 2000, 30, 0.9),
    "copytruncate-olddir": (copytruncate_olddir, 3000, 30, 0.9),
    "twin": (twin, 200, 15, 0.9),
    "stop-rotation": (stop_rotation, 300, 30, 0.9),
    "stop-rotation-create": (stop_rotation_create, 500, 600, 0.9),
    "name-churn": (name_churn, 2000, 15, 0.9),
    "name-churn-extends": (name_churn_extends, 2000, 20, 0.5),
    "open-loop": (open_loop, 2000, 30, 0.9),
    "snapshot-copy": (snapshot_copy, 2000, 30, 0.9),
    "wildcard-delay": (wildcard_delay, 0, 30, 0.9),
    "file-churn": (file_churn, 20, 180, 0.9),
    "wildcard-idle": (wildcard_idle, 0, 60, 0.9),
    "tree-growth": (tree_growth, 0, 30, 0.9),
    "tree-churn-beside": (tree_churn_beside, 2000, 30, 0.9),
    "main-road": (main_road, 0, 0, 0.9),
    "tree-nested": (tree_nested, 0, 30, 0.9),
    "filter-toggle": (filter_toggle, 10, 600, 0.9),
    "reset-rotation": (reset_rotation, 20, 240, 0.9),
    "let-go-away": (let_go_away, 10, 60, 0.9),
    "waiting-gone": (waiting_gone, 20, 40, 0.9),
}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("mode", choices=MODES)
    parser.add_argument("--orvane", required=True)
    parser.add_argument("--orvane-before", help="a second agent executable measured the same way (all modes but "
                        "open-append-close)")
    parser.add_argument("--orvane-before2", help="a third agent executable measured the same way (another "
                        "build before a change), shown as before2")
    parser.add_argument("--rates", type=lambda text: [int(r) for r in text.split(",")],
                        help="wildcard-delay: lines/s of each round (10,100); copytruncate-olddir: a round at each "
                        "(1000,3000), for each level")
    parser.add_argument("--levels", type=lambda text: [int(n) for n in text.split(",")], default=[0],
                        help="copytruncate-olddir: wildcard levels of the source, a round each (0: logs app.log; "
                        "1: logs/* with logs/a/app.log; 2: logs/*/* with logs/a/b/app.log; 1,2: both)")
    parser.add_argument("--late", type=int, default=8,
                        help="wildcard-delay: files made later, at each level (5)")
    parser.add_argument("--late-gap", type=float, default=1.3,
                        help="wildcard-delay: seconds between the files made later (1.3)")
    parser.add_argument("--lifetime", type=float, default=100, help="file-churn: seconds each file lives (100)")
    parser.add_argument("--dirs", type=int, default=5000, help="wildcard-idle: directories under W; tree-growth, "
                        "tree-churn-beside, tree-nested: under T (5000)")
    parser.add_argument("--settle", type=float, default=10,
                        help="wildcard-idle, tree-growth, tree-churn-beside, tree-nested: seconds after every reader "
                        "follows the files before the measured time (10)")
    parser.add_argument("--per-second", type=lambda text: [int(r) for r in text.split(",")],
                        help="tree-growth: directories made a second, a round at each (2,50); tree-churn-beside: "
                        "directories made and removed a second, a round at each (100); tree-nested: directories "
                        "made a second, a round at each (1)")
    parser.add_argument("--remakes", type=float, default=2,
                        help="tree-nested: times a second T/d00000 is removed and made again (2)")
    parser.add_argument("--churn-life", type=float, default=0.2,
                        help="tree-churn-beside: seconds between a directory's making and its removal (0.2)")
    parser.add_argument("--together", action="store_true",
                        help="file-churn, wildcard-idle, tree-growth, tree-churn-beside, tree-nested: the readers at "
                        "once on the same files (each alone, one after the other, by default)")
    parser.add_argument("--churn-period", type=float, help="seconds between names made (0.9; name-churn-extends 0.5)")
    parser.add_argument("--busy", type=int, default=50, help="name-churn modes: the busy files of the second layout "
                        "(0: none)")
    parser.add_argument("--baseline", action="store_true", help="name-churn-extends: also run without a name")
    parser.add_argument("--rate", type=int, help="lines/s (the mode's own by default); file-churn: files "
                        "made a second (20); tree-churn-beside: of the busy log (2000); filter-toggle: of each "
                        "file (10); stop-rotation-create: of app.log (500); reset-rotation: of each file (20); "
                        "let-go-away: of each k.log (10; 0: idle); waiting-gone: of each busy.log (20)")
    parser.add_argument("--seconds", type=float, help="seconds of writing (the mode's own by default); "
                        "wildcard-delay: of each rate (30); file-churn: of making files (180); wildcard-idle: of "
                        "the idle time (60); tree-growth: of the idle time and of the growth (30); "
                        "tree-churn-beside: of the writing and churn (30); tree-nested: of the remakes and growth "
                        "(30); filter-toggle: of the writing and toggling (600); stop-rotation-create: of the "
                        "writing (600); reset-rotation: of the writing, each run (240); let-go-away: measured after "
                        "a.log's deletion (60); waiting-gone: measured from the agents' start (40)")
    parser.add_argument("--toggle-period", type=float,
                        help="filter-toggle: seconds between two storings of the sources, k*.log and *.log in "
                        "turn (10); reset-rotation: of the source, keep*.log and *.log in turn (2)")
    parser.add_argument("--rotate-period", type=float, default=5,
                        help="reset-rotation: seconds between two rotations of both files (5)")
    parser.add_argument("--runs", type=int, default=4, help="reset-rotation: runs, a row each (4)")
    parser.add_argument("--parallel", type=int, default=1,
                        help="reset-rotation: runs at once, each on its own files, state and ports (1)")
    parser.add_argument("--names-per-second", type=float, default=0,
                        help="let-go-away: times a second n.tmp (a name no filter takes) is made and removed in both "
                        "directories while measuring (0: never)")
    parser.add_argument("--others", type=int, default=20000,
                        help="let-go-away: the other files of each directory, beside a.log and k.log (20000)")
    parser.add_argument("--files", type=int, help="open-loop: the files of the directory, app.log among them (50); "
                        "waiting-gone: the logs f0000.log ... of each directory, beside busy.log (1500)")
    parser.add_argument("--pattern", default="*.log", help="open-loop: the source's file pattern")
    parser.add_argument("--loop", choices=OPEN_LOOPS, default="cat",
                        help="open-loop: the program over the directory: cat (cat of its *.log over and over), "
                        "ls (ls -l of it over and over), tail (one tail -f over its *.log), grep (grep -r over it "
                        "over and over)")
    parser.add_argument("--idle", type=int, default=2000)
    parser.add_argument("--idle-followed", action="store_true",
                        help="name the idle files *.log, so that the source follows them too")
    parser.add_argument("--delay-seconds", type=float, default=20)
    parser.add_argument("--rotate-seconds", type=float, default=30)
    parser.add_argument("--down-at", type=float, default=5, help="outage: the collector goes down (s)")
    parser.add_argument("--up-at", type=float, default=20, help="outage: the collector listens again (s)")
    parser.add_argument("--outage-quiet", type=float, default=35,
                        help="outage: after the writing, seconds without a line that end the wait (longer than "
                        "the agent's 30 s between connection attempts)")
    parser.add_argument("--rounds", type=int, help="stop-rotation: rounds (8); twin: rounds at start (3)")
    parser.add_argument("--period", type=float, help="copytruncate-olddir: seconds between rotations (2.5); "
                        "snapshot-copy: seconds between snapshots (1)")
    parser.add_argument("--config-pattern", action="store_true",
                        help="copytruncate-olddir: the logrotate config names the directory's *.log, as it is "
                        "usually written (logrotate lists the directory before it opens the file), not app.log")
    parser.add_argument("--before-rotation", choices=BEFORE_ROTATION,
                        help="copytruncate-olddir: run in the log's directory just before each rotation: ls (a "
                        "listing of it) or cat (cat other.txt, a file of it no source follows)")
    parser.add_argument("--no-pause", action="store_true",
                        help="snapshot-copy: the writer goes on during the copy and truncation (the lines written "
                        "between them are in no copy)")
    parser.add_argument("--beside-writer", type=int, default=0,
                        help="copytruncate-olddir: lines/s of a `>>` writer to another file of the directory")
    parser.add_argument("--round-seconds", type=float, default=3, help="stop-rotation: seconds a round")
    parser.add_argument("--down", type=float, default=1,
                        help="stop-rotation: seconds between the readers' stop and the copy")
    parser.add_argument("--few-lines", type=int, default=30,
                        help="stop-rotation: lines (about) written between the truncation and the start")
    parser.add_argument("--pairs", type=int, default=14,
                        help="main-road: runs of each build, taking turns, with one of rsyslog after each pair (14)")
    parser.add_argument("--lines", type=int, default=1000000, help="main-road: lines of each run (1,000,000)")
    parser.add_argument("--keep", action="store_true", help="keep the work directory")
    options = parser.parse_args()
    function, rate, seconds, period = MODES[options.mode]
    options.rate = rate if options.rate is None else options.rate
    options.seconds = options.seconds or seconds
    options.churn_period = options.churn_period or period
    options.toggle_period = options.toggle_period or (2 if options.mode == "reset-rotation" else 10)
    options.rounds = options.rounds or (3 if options.mode == "twin" else 8)
    options.files = options.files or (1500 if options.mode == "waiting-gone" else 50)
    options.period = options.period or (1 if options.mode == "snapshot-copy" else 2.5)
    if (options.mode in ("delay-and-copytruncate", "copytruncate-names", "copytruncate-olddir", "outage",
                         "stop-rotation-create", "reset-rotation")
            and not os.access(LOGROTATE, os.X_OK)):
        sys.exit(f"{LOGROTATE} is missing: apt-get install logrotate")
    if options.mode != "open-append-close":
        print("readers: " + ", ".join(f"{name} {orvane or '/usr/sbin/rsyslogd'}"
                                      for name, orvane in reader_builds(options)), flush=True)
    work = tempfile.mkdtemp(prefix="orvane-watch-bench-")
    try:
        function(options, work)
    finally:
        for process, how in STARTED:
            if process.poll() is None:
                stop(process, how)
        if options.keep:
            print(f"work directory kept: {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
