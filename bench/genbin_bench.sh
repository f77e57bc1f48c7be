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

# Best wall seconds and peak KB of RUNS runs of a shell command.
measure() {
  best_s=""; best_kb=0
  i=0
  while [ $i -lt "$RUNS" ]; do
    /usr/bin/time -v -o "$WORK/time.txt" sh -c "$1" >/dev/null 2>"$WORK/err.txt" ||
      { echo "failed: $1" >&2; cat "$WORK/err.txt" >&2; exit 1; }
    s=$(awk -F': ' '/Elapsed \(wall clock\)/ {n=split($2,p,":"); t=0; for(k=1;k<=n;k++) t=t*60+p[k]; print t}' "$WORK/time.txt")
    kb=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$WORK/time.txt")
    if [ -z "$best_s" ] || awk "BEGIN{exit !($s < $best_s)}"; then best_s=$s; fi
    [ "$kb" -gt "$best_kb" ] && best_kb=$kb
    i=$((i + 1))
  done
  echo "$best_s $best_kb"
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
  set -- $(measure "7z x -so '$setup' > /dev/null"); ref_s=$1; ref_kb=$2
  set -- $(measure "'$TOOL' --action=genbin --setup='$setup' --bin='$WORK/out.bin'"); disk_s=$1; disk_kb=$2
  set -- $(measure "'$TOOL' --action=genbin --setup='$setup' --bin=/dev/null"); null_s=$1; null_kb=$2
  bin_mb=$(($(stat -c %s "$WORK/out.bin") / 1048576))
  rm -f "$WORK/out.bin"
  printf '%-12s %-28s %9s %10s %7s\n' "$mode" "7z x -so > /dev/null" "$ref_s" $((ref_kb / 1024)) "1.00"
  printf '%-12s %-28s %9s %10s %7s\n' "$mode" "genbin, bin on disk" "$disk_s" $((disk_kb / 1024)) \
    "$(awk "BEGIN{printf \"%.2f\", $disk_s / $ref_s}")"
  printf '%-12s %-28s %9s %10s %7s\n' "$mode" "genbin, bin to /dev/null" "$null_s" $((null_kb / 1024)) \
    "$(awk "BEGIN{printf \"%.2f\", $null_s / $ref_s}")"
  echo "             installer $(($(stat -c %s "$setup") / 1048576)) MB, bin $bin_mb MB, largest item $ITEM_MB MB"
done
