#!/usr/bin/env bash
# Installs the build into a private prefix and builds a user's program
# against it, the two ways a user would.
#   consumer.sh install    BUILD_DIR PREFIX HEADER_DIR   (QX_EMULATOR_COMPONENT=1: the build installs qxsim)
#   consumer.sh cmake      PREFIX EXAMPLE_DIR WORK_DIR EXPECTED GENERATOR MAKE_PROGRAM CC CFLAGS LDFLAGS
#   consumer.sh pkg-config PREFIX EXAMPLE_DIR WORK_DIR EXPECTED CC CFLAGS LDFLAGS
# EXPECTED is the version text the program must print. Exit 0 on success,
# 1 on a fault, 77 (skip) when a tool the step needs is missing.
set -euo pipefail
export LC_ALL=C

cmake=${QX_CMAKE:-cmake}

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# The one directory of the prefix that holds libqxapi.so (lib, lib64 or a
# multiarch directory, as GNUInstallDirs chose).
libdir_of() {
  local found
  found=$(cd "$1" && find . -name libqxapi.so -not -type d | sed 's:^\./::')
  [[ -n $found ]] || fail "no libqxapi.so under $1"
  [[ $(wc -l <<<"$found") -eq 1 ]] || fail "more than one libqxapi.so under $1: $found"
  dirname "$found"
}

# Runs the built program against the installed library and checks its text.
run_program() {
  local program=$1 libdir=$2 expected=$3 output
  output=$(LD_LIBRARY_PATH=$libdir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH} "$program") ||
    fail "$program exited with $?: $output"
  [[ $output == "libqxapi $expected" ]] || fail "$program printed '$output', expected 'libqxapi $expected'"
  echo "$output"
}

