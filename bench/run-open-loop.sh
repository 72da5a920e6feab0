#!/usr/bin/env bash
# The agent, the build before a change (--orvane-before <path>) and Debian's rsyslog, one after the
# other, on a directory of app.log and 49 idle files (pattern *.log; --pattern app.log follows app.log
# alone) for 30 s each: idle, read over and over by `cat` in a loop with nothing written (--loop ls: `ls -l`
# of the directory, tail: one `tail -f` over the files, grep: `grep -r` over the directory), and so while
# app.log is written at 2,000 lines/s: CPU seconds of each run and the ratios. See run-watch-load.sh for
# the options.
exec bash "$(dirname "$0")/run-watch-load.sh" open-loop "$@"
