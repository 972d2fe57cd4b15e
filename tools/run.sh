#!/usr/bin/env bash
# Builds the tool in Release (build-release/) and starts it. Installs missing Debian packages
# first. Arguments go to the tool.
set -euo pipefail
cd "$(dirname "$0")/.."

./tools/deps.sh

cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-release -j "$(nproc)" --target korven-update-tool
exec ./build-release/korven-update-tool "$@"
