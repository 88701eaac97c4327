#!/usr/bin/env bash
# Host benchmark: builds the shipped host (build/host) and compares it with Debian's chromium --app on the same page.
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake -S host -B build/host -DTAGAREL_BUILD_TESTS=OFF >/dev/null
cmake --build build/host -j"$(nproc)" >/dev/null
# No D-Bus session: neither program reaches a secret store or anything else of the desktop's.
export DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent
exec scripts/netns.sh node --experimental-websocket --no-warnings bench/host/bench.js build/host/tagarel
