#!/usr/bin/env bash
# Installs what is missing, builds the release binaries into build/bin and runs the agent.
# With arguments, they go to build/bin/orvane as they are. Without, the demonstration configuration
# (demo/demo.json) is imported into the state directory (ORVANE_STATE_DIR, else /var/lib/orvane as
# root) and the agent runs in the foreground (console mode) until Ctrl-C.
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
  # The directory the demonstration's log source follows, with a line to read.
  demo_logs=/tmp/orvane-demo/logs
  mkdir -p "$demo_logs"
  if [ ! -e "$demo_logs/app.log" ]; then
    echo "$(date '+%Y-%m-%d %H:%M:%S') demo application started" >"$demo_logs/app.log"
  fi
  build/bin/orvane --import demo/demo.json
  exec build/bin/orvane --console
fi
# Until the program entry exists, show the settings hive.
exec build/bin/orvane-reg export HKEY_LOCAL_MACHINE
