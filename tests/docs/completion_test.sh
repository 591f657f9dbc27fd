#!/usr/bin/env bash
# The bash completion of qxcli, driven as bash drives it (COMP_WORDS, COMP_CWORD, then _qxcli):
# commands, options, switch values and, under qxsim run, the adapter IDs qxcli finds.
#   completion_test.sh COMPLETION [QXSIM QXCLI]
# Exit 0 when every case completes as expected, 1 naming the cases that do not.
set -uo pipefail

(($# == 1 || $# == 3)) || { echo "usage: $0 COMPLETION [QXSIM QXCLI]" >&2; exit 2; }
# shellcheck disable=SC1090 # the generated script
source "$1" || { echo "FAIL: $1 does not load"; exit 1; }

status=0
# completes WORD...: what the completion offers for the last word.
completes() {
  COMP_WORDS=("$@")
  COMP_CWORD=$(($# - 1))
  COMPREPLY=()
  _qxcli
  echo "${COMPREPLY[*]}"
}
expect() {
  local expected=$1 got
  shift
  got=$(completes "$@")
  [[ $got == "$expected" ]] || { echo "FAIL: '${*}' completes to '$got', expected '$expected'"; status=1; }
}

[[ $(complete -p qxcli 2>/dev/null) == *"-F _qxcli qxcli" ]] || { echo "FAIL: no completion for qxcli"; status=1; }
expect "create cross-info" qxcli vd cr
expect "create" qxcli --json vd cre
expect "create" qxcli --adapter 0 vd cre
expect "get set" qxcli vd config ""
expect "monitor" qxcli mon
expect "--level" qxcli vd create 0 --le
expect "on off" qxcli pd cache 0 --disk 3 ""
expect "on off" qxcli adapter config set 0 --alarm ""
expect "--textfile" qxcli metrics --t
# The options the command table's marks add: --yes of a destroying command, --timeout of a watching one.
expect "--yes" qxcli vd delete 0 --y
expect "--timeout" qxcli vd init 0 --ti
expect "" qxcli vd frobnicate ""
if (($# == 3)); then
  # The IDs come from qxcli --json adapter list: the built-in machine has adapters 0 and 1.
  ids=$("$2" run -- bash -c 'source "$1"; COMP_WORDS=("$2" status ""); COMP_CWORD=2; _qxcli; echo "${COMPREPLY[*]}"' \
    sh "$1" "$3" 2>&1)
  [[ $ids == "0 1 all" ]] || { echo "FAIL: 'qxcli status' offers '$ids', expected '0 1 all'"; status=1; }
fi
# Where bash-completion looks for it (share/bash-completion/completions/qxcli), loaded on demand.
loader=/usr/share/bash-completion/bash_completion
if [[ -f $loader ]]; then
  share=$(mktemp -d)
  mkdir -p "$share/bash-completion/completions"
  cp "$1" "$share/bash-completion/completions/qxcli"
  got=$(XDG_DATA_DIRS=$share bash --norc -c 'source "$1"; __load_completion qxcli || exit 1
    COMP_WORDS=(qxcli vd cre); COMP_CWORD=2; _qxcli; echo "${COMPREPLY[*]}"' sh "$loader" 2>&1)
  rm -rf "$share"
  [[ $got == create ]] || { echo "FAIL: loaded by bash-completion, 'qxcli vd cre' completes to '$got'"; status=1; }
else
  echo "bash-completion not found (package bash-completion): its loader is not tried"
fi
((status == 0)) && echo "completion ok"
exit $status
