#!/usr/bin/env bash
# Host benchmark: builds the shipped host (build/host-bench) and compares it with Debian's chromium --app on the same page.
set -euo pipefail
cd "$(dirname "$0")/../.."
# A build of its own under an application id of its own: a copy of the host the user (or another test) runs
# would otherwise take the benchmark's start as a second launch and keep it from opening a window.
build=build/host-bench  # the host-bench preset's
cmake -S host --preset host-bench >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null
# No D-Bus session: neither program reaches a secret store or anything else of the desktop's.
export DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent
exec scripts/netns.sh node --experimental-websocket --no-warnings bench/host/bench.js "$build/tagarel"
