#!/usr/bin/env bash
# Every test: C++ units (CTest), node tests of pure modules, page tests in headless
# Chromium, and end-to-end checks of the real app under Xvfb.
set -uo pipefail
build=${1:-build}
cd "$(dirname "$0")/.."
status=0
step() { echo; echo "== $*"; }

step "C++ (ctest)"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" || status=1

run_node_tests() {
  local label=$1; shift
  local files=()
  for d in "$@"; do
    [ -d "$d" ] && while IFS= read -r f; do files+=("$f"); done < <(find "$d" -name '*.test.mjs' | sort)
  done
  [ ${#files[@]} -eq 0 ] && return 0
  step "$label"
  VZ_BUILD="$build" node --test --test-reporter=spec "${NODE_TEST_ARGS[@]}" "${files[@]}" || status=1
}

NODE_TEST_ARGS=()
run_node_tests "node" tests/node
NODE_TEST_ARGS=(--test-concurrency=2)
run_node_tests "pages (Chromium)" tests/page
NODE_TEST_ARGS=(--test-concurrency=1)
run_node_tests "app (Xvfb)" tests/e2e

echo
if [ $status -eq 0 ]; then echo "Todos os testes passaram."; else echo "Há testes falhando."; fi
exit $status
