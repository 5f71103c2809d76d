#!/usr/bin/env bash
# Builds everything under AddressSanitizer + UndefinedBehaviorSanitizer with
# warnings as errors and runs every test. Usage: scripts/test.sh [ctest args]
# A test that fails is run once more; one that then passes is named at the
# end as flaky, to be mended, and does not fail the run.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake --preset asan >/dev/null
cmake --build --preset asan -- -k 0
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0
ctest --preset asan --repeat until-pass:2 "$@" 2>&1 | tee "$log" || status=$?
flaky=$(sed -nE 's/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: ([^ ]+) .*\*\*\*(Failed|Exception|Timeout).*/\1/p' "$log" | sort -u)
if [ -n "$flaky" ]; then
  echo
  echo "tests that failed at least once (flaky where they passed on their second run):"
  echo "$flaky" | sed 's/^/  /'
fi
exit "$status"
