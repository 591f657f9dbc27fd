#!/usr/bin/env bash
# Checks the SONAME recorded in a shared library.
#   check-soname.sh LIBRARY EXPECTED_SONAME
# Exit 0 when it matches, 1 otherwise, 77 (skip) when readelf is missing.
set -euo pipefail

if (($# != 2)); then
  echo "usage: $0 LIBRARY EXPECTED_SONAME" >&2
  exit 2
fi
command -v readelf >/dev/null || { echo "readelf not found: skipped"; exit 77; }

sonames=$(readelf -d "$1" | sed -nE 's/.*\(SONAME\).*\[(.*)\].*/\1/p')
if [[ $sonames != "$2" ]]; then
  echo "$1: SONAME is '${sonames:-none}', expected '$2'"
  exit 1
fi
echo "SONAME $sonames"
