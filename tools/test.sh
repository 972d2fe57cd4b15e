#!/usr/bin/env bash
# Builds and runs every test: a plain build, then the same tests under AddressSanitizer and
# UndefinedBehaviorSanitizer, then a short run of the device link's fuzzer. Installs missing Debian
# packages first.
set -euo pipefail
cd "$(dirname "$0")/.."

./tools/deps.sh

jobs=$(nproc)
# Window tests need a display; one Xvfb serves the whole run.
run_display() {
  if [ -n "${DISPLAY:-}" ]; then
    "$@"
  else
    xvfb-run -a -s "-screen 0 1024x768x24 -nolisten tcp" "$@"
  fi
}

echo "== plain build"
# The benchmarks are built here too (not run), so that they keep compiling.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQVD_WERROR=ON -DQVD_BENCHMARKS=ON >/dev/null
cmake --build build -j "$jobs"
run_display ctest --test-dir build -j "$jobs" --output-on-failure

echo "== AddressSanitizer + UndefinedBehaviorSanitizer build"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQVD_SANITIZE=ON -DQVD_WERROR=ON >/dev/null
cmake --build build-asan -j "$jobs"
# LeakSanitizer reports leaks inside the X libraries that JUCE loads at run time.
ASAN_OPTIONS="detect_leaks=0:abort_on_error=1" \
UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
  run_display ctest --test-dir build-asan -j "$jobs" --output-on-failure

echo "== libFuzzer: the device link's receive path, 30 seconds"
# The whole project, JUCE included, built by clang with the fuzzer's coverage and the sanitizers.
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQVD_FUZZ=ON \
  -DQVD_WERROR=ON >/dev/null
cmake --build build-fuzz -j "$jobs"
# New inputs go into a fresh directory; the committed seeds are only read.
rm -rf build-fuzz/corpus-run build-fuzz/artifacts
mkdir -p build-fuzz/corpus-run build-fuzz/artifacts
if ! UBSAN_OPTIONS="print_stacktrace=1" ./build-fuzz/tests/fuzz/link_receive_fuzzer \
    -max_total_time=30 -max_len=20000 -timeout=10 -print_final_stats=1 \
    -artifact_prefix=build-fuzz/artifacts/ build-fuzz/corpus-run tests/fuzz/corpus >build-fuzz/fuzz.log 2>&1; then
  tail -n 80 build-fuzz/fuzz.log
  echo "The fuzzer failed; the input is in build-fuzz/artifacts/, the whole log in build-fuzz/fuzz.log" >&2
  exit 1
fi
grep -E '^(Done|stat::number_of_executed_units|stat::average_exec_per_sec)' build-fuzz/fuzz.log

echo "== all tests passed"
