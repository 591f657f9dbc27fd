#!/usr/bin/env bash
# Integration cases: the library's production Linux code and unmodified
# programs under qxsim run.
#   cases.sh CASE
# The environment names the programs (set by CMake): QXSIM, PROBE,
# IOCTL_PROBE, OSDISK_PROBE, ROUNDS_PROBE, SCENARIOS, RECORD_SIZE, WORK (and
# ROUNDS, the rounds case's count); for the example also
# HELLO_SOURCE, PREFIX, CC, CFLAGS, LDFLAGS; for the qxcli cases QXCLI. In
# sanitizer builds PRELOAD_FIRST names the ASan runtime, which must come
# first in the program's LD_PRELOAD (qxsim run --preload puts it there).
# Exit 0 on success, 1 on a fault, 77 (skip) when the machine offers no
# private namespace (neither root nor user namespaces).
set -uo pipefail
export LC_ALL=C

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Runs qxsim, with the ASan runtime first for the program where the build needs it.
qxsim() {
  if [[ ${1:-} == run && -n ${PRELOAD_FIRST:-} ]]; then
    shift
    "$QXSIM" run --preload "$PRELOAD_FIRST" "$@"
  else
    "$QXSIM" "$@"
  fi
}

# Runs qxsim run; leaves its output in $out and its status in $rc.
qxrun() {
  out=$(qxsim run "$@" 2>&1)
  rc=$?
}

expect_line() {
  grep -qxF -- "$1" <<<"$out" || fail "no line '$1' in:"$'\n'"$out"
}

preflight() {
  qxrun -- true
  if ((rc != 0)); then
    if grep -q "no private namespace" <<<"$out"; then
      echo "skipped: $out"
      exit 77
    fi
    fail "qxsim run -- true exited with $rc: $out"
  fi
}

# The default scenario: a character adapter and an ATAPI-style controller, found
# through /proc/devices, the sysfs scans and real ioctls, by a child of a shell.
case_default() {
  qxrun -- sh -c "$PROBE"
  ((rc == 0)) || fail "probe exited with $rc: $out"
  expect_line "testbed: qxsim testbed, $((RECORD_SIZE == 84 ? 64 : 32))-bit"
  expect_line "record: $RECORD_SIZE"
  expect_line "adapters: 2"
  expect_line "adapter 0: status=0 model=QX-7380-8i serial=QX7380A0000001 firmware=5.0.2.7"
  expect_line "adapter 1: status=0 model=QX-K7-4i serial=QXK7A0000000002 firmware=5.0.2.7"
  expect_line "finalize: 0"
}

# Registration order is character, virtual, ATAPI whatever the sg numbers;
# plain disks and a lower-case "virtual device" are no adapters; /dev/qx1
# existing as 250:3 is used as it is.
case_node_kinds() {
  qxrun --scenario "$SCENARIOS/all-node-kinds.json" -- "$PROBE"
  ((rc == 0)) || fail "probe exited with $rc: $out"
  expect_line "adapters: 3"
  expect_line "adapter 0: status=0 model=QX-7380-8i serial=QXCHAR00000001 firmware=5.0.2.7"
  expect_line "adapter 1: status=0 model=QX-7380-16i serial=QXVIRT00000002 firmware=5.0.3.1"
  expect_line "adapter 2: status=0 model=QX-K7-4i serial=QXATAPI0000003 firmware=5.0.2.7"
}

# Two majors in /proc/devices: two character adapters, in the file's order.
case_two_majors() {
  qxrun --scenario "$SCENARIOS/two-character-adapters.json" -- "$PROBE"
  ((rc == 0)) || fail "probe exited with $rc: $out"
  expect_line "adapters: 2"
  expect_line "adapter 0: status=0 model=QX-7380-8i serial=QXCHAR00000250 firmware=5.0.2.7"
  expect_line "adapter 1: status=0 model=QX-7380-24i serial=QXCHAR00000251 firmware=5.0.2.7"
}

# Every program of a run gets its own descriptors: 30 probes in a row each
# find both adapters (umockdev reuses a gone client's address, and a stale
# handle behind it once sent one node's requests to the other).
case_sequential() {
  qxrun -- sh -c "i=0; while [ \$i -lt 30 ]; do '$PROBE' || exit 1; i=\$((i + 1)); done"
  ((rc == 0)) || fail "a probe exited with $rc: $out"
  local pattern n
  for pattern in "adapters: 2" "adapter 0: status=0 model=QX-7380-8i serial=QX7380A0000001 firmware=5.0.2.7" \
    "adapter 1: status=0 model=QX-K7-4i serial=QXK7A0000000002 firmware=5.0.2.7"; do
    n=$(grep -cxF -- "$pattern" <<<"$out")
    ((n == 30)) || fail "'$pattern' in $n of 30 runs:"$'\n'"$(grep -E '^adapter' <<<"$out" | sort | uniq -c)"
  done
}

# A program that starts and stops the library again and again (a monitoring daemon): ROUNDS (1000)
# rounds of initialise, rescan and finalise in one process on an adapter, each finding it, with as
# many descriptors open after the last round as after the first (umockdev's preload once kept one for
# every failed open of a lock file under /dev/shm and aborted the program after three rounds).
case_rounds() {
  local rounds=${ROUNDS:-1000} scenario=$WORK/rounds.json
  mkdir -p "$WORK"
  printf '%s\n' '{"adapters": [{"node": "character"}]}' >"$scenario"
  qxrun --scenario "$scenario" -- "$ROUNDS_PROBE" "$rounds"
  ((rc == 0)) || fail "rounds_probe exited with $rc: $out"
  expect_line "round 1: adapters: 1 disks: 0 vds: 0"
  expect_line "round $rounds: adapters: 1 disks: 0 vds: 0"
  expect_line "rounds that found other adapters: 0"
  grep -qxE "descriptors: [0-9]+ at the start, [0-9]+ initialised, ([0-9]+) after round 1, \1 after round $rounds" \
    <<<"$out" || fail "the descriptors grew: $out"
}

# The largest machine the library takes: 8 adapters (4 on character nodes, 4 on virtual devices), each
# with 128 disks behind 4 expanders and 32 VDs, found whole by one initialisation and its rescan, with
# the descriptors back where they were when the library is finalised (LARGE_ADAPTERS: fewer adapters).
case_large_machine() {
  command -v jq >/dev/null || { echo "skipped: no jq"; exit 77; }
  local scenario=$WORK/large-machine.json adapters=${LARGE_ADAPTERS:-8}
  mkdir -p "$WORK"
  jq -n --argjson n "$adapters" '{name: "\($n) adapters of 128 disks and 32 VDs", adapters: [range($n) as $a | {
    node: (if $a < 4 then "character" else "virtualDevice" end),
    info: {serial: "QXLARGE\($a)", maxHD: 128, maxHDExt: 128, maxLogicalDrive: 32},
    expanders: [range(4) as $e | {id: (32 + $e), phys: [$e], ownPhys: [32], phyCount: 33}],
    disks: [range(128) as $d | {id: $d, parent: (32 + (($d / 32) | floor)), phys: [$d % 32],
      sectors: 3907029168, serial: "QXL\($a)D\($d)"}],
    virtualDisks: [range(32) as $v | {level: "raid5", disks: [range(4 * $v; 4 * $v + 4)],
      memberSectors: 1000000000}]}]}' >"$scenario" || fail "jq cannot write the scenario"
  # Two rounds: the library keeps one descriptor of /dev/shm for the process's life (its lock files are
  # opened relative to it), so a leak shows as a second round holding more than the first.
  qxrun --scenario "$scenario" -- "$ROUNDS_PROBE" 2
  ((rc == 0)) || fail "rounds_probe exited with $rc: $out"
  expect_line "round 1: adapters: $adapters disks: $((adapters * 128)) vds: $((adapters * 32))"
  expect_line "round 2: adapters: $adapters disks: $((adapters * 128)) vds: $((adapters * 32))"
  grep -qxE "descriptors: [0-9]+ at the start, [0-9]+ initialised, ([0-9]+) after round 1, \1 after round 2" <<<"$out" ||
    fail "the descriptors grew: $out"
}

# A program no preload reaches never runs unemulated: a 32-bit one under the 64-bit runner goes to the
# runner built for it (OTHER_QXSIM, when built), or is refused with exit 125 and the command that would
# serve it, also as a script's interpreter; started by the run's own programs, its exec fails with the
# reason. A statically linked command is refused. The programs are built here with CC. (The 32-bit runner
# runs 64-bit commands as the machine's tools, the shells that start its programs.)
case_program_kinds() {
  local src=$WORK/kind.c other=$WORK/kind-32 static=$WORK/kind-static program own=-m64
  ((RECORD_SIZE == 84)) || own=-m32
  mkdir -p "$WORK"
  printf '%s\n' '#include <stdio.h>' \
    'int main(void) { FILE* f = fopen("/sys/qxsim/testbed", "r"); char line[64] = "";' \
    '  if (!f || !fgets(line, sizeof line, f)) { puts("ran unemulated"); return 3; }' \
    '  printf("ran in the %s", line); return 0; }' >"$src"
  if ((RECORD_SIZE != 84)); then
    echo "note: a 32-bit runner; the 32-bit programs of a 64-bit one are not tried"
  elif "$CC" -m32 -o "$other" "$src" 2>/dev/null; then
    printf '#!%s\n' "$other" >"$WORK/kind-script"
    chmod +x "$WORK/kind-script"
    for program in "$other" "$WORK/kind-script"; do
      out=$(QXSIM_OTHER_RUNNER= qxsim run --scenario "$SCENARIOS/two-character-adapters.json" -- "$program" 2>&1)
      rc=$?
      ((rc == 125)) || fail "a 32-bit program without its runner gave $rc: $out"
      grep -q "ran " <<<"$out" && fail "the 32-bit program ran: $out"
      grep -qF "is a 32-bit i386 program" <<<"$out" || fail "the refusal does not name the word size: $out"
      grep -qF -- "Run it with the 32-bit i386 qxsim: " <<<"$out" || fail "the refusal names no runner: $out"
      [[ $out == *" run "*"--scenario $SCENARIOS/two-character-adapters.json -- $program"* ]] ||
        fail "the refusal does not give the command: $out"
    done
    out=$(qxsim run -- sh -c "'$other'; echo \"sh: \$?\"" 2>&1)
    grep -q "ran " <<<"$out" && fail "the 32-bit program a shell started ran: $out"
    expect_line "sh: 126"
    grep -qF "qxsim: $other is a 32-bit i386 program, which this run (for 64-bit x86-64 programs) cannot serve" \
      <<<"$out" || fail "the refused exec does not say why: $out"
    if [[ -x ${OTHER_QXSIM:-} ]]; then
      qxrun -- "$other"
      ((rc == 0)) || fail "the 32-bit program under the 64-bit runner gave $rc: $out"
      expect_line "ran in the qxsim testbed, 32-bit"
    else
      echo "note: no 32-bit runner built; the hand-over to it is not tried"
    fi
  else
    echo "note: $CC cannot build 32-bit programs; they are not tried"
  fi
  if "$CC" $own -static -o "$static" "$src" 2>/dev/null; then
    qxrun -- "$static"
    ((rc == 125)) || fail "a statically linked program gave $rc: $out"
    grep -q "ran " <<<"$out" && fail "the statically linked program ran: $out"
    grep -qF "$static is statically linked" <<<"$out" || fail "the refusal does not say why: $out"
  else
    echo "note: $CC cannot link statically; static programs are not tried"
  fi
  return 0
}

