#!/usr/bin/env bash
# Installs what is missing, builds the program and runs it with the arguments given: the desktop
# window where there is a display, the node alone (--headless) where there is none.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# clang, the compiler the test suite runs on; a tree configured earlier with another is made anew.
if [ -f build-release/CMakeCache.txt ] && ! grep -q '^CMAKE_CXX_COMPILER:[A-Z]*=.*clang++' build-release/CMakeCache.txt; then
  rm -rf build-release
fi
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_TESTS=OFF -DCORVANE_BENCH=OFF \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
cmake --build build-release --target corvane
args=("$@")
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  case " ${args[*]-} " in *" --headless "*) ;; *) args+=(--headless) ;; esac
fi
exec ./build-release/corvane "${args[@]}"
