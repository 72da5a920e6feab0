#!/usr/bin/env bash
# The agent beside Debian's rsyslog on one log at 2,000 lines/s (one write per line) while a temporary
# file is made and deleted every 0.9 s in another source's directory, then on 50 busy files: CPU
# seconds of each run and the ratios. --orvane-before <path> measures a second agent executable (the
# build before a change) the same way. See run-watch-load.sh for the options.
exec bash "$(dirname "$0")/run-watch-load.sh" name-churn "$@"
