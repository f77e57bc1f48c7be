#!/usr/bin/env bash
# Patches for compressed installers: NSIS installers of two payload releases
# (real binaries from Debian packages) built with makensis in every mode, a
# one-line fix, and a 64 MiB payload; our differ, the differ as it was before
# installers were expanded ("earlier"), bsdiff, xdelta3 -9 -S djw and zstd
# --patch-from --long --ultra -22, each from the old installer's setup bin
# (the tool's genbin action) to the new installer, with gen and apply time and
# peak memory. Ends with the goals and whether this run met them.
#
#   bench/installer_bench.sh [BUILD_DIR] [EARLIER_DIFFER]
#
# BUILD_DIR holds bin/setupmender and bin/courgette64.exe (default: build);
# EARLIER_DIFFER is a courgette64.exe to compare with (left out when not
# given). The .deb files are fetched once with apt-get download into
# $DIFFER_BENCH_CACHE (default ~/.cache/setupmender-differ-bench).
# INSTALLER_BENCH_ONLY=WORD runs only the modes whose name contains WORD.
# APPLY_DIFFER=PROGRAM applies our patches with PROGRAM instead of
# BUILD_DIR/bin/courgette.exe, for example the Windows build's 32-bit differ
# under Wine (bench/wine_courgette.sh), whose peak memory must stay well inside
# a 32-bit process's address space.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
tool=${SETUPMENDER:-$build/bin/setupmender}
ours=$build/bin/courgette64.exe
ours_apply=${APPLY_DIFFER:-}
earlier=${2:-}
cache=${DIFFER_BENCH_CACHE:-$HOME/.cache/setupmender-differ-bench}
work=$(mktemp -d "${TMPDIR:-/tmp}/installer-bench-XXXXXX")
# shellcheck source=bench/differ_lib.sh
source "$(dirname "$0")/differ_lib.sh"
if [[ ${DIFFER_BENCH_KEEP:-} == 1 ]]; then echo "work folder: $work"; else trap 'rm -rf "$work"' EXIT; fi

for need in makensis bsdiff bspatch xdelta3 zstd dpkg-deb apt-get /usr/bin/time; do
  command -v "$need" >/dev/null || { echo "installer_bench: $need is missing" >&2; exit 1; }
done
[[ -x $tool && -x $ours ]] || { echo "installer_bench: build setupmender and differ in $build first" >&2; exit 1; }

debs=(
  libssl3=3.0.17-1~deb12u2 libssl3=3.0.20-1~deb12u2 openssl=3.0.17-1~deb12u2 openssl=3.0.20-1~deb12u2
  libcurl4=7.88.1-10+deb12u5 libcurl4=7.88.1-10+deb12u15
  libxml2=2.9.14+dfsg-1.3~deb12u4 libxml2=2.9.14+dfsg-1.3~deb12u6
  python3.11-minimal=3.11.2-6+deb12u8 python3.11-minimal=3.11.2-6+deb12u9
)
fetch_debs "$cache" "${debs[@]}"


# A post-install script of 200 lines, with line 120 fixed in the new release.
script() {  # DIR FIXED
  { echo '#!/bin/sh'; echo 'set -e'
    for i in $(seq 1 200); do echo "echo \"step $i of the post-install script\""; done; } >"$1/postinst.sh"
  if [[ $2 == 1 ]]; then sed -i 's/step 120 of/step 120 (fixed) of/' "$1/postinst.sh"; fi
}

payload "$work/release/old" libssl3=3.0.17-1~deb12u2 openssl=3.0.17-1~deb12u2 libcurl4=7.88.1-10+deb12u5 \
  libxml2=2.9.14+dfsg-1.3~deb12u4 python3.11-minimal=3.11.2-6+deb12u8
payload "$work/release/new" libssl3=3.0.20-1~deb12u2 openssl=3.0.20-1~deb12u2 libcurl4=7.88.1-10+deb12u15 \
  libxml2=2.9.14+dfsg-1.3~deb12u6 python3.11-minimal=3.11.2-6+deb12u9
