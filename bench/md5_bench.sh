#!/bin/sh
# Md5OfFile against md5sum on one large file, and the t_str benchmarks.
#
#   bench/md5_bench.sh [BUILD_DIR]      (default: build-bench)
#
# Configures BUILD_DIR with -DSETUPMENDER_BENCH=ON and builds common_bench,
# writes a file of $SIZE_MB MiB (default 1024) of random bytes, reads it once
# to bring it into the page cache, then times md5sum and Md5OfFile on it in
# turn, $RUNS times each (default 3), and prints the best throughput of each
# and their ratio (goal: Md5OfFile at least 0.9 of md5sum). Both must report
# the same digest. The file goes under $BENCH_DIR (default: a fresh folder
# under /tmp) and is removed at the end. Then the t_str benchmarks run.
set -eu

SRC=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=${1:-build-bench}
SIZE_MB=${SIZE_MB:-1024}
RUNS=${RUNS:-3}
for tool in cmake md5sum python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 2; }
done

cmake -S "$SRC" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DSETUPMENDER_BENCH=ON -DSETUPMENDER_TESTS=OFF >/dev/null
cmake --build "$BUILD_DIR" --target common_bench >/dev/null
BENCH=$(cd "$BUILD_DIR/bench" && pwd)/common_bench

WORK=${BENCH_DIR:-$(mktemp -d /tmp/md5-bench-XXXXXX)}
mkdir -p "$WORK"
trap 'rm -rf "$WORK"' EXIT
FILE="$WORK/data.bin"
head -c "$((SIZE_MB * 1024 * 1024))" /dev/urandom > "$FILE"
cat "$FILE" > /dev/null

# md5sum's wall time, measured around the process alone.
best_md5sum=""
for _ in $(seq "$RUNS"); do
  out=$(python3 - "$FILE" <<'PY'
import subprocess, sys, time
start = time.monotonic()
result = subprocess.run(["md5sum", sys.argv[1]], capture_output=True, check=True)
print(time.monotonic() - start, result.stdout[:32].decode())
PY
)
  t=${out% *}
  digest=${out#* }
  best_md5sum=$(python3 -c "a='$best_md5sum'; print(min(float(a), $t) if a else $t)")
done

# One iteration per run; the program's own timing leaves out its start-up.
# Its label is the digest it computed.
best_ours=""
for _ in $(seq "$RUNS"); do
  out=$(SETUPMENDER_BENCH_FILE="$FILE" "$BENCH" --benchmark_filter='BM_Md5OfFile' \
          --benchmark_format=csv 2>/dev/null |
        python3 -c '
import csv, sys
rows = list(csv.DictReader(l for l in sys.stdin if l.startswith(("name,", "\"BM_"))))
row = rows[0]
print(float(row["real_time"]) / 1000.0, row["label"].lower())')
  t=${out% *}
  ours_digest=${out#* }
  [ "$ours_digest" = "$digest" ] || { echo "digest mismatch: md5sum $digest, Md5OfFile $ours_digest" >&2; exit 1; }
  best_ours=$(python3 -c "a='$best_ours'; print(min(float(a), $t) if a else $t)")
done

python3 - "$SIZE_MB" "$best_md5sum" "$best_ours" <<'PY'
import sys
mb, md5sum, ours = float(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3])
print("file: %d MiB (page cache warm), best of runs" % mb)
print("md5sum     : %.3f s  %.0f MiB/s" % (md5sum, mb / md5sum))
print("Md5OfFile  : %.3f s  %.0f MiB/s" % (ours, mb / ours))
print("ratio (Md5OfFile / md5sum throughput): %.2f  (goal >= 0.90)" % (md5sum / ours))
PY

echo
"$BENCH" --benchmark_filter='BM_Md5Update|BM_OpenSslMd5|TStr|U16String'
