#!/usr/bin/env bash
# The call benchmark (bench/call/bench.js), inside a fresh network namespace with only loopback.
# BENCH_SIZES=2,3,4 and BENCH_WINDOW_MS=10000 by default.
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/env.sh
exec scripts/netns.sh node bench/call/bench.js
