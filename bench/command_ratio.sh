#!/usr/bin/env bash
# P1, the library's cost per command as a ratio: runs the three command paths
# of qxapi_bench for each of the five commands interleaved in random order,
# ROUNDS times, and prints each round's median time per path and command and
# ThroughLibrary / StraightToDriver, then each command's median ratio over the
# rounds and the median of all five. Interleaving keeps a busy machine's swings
# from landing on one path only.
#   bench/command_ratio.sh [BUILD_DIR] [ROUNDS]    (defaults: build/native 5)
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/lib.sh
. bench/lib.sh

build=${1:-build/native}
rounds=${2:-5}
bench=$build/bench/qxapi_bench
require command_ratio "$bench"

# One round: "round command library driver firmware ratio" lines, times in ns.
round() {
  "$bench" --benchmark_filter='^(ThroughLibrary|StraightToDriver|StraightToFirmware)/' \
    --benchmark_repetitions=10 --benchmark_enable_random_interleaving=true \
    --benchmark_report_aggregates_only=true --benchmark_format=json 2>/dev/null |
    jq -r --arg r "$1" '
      [.benchmarks[] | select(.aggregate_name == "median")
       | {path: (.run_name | split("/")[0]), command: (.run_name | split("/")[1]), label: .label, time: .real_time}]
      | group_by(.command)[]
      | (map({(.path): .time}) | add) as $t
      | [$r, (.[0].label | gsub(" "; "_")), $t.ThroughLibrary, $t.StraightToDriver, $t.StraightToFirmware,
         $t.ThroughLibrary / $t.StraightToDriver]
      | @tsv' |
    awk -F'\t' '{ printf "%-6s %-20s %9.0f ns %9.0f ns %9.0f ns %8.2f\n", $1, $2, $3, $4, $5, $6 }'
}

printf '%-6s %-20s %12s %12s %12s %8s\n' round command library driver firmware ratio
lines=()
for ((r = 1; r <= rounds; ++r)); do
  while IFS= read -r line; do
    echo "$line"
    lines+=("$line")
  done < <(round "$r")
done
printf '%s\n' "${lines[@]}" | awk '{ ratio[$2] = ratio[$2] " " $NF }
  END {
    for (c in ratio) {
      n = split(substr(ratio[c], 2), v, " ")
      for (i = 1; i <= n; ++i) for (j = i + 1; j <= n; ++j) if (v[j] < v[i]) { t = v[i]; v[i] = v[j]; v[j] = t }
      m = n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
      printf "median ratio over %d rounds, %-20s %.2f (%.2f to %.2f)\n", n, c, m, v[1], v[n]
      all[++k] = m
    }
    for (i = 1; i <= k; ++i) for (j = i + 1; j <= k; ++j) if (all[j] < all[i]) { t = all[i]; all[i] = all[j]; all[j] = t }
    printf "median of the %d commands: %.2f\n", k, k % 2 ? all[(k + 1) / 2] : (all[k / 2] + all[k / 2 + 1]) / 2
  }'
