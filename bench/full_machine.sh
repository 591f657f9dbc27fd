#!/usr/bin/env bash
# P2 under qxsim run: the full machine (8 adapters x 128 disks x 32 VDs,
# qxapi_bench --full-machine-scenario) served to qxapi_enumerate, which
# initialises the library, walks every storage list of every adapter and
# finalises, RUNS times. Prints the median time per step and per disk, and,
# from one more run, the commands sent (qxsim ctl commands) beside the
# commands the library's algorithms need, with the kinds of the commands sent.
#   bench/full_machine.sh [BUILD_DIR] [RUNS]    (defaults: build/native 5)
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/lib.sh
. bench/lib.sh

build=$(cd "${1:-build/native}" && pwd)
runs=${2:-5}
qxsim=$build/sim/tools/qxsim
enumerate=$build/bench/qxapi_enumerate
require full_machine "$qxsim" "$enumerate" "$build/bench/qxapi_bench"
scenario=$(mktemp --suffix=.json)
trap 'rm -f "$scenario"' EXIT
"$build/bench/qxapi_bench" --full-machine-scenario >"$scenario"

init=() walk=() disks=0
for ((r = 0; r < runs; ++r)); do
  out=$("$qxsim" run --scenario "$scenario" -- "$enumerate")
  disks=$(awk '$1 == "adapters" { print $4 }' <<<"$out")
  init+=("$(awk '$1 == "us" { print $3 }' <<<"$out")")
  walk+=("$(awk '$1 == "us" { print $5 }' <<<"$out")")
done
i=$(printf '%s\n' "${init[@]}" | median)
w=$(printf '%s\n' "${walk[@]}" | median)
awk -v i="$i" -v w="$w" -v d="$disks" -v n="$runs" 'BEGIN {
  printf "%d disks, median of %d runs: initialisation %.1f ms, enumeration %.1f ms, %.0f us per disk\n",
         d, n, i / 1000, w / 1000, (i + w) / d }'

# The commands: initialisation counted apart from the walk.
counted=$("$qxsim" run --scenario "$scenario" -- sh -c \
  "\"$qxsim\" ctl commands --clear >/dev/null; \"$enumerate\"; \"$qxsim\" ctl commands")
awk '$1 == "needed" { needed = sprintf("needed: initialisation %d, enumeration %d, together %d", $3, $5, $3 + $5) }
     $3 == "total" { sent += $4 }
     $1 == "adapter" && $3 != "total" { kind[$3 " " $4 " " $5] += $NF }
     END { print needed; printf "sent: %d, by kind:\n", sent; for (k in kind) printf "  %-24s %d\n", k, kind[k] | "sort" }' \
  <<<"$counted"
