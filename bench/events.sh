#!/usr/bin/env bash
# P4: READERS processes read the events of adapter 0 under qxsim run with the
# library's own worker fetching them (qxapi_event_readers), while qxsim ctl
# raise sends COUNT events at RATE a second: once at 1,000 a second (10,000
# events: every reader must receive every one), once at 10,000 a second
# (100,000 events: what each reader lost is counted by the library and shown
# beside what it missed).
#   bench/events.sh [BUILD_DIR] [READERS]    (defaults: build/native 8)
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/lib.sh
. bench/lib.sh

build=$(cd "${1:-build/native}" && pwd)
readers=${2:-8}
qxsim=$build/sim/tools/qxsim
program=$build/bench/qxapi_event_readers
require events "$qxsim" "$program"
status=0
for series in "10000 1000" "100000 10000"; do
  read -r count rate <<<"$series"
  echo "== $readers readers, $count events at $rate a second"
  "$qxsim" run -- "$program" "$readers" "$count" -- "$qxsim" ctl raise "$count" --rate "$rate" |
    grep -v '^adapter' || { [ "$rate" -gt 1000 ] || status=1; }
done
exit $status
