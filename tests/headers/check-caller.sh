#!/usr/bin/env bash
# Lists the functions declared with QX_API in the public headers that the C
# caller never names, so a new export cannot skip the documented-types check.
#   check-caller.sh CALLER HEADER...
# Exit 0 when the caller names every export, 1 with the missing names otherwise.
set -euo pipefail
export LC_ALL=C

if (($# < 2)); then
  echo "usage: $0 CALLER HEADER..." >&2
  exit 2
fi
caller=$1
shift

# Drops preprocessor lines and comments, then joins the text into one line.
strip_c() {
  sed -e '/^[[:space:]]*#/d' -e 's://.*$::' "$@" | tr '\n\t' '  ' |
    sed -E 's:/\*([^*]|\*+[^*/])*\*+/: :g'
}

mapfile -t exports < <(strip_c "$@" | grep -oE '\bQX_API\b[^;{}()]*\(' |
  sed -E 's/[[:space:]]*\($//; s/.*[^A-Za-z0-9_]//' | sort -u)
if ((${#exports[@]} == 0)); then
  echo "headers: no QX_API declaration found"
  exit 1
fi
called=$(strip_c "$caller" | grep -oE '\b[A-Za-z_][A-Za-z0-9_]*[[:space:]]*\(' | sed -E 's/[[:space:]]*\($//' |
  sort -u)

missing=()
for name in "${exports[@]}"; do
  grep -qxF "$name" <<<"$called" || missing+=("$name")
done
if ((${#missing[@]})); then
  echo "exports the C caller does not call:"
  printf '  %s\n' "${missing[@]}"
  exit 1
fi
echo "the C caller calls all ${#exports[@]} exports"
