#!/usr/bin/env bash
# Installs what is missing, builds everything once with clang and the address and undefined-behaviour
# sanitizers (build-test), runs every test there, then the fuzz targets of the same build.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/configure_test.sh
cmake --build build-test
ctest --test-dir build-test --output-on-failure -j "$(nproc)"
# The fuzz targets, linked from the same objects; a crash fails the suite.
bash scripts/fuzz.sh
