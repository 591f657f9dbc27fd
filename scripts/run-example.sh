#!/usr/bin/env bash
# First run on a fresh machine: installs the packages the project needs,
# builds the library, qxsim and qxcli, and runs qxcli under `qxsim run`
# against emulated adapters.
#
#   scripts/run-example.sh                                   # qxcli adapter list, pd list 0, vd list 0
#   scripts/run-example.sh --scenario FILE                   # the adapters of a scenario file
#   scripts/run-example.sh [--scenario FILE] [--] ARGS...    # qxcli ARGS (e.g. -- --json adapter list)
#   scripts/run-example.sh --hello [--scenario FILE]         # the example C program instead, built with pkg-config
#   scripts/run-example.sh --help
# QX_JOBS=N builds with N jobs (default: every processor, nproc).
set -euo pipefail

usage() {
  sed -n '2,11s/^# \{0,1\}//p' "$0"
}

fail() {
  echo "run-example.sh: $*" >&2
  echo "Run 'scripts/run-example.sh --help' for its usage." >&2
  exit 2
}

hello=no
runner_args=()
while (($#)); do
  case $1 in
    -h | --help) usage; exit 0 ;;
    --hello) hello=yes; shift ;;
    --scenario)
      (($# >= 2)) && [[ -n $2 && $2 != -- ]] || fail "--scenario needs a FILE"
      # The caller's directory, before the script moves to the top of the repository.
      [[ -f $2 ]] || fail "--scenario: no file $2"
      runner_args+=("$1" "$(realpath -- "$2")")
      shift 2
      ;;
    --) shift; break ;;
    *) break ;;  # qxcli's own words
  esac
done

cd "$(dirname "$0")/.."

# Only the native build runs here: the i386 packages are left to scripts/test.sh.
scripts/setup.sh --native-only

build=build/native
jobs=${QX_JOBS:-$(nproc)}
qxsim=$build/sim/tools/qxsim

echo "=== native: configure and build the library, qxsim and qxcli"
cmake --preset native >/dev/null
cmake --build --preset native -j "$jobs" --target qxapi qxsim_runner qxcli

if [[ $hello == yes ]]; then
  prefix=$build/example-prefix
  echo "=== install the library into $prefix"
  rm -rf "$prefix"
  for component in qxapi_runtime qxapi_development; do
    cmake --install "$build" --prefix "$prefix" --component "$component" >/dev/null
  done
  libdir=$(dirname "$(cd "$prefix" && find . -name libqxapi.so -not -type d | head -n1)")
  libdir=$prefix/${libdir#./}
  echo "=== build examples/hello with pkg-config qxapi"
  mkdir -p "$build/example"
  # shellcheck disable=SC2046
  cc -std=c99 -Wall -Wextra -o "$build/example/hello" examples/hello/hello.c \
    $(PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config --cflags --libs qxapi) -Wl,-rpath,"$(realpath "$libdir")"
  echo "=== qxsim run ${runner_args[*]:+${runner_args[*]} }-- hello"
  exec "$qxsim" run "${runner_args[@]}" -- "$build/example/hello"
fi

qxcli=$(realpath "$build/tools/qxcli")
if (($#)); then
  echo "=== qxsim run ${runner_args[*]:+${runner_args[*]} }-- qxcli $*"
  exec "$qxsim" run "${runner_args[@]}" -- "$qxcli" "$@"
fi
echo "=== qxsim run ${runner_args[*]:+${runner_args[*]} }-- qxcli adapter list; qxcli pd list 0; qxcli vd list 0"
exec "$qxsim" run "${runner_args[@]}" -- sh -c '"$1" adapter list && echo && "$1" pd list 0 && echo && "$1" vd list 0' sh "$qxcli"
