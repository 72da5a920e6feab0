#!/usr/bin/env bash
# The agent, the build before a change (--orvane-before <path>) and Debian's rsyslog follow app.log at
# once at 500 lines/s (--rate) for 600 s (--seconds) while logrotate `create` renames it to app.log.1
# (the older rotations shifted, rotate 5) and makes a new one every 10 s; every 30 s each reader is
# stopped (SIGTERM, every third time kill -9) 2 s before a rotation and started 2 s after it: lines lost,
# those still on disk at the end, and lines that arrived twice or more. See run-watch-load.sh for the
# options.
exec bash "$(dirname "$0")/run-watch-load.sh" stop-rotation-create "$@"
