#!/usr/bin/env bash
# Two agents of one build at once, each on a directory of 20,000 other files (--others) with a.log and
# k.log and a source on *.log: once a.log was read, the sources are stored again with the file filter
# k*.log, which lets a.log go, and a.log is deleted in one directory and kept in the other; the CPU
# seconds of each over the next 60 s (--seconds) while each k.log is written at 10 lines/s (--rate; 0:
# idle), the ratio deleted / kept, and Debian's rsyslog on both k.log meanwhile. A round for each agent
# build: --orvane-before <path> adds the build before a change. Each agent needs orvane-reg built beside
# it (cmake --build <dir> --target orvane-reg). See run-watch-load.sh for the options.
exec bash "$(dirname "$0")/run-watch-load.sh" let-go-away "$@"
