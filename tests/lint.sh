#!/usr/bin/env bash
# Lint that needs no build: ESLint over every script, and clang-format's check of the host's C++.
# (The host's compiler warnings and clang-tidy run in the host suite, which builds it.)
set -uo pipefail
cd "$(dirname "$0")/.."
. scripts/env.sh
. scripts/lib.sh

cxx_format() {
  # Tracked and new files alike, so a file not yet committed is checked too; one deleted but not yet committed is not.
  local cxx
  mapfile -t cxx < <(git ls-files --cached --others --exclude-standard -- 'host/*.cpp' 'host/*.hpp' 'host/*.h' \
    | while read -r f; do [ ! -f "$f" ] || echo "$f"; done)
  [ ${#cxx[@]} -eq 0 ] || clang-format --dry-run --Werror "${cxx[@]}" || { echo "fix with: clang-format -i <file>"; return 1; }
}

steps lint
step eslint eslint --max-warnings=0 .
step clang-format cxx_format
steps_end
