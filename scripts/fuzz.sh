#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz with clang and the address and undefined-behaviour
# sanitizers, in a build tree of their own (build-fuzz; the main build is left alone), then runs
# every target from its seed inputs for a bounded time, one per processor at a time. A crash, a
# sanitizer report or a broken property fails the run; the input that did it is kept in
# build-fuzz/findings/.
# CORVANE_FUZZ_SECONDS sets each target's time (default 10: fifteen targets take about 75 s on two
# processors). Without clang the targets are skipped.
set -euo pipefail
cd "$(dirname "$0")/.."

if ! command -v clang++ >/dev/null 2>&1; then
  echo "fuzz: clang++ is not installed; the fuzz targets are skipped"
  exit 0
fi
seconds="${CORVANE_FUZZ_SECONDS:-10}"

CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCORVANE_FUZZ=ON -DCORVANE_TESTS=OFF -DCORVANE_BENCH=OFF >/dev/null
cmake --build build-fuzz --target corvane_fuzz

# Every target: one per tests/fuzz/<name>_fuzz.cpp.
targets=()
for f in tests/fuzz/*_fuzz.cpp; do
  name="$(basename "$f" _fuzz.cpp)"
  targets+=("$name")
done
mkdir -p build-fuzz/findings build-fuzz/logs
rm -f build-fuzz/logs/*.rc

# One target: its seed inputs first, then new ones for the set time. Its exit code goes to logs/.
run_target() {
  local t="$1" rc=0
  mkdir -p "build-fuzz/corpus/$t"
  # New inputs go to the first folder, so the seed folder in the source tree stays as it is.
  "build-fuzz/tests/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=4096 \
    -print_final_stats=1 -artifact_prefix="build-fuzz/findings/$t-" -dict="tests/fuzz/$t.dict" \
    "build-fuzz/corpus/$t" "tests/fuzz/corpus/$t" >"build-fuzz/logs/$t.log" 2>&1 || rc=$?
  echo "$rc" >"build-fuzz/logs/$t.rc"
}

# As many targets at once as there are processors, each with a processor of its own.
running=0
for t in "${targets[@]}"; do
  if [ "$running" -ge "$(nproc)" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  run_target "$t" &
  running=$((running + 1))
done
wait

failed=0
for t in "${targets[@]}"; do
  if [ "$(cat "build-fuzz/logs/$t.rc" 2>/dev/null)" = 0 ]; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "build-fuzz/logs/$t.log")
    echo "fuzz $t: passed, ${runs:-?} runs in ${seconds} s"
  else
    failed=1
    echo "fuzz $t: FAILED (input kept in build-fuzz/findings/, log build-fuzz/logs/$t.log)"
    tail -n 60 "build-fuzz/logs/$t.log"
  fi
done
exit "$failed"
