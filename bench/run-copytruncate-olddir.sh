#!/usr/bin/env bash
# The agent, the build before a change (--orvane-before <path>) and Debian's rsyslog follow app.log at
# once while logrotate `copytruncate` with `olddir` copies it into another directory and truncates it
# every 2.5 s at 3,000 lines/s for 30 s: lines lost, those still on disk in the copies and those in no
# copy. --config-pattern names the directory's *.log in the config; --before-rotation ls|cat lists the
# directory, or reads other.txt in it, just before each rotation; --levels 1 or 2 puts app.log one or two
# wildcard levels down (logs/* or logs/*/*). See run-watch-load.sh for the options.
exec bash "$(dirname "$0")/run-watch-load.sh" copytruncate-olddir "$@"
