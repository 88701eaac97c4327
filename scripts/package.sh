#!/usr/bin/env bash
# Builds the Debian package build/package/tagarel_<version>_amd64.deb (a package build: no self-update).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
build=build/package  # the package preset's
cmake -S host --preset package --log-level=NOTICE
cmake --build "$build" -j"$(nproc 2>/dev/null || echo 2)"
(cd "$build" && cpack -G DEB >/dev/null)
ls "$PWD/$build"/tagarel_*_amd64.deb
