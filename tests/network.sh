#!/usr/bin/env bash
# Calls over real links (tests/network/): the test runner's own fresh network namespace is the "internet"
# (room, TURN relay), each member a named namespace behind its router. The names carry a prefix of this run;
# whatever of them a crash leaves behind (namespaces, the processes in them) is removed on the way out.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/env.sh
export NET_PREFIX="tg$(od -An -N3 -tx1 /dev/urandom | tr -d ' \n')"
trap 'tests/network/cleanup.sh "$NET_PREFIX"' EXIT
# Arguments: test files of tests/network/ and node --test options.
opts=() files=()
for a in "$@"; do case "$a" in -*) opts+=("$a") ;; *) files+=("$a") ;; esac; done
[ ${#files[@]} -gt 0 ] || files=(tests/network/*.test.js)
# Each file builds its network in a fresh namespace of its own (and its room takes the same address).
rc=0
for f in "${files[@]}"; do
  scripts/netns.sh node --test ${opts[@]+"${opts[@]}"} "$f" || rc=1
done
exit $rc
