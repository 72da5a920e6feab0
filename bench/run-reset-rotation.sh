#!/usr/bin/env bash
# The agent, the build before a change (--orvane-before <path>) and Debian's rsyslog at once on one
# directory with app.log and keep.log, each written at 20 lines/s (--rate) for 240 s (--seconds) while
# every 2 s (--toggle-period) each agent's source is stored again with orvane-reg, with the file filter
# keep*.log and *.log in turn (settings checked every second: a reset of the services at each change),
# and every 5 s (--rotate-period) logrotate `create` renames both and makes them again (rsyslog follows
# keep.log alone): per run app.log's lines arrived twice, keep.log's lines lost and arrived twice, the
# resets and CPU seconds, for 4 runs (--runs; --parallel 2 runs two at once) and all of them. Each agent
# needs orvane-reg built beside it. See run-watch-load.sh for the options.
exec bash "$(dirname "$0")/run-watch-load.sh" reset-rotation "$@"
