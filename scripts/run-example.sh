#!/usr/bin/env bash
# First run on a fresh machine: installs the packages the project needs,
# builds the native configuration and runs qxsim_selfcheck, a small program
# that drives the library against the built-in emulated adapters.
# Arguments are passed on to qxsim_selfcheck.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh

echo "=== native: configure and build qxsim_selfcheck"
cmake --preset native >/dev/null
cmake --build --preset native -j "$(nproc)" --target qxsim_selfcheck

echo "=== qxsim_selfcheck"
exec build/native/sim/qxsim_selfcheck "$@"
