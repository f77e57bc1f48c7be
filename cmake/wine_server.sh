#!/bin/sh
# Starts or stops the wineserver of the Wine prefix in WINEPREFIX, for the
# test suite: `start` leaves a persistent server running (one already running
# for the prefix, left by an interrupted run, serves as well); `stop` ends it
# and waits until it is gone. Only this prefix's server is touched.
#
# The server runs on after `start` returns, so it must not keep the caller's
# output open: CTest would wait for that output to end.
set -u
case "${1-}" in
  start)
    wineserver -p </dev/null >/dev/null 2>&1
    status=$?
    # 2: a server of this prefix is already running.
    if [ $status -ne 0 ] && [ $status -ne 2 ]; then
      echo "wineserver -p failed with status $status" >&2
      exit 1
    fi
    ;;
  stop)
    # -k fails when no server is running, which is the state wanted.
    wineserver -k </dev/null >/dev/null 2>&1
    wineserver -w </dev/null >/dev/null 2>&1
    ;;
  *)
    echo "usage: wine_server.sh start|stop" >&2
    exit 2
    ;;
esac
exit 0
