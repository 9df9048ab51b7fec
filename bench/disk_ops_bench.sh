#!/usr/bin/env bash
# Whole-disk operations against qemu-img: installs qemu-utils when qemu-img
# or qemu-io is missing, builds the benchmark and pelnix-disk and runs them;
# it ends with one line per operation:
#   RATIO <operation> pelnix-disk / qemu-img: <x.xx>
#   bench/disk_ops_bench.sh [build directory] [--rounds N]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
[[ $# -gt 0 ]] && shift
if ! command -v qemu-img >/dev/null 2>&1 || ! command -v qemu-io >/dev/null 2>&1; then
  echo "Installing qemu-utils"
  sudo_cmd=""; [[ $(id -u) -eq 0 ]] || sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq qemu-utils >/dev/null
fi
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j 6 --target disk_ops_bench pelnix-disk
"$build/bench/disk_ops_bench" --tool "$build/pelnix-disk" --qemu-img "$(command -v qemu-img)" --qemu-io "$(command -v qemu-io)" "$@"
