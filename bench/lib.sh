# Shared by the bench/*.sh scripts (sourced): what every script checks first,
# and the median of a column of numbers.

# require NAME TOOL...: stops with exit status 2 when a TOOL is not there to run.
require() {
  local name=$1 tool
  shift
  for tool in "$@"; do
    [ -x "$tool" ] || { echo "$name: $tool is missing; build it first" >&2; exit 2; }
  done
}

# The median of the numbers on standard input, one a line.
median() { sort -n | awk '{ v[NR] = $1 } END { print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
