#!/usr/bin/env bash
# The level meter benchmark (bench/meter/bench.js): one headless chromium, no network.
# BENCH_ROUNDS=3 and BENCH_WINDOW_MS=8000 by default.
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/env.sh
exec scripts/netns.sh node bench/meter/bench.js
