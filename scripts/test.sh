#!/usr/bin/env bash
# Installs what the tests need (only what is missing), then, in this order:
#   1. builds with -Werror and runs every test, the real-kernel test included;
#   2. builds the fuzz targets under clang and gives each a smoke run;
#   3. builds, without running tests, the configurations packagers use:
#      Release, Debian's hardened flags, clang, and no tests with benchmarks;
#   4. installs the hardened build (plain and --strip), builds the Debian
#      package from it, lists it and runs lintian on it;
#   5. builds and runs the whole suite again under ASan+UBSan;
#   6. prints one line per skipped test with its reason, and then CTest's
#      summary of the last run.
# A skipped real-kernel test fails the command unless PELNIX_ALLOW_VM_SKIP=1.
# PELNIX_JOBS sets the parallel jobs (default: every processor).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${PELNIX_JOBS:-$(nproc)}

# probe package (see scripts/install_missing.sh)
need=(
  "cmake cmake"
  "g++ g++"
  "ninja ninja-build"
  "clang++ clang"
  "/usr/include/gtest/gtest.h libgtest-dev"
  "/usr/include/gmock/gmock.h libgmock-dev"
  "/usr/include/liburing.h liburing-dev"   # the ublk front end of pelnix-disk attach
  "/usr/lib/llvm-14/lib/clang/14.0.6/lib/linux/libclang_rt.fuzzer-x86_64.a libclang-rt-14-dev"
  "qemu-system-x86_64 qemu-system-x86"
  "dpkg:busybox-static busybox-static"  # the VM needs the static build, not busybox
  "e2fsck e2fsprogs"
  "cpio cpio"
  "xz xz-utils"
  "groff groff-base"                    # the manual pages' check
  "man man-db"                          # the manual pages' check renders them as man shows them
  "mmdebstrap mmdebstrap"               # the throwaway Debian root of README's first command
  "dpkg-shlibdeps dpkg-dev"             # the package's dependencies, Debian's build flags
  "file file"                           # cpack finds the package's binaries with it
  "lintian lintian"
  "pkg-config pkg-config"
  "/usr/include/gnutls/gnutls.h libgnutls28-dev"  # TLS of pelnix-disk serve
  "qemu-img qemu-utils"                 # serve's tests with real NBD clients
  "nbdinfo libnbd-bin"
  "setpriv util-linux"                  # tests run pelnix-disk as an unprivileged user
  "dpkg:python3-libnbd python3-libnbd"
  "nbd-client nbd-client"
  "fio fio"
  "certtool gnutls-bin"
  "sfdisk fdisk"
  "sgdisk gdisk"                        # GPT tables for the partitions and attach tests
  "/usr/include/fuse3/fuse.h libfuse3-dev"  # pelnix-disk fuse
  "fusermount3 fuse3"                   # its mounts by an ordinary user
  "fuse2fs fuse2fs"                     # the fuse test mounts a partition's ext4 as that user
  "fuser psmisc"
  "ip iproute2"                         # the loopback of the network namespace README's commands run in
  "systemd-socket-activate systemd"     # serve's socket activation test
)
source scripts/install_missing.sh
install_missing "${need[@]}"

build() {  # dir, extra cmake args...
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

# ctest on a build directory, its output kept in <dir>/ctest.log for the
# summary of skipped tests.
run_ctest() {  # dir, extra ctest args...
  local dir=$1; shift
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure "$@" 2>&1 | tee "$dir/ctest.log"
}

# A packager's configuration, built quietly into its own directory; its
# output is shown only when it fails.
packager_build() {  # label, dir, cmake args...
  local label=$1 dir=$2; shift 2
  mkdir -p "$dir"
  if ! { cmake -S . -B "$dir" -G Ninja "$@" && cmake --build "$dir" -j "$jobs"; } >"$dir/build.log" 2>&1; then
    tail -n 60 "$dir/build.log"
    echo "FAIL: the $label build does not build (log: $dir/build.log)"
    exit 1
  fi
  echo "Built: $label in $dir ($(grep -c 'warning:' "$dir/build.log" || true) compiler warnings this time; log: $dir/build.log)"
}

# A phase's heading, with the time since the command started.
phase() { echo "=== $* (at $((SECONDS / 60)) min $((SECONDS % 60)) s)"; }

phase "The -Werror build and its tests, the real-kernel test included"
build build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELNIX_WERROR=ON
run_ctest build

phase "The fuzz targets' smoke runs"
build build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DPELNIX_FUZZ=ON -DPELNIX_WERROR=ON
run_ctest build-fuzz

phase "The configurations packagers use"
packager_build "Release" build-release -DCMAKE_BUILD_TYPE=Release
# As Debian's package builds do: no build type of CMake's own, the flags of
# dpkg-buildflags with every hardening feature on.
flags() { DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$1"; }
packager_build "Debian (dpkg-buildflags, hardening on)" build-debian -DCMAKE_BUILD_TYPE=None \
  -DCMAKE_C_FLAGS="$(flags CPPFLAGS) $(flags CFLAGS)" -DCMAKE_CXX_FLAGS="$(flags CPPFLAGS) $(flags CXXFLAGS)" \
  -DCMAKE_EXE_LINKER_FLAGS="$(flags LDFLAGS)" -DPELNIX_TESTS=OFF -DPELNIX_BENCH=OFF
packager_build "clang, tests included, -Werror" build-clang -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DPELNIX_WERROR=ON
packager_build "no tests, benchmarks" build-notests -DPELNIX_TESTS=OFF -DPELNIX_BENCH=ON

phase "README's first command: scripts/sample.sh builds both tools"
sample_out=$(bash scripts/sample.sh 2>&1) || { echo "$sample_out"; echo "FAIL: scripts/sample.sh"; exit 1; }
for tool in pelnix-mapper pelnix-disk; do
  [[ -x build-sample/$tool ]] || { echo "FAIL: scripts/sample.sh did not build $tool"; exit 1; }
done
grep -q '^ 1         63      40257 83 Linux' <<<"$sample_out" || { echo "$sample_out"; echo "FAIL: no sample table"; exit 1; }

phase "Install and Debian package"
bash scripts/check_package.sh build-debian

phase "The whole suite under ASan+UBSan"
build build-asan -DCMAKE_BUILD_TYPE=Debug -DPELNIX_SANITIZE=ON -DPELNIX_WERROR=ON
# The last run's own summary is held back and printed at the very end,
# after the skipped tests, so that CTest's summary is what the command ends
# with.
summary_start='^[0-9]+% tests passed, '
set +e
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  run_ctest build-asan | sed -u -E "/$summary_start/,\$d"
status=${PIPESTATUS[0]}
set -e

phase "Skipped tests"
vm_skipped=0
skips=$(for dir in build build-fuzz build-asan; do bash scripts/skipped_tests.sh "$dir"; done)
if [[ -n $skips ]]; then
  echo "$skips"
  grep -q '^SKIPPED: vm\.' <<<"$skips" && vm_skipped=1
else
  echo "No test was skipped."
fi
if ((vm_skipped)) && [[ ${PELNIX_ALLOW_VM_SKIP:-} != 1 ]]; then
  echo "FAIL: the real-kernel test was skipped; run with PELNIX_ALLOW_VM_SKIP=1 to accept that"
  ((status)) || status=1
fi

sed -n -E "/$summary_start/,\$p" build-asan/ctest.log
exit "$status"
