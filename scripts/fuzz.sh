#!/usr/bin/env bash
# Runs every libFuzzer target of tests/fuzz from its seed inputs for a bounded time, one per processor
# at a time. The targets live in build-test, the sanitized tree of scripts/test.sh (configured and
# built here if it is not yet). A crash, a sanitizer report or a broken property fails the run; the
# input that did it is kept in build-test/findings/.
# The whole run is bounded: CORVANE_FUZZ_BUDGET seconds (default 120) are shared out among the
# targets, so that each runs budget x processors / targets seconds, never less than 3. A set
# CORVANE_FUZZ_SECONDS gives each target that time instead.
set -euo pipefail
cd "$(dirname "$0")/.."
tree=build-test

[ -f "$tree/build.ninja" ] || bash scripts/configure_test.sh
cmake --build "$tree" --target corvane_fuzz

# Every target: one per tests/fuzz/<name>_fuzz.cpp.
targets=()
for f in tests/fuzz/*_fuzz.cpp; do
  name="$(basename "$f" _fuzz.cpp)"
  targets+=("$name")
done
budget="${CORVANE_FUZZ_BUDGET:-120}"
seconds="${CORVANE_FUZZ_SECONDS:-$(( budget * $(nproc) / ${#targets[@]} ))}"
[ "$seconds" -ge 3 ] || seconds=3
mkdir -p "$tree"/findings "$tree"/logs
rm -f "$tree"/logs/*.rc

# One target: its seed inputs first, then new ones for the set time. Its exit code goes to logs/.
run_target() {
  local t="$1" rc=0
  mkdir -p "$tree/corpus/$t"
  # New inputs go to the first folder, so the seed folder in the source tree stays as it is.
  "$tree/tests/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=4096 \
    -print_final_stats=1 -artifact_prefix="$tree/findings/$t-" -dict="tests/fuzz/$t.dict" \
    "$tree/corpus/$t" "tests/fuzz/corpus/$t" >"$tree/logs/$t.log" 2>&1 || rc=$?
  echo "$rc" >"$tree/logs/$t.rc"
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
  if [ "$(cat "$tree/logs/$t.rc" 2>/dev/null)" = 0 ]; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$tree/logs/$t.log")
    echo "fuzz $t: passed, ${runs:-?} runs in ${seconds} s"
  else
    failed=1
    echo "fuzz $t: FAILED (input kept in $tree/findings/, log $tree/logs/$t.log)"
    tail -n 60 "$tree/logs/$t.log"
  fi
done
exit "$failed"
