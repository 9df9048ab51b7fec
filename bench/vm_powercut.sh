#!/usr/bin/env bash
# The longer run of the power-cut test (tests/vm/run_powercut_test.sh), side
# by side: each round cuts the power once for every target in turn,
#
#   flush     pelnix-mapper with the default settings
#   noflush   pelnix-mapper with export.flush = no (the driver is never told
#             of a volatile cache, so it sends no flush)
#   qemu-nbd  qemu-nbd on a qcow2 child of a qcow2 base
#
# each at a seeded moment 5-40 s into the file load, and prints per target
# the rounds, the rounds with file-system errors, the rounds that lost
# fsynced files, and how many files were fsynced, lost, wrong (and of those
# all zeros), the parent's files damaged and the disk files that
# `pelnix-disk check` or `qemu-img check` found damaged. Every round's line
# is in BUILD_DIR/vm-powercut/results.txt; failed rounds keep their files
# beside it.
#
#   bench/vm_powercut.sh [BUILD_DIR]     (default: build in the source tree)
#
# POWERCUT_ROUNDS (default 20), POWERCUT_TARGETS, POWERCUT_SEED and
# POWERCUT_MAPPER are handed on; POWERCUT_CUT=progress cuts by the load's
# progress instead, as the CTest does.
set -uo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$src/build}

mkdir -p "$build" && build=$(cd "$build" && pwd)
if [[ ! -e $build/CMakeCache.txt ]]; then
  cmake -S "$src" -B "$build" -G Ninja >/dev/null || exit 1
fi
cmake --build "$build" --target vm_disks pelnix-disk -j 6 >/dev/null || { echo "vm_disks or pelnix-disk does not build"; exit 1; }

POWERCUT_TARGETS=${POWERCUT_TARGETS:-flush noflush qemu-nbd} \
  POWERCUT_ROUNDS=${POWERCUT_ROUNDS:-20} \
  POWERCUT_CUT=${POWERCUT_CUT:-time} \
  POWERCUT_REPORT_ONLY=1 \
  exec bash "$src/tests/vm/run_powercut_test.sh" "$build" "$build/tests/vm_disks" "$build/pelnix-disk"