script "$work/release/old" 0
script "$work/release/new" 0
mkdir -p "$work/fix"
cp -r "$work/release/new" "$work/fix/old"
cp -r "$work/fix/old" "$work/fix/new"
script "$work/fix/new" 1
# About 64 MiB: four copies of each release (16 MB), each file with its own first line.
for side in old new; do
  mkdir -p "$work/large/$side"
  for copy in 1 2 3 4; do
    for f in "$work/release/$side"/*; do
      { echo "copy $copy"; cat "$f"; } >"$work/large/$side/$copy-$(basename "$f")"
    done
  done
done

# installer DIR OUT MODE: an installer of the files in DIR, by name.
installer() {
  local dir=$1 out=$2 mode=$3 script=$work/script.nsi
  {
    local compression
    case $mode in
      stored) compression=('SetCompress off') ;;
      lzma-dict1) compression=('SetCompressor /SOLID lzma' 'SetCompressorDictSize 1') ;;
      lzma-dict64) compression=('SetCompressor /SOLID lzma' 'SetCompressorDictSize 64') ;;
      solid-*) compression=("SetCompressor /SOLID ${mode#solid-}") ;;
      *) compression=("SetCompressor $mode") ;;
    esac
    nsis_head "$out" "${compression[@]}"
    (cd "$dir" && ls | sort) | while read -r f; do echo "  File \"$dir/$f\""; done
    echo 'SectionEnd'
  } >"$script"
  /usr/bin/time -f '%e' -o "$work/makensis.time" makensis -V1 "$script" >/dev/null
}

modes=(stored zlib solid-zlib bzip2 solid-bzip2 lzma solid-lzma lzma-dict1 lzma-dict64)
differs=(ours bsdiff xdelta3 zstd)
[[ -n $earlier ]] && differs=(ours earlier bsdiff xdelta3 zstd)
declare -A size
summary=$work/summary
: >"$summary"

printf '%-9s %10s %7s %8s %8s %8s %9s\n' "differ" "patch B" "of new" "gen s" "apply s" "gen MiB" "apply MiB"
for pair in release fix large; do
  for mode in "${modes[@]}"; do
    [[ -z ${INSTALLER_BENCH_ONLY:-} || $mode == *"$INSTALLER_BENCH_ONLY"* ]] || continue
    # The 64 MiB payload measures apply time and memory on LZMA, with our differ.
    [[ $pair == large && $mode != solid-lzma ]] && continue
    d=$work/$pair/$mode
    mkdir -p "$d"
    installer "$work/$pair/old" "$d/old.exe" "$mode"
    installer "$work/$pair/new" "$d/new.exe" "$mode"
    read -r makensis_s <"$work/makensis.time"
    "$tool" --action=genbin "--setup=$d/old.exe" "--bin=$d/old.bin" >/dev/null
    new_size=$(stat -c %s "$d/new.exe")
    printf '== %s, %s (bin %d B -> installer %d B, makensis %.2f s)\n' "$pair" "$mode" \
      "$(stat -c %s "$d/old.bin")" "$new_size" "$makensis_s"
    old=$d/old.bin new=$d/new.exe
    for differ in "${differs[@]}"; do
      [[ $pair == large && $differ != ours ]] && continue
      p=$d/$differ.patch out=$d/$differ.out
      run_differ "$differ" "$old" "$new" "$p" "$out" "$d/g" "$d/a"
      cmp -s "$out" "$new" || { echo "installer_bench: $differ did not rebuild $pair $mode" >&2; exit 1; }
      read -r gs gk <"$d/g"
      read -r as ak <"$d/a"
      bytes=$(stat -c %s "$p")
      size[$pair/$mode/$differ]=$bytes
      printf '%-9s %10d %6.1f%% %8.2f %8.2f %8d %9d\n' "$differ" "$bytes" \
        "$(awk -v a="$bytes" -v b="$new_size" 'BEGIN { print 100 * a / b }')" "$gs" "$as" $((gk / 1024)) $((ak / 1024))
      [[ $differ == ours ]] && echo "$pair $mode $bytes $as $ak $makensis_s" >>"$summary"
      [[ $differ == earlier ]] && echo "earlier $pair $mode $bytes" >>"$summary"
    done
    echo
    rm -f "$d"/*.out
  done
done

echo "== goals"
awk '
  $1 == "earlier" { earlier[$2 "/" $3] = $4; next }
  { ours[$1 "/" $2] = $3; apply_s[$1 "/" $2] = $4; apply_kib[$1 "/" $2] = $5; makensis[$1 "/" $2] = $6 }
  END {
    worst = 0; worst_mode = "";
    for (k in ours) if (k ~ /^release\// && k != "release/stored" && ("release/stored" in ours)) {
      r = ours[k] / ours["release/stored"]; if (r > worst) { worst = r; worst_mode = k } }
    if (worst_mode != "")
      printf "compressed / stored patch, release pair, worst mode: %.3f (%s; goal <= 1.05): %s\n",
             worst, worst_mode, worst <= 1.05 ? "met" : "NOT met";
    fix = 0; fix_mode = "";
    for (k in ours) if (k ~ /^fix\// && k != "fix/stored" && ours[k] > fix) { fix = ours[k]; fix_mode = k }
    if (fix_mode != "")
      printf "one-line fix, largest patch of a compressed mode: %d B (%s; goal <= 15360 B): %s\n",
             fix, fix_mode, fix <= 15360 ? "met" : "NOT met";
    if ("large/solid-lzma" in ours)
      printf "64 MiB solid LZMA: apply %.2f s vs makensis %.2f s, peak %d MiB (goal below 256 MiB): %s\n",
             apply_s["large/solid-lzma"], makensis["large/solid-lzma"], apply_kib["large/solid-lzma"] / 1024,
             (apply_s["large/solid-lzma"] <= makensis["large/solid-lzma"] && apply_kib["large/solid-lzma"] < 262144) ? "met" : "NOT met";
    worst = 0; worst_mode = "";
    for (k in earlier) if (k in ours) { r = ours[k] / earlier[k]; if (r > worst) { worst = r; worst_mode = k } }
    if (worst_mode != "")
      printf "ours / earlier differ, worst input: %.3f (%s; goal <= 1.01): %s\n",
             worst, worst_mode, worst <= 1.01 ? "met" : "NOT met";
  }' "$summary"
