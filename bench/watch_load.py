#!/usr/bin/env python3
"""The agent and Debian's rsyslog following files as writers load them, in the same run.

  open-append-close  A writer that opens, appends one line and closes (as `>>` in a shell does) at
                     2,000 lines/s for 15 s into a directory of 2,000 idle files, then the same writer
                     keeping its file open; the agent on each, and rsyslog (imfile, inotify mode) on
                     each. Prints the CPU seconds of every run and the ratios.
  delay-and-copytruncate
                     The agent and rsyslog follow the same file at once, each into a TCP sink of its
                     own: a line's delay at 100 lines/s (median and worst), then lines lost to
                     logrotate `copytruncate` every 3 s at 4,000 lines/s for 30 s (lines that are on
                     disk in a copy or the file but never arrived, and lines that are in no copy:
                     written between logrotate's copy and its truncation, only a reader that read them
                     before the truncation has them).
  name-churn         One log at 2,000 lines/s, one write per line, while another program makes and
                     deletes a temporary file every 0.9 s in another source's directory (a name no
                     source takes); then the same lines spread over 50 busy files. The agent, a second
                     agent build given with --orvane-before (the build before a change), and rsyslog
                     (imfile, inotify mode, both directories) on each. Prints the CPU seconds of every
                     run and the ratios.

Each agent run has a state directory of its own and its settings are imported with `orvane -p`.
The sinks listen on 127.0.0.1 port 0.
"""
import argparse
import json
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

TICKS = os.sysconf("SC_CLK_TCK")


class Sink:
    """Keeps the arrival time of every numbered line `<tag>-<n>` it receives, per tag."""

    NUMBER = re.compile(rb"(bench-probe|oac|keep|delay|ct|churn)-(\d+)")

    def __init__(self):
        self._server = socket.socket()
        self._server.bind(("127.0.0.1", 0))
        self._server.listen(16)
        self.port = self._server.getsockname()[1]
        self._lock = threading.Lock()
        self.arrived = {}
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                connection, _ = self._server.accept()
            except OSError:
                return
            threading.Thread(target=self._read, args=(connection,), daemon=True).start()

    def _read(self, connection):
        rest = b""
        while True:
            data = connection.recv(1 << 16)
            if not data:
                return
            now = time.time()
            lines = (rest + data).split(b"\n")
            rest = lines.pop()
            with self._lock:
                for line in lines:
                    match = Sink.NUMBER.search(line)
                    if match:
                        numbers = self.arrived.setdefault(match.group(1).decode(), {})
                        numbers.setdefault(int(match.group(2)), now)

    def count(self, tag):
        with self._lock:
            return len(self.arrived.get(tag, {}))

    def times(self, tag):
        with self._lock:
            return dict(self.arrived.get(tag, {}))


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def stop(process):
    process.send_signal(signal.SIGTERM)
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


def probe_until_read(directory, sink, limit=120):
    probe = os.path.join(directory, "bench-probe.log")
    before = sink.count("bench-probe")
    for n in range(int(limit / 0.2)):
        with open(probe, "a") as out:
            out.write(f"bench-probe-{n}\n")
        if wait_for(lambda: sink.count("bench-probe") > before, 0.2):
            return
    sys.exit(f"no probe line arrived from {directory}")


def clean_env():
    return {k: v for k, v in os.environ.items() if not k.startswith("ORVANE_")}


class Agent:
    """The agent with one source on the *.log files of each directory given."""

    def __init__(self, orvane, work, directories, port):
        if isinstance(directories, str):
            directories = [directories]
        self.state = os.path.join(work, "state")
        os.makedirs(self.state, mode=0o700)
        self.env = clean_env()
        self.env["ORVANE_STATE_DIR"] = self.state
        self.log = open(os.path.join(work, "orvane.log"), "ab")
        sources = {}
        for n, directory in enumerate(directories, 1):
            sources[f"Log{n}"] = (f'logtype=0logval=""linetype=0lineval="1"watchtype=0watchval="1"'
                                  f'dirfilter="{directory}"filefilter="*.log"features=0state=1'
                                  f'uuid=be7c0000-0000-4000-8000-{n + 1:012d}')
        document = {"APIVersion": "2", "Header": {}, "Configuration": {
            "Network": {"Destination1Host": "127.0.0.1", "Destination1Port": str(port),
                        "Destination1SocketType": "1", "Destination1Format": "5", "Destination1Delimiter": "\t"},
            "Config": {"HeartBeat": "0", "CachePath": self.state},
            "Log": sources}}
        settings = os.path.join(work, "settings.json")
        with open(settings, "w") as out:
            json.dump(document, out)
        if subprocess.run([orvane, "-p", settings], env=self.env, stdout=self.log, stderr=self.log).returncode:
            sys.exit(f"the settings import failed; see {self.log.name}")
        self.process = subprocess.Popen([orvane, "-c"], env=self.env, stdout=self.log, stderr=self.log,
                                        stdin=subprocess.DEVNULL)


