#!/bin/sh
# cmake/wine_run.sh against a stand-in for wine that fails to start the
# program the first FAILS times (printing start.exe's two lines, as Wine does)
# and then runs it: the program prints to both streams and exits with STATUS.
# A start that failed is tried again, up to three times in all; a program that
# ran keeps its output, its streams and its exit status, and is never started
# twice. Where the machine lets a process turn address randomisation off, wine
# runs with it off.
#   wine_run_test.sh WINE_RUN_SH
set -u
wine_run=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/wine_run_test.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT

cat >"$work/wine" <<'EOF'
#!/bin/sh
cat /proc/self/personality >"$WORK/personality"
starts=$(($(cat "$WORK/starts") + 1))
echo "$starts" >"$WORK/starts"
if [ "$starts" -le "$FAILS" ]; then
  printf 'Application could not be started, or no application associated with the specified file.\r\n'
  printf 'ShellExecuteEx failed: Internal error.\r\n\r\n'
  exit 1
fi
echo "out: $*"
echo "err: $*" >&2
exit "$STATUS"
EOF
chmod +x "$work/wine"

failed=0
no_randomize=0
if setarch "$(uname -m)" -R true 2>/dev/null; then no_randomize=1; fi
# case FAILS STATUS EXPECTED_STATUS EXPECTED_STARTS RAN: RAN is 1 when the
# program's own output must be there
run_case() {
  echo 0 >"$work/starts"
  WORK=$work FAILS=$1 STATUS=$2 sh "$wine_run" "$work/wine" 'C:\prog.exe' --x >"$work/out" 2>"$work/err"
  status=$?
  starts=$(cat "$work/starts")
  problem=
  [ "$status" = "$3" ] || problem="exit status $status, not $3"
  [ "$starts" = "$4" ] || problem="$problem; $starts starts, not $4"
  # ADDR_NO_RANDOMIZE is 0x0040000 of the personality.
  if [ "$no_randomize" = 1 ] && [ $(( 0x$(cat "$work/personality") & 0x0040000 )) -eq 0 ]; then
    problem="$problem; wine ran with address randomisation on"
  fi
  if [ "$5" = 1 ]; then
    tail -n 1 "$work/out" | grep -qx 'out: C:\\prog.exe --x' || problem="$problem; no program output on stdout"
    tail -n 1 "$work/err" | grep -qx 'err: C:\\prog.exe --x' || problem="$problem; no program output on stderr"
  fi
  if [ -n "$problem" ]; then
    echo "FAILED fails=$1 status=$2: $problem"
    sed 's/^/  out| /' "$work/out"
    sed 's/^/  err| /' "$work/err"
    failed=1
  else
    echo "ok     fails=$1 status=$2"
  fi
}
run_case 0 0 0 1 1   # started at once
run_case 0 4 4 1 1   # ran and failed: its status, never started again
run_case 1 0 0 2 1   # one failed start, then the run
run_case 2 3 3 3 1   # two failed starts, then a run that fails: its status
run_case 5 0 1 3 0   # never started: gives up after three starts
exit $failed
