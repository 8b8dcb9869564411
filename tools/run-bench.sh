#!/usr/bin/env bash
# Benchmarks: each prints its figures; none asserts a time. $1 is the build folder.
# Every bench prints its own "summary:" lines; they are gathered and printed again at
# the end, in a fixed order, so that one run's figures for the goals stand together.
# A goal whose bench printed nothing says "not measured", so a gap stays visible.
set -uo pipefail
build=${1:-build}
cd "$(dirname "$0")/.."
export VZ_BUILD="$build"
status=0
log=$(mktemp)
trap 'rm -f "$log"' EXIT

step() {
  local title=$1
  shift
  echo "== $title"
  "$@" 2>&1 | tee -a "$log"
  [ "${PIPESTATUS[0]}" -eq 0 ] || status=1
}

step "app: start-up and memory" node bench/app-bench.mjs
step "engine cost per frame" node bench/engine-bench.mjs
step "a very large avatar file in a plain browser" node bench/avatar-file-bench.mjs
step "head mesh in 2-D" node bench/mesh2d-bench.mjs
step "voice to mouth" node bench/voice-bench.mjs
step "camera" node bench/camera-bench.mjs
step "stage window rendering" node bench/stage-render-bench.mjs
# On air, the microphone is a private sound server's (bench/sound-server.mjs).
if tools/setup-apt.sh pulseaudio; then
  step "on air beside Chromium" node bench/on-air-bench.mjs
else
  echo "pulseaudio did not install"
  status=1
fi
step "meshed head with the camera in the app" node bench/camera-mesh-bench.mjs
if cmake --build "$build" --target obs_bench >/dev/null; then
  step "broadcast server" "$build/obs_bench" "$build/assets.bin"
  step "broadcast voice to mouth" node bench/broadcast-voice-bench.mjs
else
  echo "obs_bench did not build"
  status=1
fi

echo
for goal in "start-up ratio" "event-stream p99 ratio" "engine module throughput ratio" \
  "broadcast voice-to-mouth" "memory main+stage" "engine worst frame" "camera mesh frames over 33 ms" \
  "camera mesh poses" "on-air CPU ratio" "broadcast levels per second with the main window focused"; do
  line=$(grep -F "summary: $goal " "$log" | tail -n 1)
  echo "${line:-summary: $goal not measured}"
done
exit $status
