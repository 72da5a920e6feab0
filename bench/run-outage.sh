#!/usr/bin/env bash
# The agent, the build before a change (--orvane-before <path>) and Debian's rsyslog follow app.log at
# once at 2,000 lines/s for 30 s, logrotate `copytruncate` every 3 s, while each one's collector goes
# down at 5 s as a killed process and comes back on its port at 20 s: lines lost, those still on disk in
# the copies, and those in flight when it went down. See run-watch-load.sh for the options.
exec bash "$(dirname "$0")/run-watch-load.sh" outage "$@"
