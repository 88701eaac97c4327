#!/usr/bin/env bash
# Lint that needs no build: ESLint over every script, and clang-format's check of the host's C++.
# (The host's compiler warnings and clang-tidy run in the host suite, which builds it.)
set -uo pipefail
cd "$(dirname "$0")/.."
. scripts/env.sh

failed=()
echo "--- lint: eslint"
eslint --max-warnings=0 . || failed+=(eslint)
echo "--- lint: clang-format"
# Tracked and new files alike, so a file not yet committed is checked too.
mapfile -t cxx < <(git ls-files --cached --others --exclude-standard -- 'host/*.cpp' 'host/*.hpp' 'host/*.h')
if [ ${#cxx[@]} -gt 0 ]; then
  clang-format --dry-run --Werror "${cxx[@]}" || { failed+=(clang-format); echo "fix with: clang-format -i <file>"; }
fi

if [ ${#failed[@]} -gt 0 ]; then echo "lint: failed: ${failed[*]}"; exit 1; fi
echo "lint: all passed"
