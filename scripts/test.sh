#!/usr/bin/env bash
# Sets up the machine, builds every configuration and runs its tests:
#   native   x86_64: everything, every test
#   i386     -m32: the library, the emulator and their tests (no qxcli)
#   asan     x86_64 Debug under ASan+UBSan: the library, the emulator and their tests (no qxcli)
#   tsan     x86_64 under ThreadSanitizer: the unit tests
#   release  the plain Release build a packager makes (the project's defaults, warnings not
#            errors, prefix /usr, build/release) of the shipped library and programs, with the tests
#            only it can show: headers, exports, the installed library and programs, the Debian
#            packages (cpack, lintian), and the shipped programs under qxsim run; the developers'
#            test programs run in the builds above
# then the byte-order suite on s390x under qemu. QX_PRESETS="native i386"
# runs a subset. At the end it prints the wall and CPU time of each
# configuration, build and tests apart.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh

jobs=$(nproc)
presets=(${QX_PRESETS:-native i386 asan tsan release})

# --- Timing -------------------------------------------------------------------
# Sets cpu_now to the CPU seconds (user + system) used so far by this shell's
# finished children, from the shell's own `times` (run in this shell, never in
# a subshell, whose figures would start from zero).
timing=$(mktemp)
trap 'rm -f "$timing"' EXIT
child_cpu() {
  times >"$timing"
  cpu_now=$(awk 'NR == 2 {
    t = 0
    for (i = 1; i <= 2; ++i) { split($i, p, /[ms]/); t += p[1] * 60 + p[2] }
    printf "%.1f", t
  }' "$timing")
}
now() { date +%s.%N; }
declare -A wall cpu
# timed KEY COMMAND...: runs COMMAND, adds its wall and CPU time to KEY, returns its status.
timed() {
  local key=$1 start c0 rc=0
  shift
  start=$(now)
  child_cpu
  c0=$cpu_now
  "$@" || rc=$?
  child_cpu
  wall[$key]=$(awk -v a="$start" -v b="$(now)" -v s="${wall[$key]:-0}" 'BEGIN { printf "%.1f", s + b - a }')
  cpu[$key]=$(awk -v a="$c0" -v b="$cpu_now" -v s="${cpu[$key]:-0}" 'BEGIN { printf "%.1f", s + b - a }')
  return $rc
}

# What each configuration's test run holds, said before it runs.
scope() {
  case $1 in
    native) echo "every test" ;;
    i386 | asan) echo "every test of the library and the emulator (qxcli is built natively only)" ;;
    tsan) echo "the unit tests (label unit)" ;;
    release) echo "the shipped library and programs: headers, exports, install and consumers, Debian packages, qxsim run" \
      "integration; the unit, qxcli, scenario, byte-order and fuzz-replay tests run in native, i386 and asan" ;;
    *) echo "the preset's tests" ;;
  esac
}

# Cases a suite skipped while others of it ran: the test programs name them on a line of their own.
report_skipped() {
  local log=$1/Testing/Temporary/LastTest.log
  [ -f "$log" ] || return 0
  grep -h '^qx-skipped: ' "$log" | sed "s|^qx-skipped: |SKIPPED in $2: |" || true
}

build() {
  if [ "$1" = release ]; then
    cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr -DQX_DEVELOPER_TESTS=OFF \
      >/dev/null &&
      cmake --build build/release -j "$jobs"
  else
    cmake --preset "$1" >/dev/null && cmake --build --preset "$1" -j "$jobs"
  fi
}

run_tests() {
  # A suite's output is kept whole in the log (its last lines name skipped cases).
  local output=(--test-output-size-passed 65536 --test-output-truncation head)
  if [ "$1" = release ]; then
    ctest --test-dir build/release -j "$jobs" --output-on-failure "${output[@]}"
  else
    ctest --preset "$1" -j "$jobs" "${output[@]}"
  fi
}

status=0
for preset in "${presets[@]}"; do
  echo "=== ${preset}: configure and build"
  timed "$preset build" build "$preset"
done
for preset in "${presets[@]}"; do
  echo "=== ${preset}: tests: $(scope "$preset")"
  timed "$preset tests" run_tests "$preset" || status=1
  report_skipped "build/$preset" "$preset"
done

# --- Big-endian run of the byte-order helpers ---------------------------------
# The SWAP functions, the public headers and their tests cross-built for
# s390x and run under user-mode qemu. When that cannot be done here, the
# host runs above still count and the suite is reported as skipped (never as
# passed). QX_BIGENDIAN=0 leaves it out.
bigendian_reason() {
  [ "${QX_BIGENDIAN:-1}" != 0 ] || { echo "left out by QX_BIGENDIAN=0"; return; }
  command -v qemu-s390x >/dev/null || { echo "qemu-s390x not found (package qemu-user)"; return; }
  local cxx=(s390x-linux-gnu-g++)
  command -v s390x-linux-gnu-g++ >/dev/null || cxx=(clang++ --target=s390x-linux-gnu)
  command -v "${cxx[0]}" >/dev/null || { echo "no C++ compiler for s390x"; return; }
  local probe=build/s390x-probe
  mkdir -p "$probe"
  printf '#include <string>\nint main() { return std::string("be").size() == 2 ? 0 : 1; }\n' >"$probe/probe.cpp"
  "${cxx[@]}" -std=c++20 "$probe/probe.cpp" -o "$probe/probe" 2>"$probe/error.txt" ||
    { echo "${cxx[*]} cannot build an s390x program: $(grep -m1 -i error "$probe/error.txt")"; return; }
  qemu-s390x -L /usr/s390x-linux-gnu "$probe/probe" ||
    { echo "qemu-s390x cannot run an s390x program"; return; }
}
bigendian() {
  cmake -S tests/endian -B build/s390x -G Ninja --toolchain "$PWD/cmake/toolchains/s390x-linux-gnu.cmake" \
    >/dev/null && cmake --build build/s390x -j "$jobs" && ctest --test-dir build/s390x -j "$jobs" --output-on-failure
}
echo "=== s390x (big-endian): byte-order suite"
reason=$(bigendian_reason)
s390x=()
if [ -n "$reason" ]; then
  echo "SKIPPED: s390x big-endian byte-order suite: $reason"
else
  s390x=(s390x)
  timed "s390x tests" bigendian || status=1
fi

echo "=== Time per configuration (seconds; CPU is user + system of every process)"
printf '%-10s %11s %10s %11s %10s\n' configuration "build wall" "build CPU" "tests wall" "tests CPU"
total_wall=0
total_cpu=0
for preset in "${presets[@]}" "${s390x[@]}"; do
  printf '%-10s %11s %10s %11s %10s\n' "$preset" "${wall[$preset build]:--}" "${cpu[$preset build]:--}" \
    "${wall[$preset tests]:--}" "${cpu[$preset tests]:--}"
  total_wall=$(awk -v a="$total_wall" -v b="${wall[$preset build]:-0}" -v c="${wall[$preset tests]:-0}" \
    'BEGIN { printf "%.1f", a + b + c }')
  total_cpu=$(awk -v a="$total_cpu" -v b="${cpu[$preset build]:-0}" -v c="${cpu[$preset tests]:-0}" \
    'BEGIN { printf "%.1f", a + b + c }')
done
printf '%-10s %11s %10s   (%s CPU-minutes)\n' total "$total_wall" "$total_cpu" \
  "$(awk -v c="$total_cpu" 'BEGIN { printf "%.1f", c / 60 }')"
exit $status
