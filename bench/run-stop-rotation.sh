#!/usr/bin/env bash
# The agent, the build before a change (--orvane-before <path>) and Debian's rsyslog follow app.log at
# once at 300 lines/s for eight rounds of 3 s; at every other round each is stopped, app.log is copied
# to app.log.N and truncated, a few lines are written and each is started again on its state: lines lost
# and those still on disk in the copies. See run-watch-load.sh for the options.
exec bash "$(dirname "$0")/run-watch-load.sh" stop-rotation "$@"
