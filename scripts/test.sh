#!/usr/bin/env bash
# Runs every test of the project. Each suite lives in tests/<suite>.sh; all of them run, and the
# script fails when any failed.
set -uo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh || exit 1
. scripts/env.sh
. scripts/lib.sh

steps suites ===
for suite in lint server host client call network wizard package; do
  # A suite gone missing is a failure (bash says the file is not there), not a pass with fewer tests.
  step "$suite" "tests/$suite.sh"
done
steps_end
