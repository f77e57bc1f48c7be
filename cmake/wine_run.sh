#!/bin/sh
# Runs Windows program PROGRAM under Wine: wine PROGRAM ARGS..., in the prefix
# the environment names; its standard output, standard error and exit status
# are the program's. The test suite and the scripts that drive the Windows
# build start its programs through this.
#
# Under load Wine now and then fails to start a program at all: its loader
# hands the file to start.exe, which prints "Application could not be
# started, ..." and "ShellExecuteEx failed: ...", and the program never runs.
# Such a start, and only such a start, is tried again, up to three times in
# all; whatever the program itself prints or returns stands.
#
# Wine maps its shared user data and the first thread's block at fixed
# addresses. With the kernel's address randomisation a library or stack now
# and then lands there first, and Wine fails to start the program ("failed to
# map the shared user data: c0000018"). This strikes the programs a test
# starts itself as much as the test program (their CreateProcess fails with
# ERROR_INTERNAL_ERROR), so no retry here can cover it. Wine runs with
# randomisation off (cmake/no_aslr.sh) where the machine lets a process turn
# it off; the programs it starts inherit that.
#
# The program writes to files that are shown as they grow, never straight into
# the caller's pipes: a Wine service the program starts would hold such a pipe
# open after the program ends, and the caller (CTest) would wait for it.
set -u
[ $# -ge 2 ] || { echo "usage: wine_run.sh WINE PROGRAM [ARG...]" >&2; exit 2; }
wine=$1
shift
program=$1
set -- sh "$(dirname "$0")/no_aslr.sh" "$wine" "$@"
work=$(mktemp -d "${TMPDIR:-/tmp}/wine_run.XXXXXX") || exit 125
out=$work/out
err=$work/err
trap 'rm -rf "$work"' EXIT
trap '[ -n "${pid-}" ] && kill "$pid" 2>/dev/null; exit 130' INT TERM

# True when all that was printed is start.exe's failure to start the program.
never_started() {
  [ -s "$out" ] || [ -s "$err" ] || return 1
  ! cat "$out" "$err" | tr -d '\r' | grep -v -e '^Application could not be started, or no application associated with the specified file\.$' \
                                  -e '^ShellExecuteEx failed: ' -e '^$' | grep -q .
}

attempt=1
while :; do
  : >"$out"
  : >"$err"
  "$@" </dev/null >"$out" 2>"$err" &
  pid=$!
  tail -n +1 -s 0.05 --pid="$pid" -f "$err" >&2 &
  tail -n +1 -s 0.05 --pid="$pid" -f "$out"
  wait "$pid"
  status=$?
  wait
  if [ "$status" -eq 0 ] || [ "$attempt" -ge 3 ] || ! never_started; then
    exit "$status"
  fi
  echo "wine_run.sh: Wine could not start $program (attempt $attempt); starting it again" >&2
  attempt=$((attempt + 1))
  sleep 1
done
