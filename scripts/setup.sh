#!/usr/bin/env bash
# Installs every Debian package the build and the tests need. Safe to run again.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive

packages=(
  build-essential g++ cmake ninja-build ccache pkg-config git python3
  libboost1.81-dev
  libcurl4-openssl-dev
  nlohmann-json3-dev
  libtomlplusplus-dev
  libsqlite3-dev
  libsodium-dev libssl-dev
  libspdlog-dev libfmt-dev
  libre2-dev libhowardhinnant-date-dev tzdata
  libicu-dev
  libarchive-dev zlib1g-dev libpoppler-cpp-dev
  media-types
  libgtest-dev libgmock-dev libbenchmark-dev
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ "${#missing[@]}" -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
  $SUDO apt-get update
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
