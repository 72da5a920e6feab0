#!/usr/bin/env bash
# The agent, the builds before a change (--orvane-before <path>, --orvane-before2 <path>) and Debian's
# rsyslog follow one directory (*.log) while 20 files a second are made, written three lines and deleted
# after 100 s, for 180 s (about 2,000 followed files): CPU seconds, open descriptors, resident memory
# and inotify watches of each at the end, each reader alone, one after the other (--together: at once).
# --seconds shortens it. See run-watch-load.sh for the options.
exec bash "$(dirname "$0")/run-watch-load.sh" file-churn "$@"
