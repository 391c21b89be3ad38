#!/usr/bin/env bash
# Installs what is needed, builds from scratch and runs every test:
#   1. Release build (gcc): the Qt client, the benchmarks, the GUI and end-to-end tests, the
#      layering check (scripts/check-layers.py) and the package test (scripts/test-install.sh:
#      the Debian package built, installed, run and removed; as root only). The client is
#      built here only.
#   2. clang build with AddressSanitizer + UndefinedBehaviorSanitizer that also links the
#      libFuzzer targets: the unit, integration and end-to-end tests, then a short fixed run of
#      every fuzz target.
#   3. clang ThreadSanitizer build of the Qt-free tree (libraries, communityd, roombot): the unit
#      tests of the libraries that have threads, the server tests and the end-to-end tests. Every
#      report, including those of roombot and communityd processes, lands in build/tsan/reports.
# Only end-to-end and GUI tests (ctest labels e2e and gui, which share a loaded machine) are run
# once more after a failure; a unit test that fails once counts as failed.
# Environment: JOBS (default nproc), FUZZ_SECONDS per target (default 20),
#              SKIP_ASAN=1 / SKIP_FUZZ=1 / SKIP_TSAN=1 to shorten a local run (with SKIP_ASAN=1 the
#              Release build runs the unit tests), WERROR=1 to fail on warnings in our own code (CI).
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD
scripts/install-deps.sh || { echo "dependency install failed"; exit 1; }

JOBS=${JOBS:-$(nproc)}
FUZZ_SECONDS=${FUZZ_SECONDS:-20}
SKIP_ASAN=${SKIP_ASAN:-0}
SKIP_FUZZ=${SKIP_FUZZ:-0}
SKIP_TSAN=${SKIP_TSAN:-0}
passed=0
failed=0
common=(-G Ninja)
[ "${WERROR:-0}" = 1 ] && common+=(-DROOM_WERROR=ON)
# Sanitizer builds: light optimisation and line tables only (symbolised reports, short compiles).
san_flags="-O1 -gline-tables-only -DNDEBUG"
clang=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo
       "-DCMAKE_C_FLAGS_RELWITHDEBINFO=$san_flags" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=$san_flags"
       -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld -DCMAKE_SHARED_LINKER_FLAGS=-fuse-ld=lld)

stamp() { date -u +%H:%M:%S; }

count_line() { # log -> "total failed" from ctest's closing line, empty when there is none
  grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$1" | tail -1 |
    sed -E 's/.*passed, ([0-9]+) tests? failed out of ([0-9]+).*/\2 \1/'
}

run_ctest() { # build dir
  local dir=$1 log=$1/ctest.log
  # tee writes to its own output and to a file of its own: the log stays whole wherever the
  # output of this script goes.
  (cd "$dir" && ctest --output-on-failure -j"$JOBS" 2>&1) | tee "$log"
  local counts total fail
  counts=$(count_line "$log")
  if [ -z "$counts" ]; then
    grep -q 'No tests were found' "$log" && return 0
    failed=$((failed + 1)); return 1
  fi
  read -r total fail <<<"$counts"
  if [ "$fail" -gt 0 ]; then
    echo "== once more: the failed end-to-end and GUI tests"
    (cd "$dir" && ctest --rerun-failed -L '^(e2e|gui)$' --output-on-failure -j"$JOBS" 2>&1) | tee "$dir/ctest-retry.log"
    local again rtotal rfail
    again=$(count_line "$dir/ctest-retry.log")
    if [ -n "$again" ]; then
      read -r rtotal rfail <<<"$again"
      fail=$((fail - (rtotal - rfail)))
    fi
  fi
  passed=$((passed + total - fail)); failed=$((failed + fail))
}

build() { # dir, extra cmake args...
  local dir=$1; shift
  echo "   $(stamp) configure and build $dir"
  cmake -S . -B "$dir" "${common[@]}" "$@" >"$dir.configure.log" 2>&1 &&
    cmake --build "$dir" -j"$JOBS" >"$dir.log" 2>&1 || { tail -n 50 "$dir.configure.log" "$dir.log"; return 1; }
  echo "   $(stamp) built $dir"
}

