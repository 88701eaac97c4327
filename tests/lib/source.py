"""Values the Python tests share with the programs, read from the file that owns each (the twin of source.js)."""
import os
import re

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))


def app_version():
    """The app's version, "major.minor.patch", as the host's CMake project states it (the host reports it)."""
    with open(os.path.join(ROOT, "host", "CMakeLists.txt"), encoding="utf-8") as f:
        m = re.search(r"^project\(tagarel VERSION (\d+\.\d+\.\d+)\b", f.read(), re.M)
    if not m:
        raise RuntimeError("host/CMakeLists.txt: no project version")
    return m.group(1)
