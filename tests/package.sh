#!/usr/bin/env bash
# Package suite: builds the .deb (scripts/package.sh), checks it with lintian, installs it with apt-get, meets the
# installed program as a desktop user does (menu entry, icon, window under Xvfb) and removes it again, checking that
# every installed file is gone. The machine's packages are put back as they were even when a step fails.
set -uo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
export DEBIAN_FRONTEND=noninteractive
# Other runs install packages on this machine too: wait for dpkg's lock instead of failing at once.
apt_opts=(-y -q -o DPkg::Lock::Timeout=600)
sudo=""; [ "$(id -u)" -eq 0 ] || sudo="sudo"

deb=$(scripts/package.sh | tail -n1) && [ -f "$deb" ] || { echo "package: the build failed"; exit 1; }

# A shipped build reads none of the test build's settings: not one of their names is in its executable.
no_hooks() {
  local exe hooks rc=1
  exe=$(mktemp)
  dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/bin/tagarel >"$exe"
  hooks=$(grep -a -o 'TAGAREL_TEST_[A-Z_]*' "$exe" | sort -u | tr '\n' ' ')
  if [ ! -s "$exe" ]; then echo "FAIL - no executable in the package"
  elif [ -n "$hooks" ]; then echo "FAIL - the packaged executable carries the test hooks: $hooks"
  else echo "ok - the packaged executable carries no test hooks"; rc=0; fi
  rm -f "$exe"
  return "$rc"
}

steps package
step lintian lintian --fail-on error,warning "$deb" 2> >(grep -v 'running with root privileges' >&2)
step "no test hooks" no_hooks

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'ok installed'; }
# Anything of the package left on the machine, half-installed or only its configuration included.
present() { local s; s=$(dpkg-query -W -f='${db:Status-Abbrev}' "$1" 2>/dev/null) && [ "${s:1:1}" != n ]; }

# The package is system-wide: one run of this suite at a time on a machine, whichever checkout it comes from.
exec 9>/tmp/tagarel-package-test.lock
flock -w 1800 9 || { echo "package: another run held the lock for half an hour"; exit 1; }
# What a run installed, kept on disk until it is undone, so that a run killed before its clean-up is undone by the
# next one.
state=/var/tmp/tagarel-package-test.state
undo() {
  present tagarel && $sudo apt-get purge "${apt_opts[@]}" tagarel >/dev/null
  # Of what the install pulled in, only what nothing needs any more (what autoremove would take), and only when
  # taking it removes nothing else: a package someone installed meanwhile, or one that now needs ours, stays.
  local gone back=() p
  gone=$(apt-get autoremove -s "${apt_opts[@]}" 2>/dev/null | awk '$1 == "Remv" {print $2}')
  for p in $(cat "$state" 2>/dev/null); do grep -qx "$p" <<<"$gone" && back+=("$p"); done
  if [ ${#back[@]} -gt 0 ]; then
    if apt-get purge -s "${apt_opts[@]}" "${back[@]}" 2>/dev/null | awk '$1 == "Purg" || $1 == "Remv" {print $2}' \
        | grep -qvxF -f <(printf '%s\n' "${back[@]}"); then
      echo "package: left installed, others now depend on them: ${back[*]}"
    else
      $sudo apt-get purge "${apt_opts[@]}" "${back[@]}" >/dev/null
    fi
  fi
  rm -f "$state"
}
if [ -f "$state" ]; then
  echo "package: undoing what an interrupted run installed"
  undo
fi
if present tagarel; then
  echo "package: a tagarel package is installed already; remove it first (the test would replace and remove it)"
  exit 1
fi
work=$(mktemp -d)
# What the install brings in besides the package itself, so that exactly that goes away again.
(cd "$(dirname "$deb")" && apt-get install -s "${apt_opts[@]}" "./$(basename "$deb")" 2>/dev/null) \
  | awk '$1 == "Inst" && $2 != "tagarel" {print $2}' >"$state"
restore() {
  undo
  rm -rf "$work"
}
trap restore EXIT
trap 'exit 130' INT TERM HUP

install_package() {
  [ ! -s "$state" ] || echo "the install brings in: $(tr '\n' ' ' <"$state")"
  (cd "$(dirname "$deb")" && $sudo apt-get install "${apt_opts[@]}" "./$(basename "$deb")" >"$work/install.log" 2>&1) \
    || { cat "$work/install.log"; return 1; }
  dpkg -L tagarel >"$work/files"
}

remove_package() {
  $sudo apt-get remove "${apt_opts[@]}" tagarel >"$work/remove.log" 2>&1 && ! installed tagarel \
    || { cat "$work/remove.log"; return 1; }
  local left=0 f status
  while read -r f; do
    # Folders shared with other packages stay; every file, and every folder of our own, must go.
    if [ -e "$f" ] && { [ ! -d "$f" ] || [[ "$f" == */tagarel || "$f" == */doc/tagarel ]]; }; then
      echo "left behind: $f"; left=1
    fi
  done <"$work/files"
  status=$(dpkg-query -W -f='${db:Status-Abbrev}' tagarel 2>/dev/null)
  [ "$left" -eq 0 ] && [ -z "${status// /}" -o "${status:1:1}" = "n" ] && echo "ok - apt-get remove takes every file away" \
    || { echo "FAIL - apt-get remove left the package behind (status '$status')"; return 1; }
}

if step install install_package; then
  step "the installed program" scripts/netns.sh dbus-run-session -- python3 tests/package/installed_tests.py \
    "$work/files" build/screens/package-window.png 2> >(grep -v 'Failed to set fd limit' >&2)
  step remove remove_package
fi
steps_end
