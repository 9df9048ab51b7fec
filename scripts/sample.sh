#!/usr/bin/env bash
# Builds both tools, pelnix-mapper and pelnix-disk, into build-sample/ and
# prints the partition table of the bundled sample disk (made by the build,
# build-sample/sample/sample.cow). Installs cmake, g++ and ninja first if
# missing. Says on standard error where the tools are.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/install_missing.sh
install_missing "cmake cmake" "g++ g++" "ninja ninja-build" >&2
cmake -S . -B build-sample -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELNIX_TESTS=OFF -DPELNIX_BENCH=OFF >/dev/null
cmake --build build-sample --target pelnix-mapper pelnix-disk pelnix-sample >/dev/null
echo "The tools are $PWD/build-sample/pelnix-mapper and $PWD/build-sample/pelnix-disk" \
  "(sudo cmake --install build-sample puts them into /usr/local/bin)." >&2
exec ./build-sample/pelnix-mapper -p build-sample/sample/sample.cow
