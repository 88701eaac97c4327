#!/usr/bin/env python3
"""The real host window under Xvfb, with openbox as window manager and trayer as tray.

Run inside a network namespace and a D-Bus session of its own:
  scripts/netns.sh dbus-run-session -- python3 tests/host/window_tests.py BUILD_DIR [CASE...]
BUILD_DIR holds a tagarel built with TAGAREL_TEST_HOOKS=ON (page script, console log, foreign start page); CASE
names cases to run alone, by their function's name.
"""
import hashlib
import http.server
import json
import os
import re
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import traceback

from testca import make_test_ca

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from desk import check, desktop, log, run, spawn, started, stop_all, stop_since, tally, wait_for  # noqa: E402
from source import app_version  # noqa: E402

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
APP = os.path.join(os.path.abspath(sys.argv[1]), "tagarel")
HERE = os.path.dirname(os.path.abspath(__file__))
CLIENT_FILES = ["index.html", "style.css", "config.js", "app.js", "logo.svg", "icon-192.png", "icon-512.png",
                "manifest.webmanifest", "rnnoise.wasm"]
SCREEN_W, SCREEN_H = 1600, 1000
FOREIGN_PORT = 9201

work = tempfile.mkdtemp(prefix="tagarel-window-")


# --- the desktop -------------------------------------------------------------------------------------------------
home = os.path.join(work, "home")
os.makedirs(home)
runtime = os.path.join(work, "run")
os.makedirs(runtime, mode=0o700)
display, _ = desktop(f"{SCREEN_W}x{SCREEN_H}", tray=True, keyring={"HOME": home})
os.environ["DISPLAY"] = display
os.environ["NO_AT_BRIDGE"] = "1"


# The "default browser" of this desktop records what it is asked to open.
opened_log = os.path.join(work, "opened.txt")
browser = os.path.join(work, "browser.sh")
with open(browser, "w") as f:
    f.write(f'#!/bin/sh\necho "$1" >> {opened_log}\n')
os.chmod(browser, 0o755)
os.makedirs(os.path.join(home, ".local/share/applications"))
os.makedirs(os.path.join(home, ".config"))
with open(os.path.join(home, ".local/share/applications/test-browser.desktop"), "w") as f:
    f.write(f"[Desktop Entry]\nType=Application\nName=test browser\nExec={browser} %u\n"
            "MimeType=x-scheme-handler/http;x-scheme-handler/https;\n")
with open(os.path.join(home, ".config/mimeapps.list"), "w") as f:
    f.write("[Default Applications]\nx-scheme-handler/http=test-browser.desktop\n"
            "x-scheme-handler/https=test-browser.desktop\n")


def opened():
    try:
        with open(opened_log) as f:
            return f.read().split()
    except OSError:
        return []


def app_env(**extra):
    env = dict(os.environ, HOME=home, XDG_RUNTIME_DIR=runtime, TAGAREL_TEST_LOG="1",
               TAGAREL_TEST_CHROMIUM_FLAGS="--use-fake-device-for-media-stream")
    env.update(extra)
    return env


