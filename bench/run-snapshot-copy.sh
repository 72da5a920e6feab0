#!/usr/bin/env bash
# The agent, the build before a change (--orvane-before <path>) and Debian's rsyslog follow app.log at
# once while it is written at 2,000 lines/s for 30 s and every second copied to snap-<ns>.txt in the
# same directory and truncated in place: lines lost, those still on disk in the snapshots or the file
# and those in no copy. See run-watch-load.sh for the options.
exec bash "$(dirname "$0")/run-watch-load.sh" snapshot-copy "$@"
