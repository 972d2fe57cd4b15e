#!/usr/bin/env bash
# The Windows stage of the tests: cross-builds the tool and every test binary for 64-bit Windows
# (Release, in build-win/) and runs each test binary under Wine as one process, in a Wine virtual
# desktop on an Xvfb display of its own, with a Wine prefix inside the build directory. Prints
# each binary's counts and fails when any binary fails. Installs missing Debian packages and
# builds the libraries Debian has no MinGW build of first (tools/build-windows-deps.sh).
#
#   ./tools/test-windows.sh                  every binary
#   ./tools/test-windows.sh ui_tests ...     the named binaries only
#   QVD_GTEST_FILTER='MainWindow.*' ./tools/test-windows.sh app_tests
set -euo pipefail
cd "$(dirname "$0")/.."

build=build-win
if [ "${1:-}" != --inside-display ]; then
  ./tools/deps-windows.sh
  ./tools/build-windows-deps.sh
  cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
    -DCMAKE_BUILD_TYPE=Release -DQVD_WERROR=ON >/dev/null
  cmake --build "$build" -j "$(nproc)"
  # One display for the whole stage; Wine draws its virtual desktop on it.
  exec xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" "$0" --inside-display "$@"
fi
shift

export WINEPREFIX=$PWD/$build/wine-prefix
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=" # no offer to install Mono or Gecko
if [ ! -f "$WINEPREFIX/.qvd-ready" ]; then
  echo "== Wine prefix in $WINEPREFIX"
  rm -rf "$WINEPREFIX"
  wineboot -i >/dev/null 2>&1 || true
  # A virtual desktop: without it every JUCE window that closes costs seconds (its four
  # drop-shadow windows), and with it wine passes the program's exit code on.
  wine reg add 'HKCU\Software\Wine\Explorer' /v Desktop /d Default /f >/dev/null 2>&1
  wine reg add 'HKCU\Software\Wine\Explorer\Desktops' /v Default /d 1280x1024 /f >/dev/null 2>&1
  wineserver -w
  touch "$WINEPREFIX/.qvd-ready"
fi

binaries=("$@")
if [ ${#binaries[@]} -eq 0 ]; then
  for exe in "$build"/tests/*_tests.exe; do
    binaries+=("$(basename "$exe" .exe)")
  done
fi

logs=$build/wine-logs
mkdir -p "$logs"
count() { # log, GoogleTest's summary tag
  sed -n "s/^\[  $2 *\] \([0-9][0-9]*\) tests\{0,1\}.*/\1/p" "$1" | tail -n 1
}
failed_binaries=()
total_passed=0 total_failed=0 total_skipped=0
for name in "${binaries[@]}"; do
  log=$logs/$name.log
  started=$SECONDS
  status=0
  timeout 1500 wine "$build/tests/$name.exe" --gtest_color=no ${QVD_GTEST_FILTER:+--gtest_filter="$QVD_GTEST_FILTER"} \
    >"$log" 2>&1 || status=$?
  sed -i 's/\r$//' "$log" # the Windows runtime ends its lines with CR LF
  passed=$(count "$log" PASSED) failed=$(count "$log" FAILED) skipped=$(count "$log" SKIPPED)
  passed=${passed:-0} failed=${failed:-0} skipped=${skipped:-0}
  printf '%-16s %4d passed, %d failed, %d skipped (%d s)\n' "$name:" "$passed" "$failed" "$skipped" \
    $((SECONDS - started))
  total_passed=$((total_passed + passed)) total_failed=$((total_failed + failed))
  total_skipped=$((total_skipped + skipped))
  if [ "$status" -ne 0 ] || ! grep -q '^\[  PASSED  \]' "$log"; then
    failed_binaries+=("$name")
    grep -E '^\[  FAILED  \] [A-Za-z]' "$log" | grep -v ' ms)$' | sort -u || true
    echo "   exit code $status; the whole output is in $log"
  fi
  grep -E '^\[  SKIPPED \] [A-Za-z]' "$log" | grep -v ' ms)$' | sort -u || true
done
wineserver -k 2>/dev/null || true

echo "windows: $total_passed passed, $total_failed failed, $total_skipped skipped"
if [ ${#failed_binaries[@]} -ne 0 ]; then
  echo "Failed under Wine: ${failed_binaries[*]}" >&2
  exit 1
fi
