#!/usr/bin/env bash
# Builds the release agent and runs bench/watch_load.py in the mode given first (open-append-close,
# delay-and-copytruncate, copytruncate-names, copytruncate-olddir, snapshot-copy, outage, stop-rotation,
# stop-rotation-create, twin, name-churn, name-churn-extends, open-loop, wildcard-delay, file-churn,
# wildcard-idle, tree-growth, tree-churn-beside, tree-nested, main-road, filter-toggle, reset-rotation,
# let-go-away, waiting-gone), the agent beside Debian's rsyslog in the same run; --orvane-before <path> adds
# a second agent executable (the build before a change), --orvane-before2 <path> a third.
# ORVANE_BENCH_AGENT=<path> measures that executable instead of building one (the modes that store
# settings while the agent runs need orvane-reg beside it); further arguments go to watch_load.py.
set -euo pipefail
cd "$(dirname "$0")/.."
mode=$1
shift
case $mode in
  delay-and-copytruncate | copytruncate-names | copytruncate-olddir | outage | stop-rotation-create | \
  reset-rotation)
    if ! [ -x /usr/sbin/logrotate ]; then
      apt-get install -y logrotate >/dev/null
    fi
    ;;
esac
agent=${ORVANE_BENCH_AGENT:-}
if [ -z "$agent" ]; then
  bash scripts/deps.sh
  build=${ORVANE_BENCH_BUILD:-build-bench}
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DORVANE_BUILD_BENCH=ON -DORVANE_BUILD_TESTS=OFF >/dev/null
  targets=orvane
  case $mode in
    filter-toggle | reset-rotation | let-go-away) targets="orvane orvane-reg" ;;
  esac
  cmake --build "$build" -j "${ORVANE_BUILD_JOBS:-$(nproc)}" --target $targets
  agent=$build/bin/orvane
fi
exec python3 bench/watch_load.py "$mode" --orvane "$agent" "$@"
