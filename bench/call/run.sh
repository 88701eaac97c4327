#!/usr/bin/env bash
# The call benchmark (bench/call/bench.js), inside a fresh network namespace with only loopback.
# BENCH_SIZES=2,4,8, BENCH_WINDOW_MS=10000 (in a call) and BENCH_IDLE_MS=60000 (out of it, hidden; 0 skips) by default.
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/env.sh
exec scripts/netns.sh node --experimental-websocket --no-warnings bench/call/bench.js
