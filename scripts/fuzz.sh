#!/usr/bin/env bash
# Builds the fuzz preset (clang, libFuzzer, ASan+UBSan) and runs each
# harness for N seconds (default 60) on a working copy of its seed corpus.
#
#   scripts/fuzz.sh [SECONDS] [HARNESS...]
#
# The working corpora grow across runs in build/fuzz/work/<name>/corpus
# (delete that folder to start from the seeds again), with the harness's
# dictionary tests/fuzz/<name>.dict where there is one; findings land in
# build/fuzz/work/<name>/findings, the log in build/fuzz/work/<name>/log.
# Replay a finding in any build: build/<preset>/tests/fuzz/fuzz_<name> FILE
# Extra libFuzzer flags go in QX_FUZZ_FLAGS (e.g. "-runs=10000000" to stop at
# ten million executions, "-fork=4 -ignore_crashes=1"). QX_FUZZ_PARALLEL
# harnesses run at a time (default 1, at most 6: the machine is shared).
set -euo pipefail
cd "$(dirname "$0")/.."

# One compound command, read whole before it runs: editing this file during a run cannot change it.
{

seconds=${1:-60}
shift || true
if (($#)); then
  harnesses=("$@")
else
  harnesses=()
  for dir in tests/fuzz/corpus/*/; do harnesses+=("$(basename "$dir")"); done
fi
parallel=${QX_FUZZ_PARALLEL:-1}
((parallel < 1)) && parallel=1
((parallel > 6)) && parallel=6

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "${QX_FUZZ_JOBS:-6}"

# The emulated platforms' roots go to a private folder in memory, removed
# at the end with whatever a crashed harness left there.
tmp=$(mktemp -d /dev/shm/qxfuzz.XXXXXX)
trap 'rm -rf "$tmp"' EXIT

# Runs one harness; its summary goes to build/fuzz/work/<name>/summary.
run() {
  local name=$1
  local bin=build/fuzz/tests/fuzz/fuzz_${name}
  local work=build/fuzz/work/${name}
  mkdir -p "$work/corpus" "$work/findings"
  cp -f tests/fuzz/corpus/"$name"/* "$work/corpus/"
  local dict=()
  [ -f tests/fuzz/"$name".dict ] && dict=(-dict=tests/fuzz/"$name".dict)
  local rc=0
  # shellcheck disable=SC2086
  TMPDIR=$tmp "$bin" -max_total_time="$seconds" -print_final_stats=1 -timeout=10 "${dict[@]}" ${QX_FUZZ_FLAGS:-} \
    -artifact_prefix="$work/findings/" "$work/corpus" >"$work/log" 2>&1 &
  local pid=$!
  wait $pid || rc=$?
  # Lock files and named semaphores of a harness that crashed before its clean-up.
  rm -f /dev/shm/qxt${pid}_* /dev/shm/sem.qxt${pid}_* 2>/dev/null || true
  {
    echo "=== ${name}: ${seconds} s"
    if ((rc == 0)); then
      grep -E '^stat::(number_of_executed_units|peak_rss_mb|new_units_added)' "$work/log" || true
      grep -E '^#[0-9]+.*DONE' "$work/log" | tail -1 || true
    else
      echo "${name}: FINDING (see $work/log and $work/findings/)"
      grep -E 'ERROR|SUMMARY|check failed|runtime error' "$work/log" | head -5 || true
    fi
  } >"$work/summary"
  return $rc
}

status=0
pids=()
names=()
for name in "${harnesses[@]}"; do
  if [ ! -x build/fuzz/tests/fuzz/fuzz_"$name" ]; then
    echo "=== ${name}: not built in this configuration, skipped"
    continue
  fi
  while ((${#pids[@]} >= parallel)); do
    wait -n || true
    still=()
    still_names=()
    for i in "${!pids[@]}"; do
      if kill -0 "${pids[$i]}" 2>/dev/null; then
        still+=("${pids[$i]}")
        still_names+=("${names[$i]}")
      else
        wait "${pids[$i]}" || status=1
        cat build/fuzz/work/"${names[$i]}"/summary
      fi
    done
    pids=("${still[@]}")
    names=("${still_names[@]}")
  done
  run "$name" &
  pids+=($!)
  names+=("$name")
done
for i in "${!pids[@]}"; do
  wait "${pids[$i]}" || status=1
  cat build/fuzz/work/"${names[$i]}"/summary
done
exit $status
}
