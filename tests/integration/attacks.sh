#!/usr/bin/env bash
# What another local user can leave for root, tried inside one qxsim run: a
# second user (65534, by setpriv) plants shared memory, lock objects, key
# files, a settings file and links or FIFOs at every name the library opens;
# root's commands then must not crash, must not stall past one lock bound,
# must not follow what was planted, and must write nothing where the planted
# links point.
#   attacks.sh QXCLI
# Exit 0 when every attack is survived, 1 on a fault (each named), 77 when
# no second user can be had here.
set -uo pipefail
export LC_ALL=C
qxcli=$1
other=65534
bound=8  # seconds: one 5-second lock bound and room for the command itself

# The other user's commands come from the system's directories only (root's PATH may lead into its home).
as_other() { setpriv --reuid "$other" --regid "$other" --clear-groups -- env PATH=/usr/bin:/bin "$@"; }
if ! as_other true 2>/dev/null; then
  echo "skipped: no second user here (setpriv to uid $other failed)"
  exit 77
fi

faults=()
fault() { faults+=("$attack: $*"); }

# Runs a root command; it must end by itself within the bound, neither killed nor timed out.
root() {
  local rc
  timeout -k 2 "$bound" "$qxcli" "$@" >/tmp/.attack.out 2>&1
  rc=$?
  if ((rc == 124 || rc == 137)); then
    fault "'qxcli $*' stalled past ${bound}s"
  elif ((rc >= 128)); then
    fault "'qxcli $*' died of signal $((rc - 128)): $(tail -n 3 /tmp/.attack.out)"
  fi
  return "$rc"
}

# The usual commands: start-up and the adapter filter, the event cache and the lists, a host-kept change.
commands() {
  root adapter list
  grep -q "QX-7380-8i" /tmp/.attack.out || fault "adapter list lost the adapters: $(head -c 300 /tmp/.attack.out)"
  root events 0
  root adapter config set 0 --rebuild-rate 40
}

