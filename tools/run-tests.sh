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

# Each file runs under node's test runner with a ceiling of its own: base seconds on a
# quiet 4-core machine, scaled with the machine's shortage (tests/wait.mjs) as the file
# starts; VZ_TEST_FILE_CEILING (seconds) replaces the base. A file past it fails under
# its name, what it started is ended, and the run goes on (tools/run-test-files.mjs).
run_node_tests() {
  local label=$1 concurrency=$2 ceiling=$3; shift 3
  local files=()
  for d in "$@"; do
    [ -d "$d" ] && while IFS= read -r f; do files+=("$f"); done < <(find "$d" -name '*.test.mjs' | sort)
  done
  [ ${#files[@]} -eq 0 ] && return 0
  step "$label"
  VZ_BUILD="$build" node tools/run-test-files.mjs --concurrency "$concurrency" --ceiling "$ceiling" "${files[@]}" 2>&1 | tee "$log"
  [ "${PIPESTATUS[0]}" -eq 0 ] || status=1
  local line p f
  line=$(grep -E '^tests: [0-9]+ passed, [0-9]+ failed$' "$log" | tail -1)
  p=$(sed -E 's/^tests: ([0-9]+) passed.*/\1/' <<<"$line")
  f=$(sed -E 's/.* ([0-9]+) failed$/\1/' <<<"$line")
  passed=$((passed + ${p:-0})); failed=$((failed + ${f:-0}))
}

# Each headless Chromium takes about two cores at its peak and each app run about
# four (web view processes and a software-drawn avatar); more at once on fewer cores
# only makes every wait longer. `nproc` honours taskset.
cores=$(nproc)
clamp() { local v=$1; ((v < $2)) && v=$2; ((v > $3)) && v=$3; echo "$v"; }
run_node_tests "node" "$cores" 120 tests/node
run_node_tests "pages (Chromium)" "$(clamp $((cores / 4)) 1 4)" 600 tests/page
run_node_tests "app (Xvfb)" "$(clamp $((cores / 8)) 1 2)" 900 tests/e2e

[ $status -ne 0 ] && [ $failed -eq 0 ] && failed=1  # a runner failed without counting it
echo
echo "all: $passed passed, $failed failed"
exit $status
