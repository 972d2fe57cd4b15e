#!/usr/bin/env bash
# Builds and runs every test: a plain build, then the same tests under AddressSanitizer and
# UndefinedBehaviorSanitizer, then the tests that run threads under ThreadSanitizer, then short runs
# of the fuzzers side by side, last the Windows build's tests under Wine. Installs missing Debian
# packages first. Prints the time of each stage.
set -euo pipefail
cd "$(dirname "$0")/.."

./tools/deps.sh

jobs=$(nproc)
started=$SECONDS
times=()
stage_end() {
  if [ -n "${stage_name:-}" ]; then
    times+=("$(printf '%5d s  %s' $((SECONDS - stage_started)) "$stage_name")")
  fi
}
stage() {
  stage_end
  stage_name=$1
  stage_started=$SECONDS
  echo "== $1"
}
# Window tests need a display; one Xvfb serves the whole run.
run_display() {
  if [ -n "${DISPLAY:-}" ]; then
    "$@"
  else
    xvfb-run -a -s "-screen 0 1024x768x24 -nolisten tcp" "$@"
  fi
}

stage "plain build and tests"
# The benchmarks are built here too (not run), so that they keep compiling.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQVD_WERROR=ON -DQVD_BENCHMARKS=ON >/dev/null
cmake --build build -j "$jobs"
run_display ctest --test-dir build -j "$jobs" --output-on-failure

stage "AddressSanitizer + UndefinedBehaviorSanitizer build and tests"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQVD_SANITIZE=ON -DQVD_WERROR=ON >/dev/null
cmake --build build-asan -j "$jobs"
# LeakSanitizer reports leaks inside the X libraries that JUCE loads at run time.
ASAN_OPTIONS="detect_leaks=0:abort_on_error=1" \
UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
  run_display ctest --test-dir build-asan -j "$jobs" --output-on-failure

stage "ThreadSanitizer build and tests: the tests that run threads"
# The device link with the emulated programmer and its delivery thread, the job queue, the main
# component with the checksum thread and the device, the platform's in-memory MIDI and its
# single-instance listener, the application and the whole tool in a window. Only these binaries
# are built; the label of each (its directory under tests/) selects its tests. The long run of
# fifty updates repeats what the window tests do and would take a minute and a half here.
tsan_dirs=(platform emulator_tests devicelink update main app window)
tsan_targets=()
for dir in "${tsan_dirs[@]}"; do
  tsan_targets+=("${dir%_tests}_tests")
done
tsan_labels="^($(IFS='|'; echo "${tsan_dirs[*]}"))\$"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQVD_TSAN=ON -DQVD_WERROR=ON >/dev/null
cmake --build build-tsan -j "$jobs" --target "${tsan_targets[@]}"
# A report ends the test process, which fails the test; the suppressions cover only JUCE and the
# system libraries, never the project's own code.
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp" \
  run_display ctest --test-dir build-tsan -j "$jobs" -L "$tsan_labels" -E '^LongRun\.' --output-on-failure

# The fuzzers: name, seed directory, largest input. Each runs as one process on one core.
fuzzers=(
  "link_receive_fuzzer tests/fuzz/corpus 20000"
  "firmware_file_fuzzer tests/fuzz/corpus-firmware-file 4096"
  "preset_xml_fuzzer tests/fuzz/corpus-preset-xml 4096"
)
fuzzer_names=()
for fuzzer in "${fuzzers[@]}"; do
  fuzzer_names+=("${fuzzer%% *}")
done

stage "libFuzzer build"
# The fuzzers and what they link, JUCE included, built by clang with the fuzzer's coverage and the
# sanitizers.
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQVD_FUZZ=ON \
  -DQVD_WERROR=ON >/dev/null
cmake --build build-fuzz -j "$jobs" --target "${fuzzer_names[@]}"

fuzz_seconds=30
stage "libFuzzer: the link's receive path, firmware files, preset XML, $fuzz_seconds seconds side by side"
# New inputs go into a fresh directory under build-fuzz/runs/; the committed seeds are only read.
fuzz() { # name, seed directory, largest input
  local run=build-fuzz/runs/$1
  rm -rf "$run"
  mkdir -p "$run/corpus" "$run/artifacts"
  UBSAN_OPTIONS="print_stacktrace=1" "./build-fuzz/tests/fuzz/$1" \
    -max_total_time=$fuzz_seconds -max_len="$3" -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$run/artifacts/" "$run/corpus" "$2" >"$run/log" 2>&1
}
for fuzzer in "${fuzzers[@]}"; do
  # shellcheck disable=SC2086 # the table's three words are the three arguments
  fuzz $fuzzer &
done
failed=0
for _ in "${fuzzer_names[@]}"; do
  if ! wait -n; then
    failed=1
  fi
done
for name in "${fuzzer_names[@]}"; do
  log=build-fuzz/runs/$name/log
  if grep -q '^Done' "$log"; then
    echo "$name: $(grep -E '^stat::(number_of_executed_units|average_exec_per_sec)' "$log" | tr '\n' ' ')"
  else
    tail -n 80 "$log"
    echo "$name failed; the input is in build-fuzz/runs/$name/artifacts/, the whole log in $log" >&2
    failed=1
  fi
done
if [ "$failed" -ne 0 ]; then
  exit 1
fi

stage "Windows: cross-build, and every test binary under Wine"
# Its own Xvfb, Wine prefix and build (build-win/); see tools/test-windows.sh.
./tools/test-windows.sh

stage_end
printf '%s\n' "${times[@]}"
echo "== all tests passed in $((SECONDS - started)) s"
