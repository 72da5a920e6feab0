#!/usr/bin/env bash
# copytruncate-olddir under wildcard directories: the source on logs/* (logs/a/app.log) and on logs/*/*
# (logs/a/b/app.log), each at 1,000 and 3,000 lines/s, logrotate `copytruncate` with `olddir` every 2.5 s
# for 30 s; the agent, the builds before a change (--orvane-before <path>, --orvane-before2 <path>) and
# Debian's rsyslog at once: lines written, delivered, lost, and of the lost those still on disk in the
# moved copies and those in no copy. See run-watch-load.sh for the options.
exec bash "$(dirname "$0")/run-watch-load.sh" copytruncate-olddir --levels 1,2 --rates 1000,3000 "$@"
