#!/usr/bin/env bash
# P5: what four qxcli commands cost end to end under qxsim run (the built-in
# scenario) against qxapi_minimal, which makes only the library calls the
# command's output needs, and against `qxsim run -- true`. Runs the three
# alternately RUNS times per command and prints the medians and the ratios;
# then counts, in one more run of each, the commands qxcli and qxapi_minimal
# sent (qxsim ctl commands) and the enclosure pages read more than once.
#   bench/cli_ratio.sh [BUILD_DIR] [RUNS]    (defaults: build/native 30)
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/lib.sh
. bench/lib.sh

build=$(cd "${1:-build/native}" && pwd)
runs=${2:-30}
qxsim=$build/sim/tools/qxsim
qxcli=$build/tools/qxcli
minimal=$build/bench/qxapi_minimal
require cli_ratio "$qxsim" "$qxcli" "$minimal"

# Wall time of one command in microseconds; its output is dropped.
elapsed() {
  local start end
  start=$(date +%s%N)
  "$@" >/dev/null 2>&1 || true
  end=$(date +%s%N)
  echo $(((end - start) / 1000))
}

# "total repeated" of one run: the commands sent and the enclosure pages read more than once.
count() {
  "$qxsim" run -- sh -c "\"$qxsim\" ctl commands --clear >/dev/null; $* >/dev/null 2>&1; \"$qxsim\" ctl commands" |
    awk '$3 == "total" { total += $4 } $3 == "1C" && $NF > 1 { repeated += $NF - 1 }
         END { print total + 0, repeated + 0 }'
}

commands=("adapter list" "pd list 0" "vd list 0" "status")
minimals=("adapter-list" "pd-list 0" "vd-list 0" "status")
"$qxsim" run -- true  # warm the page cache once
printf '%-14s %10s %10s %10s %10s %10s %9s %9s %9s %9s\n' command "qxcli ms" "minimal ms" "true ms" \
  "/minimal" "/true" commands "minimal" repeated "minimal"
for i in "${!commands[@]}"; do
  cli=() min=() base=()
  for ((r = 0; r < runs; ++r)); do
    # shellcheck disable=SC2086 # the words of the command
    cli+=("$(elapsed "$qxsim" run -- "$qxcli" ${commands[$i]})")
    # shellcheck disable=SC2086
    min+=("$(elapsed "$qxsim" run -- "$minimal" ${minimals[$i]})")
    base+=("$(elapsed "$qxsim" run -- true)")
  done
  c=$(printf '%s\n' "${cli[@]}" | median)
  m=$(printf '%s\n' "${min[@]}" | median)
  b=$(printf '%s\n' "${base[@]}" | median)
  read -r sent repeated < <(count "\"$qxcli\" ${commands[$i]}")
  read -r msent mrepeated < <(count "\"$minimal\" ${minimals[$i]}")
  awk -v n="${commands[$i]}" -v c="$c" -v m="$m" -v b="$b" -v s="$sent" -v r="$repeated" -v ms="$msent" \
    -v mr="$mrepeated" 'BEGIN { printf "%-14s %10.2f %10.2f %10.2f %10.2f %10.2f %9d %9d %9d %9d\n",
                                n, c / 1000, m / 1000, b / 1000, c / m, c / b, s, ms, r, mr }'
done
echo "($runs runs of each, medians; commands and repeated page reads from one more run of each)"
