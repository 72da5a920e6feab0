#!/usr/bin/env bash
# The agent, the build before a change (--orvane-before <path>) and Debian's rsyslog, each alone, on one
# plain source (logs/app.log, no wildcard): 1,000,000 lines (--lines) appended in 4 KiB writes as fast as
# they go, read and sent over TCP to a sink that counts them; lines/s and CPU seconds of every run, over
# 14 pairs (--pairs) of the two builds taking turns at going first, rsyslog after each pair, then the
# means, the ratios and how many pairs the agent won. See run-watch-load.sh for the options.
exec bash "$(dirname "$0")/run-watch-load.sh" main-road "$@"
