#!/usr/bin/env bash
# Builds the benchmarks in Release (build-bench/) and runs them. Installs missing Debian packages
# first. Arguments go to the benchmark program (for example --benchmark_filter=Pack).
set -euo pipefail
cd "$(dirname "$0")/.."

./tools/deps.sh

cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQVD_BENCHMARKS=ON -DQVD_WERROR=ON >/dev/null
cmake --build build-bench -j "$(nproc)" --target qvd_benchmarks
./build-bench/tests/benchmarks/qvd_benchmarks "$@"
