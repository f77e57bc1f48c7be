#!/bin/sh
# genbin against the archive library's own extraction on large installers.
#
#   bench/genbin_bench.sh [BUILD_DIR]      (default: build)
#
# Builds two installers from the same payload of at least 256 MB (stored, and
# LZMA solid), then for each runs, several times, under /usr/bin/time -v:
#   7z x -so INSTALLER > /dev/null
#   setupmender --action=genbin --setup=INSTALLER --bin=BIN      (bin on disk)
#   setupmender --action=genbin --setup=INSTALLER --bin=/dev/null
# and prints the best wall time and the peak resident memory of each, with the
# ratio of genbin's time to 7z's. Work files go under $BENCH_DIR (default: a
# fresh folder under /tmp), removed at the end.
set -eu

BUILD_DIR=${1:-build}
TOOL=$(cd "$BUILD_DIR/bin" && pwd)/setupmender
RUNS=${RUNS:-3}
ITEM_MB=${ITEM_MB:-32}
ITEMS=${ITEMS:-9}
[ -x "$TOOL" ] || { echo "no $TOOL: build first" >&2; exit 2; }
for tool in makensis 7z python3 /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 2; }
done

WORK=${BENCH_DIR:-$(mktemp -d /tmp/genbin-bench-XXXXXX)}
mkdir -p "$WORK/payload"
trap 'rm -rf "$WORK"' EXIT

# Payload: $ITEMS files of $ITEM_MB MB each, half random bytes and half
# repeated text, so LZMA has something to do and finishes in reasonable time.
python3 - "$WORK/payload" "$ITEMS" "$ITEM_MB" <<'PY'
import os, random, sys
folder, items, mb = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(1)
for i in range(items):
    with open(os.path.join(folder, "item%02d.bin" % i), "wb") as f:
        for block in range(mb * 16):  # 64 KB blocks
            if block % 2:
                f.write(rng.randbytes(65536))
            else:
                line = ("item %d block %d: the quick brown fox jumps over the lazy dog\n"
                        % (i, block)).encode()
                f.write((line * (65536 // len(line) + 1))[:65536])
PY

build() {  # compressor-line output
  {
    echo 'Unicode true'
    echo "$1"
    echo 'OutFile "${OUTFILE}"'
    echo 'Name "bench"'
    echo 'RequestExecutionLevel user'
    echo 'InstallDir "$TEMP\bench"'
    echo 'Section'
    echo '  SetOutPath "$INSTDIR"'
    echo '  File "payload\*.bin"'
    echo 'SectionEnd'
  } > "$WORK/bench.nsi"
  makensis -V1 -DOUTFILE="$2" "$WORK/bench.nsi"
}

# Runs a shell command once under /usr/bin/time; prints "wall_seconds peak_kb".
timed() {
  /usr/bin/time -v -o "$WORK/time.txt" sh -c "$1" >/dev/null 2>"$WORK/err.txt" ||
    { echo "failed: $1" >&2; cat "$WORK/err.txt" >&2; exit 1; }
  awk -F': ' '
    /Elapsed \(wall clock\)/ {n = split($2, p, ":"); t = 0; for (k = 1; k <= n; k++) t = t * 60 + p[k]}
    /Maximum resident set size/ {kb = $2}
    END {print t, kb}' "$WORK/time.txt"
}

# "best_s peak_kb" from the previous best and a new "s kb": the smaller wall
# time and the larger peak.
keep() {  # best_s best_kb new_s new_kb
  awk -v bs="$1" -v bk="$2" -v s="$3" -v k="$4" \
    'BEGIN {if (s + 0 < bs + 0) bs = s; if (k + 0 > bk + 0) bk = k; print bs, bk}'
}

total_mb=$((ITEMS * ITEM_MB))
echo "payload: $ITEMS items of $ITEM_MB MB ($total_mb MB); best of $RUNS runs; peak RSS is the largest of the runs"
printf '%-12s %-28s %9s %10s %7s\n' mode run wall_s peak_MB ratio
for mode in stored lzma-solid; do
  setup="$WORK/setup-$mode.exe"
  case $mode in
    stored) build 'SetCompress off' "$setup" ;;
    lzma-solid) build 'SetCompressor /SOLID lzma' "$setup" ;;
  esac
  # A first read brings the installer into the page cache for every run alike.
  cat "$setup" > /dev/null
  # The three commands take turns, so a busy machine slows them alike. The bin
  # is removed before each run: the tool then makes it afresh, as in a pipeline.
  ref="1e30 0"; disk="1e30 0"; null="1e30 0"
  i=0
  while [ $i -lt "$RUNS" ]; do
    ref=$(keep $ref $(timed "7z x -so '$setup' > /dev/null"))
    rm -f "$WORK/out.bin"; sync
    disk=$(keep $disk $(timed "'$TOOL' --action=genbin --setup='$setup' --bin='$WORK/out.bin'"))
    null=$(keep $null $(timed "'$TOOL' --action=genbin --setup='$setup' --bin=/dev/null"))
    i=$((i + 1))
  done
  set -- $ref; ref_s=$1; ref_kb=$2
  set -- $disk; disk_s=$1; disk_kb=$2
  set -- $null; null_s=$1; null_kb=$2
  bin_mb=$(($(stat -c %s "$WORK/out.bin") / 1048576))
  rm -f "$WORK/out.bin"
  printf '%-12s %-28s %9s %10s %7s\n' "$mode" "7z x -so > /dev/null" "$ref_s" $((ref_kb / 1024)) "1.00"
  printf '%-12s %-28s %9s %10s %7s\n' "$mode" "genbin, bin on disk" "$disk_s" $((disk_kb / 1024)) \
    "$(awk "BEGIN{printf \"%.2f\", $disk_s / $ref_s}")"
  printf '%-12s %-28s %9s %10s %7s\n' "$mode" "genbin, bin to /dev/null" "$null_s" $((null_kb / 1024)) \
    "$(awk "BEGIN{printf \"%.2f\", $null_s / $ref_s}")"
  echo "             installer $(($(stat -c %s "$setup") / 1048576)) MB, bin $bin_mb MB, largest item $ITEM_MB MB"
done
