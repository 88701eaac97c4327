#!/usr/bin/env bash
# Room benchmark: N = 2, 10, 50 members, the room beside a baseline that stores nothing. Prints a table.
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/setup.sh
. scripts/env.sh
exec scripts/netns.sh node bench/room/bench.js "$@"
