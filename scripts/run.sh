#!/usr/bin/env bash
# Installs what is missing, builds the program and runs it with the arguments given
# (for example --headless to run the node alone).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_TESTS=OFF -DCORVANE_BENCH=OFF
cmake --build build-release --target corvane
exec ./build-release/corvane "$@"
