#!/usr/bin/env bash
# The Windows edition's parts without Qt, cross-built with mingw-w64 and tested under wine: the core's unit tests
# and the Windows platform file's (windows of real processes, the installer launch, the session's end, the update
# over WinHTTP from a local HTTPS site), and cf_api end to end over WinHTTP. Takes the Linux build folder, whose
# tagarel_embed makes the embedded assets.
# Runs inside a network namespace of its own (scripts/netns.sh); wine, its display and the site are this run's. The
# libraries must be there already (scripts/windows-deps.sh, which needs the package archive, and which the host suite
# runs before this).
set -uo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib.sh
linux_build=${1:?usage: windows.sh LINUX_BUILD_DIR}
build=build/host-windows  # the windows-cross-test preset's
jobs=$(nproc 2>/dev/null || echo 2)

[ -f build/windows-deps/prefix/.stamp ] || { echo "windows: no libraries in build/windows-deps: run scripts/windows-deps.sh"; exit 1; }
cmake -S host --preset windows-cross-test -DTAGAREL_EMBED_TOOL="$(realpath "$linux_build")/tagarel_embed" >/dev/null || exit 1
# The preset's pkg-config settings hold for a configure the build reruns too.
(cd host && cmake --build --preset windows-cross-test -j"$jobs") || exit 1

tmp=$(mktemp -d /tmp/tagarel-wine.XXXXXX)
pids=()
cleanup() {
  WINEPREFIX="$tmp/prefix" wineserver -k 2>/dev/null
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT

# A display of its own: Xvfb picks a free number and tells it.
Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x800x24 3>"$tmp/display" >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -s "$tmp/display" ] && break; sleep 0.1; done
[ -s "$tmp/display" ] || { echo "Xvfb did not start"; exit 1; }
export DISPLAY=":$(cat "$tmp/display")"
export WINEPREFIX="$tmp/prefix" WINEDEBUG=-all WINEARCH=win64
# No .NET or HTML engine downloads at the first start.
export WINEDLLOVERRIDES="mscoree,mshtml="
wineboot -i >/dev/null 2>&1
# One wine server for the whole run: otherwise it ends a few seconds after each program and every probe pays for
# starting it and wine's services again, which on a busy machine can take most of a probe's deadline.
wineserver -p
# The stand-in for msiexec: the test executable records how it was started.
cp "$build/tagarel_platform_tests.exe" "$WINEPREFIX/drive_c/windows/system32/msiexec.exe"
export WINEDLLOVERRIDES="mscoree,mshtml=;msiexec.exe=n" TAGAREL_TEST_MSIEXEC=1

# The release site: an HTTPS server on this namespace's loopback, on a port it picks, with a test CA that the run
# puts into its wine prefix's root store (WinHTTP takes no other; under wine it matches the certificate by name).
mkdir -p "$tmp/site"
(cd tests/host && python3 -c 'import sys, testca; testca.make_test_ca(sys.argv[1], dns="localhost")' "$tmp") \
  || { echo "no test CA"; exit 1; }
wine "$build/tagarel_platform_tests.exe" --trust-root "$tmp/ca.pem" || { echo "the test CA was not trusted"; exit 1; }
python3 -u -c '
import functools, http.server, ssl, sys
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[1])
handler.func.log_message = lambda *a: None
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(sys.argv[2], sys.argv[3])
server.socket = ctx.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()' "$tmp/site" "$tmp/srv.pem" "$tmp/srv.key" >"$tmp/port" &
pids+=($!)
for _ in $(seq 100); do [ -s "$tmp/port" ] && break; sleep 0.1; done
[ -s "$tmp/port" ] || { echo "the site did not start"; exit 1; }
export TAGAREL_TEST_SITE="https://localhost:$(cat "$tmp/port")" TAGAREL_TEST_SITE_DIR="$tmp/site"

in_tmp() { (cd "$tmp" && "$@"); }
steps windows
for t in tagarel_core_tests tagarel_platform_tests; do
  step "$t.exe under wine" in_tmp wine "$PWD/$build/$t.exe"
done
step "cf_api end to end over WinHTTP" \
  python3 tests/host/cf_api_e2e.py --wine "$build/tagarel_cfapi_probe.exe" "$build/tagarel_platform_tests.exe"
steps_end
