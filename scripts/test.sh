#!/usr/bin/env bash
# Installs what is needed, builds from scratch and runs every test:
#   1. Release build: unit, integration and end-to-end tests (ctest);
#   2. AddressSanitizer + UndefinedBehaviorSanitizer build: the same tests;
#   3. clang libFuzzer build: a short fixed run of every fuzz target.
# A test that fails is run once more before it counts as failed (end-to-end and GUI tests
# share a loaded machine); ctest's output shows every failed attempt.
# Environment: JOBS (default nproc), FUZZ_SECONDS per target (default 20),
#              SKIP_ASAN=1 / SKIP_FUZZ=1 to shorten a local run.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD
scripts/install-deps.sh || { echo "dependency install failed"; exit 1; }

JOBS=${JOBS:-$(nproc)}
FUZZ_SECONDS=${FUZZ_SECONDS:-20}
passed=0
failed=0

run_ctest() { # build dir
  local out
  out=$(cd "$1" && ctest --output-on-failure --repeat until-pass:2 -j"$JOBS" 2>&1 | tee /dev/stderr)
  local line
  line=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' <<<"$out" | tail -1)
  if [ -z "$line" ]; then
    grep -q 'No tests were found' <<<"$out" && return 0
    failed=$((failed + 1)); return 1
  fi
  local total fail
  total=$(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$line")
  fail=$(sed -E 's/.*passed, ([0-9]+) tests? failed.*/\1/' <<<"$line")
  passed=$((passed + total - fail)); failed=$((failed + fail))
}

build() { # dir, extra cmake args...
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null &&
    cmake --build "$dir" -j"$JOBS" >"$dir.log" 2>&1 || { tail -50 "$dir.log"; return 1; }
}

echo "== Release build and tests"
if build build/release -DCMAKE_BUILD_TYPE=Release; then
  run_ctest build/release
  echo "== Layering"
  if python3 scripts/check-layers.py build/release; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
else failed=$((failed + 1)); fi

if [ "${SKIP_ASAN:-0}" != 1 ]; then
  echo "== AddressSanitizer + UndefinedBehaviorSanitizer build and tests"
  if build build/asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DROOM_SANITIZE=ON -DROOM_BENCH=OFF -DROOM_GUI=OFF; then
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      run_ctest build/asan
  else failed=$((failed + 1)); fi
fi

if [ "${SKIP_FUZZ:-0}" != 1 ]; then
  echo "== libFuzzer targets, ${FUZZ_SECONDS}s each"
  if CC=clang CXX=clang++ build build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DROOM_FUZZ=ON -DROOM_TESTS=OFF -DROOM_GUI=OFF; then
    # One run per target, JOBS at a time; each writes its verdict to build/fuzz/NAME.result.
    fuzz_one() {
      local f=$1 name corpus
      name=$(basename "$f"); name=${name#fuzz_}
      corpus=$(mktemp -d)
      [ -d "$root/fuzz/corpus/$name" ] && cp -r "$root/fuzz/corpus/$name/." "$corpus/"
      if "$f" -max_total_time="$FUZZ_SECONDS" -print_final_stats=0 "$corpus" >"build/fuzz/$name.log" 2>&1; then
        echo ok >"build/fuzz/$name.result"
      else
        echo FAILED >"build/fuzz/$name.result"
      fi
      rm -rf "$corpus"
    }
    rm -f build/fuzz/*.result
    running=0
    for f in build/fuzz/fuzz/fuzz_*; do
      [ -x "$f" ] || continue
      fuzz_one "$f" &
      running=$((running + 1))
      if [ "$running" -ge "$JOBS" ]; then wait -n; running=$((running - 1)); fi
    done
    wait
    for r in build/fuzz/*.result; do
      [ -e "$r" ] || continue
      name=$(basename "$r" .result)
      if [ "$(cat "$r")" = ok ]; then
        echo "fuzz $name: ok"; passed=$((passed + 1))
      else
        echo "fuzz $name: FAILED"; tail -40 "build/fuzz/$name.log"; failed=$((failed + 1))
      fi
    done
  else failed=$((failed + 1)); fi
fi

echo
echo "summary: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
