#!/usr/bin/env bash
# The manuals pass mandoc's lint, warnings and style messages included.
#   manual_lint.sh PAGE...
# Exit 0 when clean, 1 with mandoc's messages, 77 (skip) without mandoc.
set -uo pipefail
command -v mandoc >/dev/null || { echo "skipped: mandoc not found (package mandoc)"; exit 77; }
messages=$(mandoc -T lint -W style "$@" 2>&1)
status=$?
[[ -z $messages && $status == 0 ]] || { echo "$messages"; exit 1; }
echo "mandoc -T lint: ${*##*/} clean"
