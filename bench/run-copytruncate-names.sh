#!/usr/bin/env bash
# The agent, the build before a change (--orvane-before <path>) and Debian's rsyslog follow app.log at
# once while logrotate `copytruncate` copies and truncates it every 3 s at 3,000 lines/s for 30 s, once
# for each naming of the copies (app.log.N, app.log-DATE, app.1.log, app-DATE.log): lines lost, those
# still on disk and those in no copy. See run-watch-load.sh for the options.
exec bash "$(dirname "$0")/run-watch-load.sh" copytruncate-names "$@"