class App:
    def __init__(self, name, exe=None, **env):
        self.log_path = os.path.join(work, f"{name}.log")
        self.out = open(self.log_path, "w")
        self.proc = spawn([exe or APP], env=app_env(**env), stdout=self.out, stderr=subprocess.STDOUT)

    def text(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def result(self, timeout=60):
        m = wait_for("the page's RESULT", lambda: re.search(r"^\[page\] RESULT (.*)$", self.text(), re.M), timeout)
        return json.loads(m.group(1)) if m else {}

    def windows(self):
        """Our top-level window ids by size: the main window is the large one, the tray icon the small one."""
        ids = run("xdotool", "search", "--pid", str(self.proc.pid), "--name", "^Tagarel$").split()
        out = []
        for wid in ids:
            g = geometry(wid)
            if g:
                out.append((wid, g))
        return out

    def main_window(self):
        for wid, g in self.windows():
            if g[2] >= 700 and g[3] >= 400:
                return wid
        return None

    def tray_icon(self):
        for wid, g in self.windows():
            if 8 <= g[2] <= 64 and 8 <= g[3] <= 64:
                return wid, g
        return None

    def wait_exit(self, timeout=30):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None


def geometry(wid):
    out = run("xdotool", "getwindowgeometry", "--shell", wid)
    v = dict(line.split("=", 1) for line in out.splitlines() if "=" in line)
    try:
        return int(v["X"]), int(v["Y"]), int(v["WIDTH"]), int(v["HEIGHT"])
    except KeyError:
        return None


def mapped(wid):
    return "IsViewable" in run("xwininfo", "-id", wid)


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def secret_on_disk(secret):
    for base, _, files in os.walk(home):
        for name in files:
            try:
                with open(os.path.join(base, name), "rb") as f:
                    if secret.encode() in f.read():
                        return os.path.join(base, name)
            except OSError:
                pass
    return None


def page_script(secret):
    """page_checks.js with the secret of this run in it."""
    path = os.path.join(work, f"page-{secret}.js")
    with open(os.path.join(HERE, "page_checks.js")) as f, open(path, "w") as out:
        out.write(f.read().replace("__SECRET__", secret))
    return path


secret = "s3gr3d0-" + os.urandom(6).hex()


# --- the cases: each starts the copies of the host it needs; whatever it leaves running is ended after it, and a
# case that raises fails alone ---------------------------------------------------------------------------------------
cases = []
after_case = []  # what the running case asks to be undone after it, pass or fail


def case(fn):
    cases.append(fn)
    return fn


@case
def page_and_bridge():
    """The page, its bridge and its permissions, in the real window."""
    app = App("main", TAGAREL_TEST_SCRIPT=page_script(secret))
    r = app.result()
    check("the page loads from the embedded assets", "[host] loaded ok app://tagarel/index.html" in app.text(),
          app.text()[-2000:])
    check("the bridge is there when app.js runs", r.get("host") == "linux" and r.get("bodyClass") == "desktop", r)
    for name in CLIENT_FILES:
        got = r.get("assets", {}).get(name)
        check(f"asset {name} served byte for byte", got and got[0] == 200 and got[2] == sha256(
            os.path.join(ROOT, "client", name)), got)
    check("worker_source returns server/index.js byte for byte",
          r.get("worker") == sha256(os.path.join(ROOT, "server", "index.js")), r.get("worker"))
    check("a microphone request is granted without a prompt", r.get("mic") == 1, r.get("mic"))
    check("a camera request is not granted", r.get("cam") == "NotAllowedError", r.get("cam"))
    check("secrets round trip through the secret store",
          r.get("secrets") == [None, None, None, secret, None, None], r.get("secrets"))
    check("the secret is never on disk in the clear", secret_on_disk(secret) is None, secret_on_disk(secret))
    check("an unknown command rejects clearly", r.get("unknown") == "comando desconhecido: nope", r.get("unknown"))
    check("a wrong argument rejects clearly",
          r.get("badArg") == 'argumento inválido para cf_api: "path" deve ser texto', r.get("badArg"))
    check("version", r.get("version") == app_version(), r.get("version"))
    check("hide_share_bar answers null", r.get("shareBar") == {"ok": None}, r.get("shareBar"))
    for cmd in ("checkUpdate", "installUpdate"):
        err = (r.get(cmd) or {}).get("err", "")
        check(f"{cmd} without network fails with the updater's text",
              err.startswith("cannot fetch the update manifest: "), r.get(cmd))
    check("openUrl answers for https", r.get("openHttps") == {"ok": None}, r.get("openHttps"))
    want = ["https://example.invalid/linked", "https://example.invalid/opened"]
    got = wait_for("the default browser", lambda: set(want) <= set(opened()) and opened(), timeout=15)
    check("a _blank link and openUrl go to the default browser", got, opened())
    # The engine reports a script's navigation as a link click: it goes outside too, never into the window.
    check("the window never leaves its own origin", r.get("location") == "app://tagarel/index.html",
          (r.get("location"), opened()))
    check("openUrl refuses other schemes", r.get("openFile") == "endereço não permitido", r.get("openFile"))


@case
def window():
    """The window: its size and place, its minimum, the edge grips and the title bar."""
    app = App("window")
    wait_for("the page", lambda: "[host] loaded ok" in app.text(), timeout=60)
    main = wait_for("the main window", app.main_window)
    g = geometry(main) if main else None
    check("the window opens at 1000x640", g and g[2:] == (1000, 640), g)
    check("the window opens centred", g and abs(g[0] - (SCREEN_W - 1000) // 2) <= 2 and
          abs(g[1] - (SCREEN_H - 640) // 2) <= 2, g)
    run("xdotool", "windowsize", main, "300", "200")
    g = wait_for("the window at its minimum", lambda: (geometry(main) or (0, 0, 0, 0))[2:] == (720, 460) and
                 geometry(main))
    check("the window cannot be shrunk below 720x460", g and g[2:] == (720, 460), geometry(main))
    run("xdotool", "windowsize", main, "1000", "640")
    wait_for("the window back at 1000x640", lambda: (geometry(main) or (0, 0, 0, 0))[2:] == (1000, 640))

    def drag(x0, y0, x1, y1):
        run("xdotool", "mousemove", str(x0), str(y0))
        run("xdotool", "mousedown", "1")
        for i in range(1, 21):  # paced moves, as a hand makes them
            run("xdotool", "mousemove", str(x0 + (x1 - x0) * i // 20), str(y0 + (y1 - y0) * i // 20))
            time.sleep(0.02)
        run("xdotool", "mouseup", "1")

    x, y, w, h = geometry(main)
    drag(x + w - 2, y + h // 2, x + w + 98, y + h // 2)
    g = wait_for("the wider window", lambda: (geometry(main) or (0, 0, 0, 0))[2] > w + 50 and geometry(main))
    check("the frameless window resizes from its right edge", g and g[3] == h, geometry(main))
    x, y, w, h = geometry(main)
    drag(x + w // 2, y + 12, x + w // 2 - 80, y + 72)
    # The system move takes over a moment after the press has moved past the page's threshold; what the pointer
    # travels before that is not part of the move, so only the direction and most of the distance are fixed.
    near = lambda g: g and 40 <= x - g[0] <= 84 and 30 <= g[1] - y <= 64  # noqa: E731
    g = wait_for("the moved window", lambda: near(geometry(main)) and geometry(main), timeout=10)
    check("a drag on the title bar moves the window", g, (x, y, geometry(main)))
    x, y, w, h = geometry(main)
    run("xdotool", "mousemove", str(x + w // 2), str(y + 12), "click", "--repeat", "2", "--delay", "80", "1")
    g = wait_for("the maximised window", lambda: (geometry(main) or (0, 0, 0))[2] == SCREEN_W and geometry(main))
    check("a double click on the title bar maximises", g, geometry(main))
    run("xdotool", "mousemove", str(SCREEN_W // 2), "12", "click", "--repeat", "2", "--delay", "80", "1")
    wait_for("the restored window", lambda: (geometry(main) or (0, 0, 0))[2] < SCREEN_W)


@case
def close_second_start_and_tray():
    """A close hides the window; a second start and the tray icon bring it back; "Sair" ends the app."""
    app = App("tray")
    wait_for("the page", lambda: "[host] loaded ok" in app.text(), timeout=60)
    main = wait_for("the main window", app.main_window)
    run("xdotool", "windowactivate", "--sync", main)
    run("xdotool", "key", "--clearmodifiers", "alt+F4")
    check("a close request (Alt+F4) hides the window", wait_for("hidden", lambda: not mapped(main)))
    check("the app keeps running when hidden", app.proc.poll() is None)

    second = App("second")
    code = second.wait_exit()
    check("a second start ends with status 0", code == 0, f"code {code}: {second.text()[-500:]}")
    check("a second start brings the first window back", wait_for("shown", lambda: mapped(main)))
    check("no second window", len([w for w, g in app.windows() if g[2] >= 700]) == 1, app.windows())

    run("xdotool", "windowactivate", "--sync", main)
    run("xdotool", "key", "--clearmodifiers", "alt+F4")
    wait_for("hidden", lambda: not mapped(main))
    tray = wait_for("the tray icon", app.tray_icon)
    check("the tray icon is there", tray, app.windows())
    if tray:
        _, (tx, ty, tw, th) = tray
        cx, cy = tx + tw // 2, ty + th // 2
        run("xdotool", "mousemove", str(cx), str(cy), "click", "1")
        check("a left click on the tray icon shows the window", wait_for("shown", lambda: mapped(main)))
        run("xdotool", "mousemove", str(cx), str(cy), "click", "3")
        # The menu is a small new window of ours: two items, "Abrir Tagarel" then "Sair".
        menu = wait_for("the tray menu", lambda: next(
            ((w, g) for w, g in app.windows() if w != main and g[2] > 60 and 30 <= g[3] <= 120 and mapped(w)), None))
        check("a right click opens the tray menu", menu, app.windows())
        if menu:
            _, (mx, my, mw, mh) = menu
            run("xdotool", "mousemove", str(mx + mw // 2), str(my + mh * 3 // 4), "click", "1")
    code = app.wait_exit()
    check('"Sair" ends the app with exit code 0', code == 0, f"code {code}")


@case
def failed_start():
    """A start without a usable display fails clearly."""
    for bad in ({"DISPLAY": ""}, {"DISPLAY": ":89"}):
        env = app_env(**bad)
        out = subprocess.run([APP], env=env, capture_output=True, text=True, timeout=60)
        check(f"a start without a usable display fails clearly ({bad})",
              out.returncode == 1 and out.stderr.startswith("erro ao iniciar o Tagarel: "), (out.returncode, out.stderr))


@case
def share_bar_spares_our_windows():
    """hide_share_bar never touches a window of ours: the page's confirm() dialog, which meets its tests, stays."""
    probe = App("sharebar", TAGAREL_TEST_SCRIPT=os.path.join(HERE, "share_bar_probe.js"))
    dialog = wait_for("the confirm dialog", lambda: (run(
        "xdotool", "search", "--all", "--pid", str(probe.proc.pid), "--name", "Confirm - app://tagarel").split() or [None])[0])
    # Every pass of the search has looked at the dialog once it is over.
    wait_for("the end of the share-bar search", lambda: "[host] share bar search over" in probe.text())
    # The window manager may map a hidden dialog again at once; the test build's log tells what the search hid.
    hid = re.findall(r"^\[host\] share bar hidden: window (\d+)$", probe.text(), re.M)
    check("hide_share_bar leaves the page's own confirm() dialog alone", dialog and dialog not in hid and mapped(dialog),
          (dialog, hid))
    if dialog:
        run("xdotool", "windowmap", dialog)  # so that a failed run still ends
        wait_for("the dialog shown", lambda: mapped(dialog), timeout=5)
        run("xdotool", "windowactivate", "--sync", dialog)
        run("xdotool", "key", "--clearmodifiers", "Return")
    check("the dialog answers the page", probe.result().get("yes") is True, probe.text()[-1000:])


@case
def session_end():
    """The session ends the app: it stops cleanly and the page's last save survives."""
    def storage_run(name, value):
        path = os.path.join(work, f"{name}.js")
        with open(os.path.join(HERE, "storage_probe.js")) as f, open(path, "w") as out:
            out.write(f.read().replace("__VALUE__", value))
        return App(name, TAGAREL_TEST_SCRIPT=path)
    first = storage_run("term1", "saved-right-before-sigterm")
    first.result()
    wait_for("the page's save", lambda: "[page] STORED" in first.text())
    first.proc.terminate()
    code = first.wait_exit()
    check("SIGTERM ends the app with exit code 0", code == 0, f"code {code}")
    again = storage_run("term2", "second")
    check("a save made right before SIGTERM is there on the next start",
          again.result().get("prev") == "saved-right-before-sigterm", again.text()[-1000:])
    again.proc.terminate()
    again.wait_exit()


@case
def no_secret_store():
    """No secret store: a clear error, nothing in the clear."""
    lone = App("nostore", TAGAREL_TEST_SCRIPT=page_script(secret + "x"),
               DBUS_SESSION_BUS_ADDRESS=f"unix:path={work}/no-bus")
    r = lone.result()
    errs = r.get("secretErrors") or []
    check("without a secret store the secret commands fail clearly",
          len(errs) == 6 and all(e.startswith("armazenamento protegido do sistema indisponível (") for e in errs), errs)
    check("without a secret store nothing is written in the clear", secret_on_disk(secret + "x") is None)
    lone.proc.terminate()
    lone.wait_exit()


@case
def foreign_page():
    """A page of another origin gets no bridge and no answer."""
    site = os.path.join(work, "site")
    os.makedirs(site)
    shutil.copy(os.path.join(HERE, "foreign.html"), site)
    handler = lambda *a, **k: http.server.SimpleHTTPRequestHandler(*a, directory=site, **k)  # noqa: E731
    http.server.SimpleHTTPRequestHandler.log_message = lambda *a: None
    srv = http.server.ThreadingHTTPServer(("127.0.0.1", FOREIGN_PORT), handler)
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    after_case.append(srv.shutdown)
    foreign = App("foreign", TAGAREL_TEST_START_URL=f"http://127.0.0.1:{FOREIGN_PORT}/foreign.html")
    r = foreign.result()
    check("a foreign page finds no tagarelHost", r.get("host") is False, r)
    check("the native side refuses a foreign page", r.get("raw") in ("no transport", "origem não permitida"), r)
    check("a foreign page is not granted the microphone", r.get("mic") == "NotAllowedError", r)
    foreign.proc.terminate()
    foreign.wait_exit()


@case
def theater():
    """Theater mode sets the window full screen, and Escape leaves it."""
    app = App("theater", TAGAREL_TEST_SCRIPT=os.path.join(HERE, "theater_checks.js"))
    main = wait_for("the main window", app.main_window)
    check("the page turns theater mode on", wait_for("theater on", lambda: "[page] THEATER on" in app.text(), 60))
    full = wait_for("the window full screen", lambda: (geometry(main) or (0, 0, 0, 0))[2:] == (SCREEN_W, SCREEN_H))
    check("theater mode fills the screen", full, geometry(main))
    run("xdotool", "windowactivate", "--sync", main)
    run("xdotool", "key", "--clearmodifiers", "Escape")
    check("Escape leaves theater mode", wait_for("theater off", lambda: "[page] THEATER off" in app.text(), 20),
          app.text()[-1000:])
    back = wait_for("the window back", lambda: (geometry(main) or (0, 0, 0, 0))[2:] == (1000, 640))
    check("the window is back at its size", back, geometry(main))


@case
def plain_install():
    """A plain install (cmake --install into ~/.local) on a machine without a colour emoji font brings one."""
    prefix = os.path.join(home, ".local")
    fonts = os.path.join(prefix, "share", "fonts")
    # This machine's fonts as fontconfig shows them, less every colour emoji font but (unless bare) the user's own.
    def font_conf(name, reject):
        path = os.path.join(work, name)
        globs = "".join(f"<glob>{g}</glob>" for g in reject)
        with open(path, "w") as f:
            f.write(f"<?xml version=\"1.0\"?>\n<fontconfig><include>/etc/fonts/fonts.conf</include>"
                    f"<selectfont><rejectfont>{globs}</rejectfont></selectfont></fontconfig>\n")
        return path
    others = ["/usr/share/fonts/*Emoji*", "/usr/local/share/fonts/*Emoji*"]  # fontconfig's "*" spans folders
    conf, bare = font_conf("fonts.conf", others), font_conf("bare.conf", others + [f"{fonts}/*"])
    after_case.append(lambda: shutil.rmtree(prefix, ignore_errors=True))
    env = dict(os.environ, HOME=home, FONTCONFIG_FILE=conf)
    before = subprocess.run(["fc-list", "Noto Color Emoji", "family"], env=env, capture_output=True, text=True).stdout
    check("the machine as set up has no colour emoji font", before.strip() == "", before)
    inst = subprocess.run(["cmake", "--install", os.path.dirname(APP), "--prefix", prefix], env=env,
                          capture_output=True, text=True)
    check("cmake --install succeeds", inst.returncode == 0, inst.stdout[-2000:] + inst.stderr[-2000:])
    entry = os.path.join(prefix, "share", "applications", "app.tagarel.Tagarel.desktop")
    with open(entry) as f:
        text = f.read()
    check("the menu entry runs the installed executable", f"Exec={prefix}/bin/tagarel\n" in text, text)
    font = os.path.join(fonts, "truetype", "tagarel", "NotoColorEmoji.ttf")
    system = "/usr/share/fonts/truetype/noto/NotoColorEmoji.ttf"
    check("the install brings Debian's colour emoji font", os.path.exists(font) and sha256(font) == sha256(system),
          inst.stdout[-2000:])
    found = subprocess.run(["fc-list", "Noto Color Emoji", "file"], env=env, capture_output=True, text=True).stdout
    check("fontconfig finds it there", font in found, found)
    # The installed program draws emoji in colour; the same machine without the font drew them in black and white.
    shots = os.path.join(ROOT, "build", "screens")
    os.makedirs(shots, exist_ok=True)
    script = os.path.join(HERE, "emoji_checks.js")
    for name, fc, want in (("bare", bare, False), ("installed", conf, True)):
        app = App("emoji-" + name, exe=os.path.join(prefix, "bin", "tagarel"), FONTCONFIG_FILE=fc,
                  TAGAREL_TEST_SCRIPT=script)
        r = app.result()
        check(f"{name}: the emoji are drawn", r.get("ink", 0) > 500, r)
        check(f"{name}: the emoji are {'' if want else 'not '}in colour", (r.get("colour", 0) > 0.5) == want, r)
        subprocess.run(["import", "-window", "root", os.path.join(shots, f"host-emoji-{name}.png")],
                       capture_output=True)
        app.proc.terminate()
        app.wait_exit()


@case
def update():
    """An update: an old release offered as new, a gopher address or a wrong signature installs nothing, a good one
    replaces the executable and restarts."""
    bindir = os.path.join(work, "bin")
    os.makedirs(bindir)
    exe = os.path.join(bindir, "tagarel")
    shutil.copy2(APP, exe)
    with open(exe, "rb") as f:
        original = f.read()
    release = original + b"\0tagarel 0.6.0 " + os.urandom(8).hex().encode()
    other = os.path.join(work, "other.bin")
    with open(os.path.join(work, "release.bin"), "wb") as f:
        f.write(release)
    with open(other, "wb") as f:
        f.write(release + b"tampered")
    # The running executable plays the old release 0.4.0, signed as that one.
    signer = subprocess.run([os.path.join(os.path.dirname(APP), "tagarel_sign_probe"),
                             os.path.join(work, "release.bin"), "tagarel 0.6.0 tagarel-0.6.0",
                             other, "tagarel 0.6.0 tagarel-0.6.0", exe, "tagarel 0.4.0 tagarel-0.4.0"],
                            capture_output=True, text=True, check=True)
    pubkey, good_sig, bad_sig, old_sig = signer.stdout.split()
    ca, srv_cert, srv_key = make_test_ca(work)
    site_state = {"offer": None, "downloads": 0, "old_downloads": 0, "exe_at_second": None}

    # Whatever connects to the gopher address is recorded; the reading is bounded, then the line is closed.
    gopher = socket.create_server(("127.0.0.1", 0))
    gopher_port = gopher.getsockname()[1]
    gopher_seen = []

    def gopher_serve():
        while True:
            try:
                c, _ = gopher.accept()
            except OSError:
                return
            c.settimeout(2)
            try:
                gopher_seen.append(c.recv(4096))
            except OSError:
                gopher_seen.append(b"")
            c.close()
    threading.Thread(target=gopher_serve, daemon=True).start()
    after_case.append(gopher.close)

    def manifest(version, url, sig):
        return json.dumps({"version": version, "notes": "", "platforms": {
            "linux-x86_64": {"url": url, "signature": sig}}}).encode()

    class Site(http.server.BaseHTTPRequestHandler):
        def log_message(self, *a):
            pass

        def do_GET(self):
            if self.path == "/latest.json":
                if site_state["offer"]:
                    body = site_state["offer"]
                else:
                    done = site_state["downloads"] >= 2  # after the install the site offers nothing newer
                    sig = bad_sig if site_state["downloads"] == 0 else good_sig
                    body = manifest(app_version() if done else "0.6.0", "https://127.0.0.1:9443/tagarel-0.6.0", sig)
            elif self.path == "/tagarel-0.4.0":
                site_state["old_downloads"] += 1
                body = original
            elif self.path == "/tagarel-0.6.0":
                site_state["downloads"] += 1
                if site_state["downloads"] == 2:
                    with open(exe, "rb") as f:
                        site_state["exe_at_second"] = f.read() == original
                body = release
            else:
                self.send_response(404)
                self.end_headers()
                return
            self.send_response(200)
            self.send_header("content-length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    usrv = http.server.ThreadingHTTPServer(("127.0.0.1", 9443), Site)
    uctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    uctx.load_cert_chain(srv_cert, srv_key)
    usrv.socket = uctx.wrap_socket(usrv.socket, server_side=True)
    threading.Thread(target=usrv.serve_forever, daemon=True).start()
    after_case.append(usrv.shutdown)
    site_env = dict(TAGAREL_TEST_UPDATE_SITE="https://127.0.0.1:9443", TAGAREL_TEST_UPDATE_KEY=pubkey,
                    TAGAREL_TEST_CA=ca)

    # Offers that must install nothing, each to a copy of its own; neither the old file nor the gopher address is
    # fetched at all.
    gopher_url = f"gopher://127.0.0.1:{gopher_port}/_tagarel-0.6.0"
    for n, (name, offer, error, untouched) in enumerate((
            ("0.4.0's installer and signature offered as 0.6.0",
             manifest("0.6.0", "https://127.0.0.1:9443/tagarel-0.4.0", old_sig),
             "the update is signed as version 0.4.0, not 0.6.0", lambda: site_state["old_downloads"] == 0),
            ("a gopher address", manifest("0.6.0", gopher_url, good_sig),
             f"the update download is not an https address: {gopher_url}", lambda: gopher_seen == []))):
        site_state["offer"] = offer
        probe = App(f"update-refused-{n}", exe=exe,
                    TAGAREL_TEST_SCRIPT=os.path.join(HERE, "update_refusal_checks.js"), **site_env)
        got = probe.result()
        check(f"{name}: check_update and install_update fail", got == {"check": {"err": error},
                                                                        "install": {"err": error}}, got)
        check(f"{name}: nothing is fetched from it", untouched(), (site_state, gopher_seen))
        probe.proc.terminate()
        probe.wait_exit()
    site_state["offer"] = None

    upd = App("update", exe=exe, TAGAREL_TEST_SCRIPT=os.path.join(HERE, "update_checks.js"), **site_env)
    r = upd.result()
    check("check_update offers the newer version", r.get("check") == {"ok": "0.6.0"}, r)
    check("a wrong signature fails install_update", r.get("bad") == {"err": "the signature does not match the file"}, r)
    m = wait_for("the install", lambda: re.search(r"^\[page\] INSTALLED (.*)$", upd.text(), re.M))
    check("a wrong signature leaves the executable untouched", site_state["exe_at_second"] is True, site_state)
    check("install_update resolves once the file is in place", m and json.loads(m.group(1)) == {"ok": None},
          m and m.group(0))
    code = upd.wait_exit()
    check("the old process ends with status 0 for the restart", code == 0, code)
    with open(exe, "rb") as f:
        check("the verified download replaced the executable", f.read() == release)
    check("the replacement is executable", os.access(exe, os.X_OK))
    lock = os.path.join(runtime, f"app.tagarel.Tagarel.{os.getuid()}.lock")

    def restarted():
        try:
            with open(lock) as f:
                pid = int(f.readline())
            return pid if pid != upd.proc.pid and os.readlink(f"/proc/{pid}/exe") == exe else None
        except (OSError, ValueError):
            return None
    new_pid = wait_for("the restarted app", restarted)
    check("the app restarts from the new executable", new_pid, new_pid)
    if new_pid:
        started.append(new_pid)
        check("the restarted app opens its window", wait_for("its window", lambda: run(
            "xdotool", "search", "--onlyvisible", "--pid", str(new_pid), "--name", "^Tagarel$").strip()))


@case
def key_watch_rate():
    """A page that moves the system-wide key watch through the letters gets the first few; the last of those stays
    watched."""
    app = App("keys", TAGAREL_TEST_SCRIPT=os.path.join(HERE, "key_watch_checks.js"))
    r = app.result()
    codes, answers = r.get("codes") or [], r.get("answers") or []
    check("the first four keys are watched system-wide", answers[:4] == [{"ok": {"global": True}}] * 4, answers[:4])
    refused = answers[4:]
    check("every later key is refused with the host's reason", len(refused) == len(codes) - 4 and all(
        re.fullmatch(r"trocas de tecla demais em pouco tempo; tente de novo em \d+ s", a.get("err", ""))
        for a in refused), refused)
    watched = re.findall(r"^\[keys\] watch ptt=(Key\w) mute= deaf=: global page page$", app.text(), re.M)
    check("the host watched those four and no other", watched == codes[:4], watched)
    check("three new keys at once go through the same gate", re.fullmatch(
        r"trocas de tecla demais em pouco tempo; tente de novo em \d+ s", r.get("three", {}).get("err", "")), r)
    check("one key for two things is refused", r.get("twice") == {"err": "a mesma tecla escolhida para duas funções"},
          r)
    # The watch follows one key at a time: events of the fourth mean it is still that one.
    run("xdotool", "key", codes[3][3].lower())
    m = wait_for("the page's stop of the watch", lambda: re.search(r"^\[page\] CLEARED (.*)$", app.text(), re.M))
    keys = re.findall(r"^\[page\] KEY (.*)$", app.text(), re.M)
    check(f"{codes[3]} is still watched after the refusals, as push-to-talk's",
          [json.loads(k) for k in keys] == [{"key": "ptt", "down": True}, {"key": "ptt", "down": False}], keys)
    check("watching nothing is allowed right away", m and json.loads(m.group(1)) == {"ok": {"global": False}},
          m and m.group(0))


@case
def call_keys():
    """The call's switch keys, chosen in the settings dialog: pressed while another program has the focus, they
    toggle mute and deafen in the call, as another member sees, do nothing out of it, and no other key reaches the
    page."""
    password = "senha-" + os.urandom(6).hex()
    room_log = os.path.join(work, "room.log")
    with open(room_log, "w") as out:
        spawn(["node", os.path.join(HERE, "room_member.js"), os.path.join(work, "room"), password], stdout=out,
              stderr=subprocess.STDOUT)

    def room_text():
        with open(room_log, errors="replace") as f:
            return f.read()
    if not check("the room is up with a member in it", wait_for("the room", lambda: "UP\n" in room_text(), 90),
                 room_text()[-2000:]):
        return
    # In the call: each key, and the mute and deafen it leaves (mute is mute's own, deafen leaves it alone).
    presses = (("F9", "mute", (True, False)), ("F10", "deaf", (True, True)), ("F10", "deaf", (True, False)),
               ("F9", "mute", (False, False)))
    script = os.path.join(work, "call-keys.js")
    with open(os.path.join(HERE, "call_keys_checks.js")) as f, open(script, "w") as out:
        out.write(f.read().replace("__PASS__", password).replace("__PRESSES__", str(len(presses))))
    own_home = os.path.join(work, "keys-home")  # a profile of its own: the group it enters stays out of the others
    os.makedirs(own_home)
    app = App("callkeys", TAGAREL_TEST_SCRIPT=script, HOME=own_home)
    r = app.result(90)
    check("the page enters the room", r.get("welcomed") is True, r)
    check("the rows are shown, no key chosen", r.get("shown") is True and r.get("before") == {
        "mute": "Nenhum", "deaf": "Nenhum", "clear": [False, False],
        "hint": "Valem durante a call, mesmo com o Tagarel em segundo plano."}, r)
    check("a click on a row's button waits for the key", r.get("capturing") == "Aperte uma tecla…", r)
    check("the other row's key is refused", r.get("refused") == "Essa tecla já é o atalho para mutar.", r)
    check("the chosen keys are shown, stored and watched system-wide", r.get("global") is True and r.get("after") == {
        "mute": "F9", "deaf": "F10", "clear": [True, True],
        "hint": "Valem durante a call, mesmo com o Tagarel em segundo plano."} and r.get("stored") == [
        "F9", "F9", "F10", "F10"], r)
    check("the host watches the keys chosen, each system-wide",
          re.findall(r"^\[keys\] watch (.*)$", app.text(), re.M)[-2:] == [
              "ptt= mute=F9 deaf=: page global page", "ptt= mute=F9 deaf=F10: page global global"], app.text()[-2000:])

    # Another X client takes the focus and reports the keys it receives.
    xev_log = os.path.join(work, "xev.log")
    with open(xev_log, "w") as out:
        spawn(["stdbuf", "-oL", "xev", "-name", "tagarel-teclas", "-event", "keyboard"], stdout=out,
              stderr=subprocess.DEVNULL)
    other = wait_for("the other program's window", lambda: run(
        "xdotool", "search", "--onlyvisible", "--name", "^tagarel-teclas$").split()[-1:])
    if not check("another program's window is up", other):
        return
    run("xdotool", "windowactivate", "--sync", other[0])
    check("it has the focus", wait_for("focused", lambda: run("xdotool", "getactivewindow").strip() == other[0]))

    def events():
        return [json.loads(k) for k in re.findall(r"^\[page\] KEY (.*)$", app.text(), re.M)]

    def host_records():
        return [p for p in (json.loads(x) for x in re.findall(r"^PEER (.*)$", room_text(), re.M))
                if p["name"] == "Host"]

    def press(keys, name):
        """Presses keys; the page's events from then on, once it has the down and up of name's key."""
        seen = len(events())
        run("xdotool", "key", *keys)
        return wait_for(f"the page's events of the {name} key", lambda: (lambda e: (
            [x["down"] for x in e if x["key"] == name] == [True, False] and e))(events()[seen:]), 15) or events()[seen:]

    got = press(["F9"], "mute")
    check("out of the call the mute key reaches the page and changes nothing", got[:1] == [
        {"key": "mute", "down": True, "inVoice": False, "muted": False, "deaf": False, "doms": 0}], got)
    check("the page joins the call", wait_for("the call", lambda: "[page] INCALL true" in app.text(), 30))
    check("the other member sees the host in the call", wait_for("the host's record", lambda: any(
        p["voice"] and not p["mute"] and not p["deaf"] for p in host_records()), 30), host_records())
    for n, (key, name, (mute, deafened)) in enumerate(presses):
        seen = len(host_records())
        # The first goes after two keys that were not chosen: their events would come before its own.
        got = press((["j", "F8"] if n == 0 else []) + [key], name)
        check(f"{key} ({name}) in the call: mute {mute}, deafen {deafened}, and no other key reaches the page", got == [
            {"key": name, "down": True, "inVoice": True, "muted": mute, "deaf": deafened, "doms": 0},
            {"key": name, "down": False, "inVoice": True, "muted": mute, "deaf": deafened, "doms": 0}], got)
        check(f"{key} ({name}): the other member sees mute {mute}, deafen {deafened}", wait_for(
            "the host's record", lambda: any(p["mute"] == mute and p["deaf"] == deafened
                                             for p in host_records()[seen:]), 15), host_records()[seen:])

    def typed():
        with open(xev_log, errors="replace") as f:
            return re.findall(r"KeyPress event,[^\n]*\n[^\n]*\n[^\n]*keysym 0x[0-9a-f]+, (\w+)\)", f.read())
    want = ["F9", "j", "F8"] + [k for k, _, _ in presses]
    check("the focused program still receives every key", wait_for("xev's keys", lambda: typed() == want, 10),
          typed())
    m = wait_for("the page's clean-up", lambda: re.search(r"^\[page\] DONE (.*)$", app.text(), re.M), 30)
    done = json.loads(m.group(1)) if m else {}
    check("the remove buttons clear both keys", done.get("cleared") == {
        "mute": "Nenhum", "deaf": "Nenhum", "clear": [False, False],
        "hint": "Valem durante a call, mesmo com o Tagarel em segundo plano."}, done)
    check("and the host watches no key", re.findall(r"^\[keys\] watch (.*)$", app.text(), re.M)[-1:] == [
        "ptt= mute= deaf=: page page page"], app.text()[-1000:])


def press_step(app, n):
    """Presses the key the page script watches, which takes its next step; that step's answer."""
    run("xdotool", "key", "n")
    m = wait_for(f"the page's step {n}", lambda: re.search(rf"^\[page\] STEP {n} (.*)$", app.text(), re.M))
    return json.loads(m.group(1)) if m else None


def pixels(wid):
    """The window's pixels as RGB bytes, empty when it cannot be read."""
    return subprocess.run(["import", "-window", wid, "-depth", "8", "rgb:-"], capture_output=True).stdout


def share(rgb, colour):
    """The share of the pixels that are of colour: "red" (the badge) or "green" (the app icon's strokes)."""
    n = len(rgb) // 3
    like = {"red": lambda r, g, b: r > 180 and g < 110 and b < 110,
            "green": lambda r, g, b: g > 150 and r < 100 and b < 160}[colour]
    return sum(1 for i in range(0, n * 3, 3) if like(rgb[i], rgb[i + 1], rgb[i + 2])) / n if n else 0.0


@case
def tray_badge_and_call_items():
    """The tray: a badge on the icon and the count in its tooltip while messages are unread; during a call, the
    call's switches in its menu, which tell the page."""
    app = App("traybadge", TAGAREL_TEST_SCRIPT=os.path.join(HERE, "tray_checks.js"))
    r = app.result()
    bad = r.get("bad") or {}
    not_count = 'argumento inválido para window.setUnread: "count" deve ser um número inteiro não negativo'
    for name, want in (("negative", not_count), ("fraction", not_count), ("text", not_count),
                       ("absent", 'argumento inválido para window.setUnread: falta "count"')):
        check(f"setUnread refuses a count {name}", bad.get("unread " + name) == {"err": want}, bad)
    check("setCall refuses a text for a switch", bad.get("call text") == {
        "err": 'argumento inválido para window.setCall: "inCall" deve ser booleano'}, bad)
    check("setCall refuses missing switches", bad.get("call absent") == {
        "err": 'argumento inválido para window.setCall: falta "muted"'}, bad)
    check("the page watches the step key", r.get("watch") == {"ok": {"global": True}}, r)

    tray = wait_for("the tray icon", app.tray_icon)
    check("the tray icon is there", tray, app.windows())
    if not tray:
        return
    wid = tray[0]
    # The icon as first drawn, once two looks agree.
    plain = wait_for("the plain icon", lambda: (lambda a, b: a == b and a)(pixels(wid), pixels(wid)))
    check("the plain icon is drawn, without red", plain and share(plain, "green") > 0.05 and share(plain, "red") < 0.01,
          plain and (share(plain, "green"), share(plain, "red")))

    tooltips = lambda: re.findall(r'^\[tray\] tooltip "(.*)"$', app.text(), re.M)  # noqa: E731
    for n, (what, want_tip, drawn) in enumerate((
            ("setUnread(3)", "Tagarel — 3 mensagens novas", lambda px: px != plain and share(px, "red") > 0.05),
            ("setUnread(0)", "Tagarel", lambda px: px == plain))):
        answer = press_step(app, n)
        check(f"{what} answers null", answer == {"ok": None}, answer)
        px = wait_for(f"the icon after {what}", lambda: (lambda p: drawn(p) and p)(pixels(wid)), timeout=15)
        check(f"{what}: the icon {'shows the red badge' if n == 0 else 'is plain again'}", px,
              share(px or pixels(wid), "red"))
        check(f"{what}: the tooltip says \"{want_tip}\"", tooltips()[-1:] == [want_tip], tooltips())

    _, (tx, ty, tw, th) = tray

    def open_menu():
        """Right-clicks the icon; the menu's items as the test build logs them once it is up."""
        before = len(re.findall(r"^\[tray\] menu ", app.text(), re.M))
        run("xdotool", "mousemove", str(tx + tw // 2), str(ty + th // 2), "click", "3")
        got = wait_for("the tray menu", lambda: (lambda m: len(m) > before and m[-1])(
            re.findall(r"^\[tray\] menu (.*)$", app.text(), re.M)))
        return json.loads(got) if got else []

    def choose(items, text):
        item = next(i for i in items if i["text"] == text)
        run("xdotool", "mousemove", str(item["x"] + item["w"] // 2), str(item["y"] + item["h"] // 2), "click", "1")

    after_case.append(lambda: run("xdotool", "key", "Escape"))  # a menu left open by a failure
    texts = lambda items: [(i["text"], i["checked"]) for i in items]  # noqa: E731
    answer = press_step(app, 2)
    check("setCall(true, true, false) answers null", answer == {"ok": None}, answer)
    in_call = [("Abrir Tagarel", False), ("Microfone mutado", True), ("Ensurdecido", False), ("Sair da call", False),
               ("Sair", False)]
    # Each choice tells the page; the checks stay as the page last set them, since it has not called again.
    for text, act in (("Microfone mutado", "mute"), ("Ensurdecido", "deaf"), ("Sair da call", "leave")):
        items = open_menu()
        check(f"in a call the menu has the call's items, checked as set (before \"{text}\")",
              texts(items) == in_call, items)
        if texts(items) != in_call:
            run("xdotool", "key", "Escape")
            continue
        events = len(re.findall(r"^\[page\] TRAY ", app.text(), re.M))
        choose(items, text)
        got = wait_for(f"the page's tagareltray for {text}", lambda: (lambda e: len(e) > events and e[-1])(
            re.findall(r"^\[page\] TRAY (.*)$", app.text(), re.M)))
        check(f'"{text}" dispatches tagareltray {{act: "{act}"}}', got and json.loads(got) == {"act": act}, got)
    answer = press_step(app, 3)
    check("setCall(false, false, false) answers null", answer == {"ok": None}, answer)
    items = open_menu()
    check("out of the call the menu has only its own two items", texts(items) == [("Abrir Tagarel", False),
                                                                                 ("Sair", False)], items)
    run("xdotool", "key", "Escape")


@case
def notifications():
    """Desktop notifications go to the session's notification service, cleaned and one every few seconds; a click
    on one brings the hidden window back."""
    app = App("notify", TAGAREL_TEST_SCRIPT=os.path.join(HERE, "notify_checks.js"))
    r = app.result()
    bad = r.get("bad") or {}
    for name, want in (("no title", "notificação sem título"), ("blank title", "notificação sem título"),
                       ("title a number", 'argumento inválido para window.notify: "title" deve ser texto'),
                       ("no body", 'argumento inválido para window.notify: falta "body"')):
        check(f"notify refuses {name}", bad.get(name) == {"err": want}, bad)
    # The session has no notification service yet.
    answer = press_step(app, 0)
    check("without a notification service notify fails clearly",
          answer == {"alone": {"err": "nenhum serviço de notificações nesta sessão"}}, answer)
    gap_from = time.monotonic()

    monitor_log = os.path.join(work, "notifications.txt")
    with open(monitor_log, "w") as out:
        spawn(["dbus-monitor", "--session", "interface='org.freedesktop.Notifications'"], stdout=out,
              stderr=subprocess.DEVNULL)
    daemon = spawn(["/usr/lib/notification-daemon/notification-daemon", "--replace"], env=dict(os.environ, HOME=home),
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    bus = ["dbus-send", "--session", "--print-reply"]
    owned = wait_for("the notification service on the bus", lambda: "boolean true" in run(
        *bus, "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
        "string:org.freedesktop.Notifications"))
    check("the notification service is up", owned)
    caps = run(*bus, "--dest=org.freedesktop.Notifications", "/org/freedesktop/Notifications",
               "org.freedesktop.Notifications.GetCapabilities")
    main = wait_for("the main window", app.main_window)
    wait_for("the monitor", lambda: os.path.getsize(monitor_log) > 0, timeout=10)
    # The call without a service was let through the host's gate, which then holds the next for its five seconds.
    time.sleep(max(0.0, gap_from + 5.3 - time.monotonic()))

    answer = press_step(app, 1) or {}
    check("notify answers null once the service has it", answer.get("first") == {"ok": None}, answer)
    check("a second notify right after it is refused with the wait", re.fullmatch(
        r"notificações demais em pouco tempo; tente de novo em [1-5] s", (answer.get("second") or {}).get("err", "")),
          answer)
    check("the window is hidden", wait_for("hidden", lambda: main and not mapped(main)))

    def notify_calls():
        with open(monitor_log, errors="replace") as f:
            text = f.read()
        calls = []
        for block in text.split("method call ")[1:]:
            if "member=Notify" in block.splitlines()[0]:
                calls.append(re.findall(r'^\s+(?:string|uint32|int32) "?(.*?)"?$', block, re.M))
        return calls

    calls = wait_for("the Notify call on the bus", notify_calls, timeout=15) or []
    title = "Ana " + "a" * 59 + "…"
    prefix = "oi <b>&</b>[1m tudo bem? "
    body = prefix + "é" * (199 - len(prefix)) + "…"
    if '"body-markup"' in caps:
        body = body.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
    check("one notification reaches the service, the refused one does not", len(calls) == 1, calls)
    if calls:
        args = calls[0]
        check("it is the app's, with the title and body cleaned and cut (markup kept as text)",
              args[:5] == ["Tagarel", "0", "tagarel", title, body], (args[:5], caps))

    def popup():
        for wid in run("xdotool", "search", "--all", "--onlyvisible", "--pid", str(daemon.pid), "--name", "").split():
            g = geometry(wid)
            if g and g[2] > 100 and g[3] > 30:
                return wid, g
        return None

    def still():  # a click while it slides in could miss it
        first = popup()
        time.sleep(0.3)
        return first if first and first == popup() else None
    shown = wait_for("the notification on screen", still, timeout=15)
    check("the service shows it", shown)
    if shown:
        x, y, w, h = shown[1]
        run("xdotool", "mousemove", str(x + w // 2), str(y + h // 2), "click", "1")
        check("a click on the notification brings the window back", wait_for("shown", lambda: mapped(main)))
        check("and gives it the focus", wait_for("focused", lambda: run("xdotool", "getactivewindow").strip() == main),
              run("xdotool", "getactivewindow"))


@case
def focus_follows_the_system():
    """Another program taking the focus from the window tells the page, and so does the window getting it back."""
    app = App("focus", TAGAREL_TEST_SCRIPT=os.path.join(HERE, "focus_checks.js"))
    app.result()
    main = wait_for("the main window", app.main_window)
    spawn(["xmessage", "-title", "tagarel-outro", "outro programa"], stdout=subprocess.DEVNULL,
          stderr=subprocess.DEVNULL)
    other = wait_for("the other program's window", lambda: run(
        "xdotool", "search", "--onlyvisible", "--name", "^tagarel-outro$").split()[-1:])
    check("another program's window is up", other)
    if not (main and other):
        return
    events = lambda: [json.loads(e) for e in re.findall(r"^\[page\] FOCUS (.*)$", app.text(), re.M)]  # noqa: E731
    run("xdotool", "windowactivate", "--sync", main)
    wait_for("the window active", lambda: run("xdotool", "getactivewindow").strip() == main)
    for who, wid, want in (("another program", other[0], False), ("the window", main, True),
                           ("another program again", other[0], False)):
        seen = len(events())
        run("xdotool", "windowactivate", "--sync", wid)
        got = wait_for(f"tagarelfocus after {who} took the focus",
                       lambda: (lambda e: len(e) > seen and e[-1]["focused"] == want and e)(events()), timeout=15)
        check(f"{who} taking the focus dispatches tagarelfocus {{focused: {str(want).lower()}}}", got, events())


only = set(sys.argv[2:])  # case names to run alone, when given
try:
    for fn in cases:
        if only and fn.__name__ not in only:
            continue
        title = fn.__doc__
        log(f"# {title}")
        mark = len(started)
        try:
            fn()
        except Exception:  # a fault of the case is its own failure, not the end of the run
            check(f"{title} (ran to its end)", False, traceback.format_exc())
        finally:
            for undo in reversed(after_case):
                undo()
            after_case.clear()
            stop_since(mark)
finally:
    stop_all()
    if tally["failed"]:
        log(f"logs kept in {work}")
    else:
        shutil.rmtree(work, ignore_errors=True)

log(f"host window: {tally['passed']} passed, {tally['failed']} failed")
sys.exit(1 if tally["failed"] else 0)
