#!/usr/bin/env bash
# Builds pelnix-mapper and prints the partition table of the bundled sample
# disk (made by the build). Installs cmake, g++ and ninja first if missing.
set -euo pipefail
cd "$(dirname "$0")/.."
missing=()
for entry in "cmake cmake" "g++ g++" "ninja ninja-build"; do
  command -v "${entry% *}" >/dev/null 2>&1 || missing+=("${entry#* }")
done
if ((${#missing[@]})); then
  sudo_cmd=""; [[ $(id -u) -eq 0 ]] || sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "${missing[@]}" >/dev/null
fi
cmake -S . -B build-sample -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELNIX_TESTS=OFF -DPELNIX_BENCH=OFF >/dev/null
cmake --build build-sample --target pelnix-mapper pelnix-sample >/dev/null
exec ./build-sample/pelnix-mapper -p build-sample/sample/sample.cow
