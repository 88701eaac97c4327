#!/usr/bin/env bash
# Runs a command in a fresh network namespace that has only loopback, so that tests reach nothing else.
set -euo pipefail
if [ "$(id -u)" -eq 0 ]; then
  exec unshare -n -- sh -c 'ip link set lo up && exec "$@"' sh "$@"
else
  exec unshare -r -n -- sh -c 'ip link set lo up && exec "$@"' sh "$@"
fi
