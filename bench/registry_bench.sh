#!/bin/sh
# Registry store throughput, one process and several at once.
#
#   bench/registry_bench.sh [BUILD_DIR] [VALUES] [PROCESSES]
#                                   (defaults: build-bench, 2000, 8)
#
# Configures BUILD_DIR with -DSETUPMENDER_BENCH=ON, builds registry_bench and
# runs it: values written (each write one transaction) and read a second by
# one process, then by PROCESSES processes writing and reading one key at once.
set -eu

SRC=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=${1:-build-bench}
VALUES=${2:-2000}
PROCESSES=${3:-8}
command -v cmake >/dev/null || { echo "missing cmake" >&2; exit 2; }

cmake -S "$SRC" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DSETUPMENDER_BENCH=ON -DSETUPMENDER_TESTS=OFF >/dev/null
cmake --build "$BUILD_DIR" --target registry_bench >/dev/null
"$BUILD_DIR/bench/registry_bench" "$VALUES" "$PROCESSES"
