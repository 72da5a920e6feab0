#!/usr/bin/env bash
# Installs what is missing, builds the release binaries into build/bin and runs the agent.
# With arguments, they go to build/bin/orvane as they are. Without, the demonstration configuration
# (demo/demo.json) is imported into the state directory (ORVANE_STATE_DIR, else /var/lib/orvane as
# root) and the agent runs in the foreground (console mode) until Ctrl-C: it follows
# /tmp/orvane-demo/logs/*.log and writes every line added there to demo-events_<date>.log in the state
# directory (and sends it as JSON over UDP to 127.0.0.1:5514).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
jobs=$(nproc)
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DORVANE_BUILD_TESTS=OFF >/dev/null
cmake --build build -j "$jobs"
if [ -x build/bin/orvane ]; then
  if [ "$#" -gt 0 ]; then
    exec build/bin/orvane "$@"
  fi
  # The directory the demonstration's log source follows. What its files hold when the source is
  # first set up is skipped; every line added afterwards is read.
  demo_logs=/tmp/orvane-demo/logs
  mkdir -p "$demo_logs"
  if [ ! -e "$demo_logs/app.log" ]; then
    echo "$(date '+%Y-%m-%d %H:%M:%S') demo application started" >"$demo_logs/app.log"
  fi
  build/bin/orvane --import demo/demo.json
  state=${ORVANE_STATE_DIR:-/var/lib/orvane}
  if [ "$state" != /var/lib/orvane ]; then
    # The demonstration's file output belongs in the state directory in use.
    build/bin/orvane-reg add 'HKEY_LOCAL_MACHINE\SOFTWARE\Brenmoor\Orvane\Network' FileOutput1FileName REG_SZ \
      "$state/demo-events.log" >/dev/null
  fi
  echo "Following $demo_logs/*.log; events go to $state/demo-events_$(date +%Y%m%d).log. Ctrl-C stops."
  exec build/bin/orvane --console
fi
# Until the program entry exists, show the settings hive.
exec build/bin/orvane-reg export HKEY_LOCAL_MACHINE
