#!/usr/bin/env bash
# The agent, the builds before a change (--orvane-before <path>, --orvane-before2 <path>) and Debian's
# rsyslog with two sources, T/* app.log over 5,000 idle directories and B app.log: B/app.log written at
# 2,000 lines/s for 30 s while 100 directories a second are made under T, each given an app.log and
# removed a moment later: the line delay (median, p90, worst) and CPU seconds of each reader alone, one
# after the other (--together: at once). --dirs, --seconds, --rate and --per-second change the sizes.
# See run-watch-load.sh for the options.
exec bash "$(dirname "$0")/run-watch-load.sh" tree-churn-beside "$@"
