#!/usr/bin/env bash
# Every test: C++ units (CTest), node tests of pure modules, page tests in headless
# Chromium, and end-to-end checks of the real app under Xvfb. Ends with one line
# that adds up all runners.
set -uo pipefail
build=${1:-build}
cd "$(dirname "$0")/.."
status=0
passed=0
failed=0
log=$(mktemp)
trap 'rm -f "$log"' EXIT
step() { echo; echo "== $*"; }

step "C++ (ctest)"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" 2>&1 | tee "$log"
[ "${PIPESTATUS[0]}" -eq 0 ] || status=1
if line=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$log"); then
  total=$(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$line")
  bad=$(sed -E 's/.*passed, ([0-9]+) tests failed.*/\1/' <<<"$line")
  passed=$((passed + total - bad)); failed=$((failed + bad))
fi

run_node_tests() {
  local label=$1 concurrency=$2; shift 2
  local files=()
  for d in "$@"; do
    [ -d "$d" ] && while IFS= read -r f; do files+=("$f"); done < <(find "$d" -name '*.test.mjs' | sort)
  done
  [ ${#files[@]} -eq 0 ] && return 0
  step "$label"
  VZ_BUILD="$build" node --test --test-reporter=spec --test-concurrency="$concurrency" "${files[@]}" 2>&1 | tee "$log"
  [ "${PIPESTATUS[0]}" -eq 0 ] || status=1
  local p f
  p=$(grep -E '^ℹ pass [0-9]+' "$log" | tail -1 | awk '{print $3}')
  f=$(grep -E '^ℹ fail [0-9]+' "$log" | tail -1 | awk '{print $3}')
  passed=$((passed + ${p:-0})); failed=$((failed + ${f:-0}))
}

# Each headless Chromium takes about two cores at its peak and each app run about
# four (web view processes and a software-drawn avatar); more at once on fewer cores
# only makes every wait longer. `nproc` honours taskset.
cores=$(nproc)
clamp() { local v=$1; ((v < $2)) && v=$2; ((v > $3)) && v=$3; echo "$v"; }
run_node_tests "node" "$cores" tests/node
run_node_tests "pages (Chromium)" "$(clamp $((cores / 4)) 1 4)" tests/page
run_node_tests "app (Xvfb)" "$(clamp $((cores / 8)) 1 2)" tests/e2e

[ $status -ne 0 ] && [ $failed -eq 0 ] && failed=1  # a runner failed without counting it
echo
echo "all: $passed passed, $failed failed"
exit $status
