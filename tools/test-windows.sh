#!/usr/bin/env bash
# The Windows stage of the tests: cross-builds the tool and every test binary for 64-bit Windows
# (Release, in build-win/) and runs each test binary under Wine as one process, in a Wine virtual
# desktop on an Xvfb display, with a Wine prefix inside the build directory: the longest binary in
# a prefix and on a display of its own beside the others, which run one after another. Prints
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
  # One display for the stage's first lane; Wine draws its virtual desktop on it.
  exec xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" "$0" --inside-display "$@"
fi
shift

# The longest binary runs beside the others, in a Wine prefix and on a display of its own, so that
# neither waits for the other and nothing of one (windows, the tool's own files, its one running
# copy) is seen by the other.
own_lane=(main_tests)

export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=" # no offer to install Mono or Gecko
logs=$build/wine-logs
mkdir -p "$logs"

prepare_prefix() { # prefix
  export WINEPREFIX=$PWD/$1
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
}

count() { # log, GoogleTest's summary tag
  sed -n "s/^\[  $2 *\] \([0-9][0-9]*\) tests\{0,1\}.*/\1/p" "$1" | tail -n 1
}

# Runs each binary named in the prefix given, on this process's display. For each it leaves the
# whole output in $logs/<name>.log, the lines to print in <name>.summary and its counts and verdict
# in <name>.counts.
run_lane() { # prefix, binaries...
  prepare_prefix "$1"
  shift
  local name log started status passed failed skipped
  for name in "$@"; do
    log=$logs/$name.log
    started=$SECONDS
    status=0
    timeout 1500 wine "$build/tests/$name.exe" --gtest_color=no ${QVD_GTEST_FILTER:+--gtest_filter="$QVD_GTEST_FILTER"} \
      >"$log" 2>&1 || status=$?
    sed -i 's/\r$//' "$log" # the Windows runtime ends its lines with CR LF
    passed=$(count "$log" PASSED) failed=$(count "$log" FAILED) skipped=$(count "$log" SKIPPED)
    passed=${passed:-0} failed=${failed:-0} skipped=${skipped:-0}
    ok=1
    if [ "$status" -ne 0 ] || ! grep -q '^\[  PASSED  \]' "$log"; then
      ok=0
    fi
    {
      printf '%-16s %4d passed, %d failed, %d skipped (%d s)\n' "$name:" "$passed" "$failed" "$skipped" \
        $((SECONDS - started))
      if [ "$ok" -eq 0 ]; then
        grep -E '^\[  FAILED  \] [A-Za-z]' "$log" | grep -v ' ms)$' | sort -u || true
        echo "   exit code $status; the whole output is in $log"
      fi
      grep -E '^\[  SKIPPED \] [A-Za-z]' "$log" | grep -v ' ms)$' | sort -u || true
    } >"$logs/$name.summary"
    echo "$passed $failed $skipped $ok" >"$logs/$name.counts"
  done
  wineserver -k 2>/dev/null || true
}

if [ "${1:-}" = --lane ]; then
  shift
  run_lane "$@"
  exit 0
fi

binaries=("$@")
if [ ${#binaries[@]} -eq 0 ]; then
  for exe in "$build"/tests/*_tests.exe; do
    binaries+=("$(basename "$exe" .exe)")
  done
fi
lane_a=() lane_b=()
for name in "${binaries[@]}"; do
  rm -f "$logs/$name.summary" "$logs/$name.counts"
  if [[ " ${own_lane[*]} " == *" $name "* ]]; then
    lane_b+=("$name")
  else
    lane_a+=("$name")
  fi
done

lane_b_pid=
if [ ${#lane_b[@]} -ne 0 ]; then
  xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" "$0" --inside-display --lane "$build/wine-prefix-2" \
    "${lane_b[@]}" &
  lane_b_pid=$!
fi
if [ ${#lane_a[@]} -ne 0 ]; then
  run_lane "$build/wine-prefix" "${lane_a[@]}"
fi
if [ -n "$lane_b_pid" ]; then
  wait "$lane_b_pid" || true
fi

failed_binaries=()
total_passed=0 total_failed=0 total_skipped=0
for name in "${binaries[@]}"; do
  if [ ! -f "$logs/$name.counts" ]; then
    echo "$name: did not run; see $logs/$name.log"
    failed_binaries+=("$name")
    continue
  fi
  cat "$logs/$name.summary"
  read -r passed failed skipped ok <"$logs/$name.counts"
  total_passed=$((total_passed + passed)) total_failed=$((total_failed + failed))
  total_skipped=$((total_skipped + skipped))
  if [ "$ok" -ne 1 ]; then
    failed_binaries+=("$name")
  fi
done

echo "windows: $total_passed passed, $total_failed failed, $total_skipped skipped"
if [ ${#failed_binaries[@]} -ne 0 ]; then
  echo "Failed under Wine: ${failed_binaries[*]}" >&2
  exit 1
fi
