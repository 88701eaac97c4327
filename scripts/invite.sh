#!/usr/bin/env bash
# Prints the invite link of a group server, ADDRESS/#QV1.<code>, for a room put up by hand (wrangler deploy).
# The password is read from standard input (asked for without echo on a terminal), never from the command line,
# where other users and the shell's history would see it. --code prints the invite code alone.
#   scripts/invite.sh https://tagarel.<subdomain>.workers.dev
set -euo pipefail
what="link"
[ "${1:-}" = "--code" ] && { what=code; shift; }
addr="${1:-}"
if ! [[ "$addr" =~ ^https?://[^/[:space:]]+ ]]; then
  echo "usage: scripts/invite.sh [--code] https://tagarel.<subdomain>.workers.dev  (password on standard input)" >&2
  exit 2
fi
if [ -t 0 ]; then IFS= read -rs -p "Senha do grupo: " pass; echo >&2; else IFS= read -r pass || true; fi
[ -n "$pass" ] || { echo "invite: empty password" >&2; exit 2; }
# The page's own functions make it (scripts/invite.js).
INVITE_PASS="$pass" exec node "$(dirname "$0")/invite.js" "$what" "$addr"
