#!/usr/bin/env bash
# Installs the Debian 12 packages the build needs, only those that are missing.
set -euo pipefail
packages=(
  g++ cmake make ccache pkg-config ca-certificates curl openssl python3
  libboost1.74-dev libboost-log1.74-dev libboost-thread1.74-dev libboost-program-options1.74-dev
  libboost-regex1.74-dev libboost-filesystem1.74-dev libboost-date-time1.74-dev libboost-system1.74-dev
  libboost-locale1.74-dev libboost-serialization1.74-dev
  libssl-dev libcurl4-openssl-dev zlib1g-dev libsqlite3-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  rsyslog  # the peer the end-to-end tests and the benchmark run as an ordinary process
)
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
