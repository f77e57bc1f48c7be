#!/bin/sh
# genbin against its two anchors on large installers.
#
#   bench/genbin_bench.sh [BUILD_DIR]      (default: build)
#
# Builds installers from two payloads of at least 256 MB each, one of a few
# large items and one of many small ones, each stored and LZMA solid, then
# for each installer runs, in turns and several times, under
# /usr/bin/time -v, with every output on the same disk ($BENCH_DIR):
#   7z x -so INSTALLER > FILE                                  (anchor 1)
#   setupmender --action=genbin --setup=INSTALLER --bin=BIN
#   md5sum BIN                                                 (anchor 2)
# and prints the best wall time and the peak resident memory of each, genbin's
# time over the larger anchor (goal: at most 1.10), and genbin's peak memory
# against twice the largest item plus the library's own (7z's peak on the
# same installer) over the tool's own footprint (measured on a one-item
# installer).
# TOOL_DIR names another tool folder to measure (for example a copy of an
# earlier build). Work files go under $BENCH_DIR (default: a fresh folder
# under /tmp), removed at the end.
set -eu

BUILD_DIR=${1:-build}
TOOL_DIR=${TOOL_DIR:-$BUILD_DIR/bin}
TOOL=$(cd "$TOOL_DIR" && pwd)/setupmender
RUNS=${RUNS:-3}
ITEM_MB=${ITEM_MB:-32}
ITEMS=${ITEMS:-9}
SMALL_ITEMS=${SMALL_ITEMS:-8192}
[ -x "$TOOL" ] || { echo "no $TOOL: build first" >&2; exit 2; }
for tool in makensis 7z md5sum python3 /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 2; }
done

WORK=${BENCH_DIR:-$(mktemp -d /tmp/genbin-bench-XXXXXX)}
mkdir -p "$WORK/large" "$WORK/small"
trap 'rm -rf "$WORK"' EXIT

