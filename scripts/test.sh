#!/usr/bin/env bash
# Sets up the machine, builds every configuration and runs all tests:
# native x86_64, i386 (-m32), x86_64 under ASan+UBSan, the unit tests
# under ThreadSanitizer (its test preset selects them), and "release": a
# plain Release configure with the project's defaults, as a packager builds
# it (build/release; warnings are not errors there).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh

jobs=$(nproc)
presets=(${QX_PRESETS:-native i386 asan tsan release})
for preset in "${presets[@]}"; do
  echo "=== ${preset}: configure and build"
  if [ "$preset" = release ]; then
    cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build build/release -j "$jobs"
  else
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j "$jobs"
  fi
done
status=0
for preset in "${presets[@]}"; do
  echo "=== ${preset}: tests"
  if [ "$preset" = release ]; then
    ctest --test-dir build/release -j "$jobs" --output-on-failure || status=1
  else
    ctest --preset "$preset" -j "$jobs" || status=1
  fi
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
echo "=== s390x (big-endian): byte-order suite"
reason=$(bigendian_reason)
if [ -n "$reason" ]; then
  echo "SKIPPED: s390x big-endian byte-order suite: $reason"
elif ! { cmake -S tests/endian -B build/s390x -G Ninja --toolchain "$PWD/cmake/toolchains/s390x-linux-gnu.cmake" \
  >/dev/null && cmake --build build/s390x -j "$jobs" && ctest --test-dir build/s390x -j "$jobs" --output-on-failure; }; then
  status=1
fi
exit $status
