#!/usr/bin/env bash
# Host suite: built with every warning an error, clang-tidy over its sources, the core library's unit tests (ctest),
# cf_api end to end against a local HTTPS server and proxy, the real window under Xvfb, and the Windows edition's
# parts without Qt under wine. Builds the host with its test hooks into build/host-test.
set -uo pipefail
cd "$(dirname "$0")/.."
build=build/host-test  # the host-test preset's
jobs=$(nproc 2>/dev/null || echo 2)
export PYTHONDONTWRITEBYTECODE=1  # the scripts share tests/host/testca.py; no __pycache__ in the tree
. scripts/lib.sh

cmake -S host --preset host-test >/dev/null || exit 1
cmake --build "$build" -j"$jobs" || exit 1

tidy() {
  # Our own sources as this build compiles them (not moc's output or the embedded assets), one per core at a time.
  python3 -c 'import json, os, sys
own = os.path.abspath("host") + os.sep
print("\n".join(sorted({e["file"] for e in json.load(open(sys.argv[1])) if e["file"].startswith(own)})))' \
    "$build/compile_commands.json" \
    | xargs -P"$jobs" -n1 clang-tidy -p "$build" --quiet 2> >(grep -v -E '^[0-9]+ warnings? (and [0-9]+ errors? )?generated' >&2)
}

# Its libraries are built first, outside the namespace: their sources come from the package archive.
windows() { scripts/windows-deps.sh && scripts/netns.sh tests/host/windows.sh "$build"; }

steps host
step clang-tidy tidy
# A build that built no test fails here rather than passing.
step "unit tests" ctest --test-dir "$build" --output-on-failure --no-tests=error -j"$jobs"
step "cf_api end to end" scripts/netns.sh python3 tests/host/cf_api_e2e.py "$build/tagarel_cfapi_probe"
# A D-Bus session of its own, so the secret store and nothing else of the machine's is used.
step window scripts/netns.sh dbus-run-session -- python3 tests/host/window_tests.py "$build" \
  2> >(grep -v 'Failed to set fd limit' >&2)
step "Windows edition under wine" windows
steps_end
