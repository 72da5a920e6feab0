#!/usr/bin/env bash
# The agent, the builds before a change (--orvane-before <path>, --orvane-before2 <path>) and Debian's
# rsyslog follow T/* app.log over 5,000 directories, each with one idle app.log: once they follow the
# files, CPU seconds over 30 s idle and then over 30 s while 2, and in a round of its own 50, directories
# a second are made under T, each with an app.log of one line, and those lines' delay (median, p90,
# worst), each reader alone, one after the other (--together: at once). --dirs, --seconds and
# --per-second change the sizes. See run-watch-load.sh for the options.
exec bash "$(dirname "$0")/run-watch-load.sh" tree-growth "$@"
