#!/usr/bin/env bash
# Builds pelnix-mapper and prints the partition table of the bundled sample
# disk (made by the build). Installs cmake, g++ and ninja first if missing.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/install_missing.sh
install_missing "cmake cmake" "g++ g++" "ninja ninja-build" >&2
cmake -S . -B build-sample -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELNIX_TESTS=OFF -DPELNIX_BENCH=OFF >/dev/null
cmake --build build-sample --target pelnix-mapper pelnix-sample >/dev/null
exec ./build-sample/pelnix-mapper -p build-sample/sample/sample.cow