class Rsyslog:
    """rsyslog with one imfile input per file pattern given."""

    def __init__(self, work, patterns, port, truncation=False):
        if isinstance(patterns, str):
            patterns = [patterns]
        os.makedirs(os.path.join(work, "spool"))
        conf = os.path.join(work, "rsyslog.conf")
        with open(conf, "w") as out:
            out.write(f'global(workDirectory="{work}/spool")\n'
                      'module(load="imfile" mode="inotify")\n'
                      'ruleset(name="forward") {\n'
                      f'  action(type="omfwd" target="127.0.0.1" port="{port}" protocol="tcp"'
                      ' template="RSYSLOG_SyslogProtocol23Format")\n'
                      '}\n')
            for pattern in patterns:
                out.write(f'input(type="imfile" file="{pattern}" tag="app" ruleset="forward" freshStartTail="on"'
                          + (' reopenOnTruncate="on"' if truncation else "") + ")\n")
        self.log = open(os.path.join(work, "rsyslogd.log"), "ab")
        self.process = subprocess.Popen(["/usr/sbin/rsyslogd", "-n", "-f", conf, "-i", os.path.join(work, "pid")],
                                        stdout=self.log, stderr=self.log, stdin=subprocess.DEVNULL)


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
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)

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
    probe_until_read(directory, sink)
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


def churn_names(directory, period, stop_churning):
    """Makes and deletes a temporary file (a name no source takes) every `period` seconds."""
    n = 0
    while not stop_churning.wait(period):
        path = os.path.join(directory, f"tmp.{n:06d}")
        with open(path, "w") as out:
            out.write("temporary\n")
        os.unlink(path)
        n += 1


def paced_lines(rate, seconds, write_line):
    """Calls write_line(n) for each line at its own time, n / rate seconds after the start (a writer
    that logs as things happen, not in batches)."""
    started = time.monotonic()
    total = int(rate * seconds)
    for n in range(total):
        wait = started + n / rate - time.monotonic()
        if wait > 0:
            time.sleep(wait)
        write_line(n)
    return total


def line_writer(paths):
    """One write per line, the lines dealt to the files in turn; each file kept open."""
    fds = [os.open(path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644) for path in paths]

    def write(n):
        os.write(fds[n % len(fds)], line("churn", n).encode())
    return write, fds


def churn_run(name, reader, orvane, files, options, work_root):
    """One reader over a log directory and another source's directory with name churn; returns
    (CPU s, lines written, lines arrived)."""
    work = os.path.join(work_root, name)
    logs = os.path.join(work, "logs")
    other = os.path.join(work, "other")
    os.makedirs(logs)
    os.makedirs(other)
    sink = Sink()
    if reader == "rsyslog":
        process = Rsyslog(work, [os.path.join(logs, "*.log"), os.path.join(other, "*.log")], sink.port).process
    else:
        process = Agent(orvane, work, [logs, other], sink.port).process
    paths = [os.path.join(logs, f"busy-{n:02d}.log") for n in range(files)]
    write, fds = line_writer(paths)
    probe_until_read(logs, sink)
    stop_churning = threading.Event()
    churner = threading.Thread(target=churn_names, args=(other, options.churn_period, stop_churning))
    before = cpu_seconds(process.pid)
    churner.start()
    try:
        written = paced_lines(options.rate, options.seconds, write)
        wait_for(lambda: sink.count("churn") >= written, 60)
        cpu = cpu_seconds(process.pid) - before
    finally:
        stop_churning.set()
        churner.join()
        for fd in fds:
            os.close(fd)
    stop(process)
    return cpu, written, sink.count("churn")


def name_churn(options, work_root):
    readers = [("agent", options.orvane)]
    if options.orvane_before:
        readers.append(("before", options.orvane_before))
    readers.append(("rsyslog", None))
    layouts = [(1, "one-file")] + ([(options.busy, f"{options.busy}-files")] if options.busy > 0 else [])
    results = {}
    for files, layout in layouts:
        for reader, orvane in readers:
            name = f"{reader}-{layout}"
            print(f"{name} ...", flush=True)
            results[name] = churn_run(name, reader, orvane, files, options, work_root)
    ratio = print_runs(results, f"{options.rate} lines/s for {options.seconds} s, one write per line; a temporary "
                       f"file made and deleted every {options.churn_period} s in another source's directory")
    print()
    for _, layout in layouts:
        if options.orvane_before:
            print(f"{layout:10} agent / before   {ratio(f'agent-{layout}', f'before-{layout}'):6.2f}  (target at most 1.5)")
        print(f"{layout:10} agent / rsyslog  {ratio(f'agent-{layout}', f'rsyslog-{layout}'):6.2f}  (target below 1)")
        if options.orvane_before:
            print(f"{layout:10} before / rsyslog {ratio(f'before-{layout}', f'rsyslog-{layout}'):6.2f}")


