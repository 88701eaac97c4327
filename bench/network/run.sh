#!/usr/bin/env bash
# The network benchmark (bench/network/bench.js) on the test network of tests/network, inside a fresh network
# namespace. BENCH_WINDOW_MS=20000 by default.
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/env.sh
export NET_PREFIX="tb$(od -An -N3 -tx1 /dev/urandom | tr -d ' \n')"
trap 'tests/network/cleanup.sh "$NET_PREFIX"' EXIT
scripts/netns.sh node bench/network/bench.js
