#!/usr/bin/env bash
# The agent, the build before a change (--orvane-before <path>) and Debian's rsyslog follow one file at
# once: a line's delay at 100 lines/s (median and worst), and lines lost to logrotate `copytruncate`
# every 3 s at 4,000 lines/s. See run-watch-load.sh for the options.
exec bash "$(dirname "$0")/run-watch-load.sh" delay-and-copytruncate "$@"
