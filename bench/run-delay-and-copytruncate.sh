#!/usr/bin/env bash
# Builds the release agent, then follows one file with it and with Debian's rsyslog at once: a line's
# delay at 100 lines/s (median and worst), and lines lost to logrotate `copytruncate` every 3 s at
# 4,000 lines/s. ORVANE_BENCH_AGENT=<path> measures that executable instead of building one; other
# arguments go to bench/watch_load.py (--delay-seconds, --rotate-seconds, --keep).
set -euo pipefail
cd "$(dirname "$0")/.."
command -v logrotate >/dev/null || [ -x /usr/sbin/logrotate ] || apt-get install -y logrotate >/dev/null
agent=${ORVANE_BENCH_AGENT:-}
if [ -z "$agent" ]; then
  bash scripts/deps.sh
  build=${ORVANE_BENCH_BUILD:-build-bench}
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DORVANE_BUILD_BENCH=ON -DORVANE_BUILD_TESTS=OFF >/dev/null
  cmake --build "$build" -j "${ORVANE_BUILD_JOBS:-$(nproc)}" --target orvane
  agent=$build/bin/orvane
fi
exec python3 bench/watch_load.py delay-and-copytruncate --orvane "$agent" "$@"
