#!/usr/bin/env bash
# What one qxcli call costs end to end beyond starting the emulator: runs
# `qxsim run -- true` and `qxsim run -- qxcli pd list 0` alternately RUNS times
# each and prints the mean and median wall time of both and their difference.
#   bench/cli_roundtrip.sh [BUILD_DIR] [RUNS]    (defaults: build/native 50)
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/lib.sh
. bench/lib.sh

build=${1:-build/native}
runs=${2:-50}
qxsim=$build/sim/tools/qxsim
qxcli=$build/tools/qxcli
require cli_roundtrip "$qxsim" "$qxcli"

# Wall time of one command in microseconds; its output is dropped, its failure stops the run.
elapsed() {
  local start end
  start=$(date +%s%N)
  "$@" >/dev/null
  end=$(date +%s%N)
  echo $(((end - start) / 1000))
}

base=()
call=()
"$qxsim" run -- "$qxcli" pd list 0 >/dev/null  # warm the page cache once
for ((i = 0; i < runs; ++i)); do
  base+=("$(elapsed "$qxsim" run -- true)")
  call+=("$(elapsed "$qxsim" run -- "$qxcli" pd list 0)")
done

# Prints "mean median" in milliseconds of the microsecond values on stdin.
stats() {
  sort -n | awk '{ v[NR] = $1; s += $1 }
    END { m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
          printf "%.2f %.2f\n", s / NR / 1000, m / 1000 }'
}
read -r base_mean base_median < <(printf '%s\n' "${base[@]}" | stats)
read -r call_mean call_median < <(printf '%s\n' "${call[@]}" | stats)

printf '%-34s %10s %10s\n' "command ($runs runs each)" "mean ms" "median ms"
printf '%-34s %10s %10s\n' "qxsim run -- true" "$base_mean" "$base_median"
printf '%-34s %10s %10s\n' "qxsim run -- qxcli pd list 0" "$call_mean" "$call_median"
awk -v a="$call_mean" -v b="$base_mean" -v c="$call_median" -v d="$base_median" \
  'BEGIN { printf "%-34s %10.2f %10.2f\n", "one qxcli call beyond true", a - b, c - d }'
