#!/usr/bin/env bash
# P3: how the disk, block and VD lists and the initialisation grow from 32 to
# 4096 disks (qxapi_bench's Scale* benchmarks, emulator included). Runs each
# REPETITIONS times, prints the median time of each size and time(2n) / time(n),
# and writes the medians to DATA (benchmark, disks, microseconds; tab-separated)
# for bench/plot_scaling.gp.
#   bench/scaling.sh [BUILD_DIR] [REPETITIONS] [DATA]
#     (defaults: build/native 3 BUILD_DIR/scaling.tsv)
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/lib.sh
. bench/lib.sh

build=${1:-build/native}
repetitions=${2:-3}
data=${3:-$build/scaling.tsv}
bench=$build/bench/qxapi_bench
require scaling "$bench"

"$bench" --benchmark_filter='^Scale' --benchmark_repetitions="$repetitions" \
  --benchmark_report_aggregates_only=true --benchmark_min_time=0.2 --benchmark_format=json 2>/dev/null |
  jq -r '.benchmarks[] | select(.aggregate_name == "median" and (.run_name | test("/")))
         | [(.run_name | split("/")[0]), (.run_name | split("/")[1]),
            (.real_time * (if .time_unit == "ms" then 1000 elif .time_unit == "ns" then 0.001 else 1 end))]
         | @tsv' >"$data"

printf '%-22s %6s %14s %10s\n' benchmark disks "median us" "t(2n)/t(n)"
awk -F'\t' '{ if ($1 == last) ratio = sprintf("%.2f", $3 / prev); else ratio = "-"
              printf "%-22s %6d %14.1f %10s\n", $1, $2, $3, ratio
              if (ratio != "-" && ratio + 0 > worst[$1] + 0) worst[$1] = ratio
              last = $1; prev = $3 }
            END { for (b in worst) printf "largest ratio of %s: %s (goal 2.2)\n", b, worst[b] }' "$data"
echo "medians written to $data"
