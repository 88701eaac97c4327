#!/usr/bin/env python3
"""cf_api end to end: a local HTTPS server with a test CA and a local CONNECT proxy, driven through the probe.

Runs inside a network namespace of its own (scripts/netns.sh), so the ports are free and nothing leaves loopback.
Usage: cf_api_e2e.py PROBE
       cf_api_e2e.py --wine PROBE.exe HELPER.exe   (the Windows build's WinHTTP client, under the caller's wine
                                                   prefix: HELPER --trust-root puts the test CA in its root store)
"""
import json
import os
import select
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from testca import make_test_ca

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from source import app_version  # noqa: E402

WINE = sys.argv[1] == "--wine"
PROBE = sys.argv[2] if WINE else sys.argv[1]
HTTPS_PORT, PROXY_PORT, CLOSED_PORT, UNTRUSTED_PORT = 9443, 9480, 9444, 9445
work = tempfile.mkdtemp(prefix="tagarel-cfapi-")


# WinHTTP under wine matches 127.0.0.1 against names only, and takes its CAs from the system's store alone.
CA, SRV_CERT, SRV_KEY = make_test_ca(work, dns="localhost" if WINE else None)
if WINE:
    subprocess.run(["wine", sys.argv[3], "--trust-root", CA], check=True, timeout=120)


hits = []  # paths of every request the API stand-in received


class Api(BaseHTTPRequestHandler):
    def log_message(self, *a):
        pass

    def handle_any(self):
        hits.append(self.path)
        length = int(self.headers.get("content-length") or 0)
        body = self.rfile.read(length).decode() if length else None
        echo = {"method": self.command, "path": self.path, "body": body,
                "headers": {k.lower(): v for k, v in self.headers.items()}}
        status = 403 if "forbidden" in self.path else 200
        payload = json.dumps({"success": status == 200, "echo": echo,
                              "errors": [] if status == 200 else [{"code": 9109, "message": "Não autorizado"}]})
        data = payload.encode()
        self.send_response(status)
        self.send_header("content-type", "application/json")
        self.send_header("content-length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = handle_any


server = ThreadingHTTPServer(("127.0.0.1", HTTPS_PORT), Api)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(SRV_CERT, SRV_KEY)
server.socket = ctx.wrap_socket(server.socket, server_side=True)
threading.Thread(target=server.serve_forever, daemon=True).start()

tunnels = []  # targets of the CONNECT requests the proxy served


def pipe(a, b):
    try:
        while True:
            r, _, _ = select.select([a, b], [], [], 10)
            if not r:
                return
            for s in r:
                data = s.recv(65536)
                if not data:
                    return
                (b if s is a else a).sendall(data)
    finally:
        a.close()
        b.close()


def proxy_client(c):
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = c.recv(4096)
        if not chunk:
            return c.close()
        head += chunk
    line = head.split(b"\r\n", 1)[0].decode()
    method, target, _ = line.split(" ", 2)
    if method != "CONNECT":
        c.sendall(b"HTTP/1.1 405 Method Not Allowed\r\ncontent-length: 0\r\n\r\n")
        return c.close()
    tunnels.append(target)
    host, port = target.rsplit(":", 1)
    upstream = socket.create_connection((host, int(port)))
    c.sendall(b"HTTP/1.1 200 Connection Established\r\n\r\n")
    pipe(c, upstream)


proxy = socket.socket()
proxy.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
proxy.bind(("127.0.0.1", PROXY_PORT))
proxy.listen(8)
threading.Thread(target=lambda: [threading.Thread(target=proxy_client, args=(proxy.accept()[0],), daemon=True).start()
                                 for _ in iter(int, 1)], daemon=True).start()

HOST = "localhost" if WINE else "127.0.0.1"
BASE = f"https://{HOST}:{HTTPS_PORT}/client/v4"
CLEAN_ENV = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}


def cf(args, base=BASE, ca=CA, env=None):
    cmd = ["wine", PROBE, base, "", json.dumps(args)] if WINE else [PROBE, base, ca, json.dumps(args)]
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=120, env=env or CLEAN_ENV)
    if out.returncode != 0:
        raise AssertionError(f"probe failed: {out.stderr}")
    return json.loads(out.stdout)


passed, failed = 0, 0


def case(name, fn):
    global passed, failed
    try:
        fn()
        passed += 1
        print(f"ok - {name}")
    except Exception as e:  # noqa: BLE001 - every failure is reported by name
        failed += 1
        print(f"FAIL - {name}: {e!r}")


