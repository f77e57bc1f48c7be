#!/usr/bin/env bash
# Builds every libFuzzer target with clang into BUILD_DIR (default:
# build-sanitize, the sanitizer run's build, which holds them too)
# and runs each for SECONDS (first argument, default 30) on its seed corpus.
# Seeds come from <module>/fuzz/<target>_corpus/ (committed) and from
# <module>/fuzz/<target>_seeds.sh BUILD_DIR OUT_DIR (made from the build's
# fixtures). Fails when a target crashes, hangs, leaks or trips a sanitizer;
# the input that did it is kept in BUILD_DIR/fuzz/findings/<target>/.
# PARALLEL targets run at once (default: one per core).
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
seconds=${1:-30}
parallel=${PARALLEL:-$(nproc)}
build_dir=${BUILD_DIR:-build-sanitize}
# shellcheck source=scripts/configure.sh
source scripts/configure.sh
scripts/deps.sh --tests clang libclang-rt-14-dev
BUILD_DIR=$build_dir build_with_sanitizers
build=$src/$build_dir
fuzz_dir=$build/fuzz
# Chains of signed seeds end at the development root.
export SSL_CERT_FILE=$build/bin/dev-root.pem

# run_target NAME: seeds, then SECONDS of fuzzing; status 1 on a finding.
run_target() {
  local name=$1 corpus=$fuzz_dir/corpus/$1 findings=$fuzz_dir/findings/$1 log=$fuzz_dir/$1.log
  rm -rf "$findings" && mkdir -p "$corpus" "$findings"
  local source
  source=$(find "$src" -path "$src/build*" -prune -o -name "$name.cc" -path '*/fuzz/*' -print | head -n 1)
  local module_fuzz
  module_fuzz=$(dirname "$source")
  [ -d "$module_fuzz/${name}_corpus" ] && cp "$module_fuzz/${name}_corpus"/* "$corpus"/
  if [ -x "$module_fuzz/${name}_seeds.sh" ] && ! "$module_fuzz/${name}_seeds.sh" "$build" "$corpus"; then
    echo "!! $name: its seed script failed"
    return 1
  fi
  local work
  work=$(mktemp -d)
  if (cd "$work" && TMPDIR=$work "$fuzz_dir/$name" -max_total_time="$seconds" -timeout=25 \
        -rss_limit_mb=2560 -print_final_stats=1 -artifact_prefix="$findings/" "$corpus" >"$log" 2>&1); then
    echo "== $name: $(grep -E '^#[0-9]+' "$log" | tail -n 1)"
    rm -rf "$work"
    return 0
  fi
  echo "!! $name found a failure (input in $findings/, log $log):"
  grep -E 'ERROR: |SUMMARY: |Test unit written' "$log" | head -n 5
  rm -rf "$work"
  return 1
}

targets=()
for target in "$fuzz_dir"/*_fuzzer; do targets+=("$(basename "$target")"); done
failed=0
pids=()
for name in "${targets[@]}"; do
  run_target "$name" &
  pids+=($!)
  if [ ${#pids[@]} -ge "$parallel" ]; then
    wait "${pids[0]}" || failed=$((failed + 1))
    pids=("${pids[@]:1}")
  fi
done
for pid in "${pids[@]}"; do wait "$pid" || failed=$((failed + 1)); done
echo "fuzz: $((${#targets[@]} - failed)) passed, $failed failed"
[ "$failed" -eq 0 ]
