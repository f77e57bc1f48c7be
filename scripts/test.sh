#!/usr/bin/env bash
# Installs what is missing (everything both suites need), builds both programs and runs the whole test suite:
# the Linux build in BUILD_DIR (default: build), then the Windows build in
# WIN_BUILD_DIR (default: build-win) under Wine (scripts/test-win.sh), whose
# cross-build checks compare it with the Linux build just made.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh --linux-tests
# What only the Windows suite needs (Wine with its 32-bit half, npm: most of
# the download on a fresh machine) installs while the Linux build and its
# suite run. Its output is shown when it is done.
# A background sudo cannot ask for a password: one asked here lasts the run.
if [ "$(id -u)" -ne 0 ] && command -v sudo >/dev/null; then sudo -v || true; fi
windows_deps_log=$(mktemp)
trap 'rm -f "$windows_deps_log"' EXIT
scripts/deps.sh --tests >"$windows_deps_log" 2>&1 &
windows_deps=$!
status=0
{ scripts/build.sh -DSETUPMENDER_WERROR=ON -DSETUPMENDER_TESTS=ON &&
    ctest --test-dir "${BUILD_DIR:-build}" --output-on-failure --parallel "$(nproc)" --timeout 600; } || status=$?
deps_status=0
wait "$windows_deps" || deps_status=$?
cat "$windows_deps_log"
[ $status -eq 0 ] || exit $status
[ $deps_status -eq 0 ] || { echo "installing the Windows suite's packages failed" >&2; exit $deps_status; }
SETUPMENDER_LINUX_TOOL_DIR=$PWD/${BUILD_DIR:-build}/bin scripts/test-win.sh
