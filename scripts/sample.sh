#!/usr/bin/env bash
# Builds both tools, pelnix-mapper and pelnix-disk, into build-sample/ with
# their manual pages and everything else `cmake --install build-sample`
# installs, and prints the partition table of the bundled sample disk (made
# by the build, build-sample/sample/sample.cow). Installs first, with
# apt-get, the Debian packages the build needs that are missing, naming
# them. Says on standard error where the tools are.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/install_missing.sh
install_missing "cmake cmake" "g++ g++" "ninja ninja-build" "pkg-config pkg-config" "gzip gzip" \
  "/usr/include/gnutls/gnutls.h libgnutls28-dev" "/usr/include/liburing.h liburing-dev" \
  "/usr/include/fuse3/fuse.h libfuse3-dev" >&2
cmake -S . -B build-sample -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELNIX_TESTS=OFF -DPELNIX_BENCH=OFF >/dev/null
# Everything the build makes without tests and benchmarks: the tools, the
# sample disks, the manual pages and the changelog that the install takes.
cmake --build build-sample >/dev/null
echo "The tools are $PWD/build-sample/pelnix-mapper and $PWD/build-sample/pelnix-disk" \
  "(sudo cmake --install build-sample puts them into /usr/local/bin)." >&2
exec ./build-sample/pelnix-mapper -p build-sample/sample/sample.cow
