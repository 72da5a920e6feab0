#!/usr/bin/env bash
# Builds the release agent and the end-to-end benchmark, then runs it: a 1,000,000-line file into a
# TCP sink by a raw copy, by rsyslog and by the agent, with a table of lines/s, CPU seconds and
# resident memory. Arguments go to the benchmark: --backlog measures a queued backlog and its drain,
# --lines N another file size, --keep keeps the work directory.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
build=${ORVANE_BENCH_BUILD:-build-bench}
jobs=${ORVANE_BUILD_JOBS:-$(nproc)}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DORVANE_BUILD_BENCH=ON -DORVANE_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target orvane end_to_end_bench
exec "$build/bin/end_to_end_bench" "$@"
