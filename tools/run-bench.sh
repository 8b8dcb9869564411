#!/usr/bin/env bash
# Benchmarks: each prints its figures; none asserts a time. $1 is the build folder.
set -uo pipefail
build=${1:-build}
cd "$(dirname "$0")/.."
export VZ_BUILD="$build"
status=0
echo "== app"; node bench/app-bench.mjs || status=1
echo "== engine cost per frame"; node bench/engine-bench.mjs || status=1
echo "== head mesh in 2-D"; node bench/mesh2d-bench.mjs || status=1
echo "== voice to mouth"; node bench/voice-bench.mjs || status=1
echo "== camera"; node bench/camera-bench.mjs || status=1
echo "== broadcast server"
if cmake --build "$build" --target obs_bench >/dev/null; then
  "$build/obs_bench" "$build/assets.bin" || status=1
else
  status=1
fi
echo "== make test wall time (already built)"
start=$(date +%s%N)
tools/run-tests.sh "$build" >/dev/null 2>&1 || status=1
echo "make test: $(( ($(date +%s%N) - start) / 1000000 )) ms"
exit $status
