#!/usr/bin/env bash
# Builds the tests with AddressSanitizer and UndefinedBehaviorSanitizer into
# BUILD_DIR (default: build-sanitize, which scripts/fuzz.sh shares) and runs
# them. Any sanitizer report ends the test that triggered it with a failure.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/configure.sh
source scripts/configure.sh
export BUILD_DIR=${BUILD_DIR:-build-sanitize}
scripts/deps.sh --tests clang libclang-rt-14-dev
build_with_sanitizers
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "$BUILD_DIR" --output-on-failure --parallel "$(nproc)" --timeout 900
