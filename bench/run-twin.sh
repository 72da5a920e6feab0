#!/usr/bin/env bash
# The agent, the build before a change (--orvane-before <path>) and Debian's rsyslog follow app.log at
# once while twin.log beside it, not followed, gets the very same lines: app.log copied and truncated
# while the readers are stopped (three rounds), after a pause in which they read everything (four
# rounds), then every 3 s while they run at 200 lines/s for 15 s:
# lines written and delivered, doubled or lost. See run-watch-load.sh for the options.
exec bash "$(dirname "$0")/run-watch-load.sh" twin "$@"
