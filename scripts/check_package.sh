#!/usr/bin/env bash
# Checks the install and the Debian package of a configured and built tree:
# `cmake --install` puts the binaries (unstripped) and the manual pages into
# place, `cmake --install --strip` strips the binaries, `cpack -G DEB` makes
# a package of the project's version holding the same files with their
# library dependencies, and lintian finds no error or warning in it (its
# informational tags are shown; README explains each one that remains).
#
#   check_package.sh BUILD_DIR
set -euo pipefail
dir=$(cd "${1:?usage: check_package.sh BUILD_DIR}" && pwd)
version=$(sed -n 's/^#define PELNIX_VERSION "\(.*\)"$/\1/p' "$dir/generated/pelnix_version.h")
[[ -n $version ]] || { echo "FAIL: no version in $dir/generated/pelnix_version.h"; exit 1; }
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Files every install holds, under its prefix.
expected=(bin/pelnix-mapper bin/pelnix-disk share/man/man8/pelnix-mapper.8.gz share/man/man1/pelnix-disk.1.gz
  share/doc/pelnix/copyright share/doc/pelnix/changelog.gz share/doc/pelnix/config.example
  share/doc/pelnix/examples/pelnix-disk.socket share/doc/pelnix/examples/pelnix-disk.service
  share/bash-completion/completions/pelnix-disk share/bash-completion/completions/pelnix-mapper)
stage=$dir/stage
rm -rf "$stage"
DESTDIR=$stage/plain cmake --install "$dir" --prefix /usr >/dev/null
DESTDIR=$stage/strip cmake --install "$dir" --prefix /usr --strip >/dev/null
for f in "${expected[@]}"; do
  [[ -f $stage/plain/usr/$f ]] || fail "cmake --install does not install $f"
done
has_symbols() { readelf -S "$1" | grep -q '\.symtab'; }
for bin in "$stage"/plain/usr/bin/*; do
  has_symbols "$bin" || fail "cmake --install stripped $(basename "$bin")"
  ! has_symbols "$stage/strip/usr/bin/$(basename "$bin")" || fail "cmake --install --strip left $(basename "$bin") unstripped"
done
for bin in "$stage"/plain/usr/bin/*; do
  name=$(basename "$bin")
  ls "$stage"/plain/usr/share/man/man[18]/"$name".[18].gz >/dev/null 2>&1 || fail "$name has no manual page"
done
echo "Installed: $(cd "$stage/plain/usr" && find . -type f | sort | tr '\n' ' ')"

rm -f "$dir"/pelnix_*.deb
(cd "$dir" && cpack -G DEB >cpack.log 2>&1) || { cat "$dir/cpack.log"; fail "cpack -G DEB failed"; exit 1; }
deb=$(ls "$dir"/pelnix_*.deb)
echo "Package: $deb"
dpkg-deb -c "$deb"
dpkg-deb -f "$deb" Package Version Architecture Depends
[[ $(dpkg-deb -f "$deb" Version) == "$version" ]] || fail "the package's version is not $version"
[[ $(dpkg-deb -f "$deb" Depends) == *libc6* ]] || fail "the package's dependencies lack libc6 (dpkg-shlibdeps?)"
contents=$(dpkg-deb -c "$deb")
for f in "${expected[@]}"; do
  grep -q " \./usr/$f\$" <<<"$contents" || fail "the package lacks /usr/$f"
done
# lintian warns when run as root; the warning says nothing about the package.
lint=$(lintian --fail-on error,warning --display-info "$deb" 2>&1) || fail "lintian found errors or warnings in the package"
grep -v '^running with root privileges is not recommended!$' <<<"$lint" || true
((failures == 0)) || exit 1
echo "PASS: install, install --strip, package and lintian"
