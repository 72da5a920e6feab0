#!/usr/bin/env bash
# The agent, the build before a change (--orvane-before <path>) and Debian's rsyslog at once on 20
# directories, each with a.log and keep.log and a source on *.log; once they read, the agents are
# stopped and started again, then every file is written at 10 lines/s (--rate) for 600 s (--seconds)
# while every 10 s (--toggle-period) each agent's sources are stored again with the file filter k*.log,
# and at the next period *.log again (rsyslog follows keep.log alone): resident memory, the
# read-positions file's size, CPU seconds, keep.log's lines missing or arrived twice, a.log's lines
# arrived twice. Each agent needs orvane-reg built beside it (cmake --build <dir> --target orvane-reg).
# See run-watch-load.sh for the options.
exec bash "$(dirname "$0")/run-watch-load.sh" filter-toggle "$@"
