#!/usr/bin/env bash
# The agent, the builds before a change (--orvane-before <path>, --orvane-before2 <path>) and Debian's
# rsyslog follow app.log under P, W1/* and W2/*/* at once: a line's delay (median, p90, worst) at 10 and
# 100 lines/s, 30 s each, and the seconds until the line of a file made later in a directory that was
# there from the start arrives. See run-watch-load.sh for the options.
exec bash "$(dirname "$0")/run-watch-load.sh" wildcard-delay "$@"
