#!/bin/sh
# Starts or stops the wineservers of the Wine prefixes PREFIX..., for the
# test suite: `start` leaves a persistent server and the prefix's services
# running for each; `stop` ends them and waits until they are gone. Only these
# prefixes' servers are touched.
#
# The server and the services (services.exe, winedevice.exe, ...) run on after
# `start` returns, so none of them may hold the output of a test: CTest waits
# for a test's output to end. A server started by the first Wine program
# would hold that program's output, and its services too; so `start` replaces
# a server already running (left by the listing of the tests or by an
# interrupted run) with its own, whose output goes nowhere, and starts the
# services from a program whose output goes nowhere. The services run with
# address randomisation off, like every Wine program of the suite
# (cmake/wine_run.sh says why), and so do the programs they start.
set -u
action=${1-}
[ $# -ge 2 ] || { echo "usage: wine_server.sh start|stop PREFIX..." >&2; exit 2; }
shift
no_aslr="$(dirname "$0")/no_aslr.sh"
status=0
for prefix in "$@"; do
  export WINEPREFIX=$prefix
  case $action in
    start)
      wineserver -k </dev/null >/dev/null 2>&1
      wineserver -w </dev/null >/dev/null 2>&1
      if ! wineserver -p </dev/null >/dev/null 2>&1; then
        echo "wineserver -p failed for $prefix" >&2
        status=1
      elif ! sh "$no_aslr" wine cmd /c exit </dev/null >/dev/null 2>&1; then
        echo "the services of the Wine prefix $prefix did not start" >&2
        status=1
      fi
      ;;
    stop)
      # -k fails when no server is running, which is the state wanted.
      wineserver -k </dev/null >/dev/null 2>&1
      wineserver -w </dev/null >/dev/null 2>&1
      ;;
    *)
      echo "usage: wine_server.sh start|stop PREFIX..." >&2
      exit 2
      ;;
  esac
done
exit $status
