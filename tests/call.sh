#!/usr/bin/env bash
# The call between real browsers: headless chromium with fake devices, the room under wrangler dev, and
# the test runner, all inside one network namespace with only loopback; host.test.js adds the desktop host
# under Xvfb (built with its test hooks into build/host-test, as the host suite does), hence the D-Bus session
# of its own. Files run one after another, since each takes the room's port 8787 and CI may have two cores.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/env.sh
. scripts/lib.sh
# Arguments: test files of tests/call/ and node --test options (e.g. --test-name-pattern=gate).
test_args tests/call/*.test.js -- "$@"
exec scripts/netns.sh dbus-run-session -- node --test --test-concurrency=1 "${opts[@]}" "${files[@]}"