# ----- delay and copy-truncate ----------------------------------------------------------------------------


def delay_and_copytruncate(options, work_root):
    directory = os.path.join(work_root, "watch")
    os.makedirs(directory)
    agent_sink, rsyslog_sink = Sink(), Sink()
    os.makedirs(os.path.join(work_root, "agent"))
    os.makedirs(os.path.join(work_root, "rsyslog"))
    agent = Agent(options.orvane, os.path.join(work_root, "agent"), directory, agent_sink.port).process
    rsyslog = Rsyslog(os.path.join(work_root, "rsyslog"), os.path.join(directory, "*.log"), rsyslog_sink.port,
                      truncation=True).process
    probe_until_read(directory, agent_sink)
    probe_until_read(directory, rsyslog_sink)
    path = os.path.join(directory, "app.log")

    # A line's delay: written with its time, kept open, 100 lines/s.
    written_at = {}
    keep = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)

    def write_delay(first, count):
        for n in range(first, first + count):
            written_at[n] = time.time()
            os.write(keep, line("delay", n).encode())
    total = paced(100, options.delay_seconds, write_delay)
    for sink in (agent_sink, rsyslog_sink):
        wait_for(lambda: sink.count("delay") >= total, 30)
    print(f"\na line's delay at 100 lines/s, {total} lines")
    for name, sink in (("agent", agent_sink), ("rsyslog", rsyslog_sink)):
        delays = [at - written_at[n] for n, at in sink.times("delay").items() if n in written_at]
        if delays:
            print(f"  {name:8} median {statistics.median(delays):.3f} s   worst {max(delays):.3f} s"
                  f"   ({len(delays)} of {total} arrived)")
        else:
            print(f"  {name:8} no line arrived")

    # Copy-and-truncate by logrotate every 3 s at 4,000 lines/s.
    conf = os.path.join(work_root, "logrotate.conf")
    with open(conf, "w") as out:
        out.write(f"{path} {{\n  copytruncate\n  rotate 1000\n  missingok\n  nocompress\n}}\n")
    state = os.path.join(work_root, "logrotate.state")
    stop_rotating = threading.Event()

    def rotate():
        while not stop_rotating.wait(3):
            subprocess.run(["/usr/sbin/logrotate", "-f", "-s", state, conf], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
    rotator = threading.Thread(target=rotate)
    rotator.start()

    def write_ct(first, count):
        os.write(keep, "".join(line("ct", n) for n in range(first, first + count)).encode())
    total = paced(4000, options.rotate_seconds, write_ct)
    stop_rotating.set()
    rotator.join()
    for sink in (agent_sink, rsyslog_sink):
        wait_settled(sink, "ct", total)
    on_disk = set()
    for name in os.listdir(directory):
        if name.startswith("app.log"):
            with open(os.path.join(directory, name), "rb") as copy:
                on_disk.update(int(m.group(1)) for m in re.finditer(rb"ct-(\d+)", copy.read()))
    print(f"\nlogrotate copytruncate every 3 s at 4,000 lines/s for {options.rotate_seconds} s: {total} lines, "
          f"{total - len(on_disk)} of them in no copy (written between the copy and the truncation: only a "
          "reader that read them before the truncation has them)")
    for name, sink in (("agent", agent_sink), ("rsyslog", rsyslog_sink)):
        got = set(sink.times("ct"))
        lost = set(range(total)) - got
        print(f"  {name:8} lost {len(lost):6}   of them on disk {len(lost & on_disk):6}   in no copy "
              f"{len(lost - on_disk):6}")
    os.close(keep)
    stop(agent)
    stop(rsyslog)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("mode", choices=("open-append-close", "delay-and-copytruncate", "name-churn"))
    parser.add_argument("--orvane", required=True)
    parser.add_argument("--orvane-before", help="name-churn: a second agent executable measured the same way")
    parser.add_argument("--churn-period", type=float, default=0.9)
    parser.add_argument("--busy", type=int, default=50, help="name-churn: the busy files of the second layout "
                        "(0: none)")
    parser.add_argument("--rate", type=int, default=2000)
    parser.add_argument("--seconds", type=float, default=15)
    parser.add_argument("--idle", type=int, default=2000)
    parser.add_argument("--idle-followed", action="store_true",
                        help="name the idle files *.log, so that the source follows them too")
    parser.add_argument("--delay-seconds", type=float, default=20)
    parser.add_argument("--rotate-seconds", type=float, default=30)
    parser.add_argument("--keep", action="store_true", help="keep the work directory")
    options = parser.parse_args()
    work = tempfile.mkdtemp(prefix="orvane-watch-bench-")
    try:
        if options.mode == "open-append-close":
            open_append_close(options, work)
        elif options.mode == "name-churn":
            name_churn(options, work)
        else:
            delay_and_copytruncate(options, work)
    finally:
        if options.keep:
            print(f"work directory kept: {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
