#!/usr/bin/env bash
# The byte-order functions libqxapi.so defines, spelt exactly as listed
# (case included: one of them begins with a lower-case s).
#   check-exported-names.sh LIBRARY FUNCTIONS_FILE
# Exit 0 when they agree, 1 with the differences, 77 (skip) without nm.
set -euo pipefail
export LC_ALL=C
lib=$1
list=$2
command -v nm >/dev/null || { echo "nm not found: skipped"; exit 77; }

expected=$(sort -u "$list")
# Every defined dynamic symbol whose name reads SWAP_ in any case.
actual=$(nm -D --defined-only --format=posix "$lib" | awk '{print $1}' | sed 's/@.*//' | grep -iE '^swap_' | sort -u)

missing=$(comm -23 <(echo "$expected") <(echo "$actual"))
extra=$(comm -13 <(echo "$expected") <(echo "$actual"))
status=0
if [[ -n $missing ]]; then
  echo "listed but not exported:"; echo "$missing" | sed 's/^/  /'; status=1
fi
if [[ -n $extra ]]; then
  echo "exported but not listed:"; echo "$extra" | sed 's/^/  /'; status=1
fi
((status == 0)) && echo "byte-order exports agree: $(echo "$actual" | wc -l) names"
exit $status
