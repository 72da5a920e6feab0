#!/usr/bin/env bash
# The agent, the builds before a change (--orvane-before <path>, --orvane-before2 <path>) and Debian's
# rsyslog follow W/* app.log over 5,000 directories, each with one idle app.log: once they follow the
# files, CPU seconds over 60 s idle, open descriptors, resident memory and inotify watches, each reader
# alone, one after the other (--together: at once). See run-watch-load.sh for the options.
exec bash "$(dirname "$0")/run-watch-load.sh" wildcard-idle "$@"
