#!/usr/bin/env bash
# Installs what is missing, builds the Windows programs with MinGW-w64 (the
# 32-bit tool folder into WIN_BUILD_DIR, default build-win, and the x86-64
# differ with its tests into WIN64_BUILD_DIR, default build-win64; see
# scripts/build-win.sh) and runs the whole test suite under Wine, in the 32-bit
# build's own Wine prefix; the suite runs the x86-64 differ tests too. Prints
# the suite's run time. The cross-build
# checks compare with the Linux tool folder SETUPMENDER_LINUX_TOOL_DIR (default:
# build/bin, made by scripts/build.sh). Extra arguments go to cmake (for example
# -DSETUPMENDER_WIN_SOURCES=DIR, a folder of library sources unpacked before).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh --tests
build_dir=${WIN_BUILD_DIR:-build-win}
scripts/build-win.sh -DSETUPMENDER_WERROR=ON -DSETUPMENDER_TESTS=ON \
  -DSETUPMENDER_LINUX_TOOL_DIR="${SETUPMENDER_LINUX_TOOL_DIR:-$PWD/build/bin}" "$@"
# CTest starts the prefix's wineserver before the first test and stops it
# after the last (the fixture tests wine_server_start and wine_server_stop).
# Most of a test's time under Wine is spent waiting for program starts, so more
# tests run at once than there are cores.
jobs=$(( $(nproc) * 2 > 8 ? $(nproc) * 2 : 8 ))
start=$(date +%s)
status=0
ctest --test-dir "$build_dir" --output-on-failure --parallel "$jobs" || status=$?
echo "Windows test suite under Wine: $(( $(date +%s) - start )) s"
exit $status