mkdir -p build
release_units=OFF
[ "$SKIP_ASAN" = 1 ] && release_units=ON

echo "== $(stamp) Release build: client, GUI and end-to-end tests, layering"
if build build/release -DCMAKE_BUILD_TYPE=Release -DROOM_UNIT_TESTS=$release_units; then
  run_ctest build/release
  echo "== Layering"
  if python3 scripts/check-layers.py build/release; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
  echo "== $(stamp) Package: build, install with dpkg, run the installed programs, remove"
  if [ "$(id -u)" -ne 0 ]; then
    echo "SKIP package test: dpkg needs root (CI runs as root)"
  elif JOBS=$JOBS scripts/test-install.sh build/release; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
else failed=$((failed + 1)); fi

if [ "$SKIP_ASAN" != 1 ] || [ "$SKIP_FUZZ" != 1 ]; then
  echo "== $(stamp) clang AddressSanitizer + UndefinedBehaviorSanitizer build with the fuzz targets"
  if build build/asan "${clang[@]}" -DROOM_FUZZ=ON -DROOM_SANITIZE=ON -DROOM_GUI=OFF -DROOM_BENCH=OFF; then
    if [ "$SKIP_ASAN" != 1 ]; then
      ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        run_ctest build/asan
    fi
    if [ "$SKIP_FUZZ" != 1 ]; then
      echo "== $(stamp) libFuzzer targets, ${FUZZ_SECONDS}s each"
      # One run per target, JOBS at a time; each writes its verdict to build/asan/fuzz/NAME.result.
      fuzz_one() {
        local f=$1 name corpus
        name=$(basename "$f"); name=${name#fuzz_}
        corpus=$(mktemp -d)
        [ -d "$root/fuzz/corpus/$name" ] && cp -r "$root/fuzz/corpus/$name/." "$corpus/"
        if "$f" -max_total_time="$FUZZ_SECONDS" -print_final_stats=0 "$corpus" >"build/asan/fuzz/$name.log" 2>&1; then
          echo ok >"build/asan/fuzz/$name.result"
        else
          echo FAILED >"build/asan/fuzz/$name.result"
        fi
        rm -rf "$corpus"
      }
      rm -f build/asan/fuzz/*.result
      running=0
      for f in build/asan/fuzz/fuzz_*; do
        [ -x "$f" ] || continue
        fuzz_one "$f" &
        running=$((running + 1))
        if [ "$running" -ge "$JOBS" ]; then wait -n; running=$((running - 1)); fi
      done
      wait
      for r in build/asan/fuzz/*.result; do
        [ -e "$r" ] || continue
        name=$(basename "$r" .result)
        if [ "$(cat "$r")" = ok ]; then
          echo "fuzz $name: ok"; passed=$((passed + 1))
        else
          echo "fuzz $name: FAILED"; tail -40 "build/asan/fuzz/$name.log"; failed=$((failed + 1))
        fi
      done
    fi
  else failed=$((failed + 1)); fi
fi

if [ "$SKIP_TSAN" != 1 ]; then
  echo "== $(stamp) clang ThreadSanitizer build of the Qt-free tree"
  if build build/tsan "${clang[@]}" -DROOM_TSAN=ON -DROOM_QT=OFF -DROOM_BENCH=OFF; then
    reports=$root/build/tsan/reports
    rm -rf "$reports"; mkdir -p "$reports"
    TSAN_OPTIONS="halt_on_error=0 second_deadlock_stack=1 log_path=$reports/tsan" run_ctest build/tsan
    n=$(find "$reports" -type f | wc -l)
    if [ "$n" -gt 0 ]; then
      echo "ThreadSanitizer: $n report file(s) in $reports:"
      for f in "$reports"/*; do echo "--- $f"; head -60 "$f"; done
      failed=$((failed + 1))
    else
      passed=$((passed + 1))
    fi
  else failed=$((failed + 1)); fi
fi

echo "== $(stamp) done"
echo
echo "summary: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
