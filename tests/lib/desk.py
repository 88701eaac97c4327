"""Helpers of the desktop tests (Python, under Xvfb): checks with a tally, polling with a deadline, a desktop of
their own, and the processes a test started, ended by pid at the end."""
import os
import re
import subprocess
import time

started = []  # Popen objects or pids, ended by stop_all
tally = {"passed": 0, "failed": 0}


def log(msg):
    print(msg, flush=True)


def check(name, cond, detail=""):
    if cond:
        tally["passed"] += 1
        log(f"ok - {name}")
    else:
        tally["failed"] += 1
        log(f"FAIL - {name} {detail}")
    return cond


def wait_for(what, fn, timeout=30.0):
    """The twin of eventually() in tests/lib/wait.js, with its contract: fn is polled every 0.1 s until it passes
    (here: answers something true; raising counts as not yet), and its answer is the result. At the deadline this
    one answers None instead of raising, so that check() tallies the failure and the run goes on."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            v = fn()
        except Exception:  # not there yet, as in eventually()
            v = None
        if v:
            return v
        time.sleep(0.1)
    log(f"  (gave up waiting for {what})")
    return None


def spawn(args, env=None, **kw):
    kw.setdefault("stdin", subprocess.DEVNULL)
    p = subprocess.Popen(args, env=env or os.environ, **kw)
    started.append(p)
    return p


def run(*args):
    return subprocess.run(args, capture_output=True, text=True).stdout


def stop_one(p):
    """Ends one started process (a Popen, or a bare pid) and waits until it is gone."""
    try:
        if isinstance(p, int):
            os.kill(p, 15)
            deadline = time.monotonic() + 10
            while os.path.exists(f"/proc/{p}") and time.monotonic() < deadline:
                time.sleep(0.1)
        elif p.poll() is None:
            p.terminate()
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
    except (OSError, ProcessLookupError):
        pass


def stop_since(mark):
    """Ends what was started after started[mark] (the newest first) and waits until it is gone, so that a copy of
    the host that follows finds no older one to hand over to."""
    for p in reversed(started[mark:]):
        stop_one(p)
    del started[mark:]


def stop_all():
    stop_since(0)


TRAYER = ["--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "64", "--height", "32",
          "--SetDockType", "true", "--transparent", "false"]


def desktop(size="1600x1000", wm=True, tray=False, keyring=None, timeout=30.0):
    """The twin of startDesktop() in tests/lib/desktop.js: Xvfb on a display it picks itself (-displayfd), and on
    request openbox, trayer and gnome-keyring unlocked in the caller's D-Bus session with the variables `keyring`
    gives (its HOME, XDG_RUNTIME_DIR). Returns the display and a stop() that ends, by pid, only what this started;
    those are in `started` too, so stop_all() ends them as well. When a part does not come up, it ends the others
    and raises."""
    mine = []

    def stop():
        for p in reversed(mine):
            stop_one(p)
            if p in started:
                started.remove(p)
        mine.clear()

    def need(what, fn):
        if not wait_for(what, fn, timeout):
            raise RuntimeError(f"{what} did not come up")

    try:
        fd_r, fd_w = os.pipe()
        try:
            mine.append(spawn(["Xvfb", "-displayfd", str(fd_w), "-screen", "0", f"{size}x24", "-nolisten", "tcp"],
                              pass_fds=(fd_w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        finally:
            os.close(fd_w)
        with os.fdopen(fd_r) as f:  # written once it accepts clients; at its end, empty
            number = f.readline().strip()
        if not number:
            raise RuntimeError("Xvfb named no display")
        display = ":" + number
        env = dict(os.environ, DISPLAY=display, NO_AT_BRIDGE="1")

        def x(*args):
            return subprocess.run(args, env=env, capture_output=True, text=True)

        need("Xvfb", lambda: x("xdpyinfo").returncode == 0)
        if wm:
            mine.append(spawn(["openbox", "--sm-disable"], env=env, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL))
            need("openbox", lambda: "window id" in x("xprop", "-root", "_NET_SUPPORTING_WM_CHECK").stdout)
        if tray:
            mine.append(spawn(["trayer", *TRAYER], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
            need("trayer", lambda: x("xdotool", "search", "--name", "^panel$").stdout.strip())
        if keyring is not None:
            # In the foreground, so that it stays a child of ours to end; up once its login collection is unlocked.
            daemon = spawn(["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"],
                           env=dict(env, **keyring), stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
            mine.append(daemon)
            daemon.stdin.write(b"test")
            daemon.stdin.close()
            # Asked through the bus itself first: a call to the store's name before it is taken would have the bus
            # start another one.
            bus = ["dbus-send", "--session", "--print-reply"]
            need("the keyring on the bus", lambda: re.search(rf"uint32 {daemon.pid}\b", x(
                *bus, "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                "org.freedesktop.DBus.GetConnectionUnixProcessID", "string:org.freedesktop.secrets").stdout))
            need("the unlocked keyring", lambda: "boolean false" in x(
                *bus, "--dest=org.freedesktop.secrets", "/org/freedesktop/secrets/collection/login",
                "org.freedesktop.DBus.Properties.Get", "string:org.freedesktop.Secret.Collection", "string:Locked").stdout)
        return display, stop
    except BaseException:
        stop()
        raise
