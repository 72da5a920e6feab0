#!/usr/bin/env bash
# The agent, the build before a change (--orvane-before <path>) and Debian's rsyslog, one after the
# other, on one log and then 50 (pattern *.log) written at 2,000 lines/s for 20 s while a name that
# extends a followed name (app.log.tmp), or one that does not (other.tmp), is made and removed twice a
# second beside them: CPU seconds of each run and the ratios; --baseline adds runs without a name. See
# run-watch-load.sh for the options.
exec bash "$(dirname "$0")/run-watch-load.sh" name-churn-extends "$@"
