#!/usr/bin/env python3
"""The installed package as a desktop user meets it: its menu entry, its icon and its window.

Run inside a network namespace and a D-Bus session of its own, after `apt-get install ./tagarel_….deb`:
  scripts/netns.sh dbus-run-session -- python3 tests/package/installed_tests.py FILE_LIST SCREENSHOT
FILE_LIST holds `dpkg -L tagarel`; SCREENSHOT is where the window's picture goes (when ImageMagick is present).
"""
import configparser
import os
import shlex
import shutil
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from desk import check, desktop, log, run, spawn, stop_all, tally, wait_for  # noqa: E402

FILES = set(open(sys.argv[1]).read().split("\n")) - {""}
SHOT = sys.argv[2]
ICON_DIRS = ["/usr/share/icons/hicolor", "/usr/share/pixmaps"]

work = tempfile.mkdtemp(prefix="tagarel-package-")

def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n":
        return None
    return struct.unpack(">II", head[16:24])


def hicolor_dirs():
    """The folders of the hicolor theme's index, with their nominal size (None for scalable)."""
    theme = configparser.ConfigParser(interpolation=None)
    theme.read("/usr/share/icons/hicolor/index.theme")
    out = {}
    for d in theme["Icon Theme"]["Directories"].split(","):
        d = d.strip()
        if d in theme:
            # hicolor marks 256 and 512 "Scalable" too; only the scalable/ folders hold pictures of any size.
            out[d] = None if d.startswith("scalable/") else int(theme[d]["Size"])
    return out


def main():
    # --- the menu entry --------------------------------------------------------------------------------------------
    entries = sorted(f for f in FILES if f.startswith("/usr/share/applications/") and f.endswith(".desktop"))
    if not check("the package has one menu entry", len(entries) == 1, entries):
        return
    entry = configparser.ConfigParser(interpolation=None, strict=False)
    entry.optionxform = str
    entry.read(entries[0])
    de = entry["Desktop Entry"]
    validate = subprocess.run(["desktop-file-validate", entries[0]], capture_output=True, text=True) \
        if shutil.which("desktop-file-validate") else None
    if validate:
        check("desktop-file-validate accepts the entry", validate.returncode == 0, validate.stdout + validate.stderr)

    # What the menu runs: the first word of Exec, field codes aside, found as the menu would (absolute or on PATH).
    argv = [a for a in shlex.split(de.get("Exec", "")) if not (len(a) == 2 and a[0] == "%")]
    exe = shutil.which(argv[0], path="/usr/bin:/bin") if argv else None
    check("Exec names an installed executable of the package", exe and os.path.realpath(exe) in FILES
          and os.access(exe, os.X_OK), de.get("Exec"))
    check("the executable is /usr/bin/tagarel", exe == "/usr/bin/tagarel", exe)

    # The icon: a name the theme looks up, at least one rendering in a folder the hicolor index lists, each PNG of
    # the size its folder promises.
    icon = de.get("Icon", "")
    check("Icon is a theme name, not a path", icon and "/" not in icon and "." not in icon, icon)
    dirs = hicolor_dirs()
    found = []
    for f in sorted(FILES):
        base = "/usr/share/icons/hicolor/"
        if not f.startswith(base) or os.path.splitext(os.path.basename(f))[0] != icon:
            continue
        sub = os.path.dirname(f)[len(base):]
        check(f"{sub} is a folder of the hicolor index", sub in dirs, sub)
        if f.endswith(".png") and dirs.get(sub):
            check(f"{sub}/{os.path.basename(f)} is {dirs[sub]} pixels square", png_size(f) == (dirs[sub], dirs[sub]),
                  png_size(f))
        found.append(sub)
    check("the icon resolves in the hicolor theme", found, icon)
    sizes = {dirs.get(s) for s in found}
    check("the icon comes at the usual sizes and scalable", {16, 24, 32, 48, 64, 128, 256, 512} <= sizes
          and None in sizes, sorted(found))

    # --- the window of the installed program, started as the menu starts it ----------------------------------------
    home = os.path.join(work, "home")
    runtime = os.path.join(work, "run")
    os.makedirs(home)
    os.makedirs(runtime, mode=0o700)
    display, _ = desktop("1400x900", keyring={"HOME": home, "XDG_RUNTIME_DIR": runtime})
    os.environ["DISPLAY"] = display
    os.environ["NO_AT_BRIDGE"] = "1"
    env = dict(os.environ, HOME=home, XDG_RUNTIME_DIR=runtime)

    out = open(os.path.join(work, "app.log"), "w")
    app = spawn(argv, env=env, stdout=out, stderr=subprocess.STDOUT)

    def main_window():
        for wid in run("xdotool", "search", "--pid", str(app.pid), "--name", "^Tagarel$").split():
            g = dict(line.split("=", 1) for line in run("xdotool", "getwindowgeometry", "--shell", wid).splitlines()
                     if "=" in line)
            if int(g.get("WIDTH", 0)) >= 720 and int(g.get("HEIGHT", 0)) >= 460 and \
                    "IsViewable" in run("xwininfo", "-id", wid):
                return wid
        return None

    wid = wait_for("the main window", main_window, 120)
    check("the installed program shows its window", wid, open(out.name).read()[-2000:])
    if wid:
        wm_class = run("xprop", "-id", wid, "WM_CLASS")
        check("the window's class is the entry's StartupWMClass",
              f'"{de.get("StartupWMClass")}"' in wm_class, wm_class)
        time.sleep(3)  # let the page paint before the picture
        if shutil.which("import"):
            os.makedirs(os.path.dirname(SHOT), exist_ok=True)
            subprocess.run(["import", "-window", "root", SHOT], capture_output=True)
    check("the program is still running", app.poll() is None, open(out.name).read()[-2000:])


try:
    main()
finally:
    stop_all()
    shutil.rmtree(work, ignore_errors=True)
log(f"{tally['passed']} passed, {tally['failed']} failed")
sys.exit(1 if tally["failed"] or not tally["passed"] else 0)
