#!/usr/bin/env bash
# Installs what is missing (everything both suites need), builds both programs and runs the whole test suite:
# the Linux build in BUILD_DIR (default: build), then the Windows build in
# WIN_BUILD_DIR (default: build-win) under Wine (scripts/test-win.sh), whose
# cross-build checks compare it with the Linux build just made.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh --tests
scripts/build.sh -DSETUPMENDER_WERROR=ON -DSETUPMENDER_TESTS=ON
ctest --test-dir "${BUILD_DIR:-build}" --output-on-failure --parallel "$(nproc)" --timeout 600
SETUPMENDER_LINUX_TOOL_DIR=$PWD/${BUILD_DIR:-build}/bin scripts/test-win.sh
