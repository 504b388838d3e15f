#!/usr/bin/env bash
# Configures build-test, the sanitized tree of scripts/test.sh and scripts/fuzz.sh: clang, the
# address and undefined-behaviour sanitizers and libFuzzer's coverage on every object, the tests and
# the fuzz targets. The benchmarks are left out: timed under the sanitizers they would mean nothing,
# and they are built where they are run (a Release tree with -DCORVANE_BENCH=ON); this tree only
# compiles them.
set -euo pipefail
cd "$(dirname "$0")/.."
CC=clang CXX=clang++ cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCORVANE_SANITIZE=ON -DCORVANE_TESTS=ON -DCORVANE_BENCH=OFF >/dev/null
