#!/usr/bin/env bash
# Builds the host core's libraries for 64-bit Windows with mingw-w64, from Debian's own sources, into
# build/windows-deps/prefix (or $1): libsodium and brotli (apt-get source), GoogleTest (/usr/src/googletest), and
# nlohmann-json's headers. Debian ships none of them for Windows. Done once; a stamp names the versions built.
# The source index is fetched into a folder of its own, so the machine's apt configuration stays as it is.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(realpath -m "${1:-build/windows-deps}")
prefix="$root/prefix"
toolchain="$PWD/host/cmake/mingw-w64-x86_64.cmake"
jobs=$(nproc 2>/dev/null || echo 2)

gtest_version=$(dpkg-query -W -f='${Version}' googletest)
json_version=$(dpkg-query -W -f='${Version}' nlohmann-json3-dev)
want="sodium=$(dpkg-query -W -f='${Version}' libsodium-dev) brotli=$(dpkg-query -W -f='${Version}' libbrotli-dev)"
want="$want gtest=$gtest_version json=$json_version"
if [ "$(cat "$prefix/.stamp" 2>/dev/null)" = "$want" ]; then exit 0; fi
echo "[windows-deps] building $want"
rm -rf "$root"
mkdir -p "$root/apt/lists/partial" "$root/apt/cache/archives/partial" "$root/apt/sources" "$root/src" "$prefix"

# deb-src entries beside the machine's own deb entries, from the same mirrors.
for f in /etc/apt/sources.list.d/*.sources; do
  if [ -f "$f" ]; then sed '/^Types:/s/\bdeb\b/deb-src/' "$f" > "$root/apt/sources/$(basename "$f")"; fi
done
if [ -f /etc/apt/sources.list ]; then
  grep -E '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' > "$root/apt/sources/main.list" || true
fi
apt_opts=(-o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$root/apt/sources"
  -o Dir::State::Lists="$root/apt/lists" -o Dir::Cache="$root/apt/cache" -o APT::Sandbox::User=root)
apt-get "${apt_opts[@]}" update -qq
# Only the versions installed here, so the Windows build has the code the Linux build has.
(cd "$root/src" && apt-get "${apt_opts[@]}" source -qq --download-only \
  "libsodium=$(dpkg-query -W -f='${source:Version}' libsodium-dev)" \
  "brotli=$(dpkg-query -W -f='${source:Version}' libbrotli-dev)" >/dev/null)
(cd "$root/src" && for dsc in *.dsc; do dpkg-source -x "$dsc" "${dsc%%_*}" >/dev/null; done)

echo "[windows-deps] libsodium"
(cd "$root/src/libsodium" && autoreconf -fi >/dev/null 2>&1 &&
  ./configure -q --host=x86_64-w64-mingw32 CC=x86_64-w64-mingw32-gcc-posix --disable-shared --enable-static \
    --disable-dependency-tracking --prefix="$prefix" >/dev/null &&
  make -s -j"$jobs" >/dev/null 2>&1 && make -s install >/dev/null)

echo "[windows-deps] brotli"
cmake -S "$root/src/brotli" -B "$root/build/brotli" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_INSTALL_PREFIX="$prefix" -DBROTLI_DISABLE_TESTS=ON >"$root/brotli.log" 2>&1
cmake --build "$root/build/brotli" -j"$jobs" >/dev/null
cmake --install "$root/build/brotli" >/dev/null
# This brotli builds DLLs and static archives side by side; the host links the archives.
for lib in common dec enc; do
  mv -f "$prefix/lib/libbrotli$lib-static.a" "$prefix/lib/libbrotli$lib.a"
  rm -f "$prefix/lib/libbrotli$lib.dll.a" "$prefix/bin/libbrotli$lib.dll"
done

echo "[windows-deps] googletest"
cmake -S /usr/src/googletest -B "$root/build/googletest" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" >"$root/googletest.log" 2>&1
cmake --build "$root/build/googletest" -j"$jobs" >/dev/null
cmake --install "$root/build/googletest" >/dev/null

# Header-only; its package files find the headers relative to themselves.
mkdir -p "$prefix/include" "$prefix/share/cmake"
cp -r /usr/include/nlohmann "$prefix/include/"
cp -r /usr/share/cmake/nlohmann_json "$prefix/share/cmake/"

echo "$want" > "$prefix/.stamp"
echo "[windows-deps] done"
