#!/usr/bin/env bash
# Runs every test of the project. Each suite lives in tests/<suite>.sh; all of them run, and the
# script fails when any failed.
set -uo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh || exit 1
. scripts/env.sh

failed=()
for suite in lint server host client call network wizard package; do
  # A suite gone missing is a failure, not a pass with fewer tests.
  if [ ! -x "tests/$suite.sh" ]; then failed+=("$suite"); echo "=== $suite: MISSING (tests/$suite.sh)"; continue; fi
  echo "=== $suite"
  start=$(date +%s)
  if "tests/$suite.sh"; then echo "=== $suite: ok ($(( $(date +%s) - start )) s)"
  else failed+=("$suite"); echo "=== $suite: FAILED ($(( $(date +%s) - start )) s)"; fi
done
if [ ${#failed[@]} -gt 0 ]; then echo "failed suites: ${failed[*]}"; exit 1; fi
echo "all suites passed"
