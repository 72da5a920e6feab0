#!/usr/bin/env bash
# Installs the Debian 12 packages the build needs, only those that are missing. With --tests, also
# what the browser tests need: Chromium, Node.js with npm, and the browser driver from the npm registry.
set -euo pipefail
with_tests=false
if [ "${1:-}" = --tests ]; then
  with_tests=true
fi
packages=(
  g++ cmake make ccache pkg-config ca-certificates curl openssl python3
  libboost1.74-dev libboost-log1.74-dev libboost-thread1.74-dev libboost-program-options1.74-dev
  libboost-regex1.74-dev libboost-filesystem1.74-dev libboost-date-time1.74-dev libboost-system1.74-dev
  libboost-locale1.74-dev libboost-serialization1.74-dev
  libssl-dev libcurl4-openssl-dev zlib1g-dev libsqlite3-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  rsyslog  # the peer the end-to-end tests and the benchmark run as an ordinary process
  # The web console's scripts, styles and fonts, embedded into the program at build time.
  libjs-jquery libjs-underscore libjs-d3 libjs-rickshaw fonts-font-awesome node-normalize.css node-html5shiv
)
if $with_tests; then
  # The browser tests: Debian's Chromium driven from Node.js; logrotate rotates the watch tests' logs.
  packages+=(chromium nodejs logrotate)
fi
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages (run as root to install): ${missing[*]}" >&2
    exit 1
  fi
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
if ! $with_tests; then
  exit 0
fi
# Debian's nodejs comes without npm (other builds of nodejs bring their own).
if ! command -v npm >/dev/null 2>&1; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing package (run as root to install): npm" >&2
    exit 1
  fi
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends npm
fi
# The browser tests' driver, pinned in tests/package.json and tests/package-lock.json.
tests_dir="$(cd "$(dirname "$0")/../tests" && pwd)"
if [ ! -d "$tests_dir/node_modules/playwright-core" ]; then
  (cd "$tests_dir" && npm ci --no-audit --no-fund --silent)
fi
