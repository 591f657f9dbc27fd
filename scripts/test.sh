#!/usr/bin/env bash
# Sets up the machine, builds every configuration and runs all tests:
# native x86_64, i386 (-m32), x86_64 under ASan+UBSan, and the unit tests
# under ThreadSanitizer (its test preset selects them).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh

jobs=$(nproc)
presets=(${QX_PRESETS:-native i386 asan tsan})
for preset in "${presets[@]}"; do
  echo "=== ${preset}: configure and build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
done
status=0
for preset in "${presets[@]}"; do
  echo "=== ${preset}: tests"
  ctest --preset "$preset" -j "$jobs" || status=1
done
exit $status
