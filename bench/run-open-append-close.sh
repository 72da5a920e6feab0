#!/usr/bin/env bash
# Builds the release agent, then measures it beside Debian's rsyslog (imfile, inotify mode) on a
# writer that opens, appends one line and closes at 2,000 lines/s for 15 s into a directory of 2,000
# idle files, and on the same writer keeping its file open: CPU seconds of each run and the ratios.
# ORVANE_BENCH_AGENT=<path> measures that executable instead of building one; other arguments go to
# bench/watch_load.py (--rate, --seconds, --idle, --keep).
set -euo pipefail
cd "$(dirname "$0")/.."
agent=${ORVANE_BENCH_AGENT:-}
if [ -z "$agent" ]; then
  bash scripts/deps.sh
  build=${ORVANE_BENCH_BUILD:-build-bench}
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DORVANE_BUILD_BENCH=ON -DORVANE_BUILD_TESTS=OFF >/dev/null
  cmake --build "$build" -j "${ORVANE_BUILD_JOBS:-$(nproc)}" --target orvane
  agent=$build/bin/orvane
fi
exec python3 bench/watch_load.py open-append-close --orvane "$agent" "$@"
