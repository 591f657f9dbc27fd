#!/usr/bin/env bash
# The Debian packages as a user gets them: cpack -G DEB builds them from the build tree, lintian finds
# no error in them (its warnings are printed), the runtime packages hold nothing of the emulator, and the
# packages' files unpacked into a scratch root (dpkg -x) give a qxcli that runs on that root's library
# and a pkg-config --libs qxapi that links a program against it.
#   debian.sh BUILD_DIR WORK_DIR EXAMPLE_DIR CC
# Exit 0 on success, 1 on a fault, 77 (skip) when cpack's Debian tools are missing; a missing lintian
# or pkg-config skips only its own check, with the reason printed.
set -uo pipefail
export LC_ALL=C

fail() {
  echo "FAIL: $*"
  exit 1
}

(($# == 4)) || { echo "usage: $0 BUILD_DIR WORK_DIR EXAMPLE_DIR CC" >&2; exit 2; }
build=$1 work=$2 example=$3 cc=$4
cpack=${QX_CPACK:-cpack}
for tool in "$cpack" dpkg-deb dpkg-shlibdeps; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool not found (packages cmake, dpkg-dev)"; exit 77; }
done

rm -rf "$work"
mkdir -p "$work"
"$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$work/cpack" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail "cpack -G DEB"; }

expected=(libqxapi5 libqxapi-dev qxcli)
[[ -x $build/sim/tools/qxsim ]] && expected+=(qxsim)
declare -A deb
for package in "${expected[@]}"; do
  deb[$package]=$(find "$work/cpack" -maxdepth 1 -name "${package}_*.deb")
  [[ -f ${deb[$package]} ]] || fail "no package $package among: $(cd "$work/cpack" && ls ./*.deb)"
done
(($(find "$work/cpack" -maxdepth 1 -name '*.deb' | wc -l) == ${#expected[@]})) ||
  fail "other packages than ${expected[*]}: $(cd "$work/cpack" && ls ./*.deb)"
echo "packages: ${expected[*]}"

# Nothing of the emulator in what a production machine installs.
for package in libqxapi5 libqxapi-dev qxcli; do
  found=$(dpkg-deb -c "${deb[$package]}" | grep -i qxsim)
  [[ -z $found ]] || fail "$package holds the emulator's files: $found"
  dpkg-deb -f "${deb[$package]}" Depends | grep -q qxsim && fail "$package depends on qxsim"
done
dpkg-deb -f "${deb[qxcli]}" Depends | grep -q "libqxapi5 (= " || fail "qxcli does not depend on libqxapi5"
dpkg-deb -f "${deb[libqxapi-dev]}" Depends | grep -q "libqxapi5 (= " || fail "libqxapi-dev does not depend on libqxapi5"
dpkg-deb -f "${deb[libqxapi5]}" Depends | grep -q "libc6 (>= " || fail "libqxapi5's dependencies were not computed"

if command -v lintian >/dev/null; then
  # Root or not, the same checks; the notice about running as root is no finding.
  lintian --tag-display-limit 0 "${deb[@]}" >"$work/lintian.txt" 2>&1
  grep -v 'running with root privileges' "$work/lintian.txt"
  grep -q '^E: ' "$work/lintian.txt" && fail "lintian reports errors"
  echo "lintian: no errors ($(grep -c '^W: ' "$work/lintian.txt") warnings)"
else
  echo "lintian not found (package lintian): the packages are not linted"
fi

root=$work/root
for package in "${expected[@]}"; do dpkg-deb -x "${deb[$package]}" "$root" || fail "dpkg -x ${deb[$package]}"; done
library=$(cd "$root" && find . -name libqxapi.so.5 | sed 's:^\./::')
[[ -n $library ]] || fail "no libqxapi.so.5 in the packages"
libdir=$root/$(dirname "$library")
# qxcli finds the root's library by itself (its RUNPATH is relative to it), and runs on it.
found=$(env -u LD_LIBRARY_PATH ldd "$root/usr/bin/qxcli" | sed -n 's/^[[:space:]]*libqxapi\.so\.5 => \([^ ]*\).*/\1/p')
[[ $(realpath "$found") == $(realpath "$libdir/libqxapi.so.5") ]] || fail "the unpacked qxcli loads libqxapi.so.5 from '$found'"
version=$(env -u LD_LIBRARY_PATH "$root/usr/bin/qxcli" --version) || fail "qxcli --version: $version"
[[ $version == "qxcli "*"(libqxapi "* ]] || fail "qxcli --version printed '$version'"
echo "$version"

if command -v pkg-config >/dev/null; then
  # The .pc file names /usr: the scratch root is pkg-config's system root, whose /usr is no system path.
  flags=$(PKG_CONFIG_PATH= PKG_CONFIG_LIBDIR=$libdir/pkgconfig PKG_CONFIG_SYSROOT_DIR=$root \
    PKG_CONFIG_ALLOW_SYSTEM_LIBS=1 PKG_CONFIG_ALLOW_SYSTEM_CFLAGS=1 pkg-config --cflags --libs qxapi) ||
    fail "pkg-config --cflags --libs qxapi"
  [[ $flags == *"-L$libdir"* && $flags == *-lqxapi* ]] || fail "pkg-config gave '$flags'"
  # shellcheck disable=SC2086 # the flags are meant to split into words
  "$cc" "$example/main.c" $flags -o "$work/qxapi_version" || fail "a program built with pkg-config's flags"
  output=$(LD_LIBRARY_PATH=$libdir "$work/qxapi_version") || fail "the program built with pkg-config's flags"
  [[ $output == "libqxapi "* && $version == *"(libqxapi ${output#libqxapi },"* ]] || fail "it printed '$output'"
  echo "pkg-config --libs qxapi: $flags ($output)"
else
  echo "pkg-config not found (package pkgconf): the .pc file is not tried"
fi
echo "the Debian packages hold together"