# The driver's requests below the library, and ENOTTY for every other request.
case_ioctls() {
  qxrun -- "$IOCTL_PROBE" /dev/qx1 /dev/sg0
  ((rc == 0)) || fail "ioctl_probe exited with $rc: $out"
  echo "$out"
}

# qxsim exits with the command's status, 128 + N for signal N, 127 for a
# command that is not there; a bad scenario stops it before anything runs.
case_exit_status() {
  qxrun -- sh -c 'exit 42'
  ((rc == 42)) || fail "exit 42 gave $rc: $out"
  qxrun -- sh -c 'kill -TERM $$'
  ((rc == 143)) || fail "SIGTERM gave $rc: $out"
  qxrun -- /nonexistent/program
  ((rc == 127)) || fail "a missing program gave $rc: $out"
  local bad=$WORK/misspelt.json
  mkdir -p "$WORK"
  printf '%s\n' '{"adapters": [{"node": "character", "info": {"modle": "X"}}]}' >"$bad"
  qxrun --scenario "$bad" -- sh -c 'echo ran'
  ((rc == 125)) || fail "a misspelt scenario gave $rc: $out"
  grep -qF "adapters[0].info.modle: unknown field" <<<"$out" || fail "no field named in: $out"
  grep -q '^ran$' <<<"$out" && fail "the command ran despite the bad scenario"
  return 0
}

