#!/usr/bin/env bash
# Installs every Debian package the project needs. Safe to run again.
#   scripts/setup.sh                # everything, the i386 umockdev for the i386 qxsim included
#   scripts/setup.sh --native-only  # the packages of the native build only (no i386 umockdev, no s390x cross build)
set -euo pipefail

native_only=no
case ${1:-} in
  "") ;;
  --native-only) native_only=yes ;;
  *) echo "usage: scripts/setup.sh [--native-only]" >&2; exit 2 ;;
esac

packages=(
  build-essential cmake ninja-build pkg-config
  gcc-multilib g++-multilib
  googletest libbenchmark-dev
  umockdev libumockdev-dev libglib2.0-dev
  libcli11-dev nlohmann-json3-dev libfmt-dev
  clang clang-format libclang-rt-14-dev
  jq
  sg3-utils
  gnuplot-nox  # bench/plot_scaling.gp draws the scaling plot of BENCHMARKS.md (not part of the tests)
  dpkg-dev lintian mandoc prometheus bash-completion
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

[[ $native_only == yes ]] && exit 0

# i386: 32-bit programs are served by an i386 qxsim, built against i386
# umockdev and GLib unpacked into build/i386-umockdev. Nothing i386 is
# installed system-wide; only the architecture's package lists are added.
i386_root="$(cd "$(dirname "$0")/.." && pwd)/build/i386-umockdev"
i386_packages=(
  umockdev libumockdev0 libglib2.0-0 libglib2.0-dev
  libblkid1 libcap2 libdbus-1-3 libffi8 libgcrypt20 libgpg-error0 liblz4-1 liblzma5 libmount1
  libpcap0.8 libpcre2-8-0 libselinux1 libsystemd0 libudev1 libzstd1 zlib1g
)
if [ ! -e "$i386_root/usr/lib/i386-linux-gnu/libumockdev-preload.so.0" ]; then
  SUDO=
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    $SUDO dpkg --add-architecture i386
    $SUDO apt-get update -qq
  fi
  mkdir -p "$i386_root/debs"
  if (cd "$i386_root/debs" && apt-get download -qq "${i386_packages[@]/%/:i386}"); then
    for deb in "$i386_root"/debs/*.deb; do dpkg-deb -x "$deb" "$i386_root"; done
  else
    echo "setup.sh: the i386 umockdev packages could not be fetched; the i386 qxsim runner is left out" >&2
  fi
fi

# --- Big-endian run of the byte-order helpers ---------------------------------
# clang targets s390x with Debian's s390x C++ libraries and binutils, and
# user-mode qemu runs the tests. Debian's g++-s390x-linux-gnu is not used: it
# conflicts with gcc-multilib, which the i386 build needs (--no-remove keeps
# apt from trading one for the other). Not fatal when the packages cannot be
# installed: scripts/test.sh then reports the big-endian suite as skipped.
bigendian_packages=(
  binutils-s390x-linux-gnu libc6-dev-s390x-cross libgcc-12-dev-s390x-cross libstdc++-12-dev-s390x-cross
  qemu-user
)
bigendian_missing=()
for p in "${bigendian_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || bigendian_missing+=("$p")
done
if ((${#bigendian_missing[@]})); then
  SUDO=
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  bigendian_install() {
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends --no-remove \
      "${bigendian_missing[@]}"
  }
  # Package lists may be missing or old when every other package was already there.
  if ! bigendian_install && ! { $SUDO apt-get update -qq && bigendian_install; }; then
    echo "setup.sh: ${bigendian_missing[*]} could not be installed; the big-endian suite is left out" >&2
  fi
fi
