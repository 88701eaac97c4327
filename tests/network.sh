#!/usr/bin/env bash
# Calls over real links (tests/network/): the test runner's own fresh network namespace is the "internet"
# (room, TURN relay), each member a named namespace behind its router. The names carry a prefix of this run;
# whatever of them a crash leaves behind (namespaces, the processes in them) is removed on the way out.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/env.sh
export NET_PREFIX="tg$(od -An -N3 -tx1 /dev/urandom | tr -d ' \n')"
cleanup() {
  for ns in $(ip netns list | awk '{print $1}' | grep "^$NET_PREFIX" || true); do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$pid" 2>/dev/null || true; done
    ip netns del "$ns" 2>/dev/null || true
  done
}
trap cleanup EXIT
# Arguments: test files of tests/network/ and node --test options.
opts=() files=()
for a in "$@"; do case "$a" in -*) opts+=("$a") ;; *) files+=("$a") ;; esac; done
[ ${#files[@]} -gt 0 ] || files=(tests/network/*.test.js)
scripts/netns.sh node --test --test-concurrency=1 ${opts[@]+"${opts[@]}"} "${files[@]}"