# Usage errors and a command that cannot run name the problem.
case_usage() {
  local c
  for c in "--scenario:--scenario needs a FILE" "--scenario --:--scenario needs a FILE" \
    "--preload:--preload needs a LIB" "--colour:unknown option --colour of run" "--:run needs a COMMAND"; do
    # shellcheck disable=SC2086 # the options are meant to split into words
    out=$("$QXSIM" run ${c%%:*} 2>&1)
    rc=$?
    ((rc == 125)) || fail "run ${c%%:*} gave $rc: $out"
    grep -qxF "qxsim: ${c#*:}" <<<"$out" || fail "run ${c%%:*} did not say '${c#*:}': $out"
  done
  mkdir -p "$WORK"
  printf 'not a program\n' >"$WORK/not-executable"
  chmod 0644 "$WORK/not-executable"
  qxrun -- "$WORK/not-executable"
  ((rc == 126)) || fail "a file that is no program gave $rc: $out"
  expect_line "qxsim: cannot run $WORK/not-executable: Permission denied"
  qxrun -- /nonexistent/program
  expect_line "qxsim: cannot run /nonexistent/program: No such file or directory"
  local verb
  for verb in run image ctl scenario; do
    out=$("$QXSIM" "$verb" --help 2>&1)
    rc=$?
    ((rc == 0)) || fail "qxsim $verb --help gave $rc: $out"
    grep -qF "usage: qxsim run [--scenario FILE]" <<<"$out" || fail "qxsim $verb --help shows no usage: $out"
  done
  out=$("$QXSIM" run --scenario x.json --help -- true 2>&1) || fail "qxsim run --scenario x.json --help failed: $out"
  for c in "image:image needs a FILE to write" "image --size 1x f:image: --size 1x: a number from 0 to 16777215 is needed" \
    "image --type 2 f:image: type 2: only firmware images (types 3 and 6) carry a version the adapter reports" \
    "image --adapter 5 f:image: --adapter 5: the scenario has 2 adapters" "image --colour f:unknown option --colour of image"; do
    # shellcheck disable=SC2086 # the arguments are meant to split into words
    out=$("$QXSIM" ${c%%:*} 2>&1)
    rc=$?
    ((rc == 125)) || fail "${c%%:*} gave $rc: $out"
    grep -qxF "qxsim: ${c#*:}" <<<"$out" || fail "${c%%:*} did not say '${c#*:}': $out"
  done
  out=$("$QXSIM" --version) || fail "qxsim --version failed"
  [[ $out =~ ^qxsim\ [0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "qxsim --version printed '$out'"
}

# --preload puts its libraries first in the program's LD_PRELOAD, then the
# caller's, then umockdev's; qxsim itself runs without them.
case_preload() {
  # The ASan runtime of a sanitizer build must come first; elsewhere any library will do. The
  # caller's entry needs no file: the loader skips what it cannot find.
  local first=${PRELOAD_FIRST:-$QXAPI_LIBRARY} caller=/nonexistent/qxsim-caller-preload.so preloads
  mkdir -p "$WORK"
  preloads=$(LD_PRELOAD=$caller "$QXSIM" run --preload "$first" -- sh -c 'echo "$LD_PRELOAD"' 2>"$WORK/preload.err") ||
    fail "qxsim run --preload failed: $preloads $(cat "$WORK/preload.err")"
  [[ $preloads == "$first:$caller:"*libumockdev-preload.so* ]] || fail "the program's LD_PRELOAD is '$preloads'"
}

# SIGINT, SIGTERM and SIGHUP sent to qxsim reach the program; qxsim removes
# its run directory and exits 128 + N. A run killed outright leaves its
# directory, which the next run of the same user removes once its owner is gone.
case_signals() {
  local fifo=$WORK/ready signal number pid owner
  mkdir -p "$WORK"
  for signal in TERM:15 INT:2 HUP:1; do
    number=${signal#*:}
    signal=${signal%:*}
    rm -f "$fifo"
    mkfifo "$fifo"
    "$QXSIM" run ${PRELOAD_FIRST:+--preload "$PRELOAD_FIRST"} -- sh -c "echo ready > '$fifo'; exec sleep 600" &
    pid=$!
    read -r _ <"$fifo"  # the program runs, so the run directory is there
    owner=$(grep -lx "$pid" /var/tmp/qxsim.*/owner 2>/dev/null)
    [[ -n $owner ]] || { kill -KILL "$pid"; fail "no run directory names qxsim $pid as its owner"; }
    kill -s "$signal" "$pid"
    wait "$pid"
    rc=$?
    ((rc == 128 + number)) || fail "SIG$signal gave $rc"
    [[ -e $owner ]] && fail "SIG$signal left ${owner%/owner}"
  done

  # Stale directories: one whose owner is gone goes, one of a live owner and one of unknown content stay.
  local dead gone live odd
  sh -c 'exit 0' &
  dead=$!
  wait "$dead"
  gone=$(mktemp -d /var/tmp/qxsim.XXXXXX)
  live=$(mktemp -d /var/tmp/qxsim.XXXXXX)
  odd=$(mktemp -d /var/tmp/qxsim.XXXXXX)
  echo "$dead" >"$gone/owner"
  echo "$$" >"$live/owner"
  # The other file first: a qxsim starting meanwhile in another test may clean up.
  touch "$odd/something-else"
  echo "$dead" >"$odd/owner"
  qxrun -- true
  local left=()
  [[ -e $gone ]] && left+=("$gone (its owner $dead is gone)")
  [[ -e $live ]] || left+=("$live (removed though its owner lives)")
  [[ -e $odd/something-else && -e $odd/owner ]] || left+=("$odd (emptied, though it held more than a run leaves)")
  rm -rf "$gone" "$live" "$odd"
  ((${#left[@]} == 0)) || fail "stale directories: ${left[*]}"
  ((rc == 0)) || fail "qxsim run -- true exited with $rc: $out"
}

# What the command writes to /tmp (copy-on-write), /dev/shm and /etc/vorlinx
# stays in its namespace; it still sees the machine's /etc; System V IPC is its own.
case_private() {
  local tag="qxsim-private-$$-$RANDOM"
  local before_ipc had_key=no
  before_ipc=$(ipcs -m 2>/dev/null | wc -l)
  [[ -e /tmp/QxShareMemory0 ]] && had_key=yes
  qxrun -- sh -c "
    touch /tmp/$tag /dev/shm/sem.$tag || exit 1
    mkdir -p /etc/vorlinx/cli && echo '[$tag]' > /etc/vorlinx/cli/qxcli.ini || exit 1
    test -r /etc/passwd || { echo 'the machine /etc is gone'; exit 1; }
    '$PROBE' >/dev/null || exit 1
    test -e /tmp/QxShareMemory0 || { echo 'the library made no key files'; exit 1; }
    echo inside-ok"
  ((rc == 0)) || fail "the command failed inside: $out"
  expect_line inside-ok
  [[ -e /tmp/$tag ]] && fail "/tmp/$tag reached the machine"
  [[ -e /dev/shm/sem.$tag ]] && fail "/dev/shm/sem.$tag reached the machine"
  grep -qsF "[$tag]" /etc/vorlinx/cli/qxcli.ini && fail "the settings file reached the machine"
  [[ $had_key == no && -e /tmp/QxShareMemory0 ]] && fail "the library's key file reached the machine's /tmp"
  [[ $(ipcs -m 2>/dev/null | wc -l) == "$before_ipc" ]] || echo "note: the machine's shared memory count changed (other programs?)"
  # /tmp, /etc and /dev/shm keep the machine's modes, so a program meets them as any user would.
  local dir host inside
  for dir in /tmp /etc /dev/shm; do
    host=$(stat -c %a "$dir")
    qxrun -- stat -c %a "$dir"
    inside=${out##*$'\n'}
    [[ $inside == "$host" ]] || fail "$dir is mode $inside inside a run, $host outside: $out"
  done
  return 0
}

# Another local user's traps for root (attacks.sh, inside one run): forged shared memory, planted lock
# objects and key files, another user's settings file, and links or FIFOs at every name the library opens.
case_attacks() {
  qxrun -- bash "$(dirname "${BASH_SOURCE[0]}")/attacks.sh" "$QXCLI"
  if ((rc == 77)); then
    echo "$out"
    exit 77
  fi
  ((rc == 0)) || fail "attacks.sh exited with $rc: $out"
  expect_line "attacks: every one survived"
}

# Sixteen management processes on one adapter for a minute (QX_SOAK_SECONDS), one killed every two seconds
# or so (soak.cpp says what fails it); prints the run's CPU seconds.
case_soak() {
  local seconds=${QX_SOAK_SECONDS:-60} cpu
  local TIMEFORMAT='%U %S'
  cpu=$({ time qxsim run --scenario "$SOAK_SCENARIO" -- "$SOAK" "$seconds" 16 2 >"$WORK.soak.out" 2>&1; } 2>&1)
  rc=$?
  out=$(cat "$WORK.soak.out")
  rm -f "$WORK.soak.out"
  echo "$out" | tail -n 20
  echo "soak CPU seconds (user system): $cpu"
  ((rc == 0)) || fail "soak exited with $rc"
}

# qxcli --json pd list (and vd list) on the storage scenario: one valid JSON
# object listing the scenario's disks (hidden and enclosure devices left out,
# the extended list failing over to the basic one), sizes in exact KiB.
case_storage() {
  command -v jq >/dev/null || { echo "skipped: no jq"; exit 77; }
  mkdir -p "$WORK"
  local json ids
  json=$(qxsim run --scenario "$SCENARIOS/storage.json" -- "$QXCLI" --json pd list 0 2>"$WORK/storage.err")
  rc=$?
  ((rc == 0)) || fail "qxcli pd list exited with $rc: $json $(cat "$WORK/storage.err")"
  jq -e '.schema == "qxcli/2" and .command == "pd list"' <<<"$json" >/dev/null || fail "not the pd list JSON: $json"
  ids=$(jq -c '[.result.disks[].id]' <<<"$json") || fail "pd list output is no JSON: $json"
  [[ $ids == "[0,1,2,3,5,6,7,9,64,65,66,67,80,81]" ]] || fail "pd list lists $ids"
  jq -e '.result.disks[] | select(.id == 9) | .size_kib == 500000000 and .sector_size == 512' <<<"$json" >/dev/null ||
    fail "disk 9 (520-byte sectors) is not 500000000 KiB: $json"
  jq -e '.result.disks[] | select(.id == 80) | .size_kib == 3907018584 and .ssd and .type.name == "SATA"' \
    <<<"$json" >/dev/null || fail "disk 80 is not a 3907018584 KiB SATA SSD: $json"
  json=$(qxsim run --scenario "$SCENARIOS/storage.json" -- "$QXCLI" --json vd list 0 2>"$WORK/storage.err")
  rc=$?
  ((rc == 0)) || fail "qxcli vd list exited with $rc: $json"
  [[ $(jq -c '[.result.vds[].status.name]' <<<"$json") == '["degraded","rebuilding","offline","offline"]' ]] ||
    fail "vd list states: $json"
  # The built-in scenario's storage, as a table.
  qxrun -- "$QXCLI" vd list 0
  ((rc == 0)) || fail "qxcli vd list on the built-in scenario exited with $rc: $out"
  # The OS column: clean with a host view that roots the system outside the adapter, else cannot tell.
  grep -qxE -- "0 +data +RAID 5 +normal +- +2\.79 TiB +4 +64 KiB +0 +(clean|cannot tell)" \
    <<<"$out" || fail "no line for VD 0 in:"$'\n'"$out"
}

# qxcli status as a monitoring check runs it: the built-in scenario rebuilds
# a mirror and has a disk past its SMART threshold (WARNING, both named on the
# first line), the storage scenario has offline VDs (CRITICAL); an output that
# cannot be written is an error.
case_qxcli() {
  command -v jq >/dev/null || { echo "skipped: no jq"; exit 77; }
  local first
  out=$(qxsim run -- "$QXCLI" status 2>&1)
  rc=$?
  ((rc == 1)) || fail "qxcli status on the built-in scenario exited with $rc: $out"
  first=$(head -n1 <<<"$out")
  [[ $first =~ ^"WARNING: adapter 0: VD 1 rebuilding (rebuild "[0-9]+" %), disk 3 SMART threshold exceeded | "(.*)$ ]] ||
    fail "first line: $first"
  # The performance data after the summary, as a monitoring system reads it.
  [[ ${BASH_REMATCH[1]} =~ ^"degraded_vds=0;0;;0 rebuilding_vds=1;0;;0 offline_vds=0;;0;0 failed_disks=0;0;;0 adapter0_vd1_rebuild="[0-9]+"%;;;0;100 adapter0_battery_charge=90%;;;0;100 adapter1_battery_charge=90%;;;0;100"$ ]] ||
    fail "first line: $first"
  out=$(qxsim run --scenario "$SCENARIOS/storage.json" -- "$QXCLI" status 2>&1)
  rc=$?
  ((rc == 2)) || fail "qxcli status on the storage scenario exited with $rc: $out"
  first=$(head -n1 <<<"$out")
  [[ $first == "CRITICAL: adapter 0: VD 2 offline, VD 3 offline, VD 0 degraded, VD 1 rebuilding"* ]] ||
    fail "first line: $first"
  out=$(qxsim run --scenario "$SCENARIOS/storage.json" -- "$QXCLI" --json status 2>&1)
  rc=$?
  ((rc == 2)) || fail "qxcli --json status exited with $rc: $out"
  jq -e '.result.health.value == 2 and ([.result.adapters[0].vds[].status.name] == ["degraded","rebuilding","offline","offline"])' \
    <<<"$out" >/dev/null || fail "qxcli --json status: $out"
  out=$(qxsim run -- "$QXCLI" status 7 2>&1)
  rc=$?
  ((rc == 3)) || fail "qxcli status 7 exited with $rc: $out"
  expect_line "UNKNOWN: adapter 7: status 13: no such adapter (adapters present: 0 to 1)"

  [[ -w /dev/full ]] || { echo "skipped: no /dev/full"; exit 77; }
  out=$(qxsim run -- sh -c "'$QXCLI' pd list 0 >/dev/full" 2>&1)
  rc=$?
  ((rc == 7)) || fail "qxcli pd list 0 >/dev/full exited with $rc: $out"
  expect_line "qxcli: cannot write standard output: No space left on device"
  out=$(qxsim run -- sh -c "'$QXCLI' --version >/dev/full" 2>&1)
  rc=$?
  ((rc != 0)) || fail "qxcli --version >/dev/full succeeded: $out"
}

# The built-in machine as a new user first tries it, every family on adapter 0 with real content: SMART of
# a SATA disk (disk 3 past its threshold), ATA and SCSI pass-through, the enclosure's slots and sensors,
# the AES ports, the SSD space of the Tandrel tier, DG 0 holding VD 0, the spares in use and free.
case_builtin_families() {
  command -v jq >/dev/null || { echo "skipped: no jq"; exit 77; }
  # Each command and what its JSON result must show.
  local checks=(
    'pd smart 0 --disk 3|.result.smart.health.name == "threshold exceeded"
      and ([.result.attributes[] | select(.failing) | .id] == [5])'
    'pd smart 0 --disk 0|.result.smart.health.name == "ok" and (.result.attributes | length == 30)'
    'pd passthrough ata 0 --disk 0 --regs 00000000000aEC --read 512|(.result.ata.registers | endswith("50"))
      and (.result.ata.data | length == 1024)'
    'pd passthrough scsi 0 --disk 64 --cdb 120000006000 --read 96|(.result.scsi.data | startswith("00"))
      and (.result.scsi.data | length == 192)'
    'enclosure elements 0|([.result.elements[] | select(.type.value == 23)] | length == 11)
      and ([.result.elements[] | select(.type.value == 4)] | length == 2)'
    'aes show 0|(.result.ports | length == 8) and (.result.entries | length == 4)'
    'tandrel free 0|.result.free.free_sectors == 1600000000'
    'dg list 0|[.result.dgs[] | [.id, .name, .members, .vds]] == [[0, "main", 4, 1]]'
    'vd list 0|[.result.vds[] | [.id, .name, .dg]] == [[0, "data", 0], [1, "mirror", null], [2, "tiered", null]]'
    'spare usage 0|[.result.spare_usage[0].free_spares[].disk] == [5, 6, 7]'
  )
  local commands=() check
  for check in "${checks[@]}"; do commands+=("${check%%|*}"); done
  # shellcheck disable=SC2016 # expanded by the shell of the run
  local script='q=$1; shift; for c in "$@"; do printf "%s\t%s\n" "$c" "$($q --json $c | jq -c .)"; done'
  qxrun -- sh -c "$script" sh "$QXCLI" "${commands[@]}"
  ((rc == 0)) || fail "the built-in machine's families exited with $rc: $out"
  local result
  for check in "${checks[@]}"; do
    result=$(grep -F -- "${check%%|*}"$'\t' <<<"$out" | cut -f2-)
    jq -e "${check#*|}" <<<"$result" >/dev/null || fail "${check%%|*}: $result"
  done
}

# qxcli flash writes the example image to the character adapter, verifies it,
# and a second program reads the emulator's slot back: the file's bytes.
case_flash() {
  local image=$SCENARIOS/../fw.bin back
  mkdir -p "$WORK"
  back=$WORK/fw-back.bin
  rm -f "$back"
  qxrun -- sh -c "'$QXCLI' --adapter 0 flash write --type 3 '$image' --yes && '$QXCLI' --adapter 0 flash read --type 3 '$back'"
  ((rc == 0)) || fail "qxcli flash write and read exited with $rc: $out"
  grep -q "Verified: *yes" <<<"$out" || fail "not verified: $out"
  cmp -s "$image" "$back" || fail "the slot does not hold $image"
}

# A new firmware as a user brings one: qxsim image writes it for adapter 0, qxcli flash write sends it,
# and after qxsim ctl power-cycle the adapter reports the image's version; a broken image is refused
# before anything is sent.
case_flash_new_version() {
  command -v jq >/dev/null || { echo "skipped: no jq"; exit 77; }
  local image=$WORK/next.bin broken=$WORK/broken.bin
  mkdir -p "$WORK"
  out=$("$QXSIM" image --version 5.2.0.301 "$image" 2>&1) || fail "qxsim image failed: $out"
  expect_line "$image: type 3 image, version 5.2.0.301, PCI device 7380, 65536 bytes, for adapter 0 (QX-7380-8i)"
  out=$("$QXSIM" image --broken --size 40000 "$broken" 2>&1) || fail "qxsim image --broken failed: $out"
  [[ $(stat -c %s "$broken") == 40000 ]] || fail "the broken image is not 40000 bytes"
  local script='q=$1; s=$2; i=$3; b=$4
    echo "before $("$q" --json adapter show 0 | jq -r .result.adapter.firmware_version)"
    "$q" --json flash write "$b" --adapter 0 --type 3 --yes >/dev/null 2>&1; echo "broken $?"
    "$q" --json flash write "$i" --adapter 0 --type 3 --yes | jq -c "[.result.flash.verified, .result.flash.pages]" || exit 10
    echo "written $("$q" --json adapter show 0 | jq -r .result.adapter.firmware_version)"
    "$s" ctl power-cycle 0 || exit 11
    echo "after $("$q" --json adapter show 0 | jq -r .result.adapter.firmware_version)"'
  qxrun -- sh -c "$script" sh "$QXCLI" "$QXSIM" "$image" "$broken"
  ((rc == 0)) || fail "the flash run exited with $rc: $out"
  expect_line "before 5.0.2.7"
  expect_line "broken 1"
  expect_line "[true,2]"
  expect_line "written 5.0.2.7"
  expect_line "after 5.2.0.301"
}

# qxcli reads SMART from the disks scenario (the worn disk's failing status
# and attribute by name) and downloads microcode to its SSD, as unmodified
# programs under qxsim run.
case_passthrough() {
  local json image
  json=$(qxsim run --scenario "$SCENARIOS/disks.json" -- "$QXCLI" --json pd smart 0 --disk 1 2>"$WORK/smart.err")
  rc=$?
  ((rc == 12)) || fail "qxcli pd smart of the worn disk exited with $rc, not 12: $json $(cat "$WORK/smart.err")"
  jq -e '.result.smart.health.value == 244 and .result.attributes[0].name == "Reallocated Sectors " and
         .result.attributes[0].raw == 1840 and .result.attributes[0].threshold == 36' <<<"$json" >/dev/null ||
    fail "not the worn disk's SMART: $json"
  mkdir -p "$WORK"
  image=$WORK/ssd.bin
  { printf 'KORVIMGF'; head -c 69992 /dev/zero | tr '\0' 'u'; } >"$image"
  json=$(qxsim run --scenario "$SCENARIOS/disks.json" -- "$QXCLI" --json ssd microcode "$image" 0 --disk 2 --yes 2>&1)
  rc=$?
  ((rc == 0)) || fail "qxcli ssd microcode exited with $rc: $json"
  jq -e '.result.microcode.bytes == 70000 and .result.microcode.chunks == 3' <<<"$json" >/dev/null ||
    fail "not the whole image: $json"
}

# Disk state changes under qxsim run on the built-in scenario: a free disk made a spare shows as one in the
# next pd list, a patrol started shows in the disk activities, and a wipe asks for --yes without a terminal.
case_pd_state() {
  command -v jq >/dev/null || { echo "skipped: no jq"; exit 77; }
  local json
  json=$(qxsim run -- sh -c "'$QXCLI' pd spare add 0 --disk 4 --yes >/dev/null && '$QXCLI' --json pd list 0" 2>&1)
  rc=$?
  ((rc == 0)) || fail "qxcli pd spare add, pd list exited with $rc: $json"
  jq -e '.result.disks[] | select(.id == 4) | .role.value == 4 and .role.name == "global spare"' \
    <<<"$json" >/dev/null || fail "disk 4 is no global spare: $json"
  json=$(qxsim run -- sh -c "'$QXCLI' pd patrol 0 --disk 6 --yes >/dev/null && '$QXCLI' --json pd bga 0" 2>&1)
  rc=$?
  ((rc == 0)) || fail "qxcli pd patrol, pd bga exited with $rc: $json"
  jq -e '.result.activities[] | select(.disk == 6) | .activity.name == "media patrol" and .state.name == "running"' \
    <<<"$json" >/dev/null || fail "disk 6 shows no running patrol: $json"
  qxrun -- "$QXCLI" pd wipe 0 --disk 0
  ((rc == 1)) || fail "pd wipe without --yes exited with $rc: $out"
  grep -q -- "--yes" <<<"$out" || fail "pd wipe without --yes: $out"
}

# The example program, built against the installed library with pkg-config,
# prints the emulated adapters.
case_example() {
  local libdir pcdir
  libdir=$(cd "$PREFIX" && find . -name libqxapi.so -not -type d | sed 's:^\./::;s:/libqxapi.so$::')
  [[ -n $libdir ]] || fail "no installed libqxapi.so under $PREFIX"
  pcdir=$PREFIX/$libdir/pkgconfig
  command -v pkg-config >/dev/null || { echo "skipped: no pkg-config"; exit 77; }
  mkdir -p "$WORK"
  # shellcheck disable=SC2046,SC2086
  "$CC" $CFLAGS -o "$WORK/hello" "$HELLO_SOURCE" $(PKG_CONFIG_PATH=$pcdir pkg-config --cflags --libs qxapi) $LDFLAGS ||
    fail "hello does not build against the installed library"
  out=$(LD_LIBRARY_PATH=$PREFIX/$libdir qxsim run -- "$WORK/hello" 2>&1)
  rc=$?
  ((rc == 0)) || fail "hello exited with $rc: $out"
  echo "$out"
  expect_line "adapters: 2"
  grep -qx "adapter 0: model QX-7380-8i, serial QX7380A0000001, firmware 5.0.2.7, PCI 1e2c:7380, 8 ports" <<<"$out" ||
    fail "hello does not show the character adapter"
  grep -qx "adapter 1: model QX-K7-4i, serial QXK7A0000000002, .*" <<<"$out" || fail "hello does not show the ATAPI controller"
}

# QX_DiskHasOS under qxsim run, from the host the scenario derives: runs osdisk_probe on DEVICES and
# expects each "DEVICE ANSWER" of the list.
#   expect_os SCENARIO "vd:0 0" "vd:1 158" ...
expect_os() {
  local scenario=$1 devices=() pair
  shift
  for pair in "$@"; do devices+=("${pair%% *}"); done
  if [[ -n $scenario ]]; then
    qxrun --scenario "$scenario" -- "$OSDISK_PROBE" "${devices[@]}"
  else
    qxrun -- "$OSDISK_PROBE" "${devices[@]}"
  fi
  ((rc == 0)) || fail "osdisk_probe exited with $rc: $out"
  expect_line "initialize: 0"
  for pair in "$@"; do expect_line "$pair"; done
}

# The built-in scenario roots the system on host disk sda: every adapter disk and VD is clean, the
# command sees the generated mount table and the machine's own stays as it is.
case_host_default() {
  expect_os "" "vd:0 0" "vd:1 0" "pd:0 0" "pd:3 0" "pd:4 0" "pd:5 0" "pd:64 0" "pd:65 0"
  local before
  before=$(ls -l /etc/mtab 2>&1)
  qxrun -- "$OSDISK_PROBE" cat:/etc/mtab cat:/sys/block/sda/dev cat:/sys/block/sda/sda1/partition \
    cat:/sys/dev/block/8:1/dev dev:/dev/sda1
  ((rc == 0)) || fail "reading the host view exited with $rc: $out"
  expect_line "/dev/sda1 / ext4 rw,relatime 0 0"
  expect_line "8:0"
  expect_line "8:1"
  expect_line "1"
  expect_line "/dev/sda1 8:1"
  [[ $(ls -l /etc/mtab 2>&1) == "$before" ]] || fail "the machine's /etc/mtab changed"
}

# The example rooted on VD 1: VD 1 and its member disks hold the system, nothing else does.
case_host_root_on_vd() {
  expect_os "$SCENARIOS/root-on-vd.json" "vd:1 158" "vd:0 0" "pd:64 158" "pd:65 158" "pd:0 0" "pd:4 0" "pd:6 0"
}

# Identities that show no serial: a disk reading a blank serial that the host runs from passed through,
# and a safe-mode tiering VD over SSDs only that the host runs from. Whether they (and the VD's members)
# hold the system cannot be told (1): a wipe is refused and its configuration stays, and qxcli osdisk check
# says why; the other disks stay clean.
case_host_blank_identity() {
  expect_os "$SCENARIOS/root-on-blank-serial-disk.json" "pd:2 1" "pd:0 0" "pd:1 0" "blocks:2 1" "wipe:2 1" \
    "blocks:2 1" "wipe:1 0"
  expect_os "$SCENARIOS/root-on-safe-mode-ssd-vd.json" "vd:0 1" "pd:0 1" "pd:1 1" "pd:2 0" "pd:3 0" \
    "wipe:1 1" "blocks:1 1"
  if [[ -n ${QXCLI:-} ]]; then
    out=$(qxsim run --scenario "$SCENARIOS/root-on-blank-serial-disk.json" -- "$QXCLI" osdisk check 0 --pd 2 2>&1)
    rc=$?
    ((rc == 9)) || fail "osdisk check --pd 2 exited with $rc: $out"
    grep -qE '^Reason: +disk 2 shows no serial number, so it cannot be told from the OS disks$' <<<"$out" ||
      fail "no reason in: $out"
    out=$(qxsim run --scenario "$SCENARIOS/root-on-safe-mode-ssd-vd.json" -- "$QXCLI" osdisk check 0 --vd 0 2>&1)
    rc=$?
    ((rc == 9)) || fail "osdisk check --vd 0 exited with $rc: $out"
    grep -qE '^Reason: +VD 0 is a safe-mode tiering VD without a rotating member' <<<"$out" ||
      fail "no reason in: $out"
  fi
}

# A scenario without a host view: no mount table and no LVM tools inside the run, and the library fails
# closed for every device.
case_host_none() {
  expect_os "$SCENARIOS/storage.json" "vd:0 1" "pd:0 1"
  qxrun --scenario "$SCENARIOS/storage.json" -- sh -c 'test -e /etc/mtab || echo "no mount table";
    test -e /usr/sbin/lvdisplay || echo "no lvdisplay"; test -e /sbin/pvdisplay || echo "no pvdisplay"'
  expect_line "no mount table"
  expect_line "no lvdisplay"
  expect_line "no pvdisplay"
}

# md, dm-crypt and LVM chains over host partitions, VD 1 and a pass-through disk; the root's volume
# group only (vg00 on disk 6 is another). Variants of the example: roots on a pass-through disk and on an
# ATA disk (IDENTIFY), the LVM tools missing or failing (sysfs stands), faults that leave it unresolved.
case_host_chains() {
  local lvm=$SCENARIOS/root-on-lvm.json
  expect_os "$lvm" "vd:1 158" "pd:2 158" "pd:3 158" "vd:0 0" "pd:0 0" "pd:6 0"
  qxrun --scenario "$lvm" -- sh -c '/usr/sbin/lvdisplay -c -- /dev/mapper/vg0-root; echo "status $?";
    /usr/sbin/lvdisplay -c -- /dev/vg9/none; echo "status $?"'
  expect_line "  /dev/vg0/root:vg0:3:1:-1:1:41943040:5120:-1:0:-1:253:1"
  expect_line "status 0"
  expect_line "status 5"
  mkdir -p "$WORK"
  # NAME ROOT [MOUNT-TABLE]: the example with another root line (and mount-table line).
  variant() {
    local table=${3:-'"mountTable": {"rootfs": true}'}
    sed -e "s|\"root\": \"host:vg0-root\",|$2|" -e "s|^    \"mountTable\": .*|    $table|" "$lvm" >"$WORK/$1.json"
    grep -qF -- "$2" "$WORK/$1.json" || fail "variant $1 not made"
  }
  variant pd '"root": "pd:6",'
  expect_os "$WORK/pd.json" "pd:6 159" "vd:1 0" "pd:2 0"
  variant ata '"root": {"on": "host:hda", "partition": 1},'
  expect_os "$WORK/ata.json" "vd:1 0" "pd:6 0"
  variant missing '"root": "host:vg0-root", "lvm": "missing",'
  expect_os "$WORK/missing.json" "vd:1 158" "pd:6 0"
  variant fails '"root": "host:vg0-root", "lvm": "fails",'
  expect_os "$WORK/fails.json" "vd:1 158" "vd:0 0"
  variant eio '"root": "host:vg0-root", "faults": [{"on": "host:sda", "inquiryErrno": "EIO"}],'
  expect_os "$WORK/eio.json" "vd:0 1" "pd:6 1"
  variant blanks '"root": "host:vg0-root", "faults": [{"on": "vd:1", "serial": "                                "}],'
  expect_os "$WORK/blanks.json" "vd:0 1" "pd:0 1"
  variant notable '"root": "host:vg0-root",' '"mountTable": false'
  expect_os "$WORK/notable.json" "vd:0 1" "pd:6 1"
  # The mount table says /dev/root: the node's numbers name the root.
  variant devroot '"root": {"on": "vd:1", "partition": 1},' '"mountTable": {"rootfs": true, "devRoot": true}'
  qxrun --scenario "$WORK/devroot.json" -- "$OSDISK_PROBE" dev:/dev/root cat:/etc/mtab
  expect_line "/dev/root 8:49"
  expect_line "/dev/root / ext4 rw,relatime 0 0"
  expect_os "$WORK/devroot.json" "vd:1 158" "vd:0 0"
}

# qxsim hostview prints the derived host; a scenario without one says so.
case_hostview() {
  out=$(qxsim hostview --scenario "$SCENARIOS/root-on-vd.json" 2>&1) || fail "hostview failed: $out"
  expect_line "  sdb  8:16  VD 0 of adapter 0  serial \"0a1a2a3a4a5a6a7a\""
  grep -qE '^  sdc  8:32  VD 1 of adapter 0  serial "[0-9a-f]{16}"$' <<<"$out" || fail "no VD 1 in: $out"
  expect_line "    sdc1  8:33  partition of sdc"
  expect_line "  /dev/sdc1 / ext4 rw,relatime 0 0"
  out=$(qxsim hostview --scenario "$SCENARIOS/root-on-lvm.json" 2>&1) || fail "hostview failed: $out"
  expect_line "  vg0  PVs /dev/sda2 /dev/mapper/luks-md0  LVs /dev/vg0/root /dev/vg0/swap"
  expect_line "  vg00  PVs /dev/sdb  LVs /dev/vg00/data"
  expect_line "  md0  9:0  md array  on sda3 sdd1"
  out=$(qxsim hostview --scenario "$SCENARIOS/storage.json" 2>&1) || fail "hostview failed: $out"
  expect_line "no host view: programs see no mount table, no block devices and no LVM tools"
  out=$(qxsim hostview --bogus 2>&1) && fail "hostview took --bogus"
  grep -q "hostview takes --scenario FILE only" <<<"$out" || fail "no usage error: $out"
}

# As a user would see it with qxcli: the example rooted on VD 1 marks VD 1 (and its members), the check
# names it; the built-in scenario is clean everywhere; no host view: cannot tell.
case_host_qxcli() {
  out=$(qxsim run --scenario "$SCENARIOS/root-on-vd.json" -- "$QXCLI" vd list 0 2>&1) || fail "vd list: $out"
  grep -qE '^1 +mirror .* VD holds the system$' <<<"$out" || fail "VD 1 not marked in: $out"
  grep -qE '^0 +data .* clean$' <<<"$out" || fail "VD 0 not clean in: $out"
  out=$(qxsim run --scenario "$SCENARIOS/root-on-vd.json" -- "$QXCLI" osdisk check 0 --vd 1 2>&1)
  rc=$?
  ((rc == 8)) || fail "osdisk check --vd 1 exited with $rc: $out"
  grep -qE '^Holding the system: +1$' <<<"$out" || fail "VD 1 not named in: $out"
  out=$(qxsim run -- "$QXCLI" osdisk list 2>&1) || fail "osdisk list: $out"
  grep -qE '^OS disks: +sda$' <<<"$out" || fail "the default host's system is not on sda: $out"
  ! grep -qE ' (VD holds the system|disk holds the system|cannot tell)$' <<<"$out" || fail "not all clean: $out"
  out=$(qxsim run --scenario "$SCENARIOS/storage.json" -- "$QXCLI" osdisk check 0 --vd 0 2>&1)
  rc=$?
  ((rc == 9)) || fail "osdisk check without a host view exited with $rc: $out"
}

# qxcli events --follow under the example timeline: the adapter reports itself at power-on, then disk 2
# of the RAID 5 is unplugged, its VD degrades and the spare's rebuild starts (the spare-used event
# between them is the library's to drop).
case_events() {
  qxrun --scenario "$SCENARIOS/../events.json" -- "$QXCLI" events --follow --count 4 --timeout 30
  ((rc == 0)) || fail "qxcli events --follow exited with $rc: $out"
  local texts
  texts=$(sed -E 's/^.*  #[0-9]+  //' <<<"$out")
  [[ $texts == "Adapter 0 with serial number QX7380E0000001 is detected
Physical disk 2 is unplugged
Virtual Disk 0 is degraded
Rebuild disk on virtual disk 0 started" ]] || fail "not the example's events, in order: $out"

  # Forwarded to syslog (here its recorder): facility daemon, the adapter's severity as the level.
  rm -f "$WORK/syslog.txt"
  qxrun --scenario "$SCENARIOS/../events.json" -- "$QXCLI" events --follow --count 4 --timeout 30 \
    --syslog --syslog-file "$WORK/syslog.txt"
  ((rc == 0)) || fail "qxcli events --follow --syslog exited with $rc: $out"
  [[ $(cat "$WORK/syslog.txt") == "3 6 adapter 0: Adapter 0 with serial number QX7380E0000001 is detected
3 4 adapter 0: Physical disk 2 is unplugged
3 3 adapter 0: Virtual Disk 0 is degraded
3 6 adapter 0: Rebuild disk on virtual disk 0 started" ]] || fail "not what syslog got: $(cat "$WORK/syslog.txt")"
}

# Each enclosure is also a standard SES device: sg_ses decodes its pages and agrees with qxcli
# (types, counts, status codes, temperatures, fan speeds, thresholds); the locate LED is one state seen
# from both sides, and locate leaves the other slots and a requested fault alone.
case_enclosure() {
  command -v sg_ses >/dev/null || { echo "skipped: no sg_ses (package sg3-utils)"; exit 77; }
  command -v jq >/dev/null || { echo "skipped: no jq"; exit 77; }
  local script=$WORK/enclosure.sh
  mkdir -p "$WORK"
  cat >"$script" <<'SCRIPT'
set -uo pipefail
die() { echo "FAIL: $*"; exit 1; }
# sg_ses's decoded status page as "type|index|status|value" (value: degrees C, rpm or volts).
ses_elements() {
  awk '
    /Element type:/ { t = $0; sub(/.*Element type: /, "", t); sub(/, subenclosure.*/, "", t); i = -1; next }
    /Overall descriptor/ { i = -1; next }
    /Element [0-9]+ descriptor/ { if (s != "") print line; i = $2; s = ""; v = ""; next }
    i >= 0 && /status: / { s = $0; sub(/.*status: /, "", s); line = t "|" i "|" tolower(s) "|"; next }
    i >= 0 && /Temperature=/ { v = $0; sub(/.*Temperature=/, "", v); sub(/ C.*/, "", v); line = line v; next }
    i >= 0 && /Actual speed=/ { v = $0; sub(/.*Actual speed=/, "", v); sub(/ rpm.*/, "", v); line = line v; next }
    i >= 0 && /Voltage: / { v = $0; sub(/.*Voltage: /, "", v); sub(/ volts.*/, "", v); line = line v; next }
    END { if (s != "") print line }' | grep -v '^Enclosure services controller electronics|'
}
# sg_ses's decoded threshold page as "type|index|hc|hw|lw|lc" for temperature and voltage sensors.
ses_thresholds() {
  awk '
    /Element type:/ { t = $0; sub(/.*Element type: /, "", t); sub(/, subenclosure.*/, "", t); i = -1; next }
    /Overall descriptor/ { i = -1; next }
    /Element [0-9]+ descriptor/ { i = $2; next }
    i >= 0 && /high critical=/ { l = $0; gsub(/[^0-9.,]/, "", l); split(l, a, ","); hc = a[1]; hw = a[2]; next }
    i >= 0 && /low warning=/ { l = $0; gsub(/[^0-9.,]/, "", l); split(l, a, ","); print t "|" i "|" hc "|" hw "|" a[1] "|" a[2] }'
}
names='{"23":"Array device slot","1":"Device slot","2":"Power supply","3":"Cooling","4":"Temperature sensor","5":"Door","6":"Audible alarm","12":"Display","18":"Voltage sensor"}'
tmp=$(mktemp -d) || die "no temporary folder"
trap 'rm -rf "$tmp"' EXIT
nodes=0
for dir in /sys/class/scsi_generic/sg*; do
  [[ $(cat "$dir/device/type" 2>/dev/null) == 13 ]] || continue
  node=/dev/${dir##*/}
  at=$tmp/${dir##*/}
  nodes=$((nodes + 1))
  for page in cf es th; do
    sg_ses --page=$page "$node" >"$at.$page.txt" 2>&1 || { cat "$at.$page.txt"; die "sg_ses --page=$page $node failed"; }
  done
  id=$(sg_ses --page=cf "$node" | awk '/enclosure logical identifier/ { print $NF }')
  enc=$("$QXCLI" --json enclosure list 0 | jq -r --arg id "$id" \
    '.result.enclosures[].id as $e | $e' | while read -r e; do
      l=$("$QXCLI" --json enclosure show 0 --enclosure "$e" | jq -r .result.enclosure.logical_id)
      [[ $l == "$id" ]] && echo "$e"; done)
  [[ -n $enc ]] || die "no enclosure of qxcli has the logical ID $id of $node"
  ses_elements <"$at.es.txt" >"$at.ses-elements"
  "$QXCLI" --json enclosure elements 0 --enclosure "$enc" | jq -r --argjson n "$names" '.result.elements[] |
    "\($n[(.type.value | tostring)])|\(.index)|\(.status.name | ascii_downcase)|\(.details.celsius // .details.rpm //
      (if .details.volts then (.details.volts * 100 | round | tostring | if length < 3 then . else .[:-2] + "." + .[-2:] end) else "" end))"' \
    >"$at.cli-elements"
  [[ $(wc -l <"$at.ses-elements") -ge 19 ]] || die "sg_ses shows too few elements of $node"
  diff "$at.ses-elements" "$at.cli-elements" || die "sg_ses and qxcli disagree on the elements of $node"
  ses_thresholds <"$at.th.txt" >"$at.ses-thresholds"
  "$QXCLI" --json enclosure thresholds 0 --enclosure "$enc" | jq -r --argjson n "$names" '.result.thresholds[] |
    "\($n[(.type.value | tostring)])|\(.index)|\(.high_critical)|\(.high_warning)|\(.low_warning)|\(.low_critical)"' |
    cat >"$at.cli-thresholds"
  # sg_ses prints voltage percentages with one decimal, qxcli as numbers.
  awk -F'|' -v OFS='|' '$1 == "Voltage sensor" { for (k = 3; k <= 6; ++k) if ($k !~ /\./) $k = $k ".0" } 1' \
    "$at.cli-thresholds" >"$at.cli-thresholds.1"
  [[ $(wc -l <"$at.ses-thresholds") -ge 4 ]] || die "sg_ses shows too few thresholds of $node"
  diff "$at.ses-thresholds" "$at.cli-thresholds.1" || die "sg_ses and qxcli disagree on the thresholds of $node"
  slot=$("$QXCLI" --json pd show 0 --disk 5 | jq -r .result.disk.element_index)
  sg_ses --index=arr,6 --set=fault "$node" || die "sg_ses --set=fault failed"
  "$QXCLI" pd locate 0 --disk 5 --led on >/dev/null || die "qxcli pd locate 5 on failed"
  for s in 0 1 2 3 4 5 6 7; do
    want=0; [[ $s == "$slot" ]] && want=1
    got=$(sg_ses --index=arr,$s --get=ident "$node") || die "sg_ses --get=ident failed"
    [[ $got == "$want" ]] || die "slot $s: IDENT $got after locating disk 5 (slot $slot)"
  done
  [[ $(sg_ses --index=arr,6 --get=fault "$node") == 1 ]] || die "locate cleared the fault requested on slot 6"
  "$QXCLI" pd locate 0 --disk 5 --led off >/dev/null || die "qxcli pd locate 5 off failed"
  [[ $("$QXCLI" --json pd show 0 --disk 5 | jq .result.disk.locate_led) == false ]] || die "the LED stayed on"
  sg_ses --index=arr,$slot --set=ident "$node" || die "sg_ses --set=ident failed"
  [[ $("$QXCLI" --json pd show 0 --disk 5 | jq .result.disk.locate_led) == true ]] ||
    die "qxcli pd show 5 does not report the LED sg_ses switched on"
done
((nodes > 0)) || die "no SES node in /sys/class/scsi_generic"
echo "ses nodes: $nodes"
SCRIPT
  qxrun -- env QXCLI="$QXCLI" bash "$script"
  ((rc == 0)) || fail "enclosure case exited with $rc: $out"
  expect_line "ses nodes: 1"
  # Two enclosures, one without a threshold page: two SES nodes, and still one adapter for the library.
  qxrun --scenario "$SCENARIOS/enclosures.json" -- sh -c \
    "$PROBE; for n in /dev/sg0 /dev/sg1; do sg_ses --page=es \$n >/dev/null && echo \"\$n es\";
     sg_ses --page=th \$n >/dev/null 2>&1 && echo \"\$n th\"; cat /sys/class/scsi_generic/\${n#/dev/}/device/model; done"
  ((rc == 0)) || fail "the enclosures scenario exited with $rc: $out"
  expect_line "adapters: 1"
  expect_line "/dev/sg0 es"
  expect_line "/dev/sg0 th"
  expect_line "QX-SHELF-12"
  expect_line "/dev/sg1 es"
  expect_line "QX-PM-BOX"
  grep -qxF "/dev/sg1 th" <<<"$out" && fail "enclosure 50 offers no threshold page, yet sg_ses read one"
  return 0
}

# As a new user would try the RAID engine: create a RAID 5 on the scenario's free disks, watch its
# initialisation to the end (2 s of real time), find it in vd list with (n-1) members' size; --json parses.
case_raid_engine() {
  command -v jq >/dev/null || { echo "skipped: no jq"; exit 77; }
  local script='"$1" vd create 0 --level 5 --pd 0,1,2 --init background --yes --watch --interval 1 || exit 10
    echo "--- list"; "$1" vd list 0 || exit 11
    echo "--- json"; "$1" --json vd list 0 || exit 12'
  qxrun --scenario "$SCENARIOS/raid-engine.json" -- sh -c "$script" sh "$QXCLI"
  ((rc == 0)) || fail "create, watch and list exited with $rc: $out"
  grep -qxE -- "VD 0: background initialisation running, [0-9]+ %, .* left" <<<"$out" || fail "no update in: $out"
  expect_line "Created VD 0 (VD0) on adapter 0."
  expect_line "Watch: the background initialisation of VD 0 completed"
  grep -qxE -- "0 +VD0 +RAID 5 +normal +- +2 GiB +3 +64 KiB +- +clean" <<<"$out" || fail "no line for VD 0 in: $out"
  local json
  json=$(sed -n '/^--- json$/,$p' <<<"$out" | tail -n +2)
  python3 -m json.tool <<<"$json" >/dev/null || fail "vd list --json is no JSON: $json"
  jq -e '.result.vds | length == 1 and .[0].size_kib == 2097152 and .[0].status.name == "normal"
    and .[0].activity_state.name == "completed"' <<<"$json" >/dev/null || fail "vd list --json: $json"
  # With --json the watch prints JSON Lines: one compact object per update, the last line the result.
  qxrun --scenario "$SCENARIOS/raid-engine.json" -- "$QXCLI" --json vd create 0 --level 5 --pd 1,2,3 --init fast \
    --yes --watch --interval 1
  ((rc == 0)) || fail "create --json --watch exited with $rc: $out"
  [[ $(grep -c . <<<"$out") == $(grep -c '^{.*}$' <<<"$out") ]] || fail "not one object a line: $out"
  jq -se 'length >= 2 and (.[0].update.activity.name == "fast initialisation")
    and (.[-1].exit_code == 0) and (.[-1].result.vd.vd == 0)
    and (.[-1].result.watch.ended[0].end == "completed")' <<<"$out" >/dev/null ||
    fail "create --json --watch: $out"
}

# As a new user would try disk groups on the built-in scenario: quick create makes "New_ARRAY" (DG 1, beside
# DG 0 "main") and "New_VD" (VD 3) over the three free disks (a three-disk mirror), dg list and vd list
# show them, the VD writes
# back behind the scenario's working battery; --json parses; wrong input is named, nothing is changed.
case_dg() {
  command -v jq >/dev/null || { echo "skipped: no jq"; exit 77; }
  # Each JSON document on one line after its label, compacted by jq (which fails on anything but JSON).
  local script='"$1" quick-create 0 --yes || exit 10
    echo "--- dg list"; "$1" dg list 0 || exit 11
    echo "--- vd list"; "$1" vd list 0 || exit 12
    echo "dgs: $("$1" --json dg list 0 | jq -c .)"
    echo "vd: $("$1" --json vd show 0 --vd 3 | jq -c .)"
    echo "bbu: $("$1" --json bbu show 0 | jq -c .)"'
  qxrun -- sh -c "$script" sh "$QXCLI"
  ((rc == 0)) || fail "quick create and the lists exited with $rc: $out"
  grep -qxE -- "1 +New_ARRAY +RAID 1E +3 +1 +[0-9.]+ TiB +0 KiB +normal +-" <<<"$out" || fail "no New_ARRAY in: $out"
  grep -qxE -- "3 +New_VD +RAID 1E +normal +- +[0-9.]+ TiB +3 +64 KiB +1 +clean" <<<"$out" ||
    fail "no New_VD in: $out"
  local dgs vd bbu
  dgs=$(sed -n 's/^dgs: //p' <<<"$out")
  vd=$(sed -n 's/^vd: //p' <<<"$out")
  bbu=$(sed -n 's/^bbu: //p' <<<"$out")
  jq -e '.result.dgs | length == 2 and .[0].name == "main" and .[1].id == 1 and .[1].name == "New_ARRAY"
    and .[1].raid_level.value == 17 and .[1].members == 3 and .[1].remaining_kib == 0' <<<"$dgs" >/dev/null ||
    fail "dg list --json: $dgs"
  jq -e '.result.vd.name == "New_VD" and .result.vd.raid_level.value == 17 and .result.vd.dg == 1' \
    <<<"$vd" >/dev/null || fail "vd show --json: $vd"
  local battery cache
  battery=$(jq -r '.result.bbu.status.value' <<<"$bbu")
  cache=$(jq -r '.result.vd.cache_mode' <<<"$vd")
  ((battery != 0 && (cache & 1) == 0)) || fail "a working battery (status $battery) should give write back: $cache"

  # Wrong input: an unknown DG, a missing --pd, too many disks; each fails and names the fault.
  local disks
  disks=$(seq -s, 0 130)
  local -a wrong=("dg show 0 --dg 9|adapter 0 has no DG 9" "dg delete 0 --dg 9 --yes|adapter 0 has no DG 9"
    "dg bga 0 --dg 9 --action pause|adapter 0 has no DG 9" "dg create 0 --level 5|--pd is required"
    "dg create 0 --level 5 --pd $disks|--pd: at most 128 disks")
  local entry
  for entry in "${wrong[@]}"; do
    # shellcheck disable=SC2086
    qxrun -- "$QXCLI" ${entry%%|*}
    ((rc != 0)) || fail "'${entry%%|*}' succeeded: $out"
    grep -qF -- "${entry#*|}" <<<"$out" || fail "'${entry%%|*}' does not say '${entry#*|}': $out"
  done
}

# qxsim ctl from inside a run: a disk unplugged and plugged back by its serial number (with a blank
# inside) comes back under a new ID, as qxcli pd list shows; a power cycle makes the adapter whose host
# keeps its settings (and whose library keeps no adapter settings) forget its configuration, while the
# one that keeps its own keeps it. Outside a run, or after it, ctl has no run to reach.
case_ctl() {
  command -v jq >/dev/null || { echo "skipped: no jq"; exit 77; }
  local script
  # shellcheck disable=SC2016
  script='
    set -e
    ids() { "$QXCLI" --json pd list 0 | jq -c "[.result.disks[] | [.id, .serial]]"; }
    rate() { "$QXCLI" --json adapter config get "$1" | jq -c .result.config.rebuild_rate; }
    echo "before $(ids)"
    echo "unplug $("$QXSIM" ctl unplug "QXW WCC4E0000001")"
    echo "gone $(ids)"
    echo "plug $("$QXSIM" ctl plug "QXW WCC4E0000001")"
    echo "back $(ids)"
    "$QXSIM" ctl plug "QXW WCC4E0000001" 2>/dev/null || echo "second plug $?"
    "$QXSIM" ctl unplug --adapter 1 "QXS-SET-0000" 2>/dev/null || echo "wrong adapter $?"
    "$QXSIM" ctl power-cycle 7 2>/dev/null || echo "no adapter $?"
    "$QXSIM" ctl power-cycle 2>/dev/null || echo "usage $?"
    "$QXCLI" adapter config set 1 --rebuild-rate 40 >/dev/null
    "$QXCLI" adapter config set 2 --rebuild-rate 41 >/dev/null
    "$QXSIM" ctl power-cycle 1
    "$QXSIM" ctl power-cycle 2
    echo "rates $(rate 1) $(rate 2)"
    echo "control $QXSIM_CONTROL"'
  qxrun --scenario "$SCENARIOS/settings.json" -- env QXCLI="$QXCLI" QXSIM="$QXSIM" sh -c "$script"
  ((rc == 0)) || fail "the run exited with $rc: $out"
  expect_line 'before [[0,"QXS-SET-0000"],[1,""],[2,"QXW WCC4E0000001"],[3,"QXW WCC4E0000002"],[4,"QXS]SET[4]"],[5,"QXS SET 5 OF 6"],[6,"QXS-SET-0006"]]'
  expect_line "unplug adapter 0 disk 2"
  expect_line 'gone [[0,"QXS-SET-0000"],[1,""],[3,"QXW WCC4E0000002"],[4,"QXS]SET[4]"],[5,"QXS SET 5 OF 6"],[6,"QXS-SET-0006"]]'
  expect_line "plug adapter 0 disk 7"
  expect_line 'back [[0,"QXS-SET-0000"],[1,""],[3,"QXW WCC4E0000002"],[4,"QXS]SET[4]"],[5,"QXS SET 5 OF 6"],[6,"QXS-SET-0006"],[7,"QXW WCC4E0000001"]]'
  expect_line "second plug 1"
  expect_line "wrong adapter 1"
  expect_line "no adapter 1"
  expect_line "usage 125"
  expect_line "rates 50 41"
  local control
  control=$(sed -n 's/^control //p' <<<"$out")
  [[ -n $control ]] || fail "the run named no control channel: $out"
  out=$(env -u QXSIM_CONTROL "$QXSIM" ctl power-cycle 0 2>&1)
  rc=$?
  ((rc == 125)) || fail "ctl outside a run exited with $rc: $out"
  expect_line "qxsim ctl: not inside a qxsim run (QXSIM_CONTROL is not set)"
  out=$(QXSIM_CONTROL=$control "$QXSIM" ctl power-cycle 0 2>&1)
  rc=$?
  ((rc == 125)) || fail "ctl after the run exited with $rc: $out"
}

# qxsim run --state DIR: the settings file the run writes under /etc and the configuration of the
# adapter that keeps its own come back in the next run with the same DIR; the machine's settings file
# stays as it was, and a DIR below the machine's /tmp (which the run lays privately) is still the machine's.
case_state() {
  command -v jq >/dev/null || { echo "skipped: no jq"; exit 77; }
  local tag="qxsim-state-$$-$RANDOM" settings=/etc/vorlinx/cli/qxcli.ini machine_before machine_after dir
  machine_before=$(sha256sum "$settings" 2>/dev/null || echo none)
  # Global: the trap runs after the case has returned.
  tmp_state=$(mktemp -d /tmp/qxsim-state.XXXXXX) || fail "cannot make a folder in /tmp"
  trap 'rm -rf "$tmp_state"; [[ ${own_work:-} == yes ]] && rm -rf "$WORK"' EXIT
  for dir in "$WORK/state" "$tmp_state/kept"; do
    rm -rf "$dir"
    qxrun --scenario "$SCENARIOS/settings.json" --state "$dir" -- sh -c "
      mkdir -p /etc/vorlinx/cli && printf '\n[%s]\nkept=1\n' '$tag' >> $settings || exit 1
      '$QXCLI' adapter config set 2 --rebuild-rate 41 >/dev/null || exit 1
      '$QXCLI' adapter config set 1 --rebuild-rate 42 >/dev/null"
    ((rc == 0)) || fail "the first run exited with $rc: $out"
    [[ -f $dir/qxcli.ini && -f $dir/adapters.json ]] || fail "nothing kept in $dir: $(ls -la "$dir")"
    qxrun --scenario "$SCENARIOS/settings.json" --state "$dir" -- sh -c "
      grep -c '^\[$tag\]\$' $settings
      '$QXCLI' --json adapter config get 2 | jq -c .result.config.rebuild_rate
      '$QXCLI' --json adapter config get 1 | jq -c .result.config.rebuild_rate"
    ((rc == 0)) || fail "the second run exited with $rc: $out"
    [[ $out == $'1\n41\n50' ]] || fail "the second run did not find what the first kept in $dir: $out"
    rm -rf "$dir"
  done
  machine_after=$(sha256sum "$settings" 2>/dev/null || echo none)
  [[ $machine_after == "$machine_before" ]] || fail "the machine's $settings changed"
  grep -qsF "[$tag]" "$settings" && fail "the run's settings reached the machine's $settings"
  return 0
}

# AES under qxsim run: an entry, a free disk's port linked and switched on, the disk forced online and
# encrypted; a member disk's port refused; the test key and authentication shown nowhere.
case_aes() {
  command -v jq >/dev/null || { echo "skipped: no jq"; exit 77; }
  local key=INTKEY-5e4d3c2b1a09f8e7d6c5b4a3 auth=INTAUTH-0a1b2c3d4e5f60718293a4
  printf '%s\n' "$key" >"$WORK/aes.key"
  printf '%s\n' "$auth" >"$WORK/aes.auth"
  local script='q=$1; k=$2; a=$3
    "$q" aes entry set 0 --entry 0 --key-file "$k" --auth-file "$a" --yes || exit 10
    "$q" aes link 0 --port 2 --entry 0 --auth-file "$a" --yes || exit 11
    "$q" aes port on 0 --port 2 --yes || exit 12
    "$q" aes force-online 0 --disk 2 --entry 0 --percent 100 --auth-file "$a" --yes || exit 13
    echo "--- config"; "$q" --json pd config 0 || exit 14
    "$q" --json aes link 0 --port 1 --entry 0 --auth-file "$a" --yes; echo "link=$?"
    "$q" --json aes port on 0 --port 1 --yes; echo "port=$?"
    printf "%s\n%s\n" "$(cat "$k")" "$(cat "$a")" | "$q" --json aes entry verify 0 --entry 0 || exit 15
    "$q" --json aes show 0 || exit 16'
  qxrun --scenario "$SCENARIOS/aes.json" -- sh -c "$script" sh "$QXCLI" "$WORK/aes.key" "$WORK/aes.auth"
  ((rc == 0)) || fail "the AES commands exited with $rc: $out"
  grep -qF -- "${key:0:10}" <<<"$out" && fail "the key shows in the output"
  grep -qF -- "${auth:0:10}" <<<"$out" && fail "the authentication shows in the output"
  expect_line "link=3"
  expect_line "port=2"
  local config
  config=$(sed -n '/^--- config$/,/^}$/p' <<<"$out" | tail -n +2)
  jq -e '.result.configs | map(select(.disk == 2))[0] | .crypto == 3 and .online == true' <<<"$config" \
    >/dev/null || fail "pd config: $config"
  grep -qF '"status": 13' <<<"$out" || fail "no status 13 in: $out"
  grep -qF '"status": 73' <<<"$out" || fail "no status 73 in: $out"
}

# Host-kept settings under a run: the rebuild rate set on the adapter whose host keeps its settings is
# sent again at the next start after a power cycle, and qxcli settings show reports it beside the current one;
# a disk whose cache was switched on comes back on under its new ID after an unplug and plug.
case_settings() {
  command -v jq >/dev/null || { echo "skipped: no jq"; exit 77; }
  local script
  # shellcheck disable=SC2016
  script='
    set -e
    "$QXCLI" adapter config set 0 --rebuild-rate 40 >/dev/null
    "$QXSIM" ctl power-cycle 0 >/dev/null
    echo "rate $("$QXCLI" --json adapter config get 0 | jq -c .result.config.rebuild_rate)"
    echo "stored $("$QXCLI" --json settings show 0 |
      jq -c "[.result.adapters[0].rates[] | select(.key == \"RebuildRate\") | .stored, .current]")"
    "$QXCLI" pd cache 0 --disk 3 on >/dev/null
    "$QXSIM" ctl unplug "QXW WCC4E0000002" >/dev/null
    id=$("$QXSIM" ctl plug "QXW WCC4E0000002" | sed "s/.* disk //")
    echo "new id $id"
    echo "cache $("$QXCLI" --json pd config 0 | jq -c ".result.configs[] | select(.disk == $id) | .write_cache")"'
  qxrun --scenario "$SCENARIOS/settings.json" -- env QXCLI="$QXCLI" QXSIM="$QXSIM" sh -c "$script"
  ((rc == 0)) || fail "the run exited with $rc: $out"
  expect_line "rate 40"
  expect_line "stored [40,40]"
  grep -qx "new id [0-9]*" <<<"$out" && ! grep -qx "new id 3" <<<"$out" || fail "no new ID in: $out"
  expect_line "cache true"
}

# Tandrel tiering under qxsim run: a new SSD segment lowers the free SSD space in the same run; a link to
# the SSD is refused with the firmware's status.
case_tandrel() {
  command -v jq >/dev/null || { echo "skipped: no jq"; exit 77; }
  local script='"$1" --json tandrel free 0 || exit 10
    "$1" --json tandrel segment add 0 --vd 0 --segment 1 --start 0 --size 1000000 || exit 11
    "$1" --json tandrel free 0 || exit 12
    "$1" --json tandrel link 0 --vd 0 --pd 0 && exit 13
    exit 0'
  qxrun --scenario "$SCENARIOS/tandrel.json" -- sh -c "$script" sh "$QXCLI"
  ((rc == 0)) || fail "free, segment add, free and link exited with $rc: $out"
  jq -se '.[0].result.free.free_sectors == 200000000 and .[1].result.segment.size_sectors == 1000000
    and .[2].result.free.free_sectors == 199000000 and .[3].error.code == 2' <<<"$out" >/dev/null ||
    fail "tandrel free before and after the segment: $out"
}

# qxcli monitor, the machine's one event reader, under qxsim run: a disk unplugged with qxsim ctl reaches the
# system log (a test socket speaking the journal's protocol) with the event's fields, the program run per
# event and the metrics file; a second monitor refuses while the first holds the lock; SIGTERM ends the
# first with exit 0 after its last rewrite of the file.
case_monitor() {
  local script=$WORK/monitor.sh
  mkdir -p "$WORK"
  cat >"$script" <<'SCRIPT'
set -uo pipefail
die() { echo "FAIL: $*"; [[ -f $tmp/journal.txt ]] && cat "$tmp/journal.txt"; exit 1; }
# Polls @condition for up to 30 s: the monitor's output is what it waits for.
within_30s() {
  local tries=600
  until "$@"; do
    tries=$((tries - 1))
    ((tries > 0)) || return 1
    sleep 0.05
  done
}
logged() { grep -qxF -- "$1" "$tmp/journal.txt"; }
tmp=$(mktemp -d) || die "no temporary folder"
monitor=
trap 'kill $receiver $monitor 2>/dev/null; wait; rm -rf "$tmp"' EXIT
"$LOG_SOCKET" "$tmp/journal.sock" "$tmp/journal.txt" &
receiver=$!
within_30s test -S "$tmp/journal.sock" || die "the test log socket did not come up"
mkdir "$tmp/metrics"
cat >"$tmp/program" <<'PROGRAM'
#!/bin/sh
env | grep '^QXAPI_' | sort >> "$PROGRAM_LOG"
echo >> "$PROGRAM_LOG"
PROGRAM
chmod +x "$tmp/program"
export PROGRAM_LOG=$tmp/program.txt
"$QXCLI" monitor --log journal --log-socket "$tmp/journal.sock" --lock-file "$tmp/monitor.lock" \
  --textfile "$tmp/metrics/qxapi.prom" --interval 1 --program "$tmp/program" --poll-interval-ms 100 &
monitor=$!
within_30s logged "MESSAGE=monitor started: 2 adapters, pid $monitor" || die "no start message"
"$QXSIM" ctl unplug QXS480101 >/dev/null || die "qxsim ctl unplug"
within_30s logged "MESSAGE=adapter 0: Virtual Disk 0 is degraded" || die "no degraded VD in the log"
# The unplug's entry whole: the journal's own fields and the event's.
# (The sequence number and time depend on how many progress events of the rebuild came first.)
awk -v RS= '/MESSAGE=adapter 0: Physical disk 1 is unplugged/' "$tmp/journal.txt" | grep -v '^QXAPI_TIME=' |
  sed -e "s/^SYSLOG_PID=$monitor\$/SYSLOG_PID=monitor/" -e 's/^QXAPI_SEQUENCE=[0-9][0-9]*$/QXAPI_SEQUENCE=N/' \
  >"$tmp/entry.txt"
printf '%s\n' "MESSAGE=adapter 0: Physical disk 1 is unplugged" PRIORITY=4 SYSLOG_FACILITY=3 SYSLOG_IDENTIFIER=qxcli \
  SYSLOG_PID=monitor QXAPI_ADAPTER=0 QXAPI_ADAPTER_SERIAL=QX7380A0000001 QXAPI_SEVERITY=4 QXAPI_CLASS=2 \
  QXAPI_CODE=0 QXAPI_SEQUENCE=N QXAPI_DEVICE=1 | diff - "$tmp/entry.txt" || die "the unplug's journal entry"
# The program saw the same event in its environment.
within_30s grep -qxF "QXAPI_MESSAGE=Virtual Disk 0 is degraded" "$tmp/program.txt" || die "the program: $(cat "$tmp/program.txt")"
grep -qxF "QXAPI_MESSAGE=Physical disk 1 is unplugged" "$tmp/program.txt" || die "no unplug for the program"
# The metrics file counts the events by severity and shows VD 0 no longer normal (a spare rebuilds it),
# disk 1 gone.
metrics_show_it() {
  grep -qE '^qxapi_events_total\{adapter="0",severity="4"\} [1-9][0-9]*$' "$tmp/metrics/qxapi.prom" &&
    grep -qxF 'qxapi_vd_status{adapter="0",vd="0",status="normal"} 0' "$tmp/metrics/qxapi.prom"
}
within_30s metrics_show_it || die "the metrics file: $(grep -E '^qxapi_(events_total|vd_status)' "$tmp/metrics/qxapi.prom")"
grep -q '^qxapi_disk_info{adapter="0",disk="1",' "$tmp/metrics/qxapi.prom" && die "disk 1 is still in the metrics"
grep -qxF 'qxapi_events_lost_total{adapter="0"} 0' "$tmp/metrics/qxapi.prom" || die "no count of lost events"
ls -A "$tmp/metrics" | grep -qvx qxapi.prom && die "files left beside the metrics: $(ls -A "$tmp/metrics")"
if command -v promtool >/dev/null; then
  promtool check metrics <"$tmp/metrics/qxapi.prom" || die "promtool check metrics on the monitor's file"
else
  echo "promtool not found (package prometheus): the monitor's file is not linted"
fi
# A second monitor refuses, naming the first.
second=$("$QXCLI" monitor --log none --lock-file "$tmp/monitor.lock" 2>&1)
status=$?
((status == 13)) || die "the second monitor exited with $status: $second"
[[ $second == "qxcli: a monitor runs already (pid $monitor) (lock file $tmp/monitor.lock)" ]] || die "second: $second"
kill -TERM "$monitor"
wait "$monitor"
status=$?
((status == 0)) || die "the monitor exited with $status after SIGTERM"
logged "MESSAGE=monitor stopped by signal 15 (Terminated)" || die "no stop message"
# A program still running when SIGTERM comes gets it, with whatever it started; the events read while
# stopping start none, so the stop is not held up.
cat >"$tmp/slow" <<'PROGRAM'
#!/bin/sh
sleep 600 &
echo $! >"$SLOW_CHILD"
wait
PROGRAM
chmod +x "$tmp/slow"
export SLOW_CHILD=$tmp/slow.pid
"$QXCLI" --json monitor --log journal --log-socket "$tmp/journal.sock" --lock-file "$tmp/monitor.lock" \
  --program "$tmp/slow" --poll-interval-ms 100 >"$tmp/monitor.json" &
monitor=$!
within_30s logged "MESSAGE=monitor started: 2 adapters, pid $monitor" || die "the second monitor did not start"
"$QXSIM" ctl plug QXS480101 >/dev/null || die "qxsim ctl plug"
within_30s test -s "$SLOW_CHILD" || die "the slow program did not start"
kill -TERM "$monitor"
wait "$monitor"
status=$?
((status == 0)) || die "the monitor waiting for its program exited with $status after SIGTERM"
# With --json its one output is the result at the end.
jq -e '.exit_code == 0 and .result.monitor.signal == 15 and .result.monitor.events >= 1' "$tmp/monitor.json" \
  >/dev/null || die "the monitor's --json result: $(cat "$tmp/monitor.json")"
within_30s eval '! kill -0 "$(cat "$SLOW_CHILD")" 2>/dev/null' || die "the program's child outlived the monitor"
echo "monitor ok"
SCRIPT
  qxrun -- env QXCLI="$QXCLI" QXSIM="$QXSIM" LOG_SOCKET="$LOG_SOCKET" bash "$script"
  ((rc == 0)) || fail "the run exited with $rc: $out"
  expect_line "monitor ok"
}

# qxcli metrics on the built-in machine and every example scenario: promtool finds the exposition
# valid, and the samples of each family below are exactly those the JSON results of qxcli's own
# commands give for the same state (tests/integration/metrics_expected.jq makes them).
case_metrics() {
  command -v jq >/dev/null || { echo "skipped: no jq"; exit 77; }
  command -v promtool >/dev/null || { echo "skipped: promtool not found (package prometheus)"; exit 77; }
  local expected=$(dirname "$0")/metrics_expected.jq scenario name dir checked=0
  local families='qxapi_(adapter_info|adapter_temperature_celsius|battery_[a-z_]*|disk_[a-z_]*|vd_[a-z_]*|dg_[a-z_]*|enclosure_[a-z_]*)'
  # Activities run on while the commands read (a rebuild's progress, its end): the overview of qxcli status
  # before and after both shows that the state held still, else the machine is read again.
  # shellcheck disable=SC2016
  local script='
    for attempt in 1 2 3 4 5; do
      before=$("$QXCLI" --json status)
      "$QXCLI" metrics >"$1/metrics.prom" || exit 10
      for id in $("$QXCLI" --json adapter list | sed -n "s/^ *\"id\": \([0-9]*\),\$/\1/p"); do
        for command in "adapter show" "adapter sensor" "bbu show" "pd list" "pd smart-status" "vd list" "dg list" \
            "enclosure elements"; do
          # shellcheck disable=SC2086 # the command words
          printf "{\"adapter\": %s, \"doc\": %s}\n" "$id" "$("$QXCLI" --json $command "$id")"
        done
      done >"$1/json.txt"
      [ "$before" = "$("$QXCLI" --json status)" ] && exit 0
    done
    echo "the machine did not hold still for five reads"
    exit 11'
  for scenario in builtin "$SCENARIOS"/*.json; do
    name=$(basename "$scenario" .json)
    dir=$WORK/metrics/$name
    rm -rf "$dir"
    mkdir -p "$dir"
    if [[ $scenario == builtin ]]; then
      qxrun -- env QXCLI="$QXCLI" sh -c "$script" sh "$dir"
    else
      qxrun --scenario "$scenario" -- env QXCLI="$QXCLI" sh -c "$script" sh "$dir"
    fi
    ((rc == 0)) || fail "$name: the run exited with $rc: $out"
    promtool check metrics <"$dir/metrics.prom" >"$dir/promtool.txt" 2>&1 ||
      fail "$name: promtool check metrics: $(cat "$dir/promtool.txt")"
    jq -rs -f "$expected" "$dir/json.txt" | sort >"$dir/expected.txt" || fail "$name: jq: $(cat "$dir/json.txt")"
    grep -E "^$families\{" "$dir/metrics.prom" | sort >"$dir/written.txt"
    [[ -s $dir/expected.txt ]] || fail "$name: no samples expected"
    diff "$dir/expected.txt" "$dir/written.txt" >"$dir/diff.txt" ||
      fail "$name: the metrics disagree with qxcli --json (< expected, > written):"$'\n'"$(head -40 "$dir/diff.txt")"
    checked=$((checked + 1))
  done
  echo "metrics of $checked machines valid and as qxcli --json shows them"
}

[[ $# -eq 1 ]] || fail "usage: cases.sh CASE"
declare -F "case_$1" >/dev/null || fail "no case $1"
# Under qxsim run /tmp is copy-on-write: what a program writes there stays in its run, and a FIFO there
# does not reach the caller. A build below /tmp keeps the cases' files in a folder of /var/tmp instead.
case $WORK/ in
  /tmp/*)
    WORK=$(mktemp -d /var/tmp/qxsim-cases.XXXXXX) || fail "cannot make a work folder in /var/tmp"
    own_work=yes
    trap 'rm -rf "$WORK"' EXIT
    ;;
esac
preflight
"case_$1"
echo "passed: $1"
