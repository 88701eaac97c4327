#!/usr/bin/env bash
# The web client's tests: pure helpers under node:test, then the page in chromium against the real room,
# all inside one loopback-only network namespace.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/env.sh
. scripts/lib.sh
# Arguments: test files of tests/client/ and node --test options (e.g. --test-name-pattern=narrow).
test_args tests/client/pure.test.js tests/client/e2e.test.js tests/client/hostile.test.js tests/client/firefox.test.js -- "$@"
exec scripts/netns.sh node --test --test-concurrency=1 "${opts[@]}" "${files[@]}"
