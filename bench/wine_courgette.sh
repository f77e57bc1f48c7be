#!/usr/bin/env bash
# Runs the Windows build's courgette.exe, the 32-bit apply-side differ, under
# Wine with the arguments given, so that a benchmark measures it as it
# measures the Linux differ (time and peak resident memory of the process
# tree, which includes Wine's own few tens of MiB):
#
#   APPLY_DIFFER=bench/wine_courgette.sh bench/installer_bench.sh
#
# WIN_BUILD_DIR (default: build-win) holds bin/courgette.exe. The Wine prefix
# is WINE_BENCH_PREFIX (default: ~/.cache/setupmender-wine-bench), made on
# first use. Host paths are passed as they are: a path starting with "/" is on
# the current drive, Z:, which is the host's root.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
win=${WIN_BUILD_DIR:-$here/build-win}
export WINEPREFIX=${WINE_BENCH_PREFIX:-$HOME/.cache/setupmender-wine-bench} WINEDEBUG=-all
export WINEDLLOVERRIDES=mscoree,mshtml=
if [[ ! -f $WINEPREFIX/system.reg ]]; then
  mkdir -p "$WINEPREFIX"
  sh "$here/cmake/no_aslr.sh" wineboot -i >/dev/null 2>&1
fi
exec sh "$here/cmake/wine_run.sh" wine "$win/bin/courgette.exe" "$@"
