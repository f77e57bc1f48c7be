#!/bin/sh
# Runs Windows program PROGRAM under Wine for CTest: wine PROGRAM ARGS..., in
# the prefix the environment names; its output and exit status are the
# program's.
#
# Under load Wine now and then fails to start a program at all: its loader
# hands the file to start.exe, which prints "Application could not be
# started, ..." and "ShellExecuteEx failed: ...", and the program never runs.
# Such a start, and only such a start, is tried again, up to three times in
# all; whatever the program itself prints or returns stands.
#
# The program writes to a file that is shown as it grows, never straight into
# CTest's pipe: a Wine service the program starts would hold that pipe open
# after the program ends, and CTest would wait for it.
set -u
[ $# -ge 2 ] || { echo "usage: wine_run.sh WINE PROGRAM [ARG...]" >&2; exit 2; }
wine=$1
shift
log=$(mktemp "${TMPDIR:-/tmp}/wine_run.XXXXXX") || exit 125
trap 'rm -f "$log"' EXIT
trap '[ -n "${pid-}" ] && kill "$pid" 2>/dev/null; exit 130' INT TERM

# True when the program's output is start.exe's failure to start it and
# nothing else.
never_started() {
  [ -s "$log" ] || return 1
  ! tr -d '\r' <"$log" | grep -v -e '^Application could not be started, or no application associated with the specified file\.$' \
                                  -e '^ShellExecuteEx failed: ' -e '^$' | grep -q .
}

attempt=1
while :; do
  : >"$log"
  "$wine" "$@" </dev/null >"$log" 2>&1 &
  pid=$!
  tail -n +1 -s 0.05 --pid="$pid" -f "$log"
  wait "$pid"
  status=$?
  if [ "$status" -eq 0 ] || [ "$attempt" -ge 3 ] || ! never_started; then
    exit "$status"
  fi
  echo "wine_run.sh: Wine could not start $1 (attempt $attempt); starting it again"
  attempt=$((attempt + 1))
  sleep 1
done