def expect(cond, msg):
    if not cond:
        raise AssertionError(msg)


def ok_200():
    r = cf({"method": "POST", "path": "/accounts/abc/workers/scripts/x?y=1", "token": "  tok-123\n",
            "body": '{"a":"ç"}'})
    expect(r["ok"], r)
    status, text = r["value"]
    echo = json.loads(text)["echo"]
    expect(status == 200, status)
    expect(echo["method"] == "POST" and echo["path"] == "/client/v4/accounts/abc/workers/scripts/x?y=1", echo)
    expect(echo["headers"]["authorization"] == "Bearer tok-123", echo["headers"])
    expect(echo["headers"]["user-agent"] == "Tagarel/" + app_version(), echo["headers"])
    expect(echo["headers"]["content-type"] == "application/json", echo["headers"])
    expect(echo["body"] == '{"a":"ç"}', echo["body"])


def ok_no_body():
    r = cf({"method": "GET", "path": "/user/tokens/verify", "token": "t", "ctype": "text/plain"})
    expect(r["ok"], r)
    echo = json.loads(r["value"][1])["echo"]
    expect("content-type" not in echo["headers"] and echo["body"] is None, echo)


def forbidden_403():
    r = cf({"method": "GET", "path": "/accounts/forbidden", "token": "t"})
    expect(r["ok"], r)
    status, text = r["value"]
    expect(status == 403 and json.loads(text)["errors"][0]["code"] == 9109, r)


def expect_no_connection(r):
    expect(not r["ok"], r)
    err = r["error"]
    expect(err.startswith("sem conexão com a Cloudflare (") and err.endswith(")") and len(err) > 31, err)


def untrusted():
    # Without the test CA the certificate is checked against the system's store, which does not know it.
    expect_no_connection(cf({"method": "GET", "path": "/accounts", "token": "t"}, ca=""))


def untrusted_other_ca():
    # The Windows client trusts the system's store only, where the test CA now is: another CA's server is refused.
    other = os.path.join(work, "other")
    os.mkdir(other)
    _, cert, key = make_test_ca(other, dns="localhost")
    srv = ThreadingHTTPServer(("127.0.0.1", UNTRUSTED_PORT), Api)
    c = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    c.load_cert_chain(cert, key)
    srv.socket = c.wrap_socket(srv.socket, server_side=True)
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    before = len(hits)
    try:
        expect_no_connection(cf({"method": "GET", "path": "/accounts", "token": "t"},
                                base=f"https://{HOST}:{UNTRUSTED_PORT}/client/v4"))
        expect(hits[before:] == [], "the request reached a server with an untrusted certificate")
    finally:
        srv.shutdown()


def through_proxy():
    before = len(tunnels)
    env = dict(CLEAN_ENV, HTTPS_PROXY=f"http://127.0.0.1:{PROXY_PORT}")
    r = cf({"method": "GET", "path": "/accounts", "token": "t"}, env=env)
    expect(r["ok"] and r["value"][0] == 200, r)
    expect(tunnels[before:] == [f"127.0.0.1:{HTTPS_PORT}"], tunnels)


def unreachable():
    expect_no_connection(cf({"method": "GET", "path": "/accounts", "token": "t"},
                            base=f"https://{HOST}:{CLOSED_PORT}/client/v4"))


def refused_path():
    before = len(hits)
    for path in ["/zones", "/accounts/%2e%2e/zones", "/accounts%2f%2e%2e%2fzones",
                 "/user/tokens/verify/%2e%2e/%2e%2e/zones"]:
        r = cf({"method": "GET", "path": path, "token": "t"})
        expect(r == {"ok": False, "error": "caminho não permitido"}, (path, r))
    expect(hits[before:] == [], hits[before:])


cases = [("status and body for 200", ok_200), ("no body sends no content type", ok_no_body),
         ("403 is a result, not an error", forbidden_403), ("unreachable host", unreachable),
         ("refused path sends nothing", refused_path)]
if WINE:
    # WinHTTP takes the proxy from the system's settings, not from the environment.
    cases += [("another CA's certificate is refused", untrusted_other_ca)]
else:
    cases += [("untrusted certificate", untrusted), ("HTTPS_PROXY is used", through_proxy)]
for name, fn in cases:
    case(name, fn)

print(f"cf_api: {passed} passed, {failed} failed")
sys.exit(1 if failed else 0)
