#!/usr/bin/env bash
# Builds the benchmarks in Release (build-bench/) and runs them. Installs missing Debian packages
# first. Arguments go to the benchmark program (for example --benchmark_filter=Pack).
set -euo pipefail
cd "$(dirname "$0")/.."

./tools/deps.sh

cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQVD_BENCHMARKS=ON -DQVD_WERROR=ON >/dev/null
cmake --build build-bench -j "$(nproc)" --target qvd_benchmarks
# The update benchmarks answer the confirmation dialog, which needs a display.
if [ -n "${DISPLAY:-}" ]; then
  ./build-bench/tests/benchmarks/qvd_benchmarks "$@"
else
  xvfb-run -a -s "-screen 0 1024x768x24 -nolisten tcp" ./build-bench/tests/benchmarks/qvd_benchmarks "$@"
fi
