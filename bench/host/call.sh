#!/usr/bin/env bash
# The host in a call (bench/host/call.js): builds the host with its test hooks into build/host-test, as the call
# suite does, and runs the room, a headless member and the host inside a fresh network namespace.
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/env.sh
build=build/host-test  # the host-test preset's
cmake -S host --preset host-test >/dev/null
cmake --build "$build" --target tagarel -j"$(nproc)" >/dev/null
export DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent
exec scripts/netns.sh node --experimental-websocket --no-warnings bench/host/call.js "$build/tagarel"
