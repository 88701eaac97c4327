#!/usr/bin/env bash
# The call benchmark (bench/call/bench.js), inside a fresh network namespace with only loopback.
# BENCH_SIZES=2,4,8, BENCH_WINDOW_MS=10000 (in a call) and BENCH_IDLE_MS=60000 (out of it, hidden; 0 skips) by default;
# BENCH_CALL=0 skips those passes and the baseline. Then the mesh beside the SFU (the local stand-in): voice at
# BENCH_SFU_SIZES=4,8,12 members, a screen to BENCH_SCREEN_WATCHERS=2,4,8 watchers after BENCH_SCREEN_WARMUP_MS=10000;
# BENCH_SFU=0 skips them, BENCH_SFU_SHIPPED=1 keeps the page's switches (no pass below them goes to the SFU).
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/env.sh
exec scripts/netns.sh node --experimental-websocket --no-warnings bench/call/bench.js
