#!/bin/sh
# Starts or stops the wineserver of the Wine prefix in WINEPREFIX, for the
# test suite: `start` leaves a persistent server and the prefix's services
# running; `stop` ends them and waits until they are gone. Only this prefix's
# server is touched.
#
# The server and the services (services.exe, winedevice.exe, ...) run on after
# `start` returns, so none of them may hold the output of a test: CTest waits
# for a test's output to end. A server started by the first Wine program
# would hold that program's output, and its services too; so `start` replaces
# a server already running (left by the listing of the tests or by an
# interrupted run) with its own, whose output goes nowhere, and starts the
# services from a program whose output goes nowhere.
set -u
case "${1-}" in
  start)
    wineserver -k </dev/null >/dev/null 2>&1
    wineserver -w </dev/null >/dev/null 2>&1
    if ! wineserver -p </dev/null >/dev/null 2>&1; then
      echo "wineserver -p failed" >&2
      exit 1
    fi
    if ! wine cmd /c exit </dev/null >/dev/null 2>&1; then
      echo "the Wine prefix's services did not start" >&2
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
