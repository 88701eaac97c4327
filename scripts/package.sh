#!/usr/bin/env bash
# Builds the Debian package build/package/tagarel_<version>_amd64.deb (a package build: no self-update).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
build=build/package
cmake -S host -B "$build" -DTAGAREL_PACKAGE=ON -DTAGAREL_TEST_HOOKS=OFF -DTAGAREL_BUILD_TESTS=OFF --log-level=NOTICE
cmake --build "$build" -j"$(nproc 2>/dev/null || echo 2)"
(cd "$build" && cpack -G DEB >/dev/null)
ls "$PWD/$build"/tagarel_*_amd64.deb
