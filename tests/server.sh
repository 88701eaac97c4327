#!/usr/bin/env bash
# The room suite: server/index.js in workerd (Miniflare, and once under wrangler dev) over real WebSockets,
# inside a network namespace that has only loopback.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/env.sh
exec scripts/netns.sh node --test --test-reporter=spec tests/server/
