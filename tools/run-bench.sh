#!/usr/bin/env bash
# Benchmarks: each prints its figures; none asserts a time. $1 is the build folder.
set -uo pipefail
build=${1:-build}
cd "$(dirname "$0")/.."
export VZ_BUILD="$build"
status=0
echo "== engine cost per frame"; node bench/engine-bench.mjs || status=1
echo "== voice to mouth"; node bench/voice-bench.mjs || status=1
exit $status
