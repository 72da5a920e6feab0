#!/usr/bin/env bash
# Installs what is missing, builds the release binaries into build/bin and runs the agent.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
jobs=$(nproc)
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DORVANE_BUILD_TESTS=OFF >/dev/null
cmake --build build -j "$jobs"
if [ -x build/bin/orvane ]; then
  exec build/bin/orvane "$@"
fi
# Until the program entry exists, show the settings hive.
exec build/bin/orvane-reg export HKEY_LOCAL_MACHINE
