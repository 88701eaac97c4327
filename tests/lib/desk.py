"""Helpers of the desktop tests (Python, under Xvfb): checks with a tally, polling with a deadline, and the
processes a test started, ended by pid at the end."""
import os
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
    """Polls fn until it returns something true; the value, or None after the timeout."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        v = fn()
        if v:
            return v
        time.sleep(0.1)
    log(f"  (gave up waiting for {what})")
    return None


def spawn(args, env=None, **kw):
    p = subprocess.Popen(args, env=env or os.environ, stdin=subprocess.DEVNULL, **kw)
    started.append(p)
    return p


def run(*args):
    return subprocess.run(args, capture_output=True, text=True).stdout


def stop_since(mark):
    """Ends what was started after started[mark] (the newest first) and waits until it is gone, so that a copy of
    the host that follows finds no older one to hand over to."""
    for p in reversed(started[mark:]):
        try:
            if isinstance(p, int):
                os.kill(p, 15)
                end = time.monotonic() + 10
                while os.path.exists(f"/proc/{p}") and time.monotonic() < end:
                    time.sleep(0.1)
            elif p.poll() is None:
                p.terminate()
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
        except (OSError, ProcessLookupError):
            pass
    del started[mark:]


def stop_all():
    stop_since(0)
