#!/usr/bin/env bash
# Benchmarks: they print figures; none of them asserts a time.
set -uo pipefail
build=${1:-build}
cd "$(dirname "$0")/.."
export VZ_BUILD="$build"
echo "== app"
node bench/app-bench.mjs
echo "== camera"
node bench/camera-bench.mjs
echo "== make test wall time"
start=$(date +%s.%N)
tools/run-tests.sh "$build" >/dev/null 2>&1
echo "make test (already built): $(echo "$(date +%s.%N) - $start" | bc) s"
