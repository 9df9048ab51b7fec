#!/usr/bin/env bash
# Installs what the tests need (only what is missing), then builds and runs
# every test: a plain -Werror build, the fuzz smoke runs under clang, and the
# whole suite again under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

# command-or-file package
need=(
  "cmake cmake"
  "g++ g++"
  "ninja ninja-build"
  "clang++ clang"
  "/usr/include/gtest/gtest.h libgtest-dev"
  "/usr/include/gmock/gmock.h libgmock-dev"
  "/usr/lib/llvm-14/lib/clang/14.0.6/lib/linux/libclang_rt.fuzzer-x86_64.a libclang-rt-14-dev"
  "qemu-system-x86_64 qemu-system-x86"
  "dpkg:busybox-static busybox-static"  # the VM needs the static build, not busybox
  "e2fsck e2fsprogs"
  "cpio cpio"
  "xz xz-utils"
)
missing=()
for entry in "${need[@]}"; do
  probe=${entry% *} pkg=${entry#* }
  if [[ $probe == dpkg:* ]]; then
    dpkg-query -W -f='${Status}' "${probe#dpkg:}" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
  elif [[ $probe == /* ]]; then [[ -e $probe ]] || missing+=("$pkg")
  else command -v "$probe" >/dev/null 2>&1 || missing+=("$pkg"); fi
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo_cmd=""; [[ $(id -u) -eq 0 ]] || sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "${missing[@]}" >/dev/null
fi

build() {  # dir, extra cmake args...
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

build build -DCMAKE_BUILD_TYPE=RelWithDebInfo
ctest --test-dir build -j "$jobs" --output-on-failure

build build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DPELNIX_FUZZ=ON
ctest --test-dir build-fuzz -j "$jobs" --output-on-failure

build build-asan -DCMAKE_BUILD_TYPE=Debug -DPELNIX_SANITIZE=ON
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan -j "$jobs" --output-on-failure
