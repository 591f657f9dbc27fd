#!/usr/bin/env bash
# Where the test command's time goes, read from the build trees that
# scripts/test.sh left behind (run it first; its last table gives each
# configuration's wall and CPU time, build and tests apart):
#   - the compile and link steps that took longest, from each Ninja log;
#   - the build time of each part of the tree (library, emulator, qxcli, test programs);
#   - the ctest tests that took longest, from each build's ctest timing record.
#
#   scripts/test-profile.sh [COUNT]      # COUNT lines a list (default 15)
set -euo pipefail
cd "$(dirname "$0")/.."
count=${1:-15}

part() {
  # The part of the tree a Ninja output belongs to.
  awk '{
    n = $0; g = "other"
    if (n ~ /googletest/) g = "googletest"
    else if (n ~ /qxapi_unit_tests/) g = "unit tests"
    else if (n ~ /tests\/cli/) g = "qxcli tests"
    else if (n ~ /tests\/integration/) g = "scenario and integration programs"
    else if (n ~ /tests\/fuzz/) g = "fuzz replays"
    else if (n ~ /tests\/endian/) g = "byte-order tests"
    else if (n ~ /qx_test_support|tests\/main/) g = "test support"
    else if (n ~ /^src\/|qxapi_objects|libqxapi/) g = "library"
    else if (n ~ /sim\/tools/) g = "qxsim runner and scenarios"
    else if (n ~ /^sim\//) g = "emulator"
    else if (n ~ /^tools\//) g = "qxcli"
    else if (n ~ /^bench\//) g = "benchmarks"
    else if (n ~ /^tests\//) g = "other tests"
    print g
  }'
}

for dir in build/*/; do
  dir=${dir%/}
  log=$dir/.ninja_log
  [ -f "$log" ] || continue
  # The newest entry of each output (a log keeps every rebuild).
  steps=$(awk -F'\t' 'NR > 1 { t[$4] = $2 - $1 } END { for (o in t) printf "%.1f\t%s\n", t[o] / 1000, o }' "$log")
  echo "=== $dir: build steps (seconds of one job each; their sum is near the build's CPU time)"
  printf '%s\n' "$steps" | sort -rn | head -n "$count"
  echo "--- $dir: by part of the tree"
  paste <(printf '%s\n' "$steps" | cut -f1) <(printf '%s\n' "$steps" | cut -f2 | part) |
    awk -F'\t' '{ s[$2] += $1; all += $1 } END { for (g in s) printf "%8.1f  %s\n", s[g], g; printf "%8.1f  all\n", all }' |
    sort -rn
done

for dir in build/*/; do
  dir=${dir%/}
  cost=$dir/Testing/Temporary/CTestCostData.txt
  [ -f "$cost" ] || continue
  echo "=== $dir: slowest tests (seconds, ctest's average over its runs)"
  # Lines "name runs seconds" up to the failed-tests marker.
  awk '/^---/ { exit } NF == 3 { printf "%8.2f  %s\n", $3, $1 }' "$cost" | sort -rn | head -n "$count"
done
