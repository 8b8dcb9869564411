#!/usr/bin/env bash
# Benchmarks: they print figures (ratios against baselines measured in the same run) and
# assert nothing. $1: the build folder.
set -uo pipefail
build=${1:-build}
cd "$(dirname "$0")/.."
status=0
step() { echo; echo "== $*"; }

step "broadcast output (bench/obs_bench.cpp)"
if cmake --build "$build" --target obs_bench >/dev/null; then
  "$build/obs_bench" "$build/assets.bin" || status=1
else
  status=1
fi

exit $status
