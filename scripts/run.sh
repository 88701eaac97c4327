#!/usr/bin/env bash
# Runs Tagarel on its local room: the room on 127.0.0.1:8787 (state kept in .data/) serving the web client
# beside it. Prints the invite code and the browser address, and stays in the foreground until Ctrl+C.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
scripts/setup.sh
. scripts/env.sh

PORT=8787
SERVER_ADDR="http://localhost:$PORT"
pids=()

stop_all() {
  trap - INT TERM EXIT
  for p in "${pids[@]}"; do kill -TERM -- "-$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
}
trap stop_all EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# ---- room -------------------------------------------------------------------------------------------------
# The group password is made once and kept in server/.dev.vars (outside git), which wrangler dev reads.
room_password() {
  local f=server/.dev.vars pass=""
  [ -f "$f" ] && pass=$(sed -n 's/^ROOM_PASSWORD=//p' "$f" | tail -n1 | sed "s/^[\"']//; s/[\"']\$//")
  if [ -z "$pass" ]; then
    # Made by the app's own function, in the form it gives the groups it creates.
    pass=$(node scripts/invite.js password)
    umask 077
    [ -f "$f" ] && [ -n "$(tail -c1 "$f")" ] && echo >> "$f"
    echo "ROOM_PASSWORD=$pass" >> "$f"
    chmod 600 "$f"
    echo "[run] new group password stored in $f" >&2
  fi
  printf '%s' "$pass"
}

invite_code() {
  printf '%s\n' "$2" | scripts/invite.sh --code "$1"
}

# Exit status 0 when our room answers /v on the port.
room_answers() {
  node -e '
    const r = require("http").get("http://127.0.0.1:" + process.argv[1] + "/v", { timeout: 1000 }, (res) => {
      let b = ""; res.on("data", (c) => (b += c));
      res.on("end", () => { try { process.exit(JSON.parse(b).app === "tagarel" ? 0 : 1); } catch { process.exit(1); } });
    });
    r.on("timeout", () => r.destroy()); r.on("error", () => process.exit(1));' "$PORT"
}

port_busy() {
  node -e '
    const s = require("net").connect(+process.argv[1], "127.0.0.1");
    s.on("connect", () => process.exit(0)); s.on("error", () => process.exit(1));' "$PORT"
}

start_room() {
  if port_busy; then
    echo "[run] port $PORT is already in use; stop whatever runs there first" >&2
    exit 1
  fi
  mkdir -p .data
  # wrangler's debug log records request addresses, passwords included: keep it beside the room's state.
  (cd server && WRANGLER_LOG_PATH="$ROOT/.data/wrangler.log" exec setsid wrangler dev --ip 127.0.0.1 \
    --port "$PORT" --persist-to "$ROOT/.data" --show-interactive-dev-session=false) &
  room_pid=$!
  pids+=("$room_pid")
  for _ in $(seq 1 600); do
    if room_answers; then return 0; fi
    kill -0 "$room_pid" 2>/dev/null || { echo "[run] the room did not start" >&2; exit 1; }
    sleep 0.2
  done
  echo "[run] the room did not answer on port $PORT" >&2
  exit 1
}

PASS=$(room_password)
start_room
CODE=$(invite_code "$SERVER_ADDR" "$PASS")
cat <<EOF

  Tagarel is running on its local room ($SERVER_ADDR).

  Invite code:  $CODE
  Open:         $SERVER_ADDR/#$CODE

  Ctrl+C stops it.

EOF
# ---- end of room ------------------------------------------------------------------------------------------

# ---- desktop host -----------------------------------------------------------------------------------------
# Where a display exists, the desktop host opens too. Its page lives on its own origin, so the room's address
# and password go into its manual form ("Já tenho um servidor"); 127.0.0.1 rather than localhost, because the
# page forgets a stored "localhost:8787" address, which is the browser edition's local test server.
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  echo "[run] building the desktop host (build/host)" >&2
  if cmake -S host --preset linux >/dev/null && cmake --build build/host -j"$(nproc)" >/dev/null; then
    setsid build/host/tagarel &
    pids+=("$!")
    cat <<EOF
  Desktop host: in "Já tenho um servidor", use
    Servidor:        http://127.0.0.1:$PORT
    Senha do grupo:  $PASS

EOF
  else
    echo "[run] the desktop host did not build; the browser edition above still works" >&2
  fi
fi
# ---- end of desktop host ----------------------------------------------------------------------------------

wait "${pids[@]}"