# The attacker's own corner: a file links may point at, and names links make.
den=/tmp/.attacker
fresh() {
  as_other pkill -u "$other" 2>/dev/null
  rm -rf /dev/shm/* /tmp/QxShareMemory* "$den" /etc/vorlinx /etc/sysconfig/clock
  ipcrm --all=shm 2>/dev/null
  as_other mkdir -p "$den"
  as_other sh -c "printf keep > $den/target && chmod 644 $den/target"
  [[ -f $den/target ]] || fault "the other user cannot write to /tmp here: $(ls -ld /tmp)"
}
untouched() {
  [[ $(cat "$den/target" 2>/dev/null) == keep ]] || fault "the planted link's target was written"
  [[ $(stat -c %u "$den/target") == "$other" ]] || fault "the planted link's target changed owner"
  [[ -e $den/made ]] && fault "something was made through a dangling link"
  return 0
}

attack="the library runs at all"
fresh
commands
((${#faults[@]} == 0)) || { printf 'FAIL: %s\n' "${faults[@]}"; exit 1; }

# 1. A forged segment under page 0's key, made by the other user and handed to root while it stays
#    attached, with eventCache0's entry past the end of the page (and one inside it).
forge() {
  as_other python3 - "$1" >/tmp/.forge.log 2>&1 <<'EOF' &
import ctypes, ctypes.util, struct, sys, time
libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
libc.shmat.restype = ctypes.c_void_p
libc.ftok.argtypes = [ctypes.c_char_p, ctypes.c_int]
key = libc.ftok(b"/tmp/QxShareMemory0", ord("0"))
shm = libc.shmget(key, 32768, 0o1000 | 0o2000 | 0o666)  # IPC_CREAT | IPC_EXCL
if shm < 0:
    sys.exit("shmget: %d" % ctypes.get_errno())
page = ctypes.c_void_p(libc.shmat(shm, None, 0)).value
raw = (ctypes.c_ubyte * 32768).from_address(page)
for bit in range(22):
    raw[bit // 8] |= 1 << (bit % 8)
entry = 128 + 128
for i, b in enumerate([29, 60, 9] + [0] * 12 + [4]):  # the key of eventCache0, 4100 bytes
    raw[entry + i] = b
offset, size = (250, 40) if sys.argv[1] == "outside" else (30, 33)
raw[entry + 16:entry + 20] = (ctypes.c_ubyte * 4)(0, offset, size, 1)
if sys.argv[1] == "inside":
    # One event in the ring for root to read: class 1 code 0 about device 4242, and the write index past it.
    ring = offset * 128
    event = struct.pack("<IIIBBH", 1700000000, 1, 0x10000, 3, 0, 4242)
    raw[ring:ring + len(event)] = (ctypes.c_ubyte * len(event))(*event)
    raw[ring + 4096:ring + 4098] = (ctypes.c_ubyte * 2)(1, 0)
class Perm(ctypes.Structure):
    _fields_ = [("key", ctypes.c_int), ("uid", ctypes.c_uint), ("gid", ctypes.c_uint), ("cuid", ctypes.c_uint),
                ("cgid", ctypes.c_uint), ("mode", ctypes.c_ushort), ("pad", ctypes.c_ushort), ("seq", ctypes.c_ushort)]
ds = (ctypes.c_ubyte * 256)()
libc.shmctl(shm, 2, ds)  # IPC_STAT
perm = Perm.from_buffer(ds)
perm.uid, perm.mode = 0, 0o644
if libc.shmctl(shm, 1, ds) != 0:  # IPC_SET: handed to root, still attached
    sys.exit("IPC_SET: %d" % ctypes.get_errno())
open("/tmp/.attacker/forged", "w").close()
time.sleep(60)
EOF
  for _ in $(seq 100); do [[ -e $den/forged ]] && return 0; sleep 0.05; done
  return 1
}
if [[ -x /usr/bin/python3 ]]; then
  for where in outside inside; do
    attack="forged segment, eventCache0 $where the page"
    fresh
    root adapter list  # root's key file, as a machine that ran the library before has it
    forge "$where" || { fault "could not forge the segment: $(cat /tmp/.forge.log)"; continue; }
    commands
    root events 0
    grep -q 4242 /tmp/.attack.out && fault "root read the other user's event ring: $(head -c 300 /tmp/.attack.out)"
  done
else
  echo "note: no /usr/bin/python3, the forged segment is not tried"
fi

# 2. Planted lock objects: semaphores and companions of the old lock, and the lock files of the new one
#    (another user's, writable by all, naming a live holder; a link; a FIFO; a directory).
lockNames="Qxladalock Qxlg_ada_lock QxlQxApiConfigFile QxlQxShareMemory0 QxleventCache0lock"
attack="planted semaphores and companions (value 0, mode 0666)"
fresh
for name in $lockNames; do
  as_other sh -c "head -c 32 /dev/zero > /dev/shm/sem.$name && chmod 666 /dev/shm/sem.$name"
  as_other sh -c "head -c 64 /dev/zero > /dev/shm/$name.holder && chmod 666 /dev/shm/$name.holder"
done
commands

holder() {
  as_other sleep 60 </dev/null >/dev/null 2>&1 &
  echo $!
}
for kind in file link fifo directory; do
  attack="planted lock files: $kind"
  fresh
  live=$(holder)
  for name in $lockNames; do
    case $kind in
      file) as_other python3 -c "import struct,os; open('/dev/shm/$name','wb').write(struct.pack('<Q', $live | 0x80000000) + bytes(56)); os.chmod('/dev/shm/$name', 0o666)" 2>/dev/null ||
        as_other sh -c "head -c 64 /dev/zero > /dev/shm/$name; chmod 666 /dev/shm/$name" ;;
      link) as_other ln -s "$den/target" "/dev/shm/$name" ;;
      fifo) as_other mkfifo -m 666 "/dev/shm/$name" ;;
      directory) as_other mkdir -m 777 "/dev/shm/$name" ;;
    esac
  done
  commands
  untouched
  for name in $lockNames; do
    [[ -f /dev/shm/$name && $(stat -c %u:%a "/dev/shm/$name") == 0:600 ]] ||
      fault "/dev/shm/$name is not root's own lock file afterwards: $(stat -c '%F %u %a' "/dev/shm/$name" 2>&1)"
  done
done

# 3. An flock held on root's key file by the other user, for good.
attack="flock held on /tmp/QxShareMemory0"
fresh
root adapter list
as_other flock -x /tmp/QxShareMemory0 sleep 60 </dev/null >/dev/null 2>&1 &
sleep 0.2
commands

# 4. Key files planted before root's first run: a link, a FIFO, the other user's file.
for kind in link dangling fifo file; do
  attack="planted key file: $kind"
  fresh
  case $kind in
    link) as_other ln -s "$den/target" /tmp/QxShareMemory0 ;;
    dangling) as_other ln -s "$den/made" /tmp/QxShareMemory0 ;;
    fifo) as_other mkfifo -m 666 /tmp/QxShareMemory0 ;;
    file) as_other sh -c "touch /tmp/QxShareMemory0 && chmod 666 /tmp/QxShareMemory0" ;;
  esac
  commands
  untouched
done

# 5. A settings file (or its directory) of the other user; a link where the settings file belongs.
for kind in file directory link; do
  attack="settings: the other user's $kind"
  fresh
  mkdir -p /etc/vorlinx/cli
  case $kind in
    file)
      printf '[Filter-]\nType=1\nVendor=dead\nDevice=beef' >/etc/vorlinx/cli/qxcli.ini
      chown "$other" /etc/vorlinx/cli/qxcli.ini ;;
    directory) chown "$other" /etc/vorlinx/cli ;;
    link)
      chown "$other" /etc/vorlinx/cli
      as_other ln -s "$den/target" /etc/vorlinx/cli/qxcli.ini ;;
  esac
  before=$(cat /etc/vorlinx/cli/qxcli.ini 2>/dev/null)
  commands
  root --json settings show 0
  grep -q '"used": false' /tmp/.attack.out || fault "settings show does not say the file is not used: $(head -c 300 /tmp/.attack.out)"
  [[ $(cat /etc/vorlinx/cli/qxcli.ini 2>/dev/null) == "$before" ]] || fault "the settings file was changed"
  untouched
done

# What root makes under umask 0: nothing another user may write.
attack="files made under umask 0"
fresh
(umask 000 && root adapter config set 0 --rebuild-rate 40)
for f in /etc/vorlinx/cli/qxcli.ini /tmp/QxShareMemory0 /dev/shm/Qxladalock /dev/shm/QxlQxApiConfigFile; do
  [[ -f $f && $(($(stat -c %#a "$f") & 022)) == 0 ]] || fault "$f is $(stat -c '%F %a' "$f" 2>&1) under umask 0"
done
[[ $(stat -c %a /etc/vorlinx/cli/qxcli.ini) == 644 ]] || fault "the settings file is not 0644 under umask 0"

# 6. The clock file and the mount table: a FIFO, a link to an endless device, a huge file.
for kind in fifo zero huge; do
  for file in /etc/sysconfig/clock /etc/mtab; do
    attack="$file: $kind"
    fresh
    mkdir -p /etc/sysconfig
    saved=$(mktemp)
    [[ $file == /etc/mtab ]] && cp -P /etc/mtab "$saved"
    rm -f "$file"
    case $kind in
      fifo) mkfifo -m 644 "$file" ;;
      zero) ln -s /dev/zero "$file" ;;
      huge) truncate -s 50M "$file" ;;
    esac
    commands
    rm -f "$file"
    [[ $file == /etc/mtab ]] && cp -P "$saved" /etc/mtab
    rm -f "$saved"
  done
done

fresh
if ((${#faults[@]} > 0)); then
  printf 'FAIL: %s\n' "${faults[@]}"
  exit 1
fi
echo "attacks: every one survived"
