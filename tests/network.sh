#!/usr/bin/env bash
# Calls over real links (tests/network/): the test runner's own fresh network namespace is the "internet"
# (room, TURN relay), each member a named namespace behind its router. The names carry a prefix of this run;
# whatever of them a crash leaves behind (namespaces, the processes in them) is removed on the way out.
set -uo pipefail
cd "$(dirname "$0")/.."
. scripts/env.sh
. scripts/lib.sh
export NET_PREFIX="tg$(od -An -N3 -tx1 /dev/urandom | tr -d ' \n')"
trap 'tests/network/cleanup.sh "$NET_PREFIX"' EXIT
# Arguments: test files of tests/network/ and node --test options.
test_args tests/network/*.test.js -- "$@"
# Each file builds its network in a fresh namespace of its own (and its room takes the same address).
steps network
for f in "${files[@]}"; do
  step "$(basename "$f")" scripts/netns.sh node --test "${opts[@]}" "$f"
done
steps_end
