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
# Extra libFuzzer flags go in QX_FUZZ_FLAGS (e.g. "-fork=4 -ignore_crashes=1").
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
shift || true
if (($#)); then
  harnesses=("$@")
else
  harnesses=()
  for dir in tests/fuzz/corpus/*/; do harnesses+=("$(basename "$dir")"); done
fi

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "${QX_FUZZ_JOBS:-8}"

# The emulated platforms' roots go to a private folder in memory, removed
# at the end with whatever a crashed harness left there.
tmp=$(mktemp -d /dev/shm/qxfuzz.XXXXXX)
trap 'rm -rf "$tmp"' EXIT

status=0
for name in "${harnesses[@]}"; do
  bin=build/fuzz/tests/fuzz/fuzz_${name}
  work=build/fuzz/work/${name}
  mkdir -p "$work/corpus" "$work/findings"
  cp -f tests/fuzz/corpus/"$name"/* "$work/corpus/"
  dict=()
  [ -f tests/fuzz/"$name".dict ] && dict=(-dict=tests/fuzz/"$name".dict)
  echo "=== ${name}: ${seconds} s"
  # shellcheck disable=SC2086
  TMPDIR=$tmp "$bin" -max_total_time="$seconds" -print_final_stats=1 -timeout=10 "${dict[@]}" ${QX_FUZZ_FLAGS:-} \
    -artifact_prefix="$work/findings/" "$work/corpus" >"$work/log" 2>&1 &
  pid=$!
  rc=0
  wait $pid || rc=$?
  # Lock files (and named semaphores of older builds) of a harness that crashed before its clean-up.
  rm -f /dev/shm/qxt${pid}_* /dev/shm/sem.qxt${pid}_* 2>/dev/null || true
  if ((rc == 0)); then
    grep -E '^stat::(number_of_executed_units|peak_rss_mb|new_units_added)' "$work/log" || true
    grep -E '^#[0-9]+.*DONE' "$work/log" | tail -1 || true
  else
    status=1
    echo "${name}: FINDING (see $work/log and $work/findings/)"
    grep -E 'ERROR|SUMMARY|check failed|runtime error' "$work/log" | head -5 || true
  fi
done
exit $status
