#!/usr/bin/env bash
# Installs what is missing, builds the release binaries, then builds the test suite with
# AddressSanitizer and UndefinedBehaviorSanitizer and runs it with CTest.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh --tests
jobs=$(nproc)
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DORVANE_BUILD_TESTS=OFF >/dev/null
cmake --build build -j "$jobs"
cmake -S . -B build-test -DCMAKE_BUILD_TYPE=Debug -DORVANE_SANITIZE=ON >/dev/null
cmake --build build-test -j "$jobs"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
cd build-test
ctest -j "$((jobs * 2))" --output-on-failure --timeout 1200