# Payloads: "large" is $ITEMS files of $ITEM_MB MB each, half random bytes and
# half repeated text, so LZMA has something to do and finishes in reasonable
# time; "small" is $SMALL_ITEMS files of 4 to 60 KB (32 KB on average) made
# the same way, as real installers hold, where what each item costs beside
# its bytes counts. Every file has a content of its own.
python3 - "$WORK" "$ITEMS" "$ITEM_MB" "$SMALL_ITEMS" <<'PY'
import os, random, sys
work, items, mb, small_items = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
rng = random.Random(1)
def fill(f, size, tag):
    line = ("%s: the quick brown fox jumps over the lazy dog\n" % tag).encode()
    while size > 0:
        n = min(size, 65536)
        f.write(rng.randbytes(n // 2))
        f.write((line * (n // len(line) + 1))[: n - n // 2])
        size -= n
for i in range(items):
    with open(os.path.join(work, "large", "item%02d.bin" % i), "wb") as f:
        fill(f, mb << 20, "item %d" % i)
for i in range(small_items):
    with open(os.path.join(work, "small", "file%05d.bin" % i), "wb") as f:
        fill(f, rng.randrange(4096, 61440), "file %d" % i)
PY
largest_kb() {  # payload folder
  find "$1" -type f -printf '%s\n' | awk 'BEGIN {m = 0} $1 > m {m = $1} END {print int((m + 1023) / 1024)}'
}

build() {  # compressor-line payload output
  {
    echo 'Unicode true'
    echo "$1"
    echo 'OutFile "${OUTFILE}"'
    echo 'Name "bench"'
    echo 'RequestExecutionLevel user'
    echo 'InstallDir "$TEMP\bench"'
    echo 'Section'
    echo '  SetOutPath "$INSTDIR"'
    echo "  File \"$2\\*.bin\""
    echo 'SectionEnd'
  } > "$WORK/bench.nsi"
  makensis -V1 -DOUTFILE="$3" "$WORK/bench.nsi"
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

row() {  # installer run seconds kb ratio
  printf '%-17s %-22s %8s %8s %7s\n' "$1" "$2" "$3" $(($4 / 1024)) "$5"
}

# The tool's own footprint, which no item and no decoding makes larger: its
# peak on a one-item installer less 7z's peak on the same installer.
printf 'x' > "$WORK/tiny.txt"
printf 'Unicode true\nSetCompress off\nOutFile "${OUTFILE}"\nName "tiny"\nRequestExecutionLevel user\nInstallDir "$TEMP\\tiny"\nSection\n  SetOutPath "$INSTDIR"\n  File "tiny.txt"\nSectionEnd\n' > "$WORK/tiny.nsi"
makensis -V1 -DOUTFILE="$WORK/tiny.exe" "$WORK/tiny.nsi"
set -- $(timed "7z x -so '$WORK/tiny.exe' > '$WORK/tiny.out'"); tiny_7z_kb=$2
set -- $(timed "'$TOOL' --action=genbin --setup='$WORK/tiny.exe' --bin='$WORK/tiny.bin'"); tiny_gen_kb=$2
own_kb=$((tiny_gen_kb > tiny_7z_kb ? tiny_gen_kb - tiny_7z_kb : 0))
echo "tool's own footprint: genbin $((tiny_gen_kb / 1024)) MB less 7z $((tiny_7z_kb / 1024)) MB on a one-item installer = $((own_kb / 1024)) MB"

echo "tool: $TOOL"
echo "payloads: large = $ITEMS items of $ITEM_MB MB, small = $SMALL_ITEMS items of 4-60 KB;" \
  "best of $RUNS runs; peak RSS is the largest of the runs"
printf '%-17s %-22s %8s %8s %7s\n' installer run wall_s peak_MB ratio
for payload in large small; do
  item_kb=$(largest_kb "$WORK/$payload")
  for mode in stored lzma-solid; do
    name="$payload-$mode"
    setup="$WORK/setup-$name.exe"
    case $mode in
      stored) build 'SetCompress off' "$payload" "$setup" ;;
      lzma-solid) build 'SetCompressor /SOLID lzma' "$payload" "$setup" ;;
    esac
    # A first read brings the installer into the page cache for every run
    # alike.
    cat "$setup" > /dev/null
    # The three commands take turns, so a busy machine slows them alike.
    # Every output is removed before its command runs, so each is made
    # afresh.
    ref="1e30 0"; gen="1e30 0"; sum="1e30 0"
    i=0
    while [ $i -lt "$RUNS" ]; do
      rm -f "$WORK/extracted"; sync
      ref=$(keep $ref $(timed "7z x -so '$setup' > '$WORK/extracted'"))
      rm -f "$WORK/extracted" "$WORK/out.bin"; sync
      gen=$(keep $gen $(timed "'$TOOL' --action=genbin --setup='$setup' --bin='$WORK/out.bin'"))
      sum=$(keep $sum $(timed "md5sum '$WORK/out.bin'"))
      i=$((i + 1))
    done
    set -- $ref; ref_s=$1; ref_kb=$2
    set -- $gen; gen_s=$1; gen_kb=$2
    set -- $sum; sum_s=$1; sum_kb=$2
    anchor_s=$(awk -v a="$ref_s" -v b="$sum_s" 'BEGIN {print (a + 0 > b + 0) ? a : b}')
    ratio=$(awk -v g="$gen_s" -v a="$anchor_s" 'BEGIN {printf "%.2f", g / a}')
    bin_mb=$(($(stat -c %s "$WORK/out.bin") / 1048576))
    rm -f "$WORK/out.bin"
    row "$name" "7z x -so > FILE" "$ref_s" "$ref_kb" \
      "$(awk -v s="$ref_s" -v a="$anchor_s" 'BEGIN {printf "%.2f", s / a}')"
    row "$name" "md5sum BIN" "$sum_s" "$sum_kb" \
      "$(awk -v s="$sum_s" -v a="$anchor_s" 'BEGIN {printf "%.2f", s / a}')"
    row "$name" "genbin, bin on disk" "$gen_s" "$gen_kb" "$ratio"
    # The memory bound: two items of the largest size and the library's own,
    # taken as 7z's peak when it extracts the same installer, over the tool's
    # own footprint.
    bound_kb=$((2 * item_kb + ref_kb + own_kb))
    echo "                  installer $(($(stat -c %s "$setup") / 1048576)) MB, bin $bin_mb MB, largest item $item_kb KB"
    echo "                  time: genbin $ratio of the larger anchor ($anchor_s s), goal 1.10:" \
      "$(awk -v r="$ratio" 'BEGIN {print (r + 0 <= 1.10) ? "met" : "missed"}')"
    echo "                  memory: genbin $((gen_kb / 1024)) MB, bound 2 x $item_kb KB + 7z's $((ref_kb / 1024)) MB + the tool's $((own_kb / 1024)) MB = $((bound_kb / 1024)) MB:" \
      "$( [ "$gen_kb" -le "$bound_kb" ] && echo met || echo missed)"
    rm -f "$setup"
  done
done
