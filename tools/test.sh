#!/usr/bin/env bash
# Builds and runs every test: a plain build, then the same tests under AddressSanitizer and
# UndefinedBehaviorSanitizer. Installs missing Debian packages first.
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
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQVD_WERROR=ON >/dev/null
cmake --build build -j "$jobs"
run_display ctest --test-dir build -j "$jobs" --output-on-failure

echo "== AddressSanitizer + UndefinedBehaviorSanitizer build"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQVD_SANITIZE=ON -DQVD_WERROR=ON >/dev/null
cmake --build build-asan -j "$jobs"
# LeakSanitizer reports leaks inside the X libraries that JUCE loads at run time.
ASAN_OPTIONS="detect_leaks=0:abort_on_error=1" \
UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
  run_display ctest --test-dir build-asan -j "$jobs" --output-on-failure

echo "== all tests passed"
