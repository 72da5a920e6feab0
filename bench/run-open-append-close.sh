#!/usr/bin/env bash
# The agent beside Debian's rsyslog (imfile, inotify mode) on a writer that opens, appends one line and
# closes at 2,000 lines/s for 15 s into a directory of 2,000 idle files, and on the same writer keeping
# its file open: CPU seconds of each run and the ratios. See run-watch-load.sh for the options.
exec bash "$(dirname "$0")/run-watch-load.sh" open-append-close "$@"
