#!/usr/bin/env bash
# The library's cost per command as a ratio: runs the three command paths of
# qxapi_bench interleaved in random order, ROUNDS times, and prints each
# round's median time per path and ThroughLibrary / StraightToDriver.
# Interleaving keeps a busy machine's swings from landing on one path only.
#   bench/command_ratio.sh [BUILD_DIR] [ROUNDS]    (defaults: build/native 5)
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/native}
rounds=${2:-5}
bench=$build/bench/qxapi_bench
[ -x "$bench" ] || { echo "command_ratio: $bench is missing; build $build first" >&2; exit 2; }

# One round: "round library driver firmware ratio", times in ns.
round() {
  "$bench" --benchmark_filter='^(ThroughLibrary|StraightToDriver|StraightToFirmware)$' \
    --benchmark_repetitions=10 --benchmark_enable_random_interleaving=true \
    --benchmark_report_aggregates_only=true --benchmark_format=json 2>/dev/null |
    jq -r --arg r "$1" '[.benchmarks[] | select(.aggregate_name == "median") | {(.run_name): .real_time}] | add
      | [$r, .ThroughLibrary, .StraightToDriver, .StraightToFirmware, .ThroughLibrary / .StraightToDriver]
      | @tsv' |
    awk -F'\t' '{ printf "%-6s %9.0f ns %9.0f ns %9.0f ns %8.2f\n", $1, $2, $3, $4, $5 }'
}

printf '%-6s %12s %12s %12s %8s\n' round library driver firmware ratio
ratios=()
for ((r = 1; r <= rounds; ++r)); do
  line=$(round "$r")
  echo "$line"
  ratios+=("${line##* }")
done
printf '%s\n' "${ratios[@]}" | sort -n |
  awk '{ v[NR] = $1 } END { printf "median ratio over %d rounds: %.2f (%.2f to %.2f)\n", NR,
        NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2, v[1], v[NR] }'
