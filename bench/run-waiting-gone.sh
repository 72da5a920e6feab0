#!/usr/bin/env bash
# Two agents of one build at once, each on a directory of 1,500 logs (--files) and busy.log, a source on
# *.log: the logs read, the agents stopped (SIGTERM), each log given 3 lines and rotated (renamed to
# <log>.1, made again with 2 lines), the agents started; 1 s later the .1 files of logs 300 on are
# deleted in one directory, while they wait their turn to be read, and kept in the other. Over 40 s
# (--seconds) from the start, each busy.log written at 20 lines/s (--rate): CPU seconds of each, the
# ratio deleted / kept, busy.log's line delay, the logs' lines arrived of those expected, and the
# agents' WARNING and ERROR lines; Debian's rsyslog on both busy.log meanwhile. A round for each agent
# build: --orvane-before <path> adds the build before a change. See run-watch-load.sh for the options.
exec bash "$(dirname "$0")/run-watch-load.sh" waiting-gone "$@"
