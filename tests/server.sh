#!/usr/bin/env bash
# The room suite: server/index.js in workerd (Miniflare, and once under wrangler dev) over real WebSockets,
# inside a network namespace that has only loopback.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/env.sh
. scripts/lib.sh
# Arguments: test files of tests/server/ and node --test options (e.g. --test-name-pattern=ping).
test_args tests/server/ -- "$@"
# A test that waits forever (for a close that never comes, say) fails by name instead of holding up CI.
exec scripts/netns.sh node --test --test-reporter=spec --test-timeout=120000 "${opts[@]}" "${files[@]}"
