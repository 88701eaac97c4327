#!/usr/bin/env bash
# The server wizard and the owner's maintenance against a local stand-in of the Cloudflare API (tests/lib/cloudflare.js)
# that really runs what is uploaded: chromium with a stand-in bridge over the host's own cf_api code, and the desktop
# host itself under Xvfb. All inside one loopback-only network namespace, with a D-Bus session of its own for the
# host's secret store.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/env.sh
export PYTHONDONTWRITEBYTECODE=1
. scripts/lib.sh
# Arguments: test files of tests/wizard/ and node --test options (e.g. --test-name-pattern=rotation).
test_args tests/wizard/*.test.js -- "$@"
exec scripts/netns.sh dbus-run-session -- node --test --test-concurrency=1 "${opts[@]}" "${files[@]}"
