#!/usr/bin/env bash
# The agent, the builds before a change (--orvane-before <path>, --orvane-before2 <path>) and Debian's
# rsyslog with two sources, T/* app.log over 5,000 idle directories and T/d00000 *.txt (a source's own
# directory inside the other's tree): for 30 s T/d00000 is removed and made again twice a second (rm -r,
# mkdir) while one directory a second is made under T, each with an app.log of one line: those lines'
# delay (median, p90, worst) and CPU seconds of each reader alone, one after the other (--together: at
# once). --dirs, --seconds, --remakes and --per-second change the sizes. See run-watch-load.sh for the
# options.
exec bash "$(dirname "$0")/run-watch-load.sh" tree-nested "$@"
