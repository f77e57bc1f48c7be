#!/bin/sh
# genbin against its two anchors on large installers.
#
#   bench/genbin_bench.sh [BUILD_DIR]      (default: build)
#
# Builds two installers from the same payload of at least 256 MB (stored, and
# LZMA solid), then for each runs, in turns and several times, under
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
[ -x "$TOOL" ] || { echo "no $TOOL: build first" >&2; exit 2; }
for tool in makensis 7z md5sum python3 /usr/bin/time; do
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

row() {  # mode run seconds kb ratio
  printf '%-11s %-34s %8s %8s %7s\n' "$1" "$2" "$3" $(($4 / 1024)) "$5"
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

total_mb=$((ITEMS * ITEM_MB))
echo "tool: $TOOL"
echo "payload: $ITEMS items of $ITEM_MB MB ($total_mb MB); best of $RUNS runs; peak RSS is the largest of the runs"
printf '%-11s %-34s %8s %8s %7s\n' mode run wall_s peak_MB ratio
for mode in stored lzma-solid; do
  setup="$WORK/setup-$mode.exe"
  case $mode in
    stored) build 'SetCompress off' "$setup" ;;
    lzma-solid) build 'SetCompressor /SOLID lzma' "$setup" ;;
  esac
  # A first read brings the installer into the page cache for every run alike.
  cat "$setup" > /dev/null
  # The three commands take turns, so a busy machine slows them alike. Every
  # output is removed before its command runs, so each is made afresh.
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
  row "$mode" "7z x -so > FILE" "$ref_s" "$ref_kb" \
    "$(awk -v s="$ref_s" -v a="$anchor_s" 'BEGIN {printf "%.2f", s / a}')"
  row "$mode" "md5sum BIN" "$sum_s" "$sum_kb" \
    "$(awk -v s="$sum_s" -v a="$anchor_s" 'BEGIN {printf "%.2f", s / a}')"
  row "$mode" "genbin, bin on disk" "$gen_s" "$gen_kb" "$ratio"
  # The memory bound: two items of the largest size and the library's own,
  # taken as 7z's peak when it extracts the same installer, over the tool's
  # own footprint.
  bound_mb=$((2 * ITEM_MB + (ref_kb + own_kb) / 1024))
  echo "            installer $(($(stat -c %s "$setup") / 1048576)) MB, bin $bin_mb MB, largest item $ITEM_MB MB"
  echo "            time: genbin $ratio of the larger anchor ($anchor_s s), goal 1.10:" \
    "$(awk -v r="$ratio" 'BEGIN {print (r + 0 <= 1.10) ? "met" : "missed"}')"
  echo "            memory: genbin $((gen_kb / 1024)) MB, bound 2 x $ITEM_MB MB + 7z's $((ref_kb / 1024)) MB + the tool's $((own_kb / 1024)) MB = $bound_mb MB:" \
    "$( [ $((gen_kb / 1024)) -le $bound_mb ] && echo met || echo missed)"
done