step_install() {
  local build=$1 prefix=$2 headers=$3 libdir
  rm -rf "$prefix"
  "$cmake" --install "$build" --prefix "$prefix" >"$prefix.log" 2>&1 || {
    cat "$prefix.log"
    fail "cmake --install"
  }
  libdir=$(libdir_of "$prefix")

  # The chain a user's linker and loader follow: .so -> .so.MAJOR -> real file.
  [[ -L $prefix/$libdir/libqxapi.so ]] || fail "$libdir/libqxapi.so is not a symbolic link"
  [[ $(readlink "$prefix/$libdir/libqxapi.so") == libqxapi.so.5 ]] ||
    fail "$libdir/libqxapi.so does not point at libqxapi.so.5"
  [[ -f $prefix/$libdir/libqxapi.so.5 ]] || fail "$libdir/libqxapi.so.5 missing"

  # Every public header is installed, and nothing beyond the package is.
  local header unexpected=()
  for header in "$headers"/*.h; do
    [[ -f $prefix/include/qxapi/${header##*/} ]] || fail "include/qxapi/${header##*/} not installed"
  done
  while IFS= read -r file; do
    case $file in
      include/qxapi/*.h) [[ -f $headers/${file#include/qxapi/} ]] || unexpected+=("$file") ;;
      "$libdir"/libqxapi.so | "$libdir"/libqxapi.so.5 | "$libdir"/libqxapi.so.5.*) ;;
      "$libdir"/pkgconfig/qxapi.pc | "$libdir"/cmake/qxapi/*.cmake) ;;
      bin/qxcli | share/man/man3/qxapi.3.gz | share/man/man8/qxcli.8.gz | share/bash-completion/completions/qxcli) ;;
      lib/systemd/system/qxcli-monitor.service | lib/systemd/system/qxcli-metrics.service) ;;
      lib/systemd/system/qxcli-metrics.timer | share/doc/qxcli/qxcli.md.gz) ;;
      share/doc/libqxapi5/* | share/doc/libqxapi-dev/* | share/doc/qxcli/*)
        [[ ${file##*/} == copyright || ${file##*/} == changelog.gz ]] || unexpected+=("$file")
        ;;
      *) unexpected+=("$file") ;;
    esac
  done < <(cd "$prefix" && find . -not -type d | sed 's:^\./::' | sort)
  ((${#unexpected[@]} == 0)) || fail "installed but not part of the package (the emulator only with --component qxsim): ${unexpected[*]}"
  # The units name the program where this install put it.
  if [[ -x $prefix/bin/qxcli ]]; then
    grep -qx "ExecStart=$prefix/bin/qxcli monitor .*" "$prefix/lib/systemd/system/qxcli-monitor.service" ||
      fail "qxcli-monitor.service: $(grep ExecStart "$prefix/lib/systemd/system/qxcli-monitor.service" 2>&1)"
  fi
  [[ -f $prefix/$libdir/pkgconfig/qxapi.pc ]] || fail "$libdir/pkgconfig/qxapi.pc not installed"
  [[ -f $prefix/$libdir/cmake/qxapi/qxapiConfig.cmake ]] || fail "$libdir/cmake/qxapi/qxapiConfig.cmake not installed"
  [[ -f $prefix/$libdir/cmake/qxapi/qxapiConfigVersion.cmake ]] || fail "qxapiConfigVersion.cmake not installed"
  check_programs "$prefix" "$libdir"
  echo "installed into $prefix ($libdir)"
  install_emulator "$build" "$prefix" "$libdir"
}

# The emulator is its own component: installed on request, beside the rest, where the build installs it
# (QX_EMULATOR_COMPONENT=1: the runner on the machine's own umockdev); elsewhere the component is empty.
install_emulator() {
  local build=$1 prefix=$2 libdir=$3 file unexpected=()
  local before=$prefix.before
  (cd "$prefix" && find . -not -type d | sort) >"$before"
  "$cmake" --install "$build" --prefix "$prefix" --component qxsim >>"$prefix.log" 2>&1 || {
    cat "$prefix.log"
    fail "cmake --install --component qxsim"
  }
  while IFS= read -r file; do
    case $file in
      bin/qxsim | "$libdir"/qxsim/libqxsim-preload.so | share/man/man1/qxsim.1.gz) ;;
      share/doc/qxsim/copyright | share/doc/qxsim/changelog.gz | share/doc/qxsim/examples/*.json) ;;
      share/doc/qxsim/examples/scenarios/*.json) ;;
      *) unexpected+=("$file") ;;
    esac
  done < <(cd "$prefix" && find . -not -type d | sort | comm -13 "$before" - | sed 's:^\./::')
  rm -f "$before"
  ((${#unexpected[@]} == 0)) || fail "installed with the emulator but not part of it: ${unexpected[*]}"
  if [[ ${QX_EMULATOR_COMPONENT:-0} == 1 ]]; then
    [[ -x $prefix/bin/qxsim && -f $prefix/$libdir/qxsim/libqxsim-preload.so ]] ||
      fail "--component qxsim did not install qxsim and its preload"
    check_programs "$prefix" "$libdir"
    echo "the emulator installed with --component qxsim"
  fi
}

# Installed programs find the installed library through their RUNPATH, with
# no search path from the environment; qxsim is installed where it was built.
check_programs() {
  local prefix=$1 libdir=$2 program runpath found output
  command -v readelf >/dev/null || { echo "readelf not found: programs not checked"; return 0; }
  for program in "$prefix"/bin/*; do
    [[ -f $program ]] || continue
    runpath=$(readelf -d "$program" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
    [[ $runpath == "\$ORIGIN/../$libdir" ]] || fail "${program#"$prefix"/} has RUNPATH '$runpath', not \$ORIGIN/../$libdir"
  done
  if [[ -x $prefix/bin/qxcli ]]; then
    found=$(env -u LD_LIBRARY_PATH ldd "$prefix/bin/qxcli" | sed -n 's/^[[:space:]]*libqxapi\.so\.5 => \([^ ]*\).*/\1/p')
    [[ $found == "$prefix/bin/../$libdir/libqxapi.so.5" ]] || fail "installed qxcli loads libqxapi.so.5 from '$found'"
    output=$(env -u LD_LIBRARY_PATH "$prefix/bin/qxcli" --version) || fail "installed qxcli --version: $output"
    [[ $output == "qxcli "*"(libqxapi "* ]] || fail "installed qxcli --version printed '$output'"
  fi
  if [[ -x $prefix/bin/qxsim ]]; then
    output=$("$prefix/bin/qxsim" --version) || fail "installed qxsim --version: $output"
    [[ $output == "qxsim "* ]] || fail "installed qxsim --version printed '$output'"
  fi
}

step_cmake() {
  local prefix=$1 example=$2 work=$3 expected=$4 generator=$5 make_program=$6 cc=$7 cflags=$8 ldflags=$9
  local libdir qxapi_dir
  libdir=$(libdir_of "$prefix")
  rm -rf "$work"
  "$cmake" -S "$example" -B "$work" -G "$generator" -DCMAKE_MAKE_PROGRAM="$make_program" \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="$cflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" \
    -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF >"$work.log" 2>&1 || {
    cat "$work.log"
    fail "configure with find_package(qxapi)"
  }
  # The package must come from the private prefix, not from the build tree.
  qxapi_dir=$(sed -n 's/^qxapi_DIR:[A-Z]*=//p' "$work/CMakeCache.txt")
  [[ $qxapi_dir == "$prefix/$libdir/cmake/qxapi" ]] || fail "find_package(qxapi) found '$qxapi_dir'"
  "$cmake" --build "$work" >>"$work.log" 2>&1 || {
    cat "$work.log"
    fail "build with find_package(qxapi)"
  }
  run_program "$work/qxapi_version" "$prefix/$libdir" "$expected"
}

step_pkg_config() {
  local prefix=$1 example=$2 work=$3 expected=$4 cc=$5 cflags=$6 ldflags=$7
  local libdir flags
  command -v pkg-config >/dev/null || { echo "pkg-config not found: skipped"; exit 77; }
  libdir=$(libdir_of "$prefix")
  rm -rf "$work"
  mkdir -p "$work"
  flags=$(PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig pkg-config --cflags --libs qxapi) ||
    fail "pkg-config --cflags --libs qxapi"
  [[ $flags == *"-I$prefix/include"* && $flags == *"-L$prefix/$libdir"* && $flags == *-lqxapi* ]] ||
    fail "pkg-config gave '$flags'"
  # shellcheck disable=SC2086 # the flag lists are meant to split into words
  "$cc" $cflags "$example/main.c" $flags $ldflags -o "$work/qxapi_version" || fail "build with pkg-config"
  run_program "$work/qxapi_version" "$prefix/$libdir" "$expected"
}

usage() {
  echo "usage: $0 install|cmake|pkg-config ARGS... (see the head of this script)" >&2
  exit 2
}

command=${1:-}
(($#)) && shift
case $command in
  install) (($# == 3)) || usage; step_install "$@" ;;
  cmake) (($# == 9)) || usage; step_cmake "$@" ;;
  pkg-config) (($# == 7)) || usage; step_pkg_config "$@" ;;
  *) usage ;;
esac
