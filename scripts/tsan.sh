#!/usr/bin/env bash
# Builds the tool folder and the test programs whose subjects run threads of
# their own (the setup-bin extraction and the differ) with ThreadSanitizer
# into BUILD_DIR (default: build-tsan), and runs them. Any race report fails
# the run.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/configure.sh
source scripts/configure.sh
export BUILD_DIR=${BUILD_DIR:-build-tsan}
scripts/deps.sh --tests
build_with_thread_sanitizer
programs=("${thread_sanitizer_test_programs[@]}")
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:exitcode=66}
SETUPMENDER_TOOL_DIR=$(cd "$BUILD_DIR/bin" && pwd)
export SETUPMENDER_TOOL_DIR SETUPMENDER_SOURCE_DIR=$PWD
# ThreadSanitizer cannot map its shadow memory beside a fully randomised
# address space (kernels with 32 bits of mmap randomisation); the programs run
# with randomisation off where the machine lets a process turn it off
# (cmake/no_aslr.sh).
# Each program runs in as many GoogleTest shards as the process has
# processors, side by side: a test program under ThreadSanitizer runs its
# tests one after another, mostly on one processor, and the differ's alone
# took eight minutes that way.
shards=$(nproc)
status=0
for program in "${programs[@]}"; do
  echo "== $program under ThreadSanitizer ($shards shards)"
  logs=$(mktemp -d)
  pids=()
  for ((shard = 0; shard < shards; shard++)); do
    GTEST_TOTAL_SHARDS=$shards GTEST_SHARD_INDEX=$shard \
      cmake/no_aslr.sh "$BUILD_DIR/tests/$program" --gtest_brief=1 >"$logs/$shard" 2>&1 &
    pids+=($!)
  done
  for ((shard = 0; shard < shards; shard++)); do
    wait "${pids[$shard]}" || { status=1; echo "-- shard $shard failed:"; cat "$logs/$shard"; }
  done
  grep -h '^\[  PASSED  \]' "$logs"/* | awk '{ n += $4 } END { print "[  PASSED  ] " n " tests in all shards" }'
  rm -rf "$logs"
done
exit $status
