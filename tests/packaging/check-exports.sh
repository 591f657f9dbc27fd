#!/usr/bin/env bash
# Compares three lists of exported names that must be the same: the functions
# declared with QX_API in the public headers, the global names of the linker
# version script, and the symbols the shared library really defines.
#   check-exports.sh LIBRARY VERSION_SCRIPT HEADER...
# Exit 0 when all three agree, 1 with the differences otherwise, 77 (skip)
# when nm is missing.
set -euo pipefail
export LC_ALL=C

if (($# < 3)); then
  echo "usage: $0 LIBRARY VERSION_SCRIPT HEADER..." >&2
  exit 2
fi
lib=$1
map=$2
shift 2
command -v nm >/dev/null || { echo "nm not found: skipped"; exit 77; }

work=$(mktemp -d "${TMPDIR:-/tmp}/qx-exports.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Drops preprocessor lines and comments, then joins the text into one line so
# that declarations wrapped over several lines still match.
strip_c() {
  sed -e '/^[[:space:]]*#/d' -e 's://.*$::' "$@" | tr '\n\t' '  ' |
    sed -E 's:/\*([^*]|\*+[^*/])*\*+/: :g'
}

# Headers: QX_API, return type tokens, then the name right before "(".
strip_c "$@" | grep -oE '\bQX_API\b[^;{}()]*\(' |
  sed -E 's/[[:space:]]*\($//; s/.*[^A-Za-z0-9_]//' | sort -u >"$work/headers"

# Version script: the names after "global:" up to "local:" or the node's end.
strip_c "$map" | sed -e 's/[{]/\n{\n/g' -e 's/[}]/\n}\n/g' -e 's/;/\n/g' | awk '
  /^[[:space:]]*[{}][[:space:]]*$/ { in_global = 0; next }
  {
    entry = $0
    if (entry ~ /global:/) { in_global = 1; sub(/.*global:/, "", entry) }
    if (entry ~ /local:/) { in_global = 0; next }
    gsub(/[[:space:]]/, "", entry)
    if (in_global && entry != "") print entry
  }
' | sort -u >"$work/map"
# Version node names, which nm shows as absolute symbols of the library.
strip_c "$map" | grep -oE '[A-Za-z_][A-Za-z0-9_.]*[[:space:]]*\{' | sed -E 's/[[:space:]]*\{$//' |
  sort -u >"$work/nodes"

# The library: defined dynamic symbols without their version suffix.
nm -D --defined-only --format=posix "$lib" | while read -r name type _; do
  name=${name%%@*}
  if [[ $type == A ]] && grep -qxF "$name" "$work/nodes"; then continue; fi
  echo "$name"
done | sort -u >"$work/library"

status=0
if grep -q '[*?[]' "$work/map"; then
  echo "version script: a pattern among the global names exports more than it names:"
  grep '[*?[]' "$work/map" | sed 's/^/  /'
  status=1
fi
if [[ ! -s $work/headers ]]; then
  echo "headers: no QX_API declaration found"
  status=1
fi

report() {
  local left=$1 right=$2 what=$3 names
  mapfile -t names < <(comm -23 "$work/$left" "$work/$right")
  if ((${#names[@]})); then
    echo "$what:"
    printf '  %s\n' "${names[@]}"
    status=1
  fi
}
report headers map "declared with QX_API but missing from the version script"
report map headers "in the version script but not declared with QX_API"
report library headers "exported by the library but not declared with QX_API"
report headers library "declared with QX_API but not exported by the library"

if ((status == 0)); then
  echo "exports agree: $(wc -l <"$work/headers") names"
fi
exit $status
