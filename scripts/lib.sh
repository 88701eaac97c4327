# shellcheck shell=bash
# Sourced by the scripts and the suite runners: a run made of steps, and the split of a suite's arguments.

# steps NAME [MARK]: begins a run of steps named NAME (a suite); MARK starts its headings ("---" unless given).
steps() {
  steps_name=$1 steps_mark=${2:-"---"} steps_failed=()
}

# step NAME COMMAND...: runs one step under a heading and says how it ended; a failed step is noted and the run
# goes on (in a script without set -e). Returns the command's status, so a later step can depend on it.
step() {
  local name=$1 start=$SECONDS rc=0
  shift
  echo "$steps_mark $steps_name: $name"
  "$@" || rc=$?
  if [ "$rc" -eq 0 ]; then
    echo "$steps_mark $steps_name: $name: ok ($((SECONDS - start)) s)"
  else
    steps_failed+=("$name")
    echo "$steps_mark $steps_name: $name: FAILED ($((SECONDS - start)) s)"
  fi
  return "$rc"
}

# steps_end: the run's summary, naming the steps that failed; status 1 when any did.
steps_end() {
  if [ ${#steps_failed[@]} -gt 0 ]; then
    local list
    printf -v list '%s, ' "${steps_failed[@]}"
    echo "$steps_name: failed: ${list%, }"
    return 1
  fi
  echo "$steps_name: all passed"
}

# test_args DEFAULT... -- ARG...: a suite's arguments, split into node --test options (those starting with "-") in
# opts and test files in files; without a file, files are the DEFAULTs.
test_args() {
  local defaults=() a
  while [ $# -gt 0 ] && [ "$1" != -- ]; do defaults+=("$1"); shift; done
  [ $# -gt 0 ] && shift
  opts=() files=()
  for a in "$@"; do case "$a" in -*) opts+=("$a") ;; *) files+=("$a") ;; esac; done
  [ ${#files[@]} -gt 0 ] || files=("${defaults[@]}")
}
