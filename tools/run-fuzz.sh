#!/usr/bin/env bash
# Runs every fuzz target of a fuzzing build for the given number of seconds each, at most
# FUZZ_JOBS at a time, on a working copy of its seed corpus (the committed seeds are
# never written). Prints the inputs each one ran; findings go to <build>/fuzz-artifacts/.
set -uo pipefail
build=${1:-build-fuzz}
seconds=${2:-60}
jobs=${FUZZ_JOBS:-2}
cd "$(dirname "$0")/.."
targets=(${FUZZ_TARGETS:-pose asset_path updater window_state mic_repair avatar_file http_server})
logs="$build/fuzz-logs"
mkdir -p "$logs" "$build/fuzz-artifacts" "$build/fuzz-corpus"

run_one() {
  local name=$1
  local work="$build/fuzz-corpus/$name" dict=() 
  mkdir -p "$work" "$build/fuzz-artifacts/$name"
  [ -f "fuzz/$name.dict" ] && dict=(-dict="fuzz/$name.dict")
  # detect_leaks stays on; a hang longer than 10 s on one input is a finding too.
  "$build/fuzz/fuzz_$name" "${dict[@]}" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -max_len=4096 -print_final_stats=1 -artifact_prefix="$build/fuzz-artifacts/$name/" \
    "$work" "fuzz/corpus/$name" >"$logs/$name.log" 2>&1
  echo $? >"$logs/$name.rc"
}

running=0
for name in "${targets[@]}"; do
  echo "fuzzing $name for ${seconds}s"
  run_one "$name" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then wait -n; running=$((running - 1)); fi
done
wait

status=0
echo
printf '%-14s %14s  %s\n' target inputs result
for name in "${targets[@]}"; do
  runs=$(grep -E '^stat::number_of_executed_units:' "$logs/$name.log" | awk '{print $2}')
  rc=$(cat "$logs/$name.rc" 2>/dev/null || echo 1)
  if [ "$rc" -eq 0 ]; then result="no finding"; else result="FINDING (see $logs/$name.log)"; status=1; fi
  printf '%-14s %14s  %s\n' "$name" "${runs:-?}" "$result"
done
exit $status
