#!/usr/bin/env bash
# Patches for compressed installers: NSIS installers of two payload releases
# (real binaries from Debian packages) built with makensis in every mode
# (zlib, bzip2 and LZMA, solid and not, LZMA with every dictionary from 1 to
# 64 MiB and /FINAL), a one-line fix on that payload and on a payload of a few
# hundred files (about 9 MB), a 64 MiB payload (LZMA at 8 and 64 MiB),
# Debian's own NSIS-built win32-loader.exe (0.10.4 -> 0.10.6, from the
# packages) and a real Windows program's two releases (rollup's native
# library, x64 and x86, 4.9.5 -> 4.9.6, from npm) packed by makensis; our
# differ, an earlier build of it ("earlier", when given), bsdiff, xdelta3 -9
# -S djw and zstd --patch-from --long --ultra -22, each from the old
# installer's setup bin (the tool's genbin action) to the new installer, with
# gen and apply time and peak memory. Ends with the goals and whether this run
# met them. Nothing here was tuned on: every pair is held out.
#
#   bench/installer_bench.sh [BUILD_DIR] [EARLIER_DIFFER]
#
# BUILD_DIR holds bin/setupmender and bin/courgette64.exe (default: build);
# EARLIER_DIFFER is a courgette64.exe to compare with (left out when not
# given). The .deb files are fetched once with apt-get download (win32-loader
# 0.10.4, which is in bullseye only, from the pool of the archive apt is
# configured with, by apt's downloader, checked by SHA-256) and the npm
# packages with npm pack, into $DIFFER_BENCH_CACHE (default
# ~/.cache/setupmender-differ-bench).
# INSTALLER_BENCH_ONLY="WORD..." runs only the modes whose name (PAIR/MODE)
# contains one of the WORDs.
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

for need in makensis bsdiff bspatch xdelta3 zstd dpkg-deb apt-get npm /usr/bin/time; do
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

# Debian's win32-loader.exe, one solid LZMA installer with an 8 MiB dictionary.
loader_old=$cache/win32-loader_0.10.4_all.deb
loader_new=$cache/win32-loader_0.10.6_all.deb
if [[ ! -s $loader_old ]]; then
  /usr/lib/apt/apt-helper download-file \
    "$("$here/../scripts/debian_archive.sh")pool/main/w/win32-loader/win32-loader_0.10.4_all.deb" "$loader_old" \
    SHA256:6f36322ba997d30cf761506d25ce5fff792bede5292ad7a2eb52262b7b444bf5 >/dev/null 2>&1
fi
[[ -s $loader_new ]] || (cd "$cache" && apt-get download win32-loader=0.10.6 >/dev/null 2>&1)
sha256sum -c --quiet - <<EOF2
6f36322ba997d30cf761506d25ce5fff792bede5292ad7a2eb52262b7b444bf5  $loader_old
d348952bb2424997a2d0ea4955c3424ea0dc5f5796b2fbc7bcd4aa3b048afd35  $loader_new
EOF2
mkdir -p "$work/loader"
for side in old new; do
  f=loader_$side
  dpkg-deb --fsys-tarfile "${!f}" | tar -xO ./usr/share/win32/win32-loader.exe >"$work/loader/$side.exe"
done

# rollup's native library, x64 and x86 builds, two releases.
mkdir -p "$cache/npm" "$work/program/old" "$work/program/new"
for arch in x64 ia32; do
  for pv in old=4.9.5 new=4.9.6; do
    tgz=$cache/npm/rollup-rollup-win32-$arch-msvc-${pv#*=}.tgz
    [[ -s $tgz ]] || (cd "$cache/npm" && npm pack --silent "@rollup/rollup-win32-$arch-msvc@${pv#*=}" >/dev/null)
    tar -xzf "$tgz" -O "package/rollup.win32-$arch-msvc.node" >"$work/program/${pv%=*}/rollup.win32-$arch-msvc.node"
  done
done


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
# A one-line fix on a payload of a few hundred files, about 9 MB: every file
# of three packages (programs, libraries, manual pages, documents), with one
# line of the OpenSSL configuration changed in the new release.
for side in old new; do
  mkdir -p "$work/hotfix/$side"
  for pv in libcurl4=7.88.1-10+deb12u15 libssl3=3.0.20-1~deb12u2 openssl=3.0.20-1~deb12u2; do
    (cd "$work/x/$pv" && find . -type f | sort) |
      while read -r f; do cp "$work/x/$pv/$f" "$work/hotfix/$side/$(echo "${f#./}" | tr '/' '_')"; done
  done
done
sed -i 's/^default_bits\t\t= 2048$/default_bits\t\t= 3072/' "$work/hotfix/new/etc_ssl_openssl.cnf"
cmp -s "$work/hotfix/old/etc_ssl_openssl.cnf" "$work/hotfix/new/etc_ssl_openssl.cnf" &&
  { echo "installer_bench: the hotfix pair's line was not changed" >&2; exit 1; }
# About 64 MiB: four copies of each release (16 MB), each file with its own first line.
for side in old new; do
  mkdir -p "$work/large/$side"
  for copy in 1 2 3 4; do
    for f in "$work/release/$side"/*; do
      { echo "copy $copy"; cat "$f"; } >"$work/large/$side/$copy-$(basename "$f")"
    done
  done
done

# installer DIR OUT MODE: an installer of the files in DIR, by name. MODE is
# "stored" or [solid-]COMPRESSOR[-dMIB][-final]: solid or not, the dictionary
# in MiB (LZMA; makensis's default is 8), /FINAL.
installer() {
  local dir=$1 out=$2 mode=$3 script=$work/script.nsi
  local compressor=$mode solid='' final='' dict=''
  [[ $compressor == solid-* ]] && { solid=/SOLID; compressor=${compressor#solid-}; }
  [[ $compressor == *-final ]] && { final=/FINAL; compressor=${compressor%-final}; }
  [[ $compressor == *-d* ]] && { dict=${compressor##*-d}; compressor=${compressor%-d*}; }
  {
    local compression=('SetCompress off')
    if [[ $mode != stored ]]; then
      compression=("SetCompressor $final $solid $compressor")
      [[ -n $dict ]] && compression+=("SetCompressorDictSize $dict")
    fi
    nsis_head "$out" "${compression[@]}"
    (cd "$dir" && ls | sort) | while read -r f; do echo "  File \"$dir/$f\""; done
    echo 'SectionEnd'
  } >"$script"
  /usr/bin/time -f '%e' -o "$work/makensis.time" makensis -V1 "$script" >/dev/null
}

main_modes=(stored zlib solid-zlib bzip2 solid-bzip2 lzma solid-lzma)
# LZMA in every other mode and dictionary, our differ only.
lzma_modes=(lzma-d1 lzma-d64 solid-lzma-d1 solid-lzma-d2 solid-lzma-d4 solid-lzma-d16 solid-lzma-d32
            solid-lzma-d64 solid-lzma-final)
all_differs=(ours bsdiff xdelta3 zstd)
[[ -n $earlier ]] && all_differs=(ours earlier bsdiff xdelta3 zstd)
# selected NAME: whether INSTALLER_BENCH_ONLY lets NAME run.
selected() {
  [[ -z ${INSTALLER_BENCH_ONLY:-} ]] && return 0
  local word
  for word in $INSTALLER_BENCH_ONLY; do [[ $1 == *"$word"* ]] && return 0; done
  return 1
}
declare -A size
summary=$work/summary
: >"$summary"

# bench_pair PAIR MODE OLD NEW MAKENSIS_S DIFFER...: the patches from OLD (a
# setup bin) to NEW.
bench_pair() {
  local pair=$1 mode=$2 old=$3 new=$4 makensis_s=$5; shift 5
  local d=$work/$pair/$mode new_size differ p out gs gk as ak bytes
  new_size=$(stat -c %s "$new")
  printf '== %s, %s (bin %d B -> installer %d B, makensis %.2f s)\n' "$pair" "$mode" \
    "$(stat -c %s "$old")" "$new_size" "$makensis_s"
  for differ in "$@"; do
    p=$d/$differ.patch out=$d/$differ.out
    run_differ "$differ" "$old" "$new" "$p" "$out" "$d/g" "$d/a"
    cmp -s "$out" "$new" || { echo "installer_bench: $differ did not rebuild $pair $mode" >&2; exit 1; }
    read -r gs gk <"$d/g"
    read -r as ak <"$d/a"
    bytes=$(stat -c %s "$p")
    size[$pair/$mode/$differ]=$bytes
    printf '%-9s %10d %6.1f%% %8.2f %8.2f %8d %9d\n' "$differ" "$bytes" \
      "$(awk -v a="$bytes" -v b="$new_size" 'BEGIN { print 100 * a / b }')" "$gs" "$as" $((gk / 1024)) $((ak / 1024))
    echo "$differ $pair $mode $bytes $as $ak $makensis_s" >>"$summary"
    rm -f "$out"
  done
  echo
}

printf '%-9s %10s %7s %8s %8s %8s %9s\n' "differ" "patch B" "of new" "gen s" "apply s" "gen MiB" "apply MiB"
for pair in release fix hotfix large program; do
  modes=("${main_modes[@]}")
  [[ $pair == release ]] && modes+=("${lzma_modes[@]}")
  # The 64 MiB payload measures apply time and memory on LZMA at makensis's
  # default dictionary and at 64 MiB, with our differ (and the earlier one).
  [[ $pair == large ]] && modes=(solid-lzma solid-lzma-d64)
  [[ $pair == program ]] && modes=(stored zlib lzma solid-lzma)
  for mode in "${modes[@]}"; do
    selected "$pair/$mode" || continue
    d=$work/$pair/$mode
    mkdir -p "$d"
    installer "$work/$pair/old" "$d/old.exe" "$mode"
    installer "$work/$pair/new" "$d/new.exe" "$mode"
    read -r makensis_s <"$work/makensis.time"
    "$tool" --action=genbin "--setup=$d/old.exe" "--bin=$d/old.bin" >/dev/null
    differs=("${all_differs[@]}")
    [[ " ${lzma_modes[*]} " == *" $mode "* ]] && differs=(ours)
    [[ $pair == large ]] && differs=(ours ${earlier:+earlier})
    bench_pair "$pair" "$mode" "$d/old.bin" "$d/new.exe" "$makensis_s" "${differs[@]}"
  done
done
if selected loader/solid-lzma; then
  d=$work/loader/solid-lzma
  mkdir -p "$d"
  "$tool" --action=genbin "--setup=$work/loader/old.exe" "--bin=$d/old.bin" >/dev/null
  bench_pair loader solid-lzma "$d/old.bin" "$work/loader/new.exe" 0 "${all_differs[@]}"
fi

echo "== goals"
awk '
  { size[$1 " " $2 "/" $3] = $4 }
  $1 == "ours" { apply_s[$2 "/" $3] = $5; apply_kib[$2 "/" $3] = $6; makensis[$2 "/" $3] = $7 }
  function ours(k) { return size["ours " k] }
  function smallest_other(k,   m, d) {
    m = 0; split("bsdiff xdelta3 zstd", ds, " ");
    for (d in ds) if ((ds[d] " " k) in size && (m == 0 || size[ds[d] " " k] < m)) m = size[ds[d] " " k];
    return m }
  END {
    worst = 0; worst_mode = "";
    for (k in size) if (k ~ /^ours release\/.*lzma/ && ("ours release/stored" in size)) {
      r = size[k] / ours("release/stored"); if (r > worst) { worst = r; worst_mode = k } }
    if (worst_mode != "")
      printf "LZMA / stored patch, release pair, worst mode: %.3f (%s; goal <= 1.05): %s\n",
             worst, worst_mode, worst <= 1.05 ? "met" : "NOT met";
    for (pf = 1; pf <= 2; ++pf) {
      p = pf == 1 ? "fix" : "hotfix";
      if (!(("ours " p "/stored") in size)) continue;
      for (k in size) if (index(k, "ours " p "/") == 1 && k != "ours " p "/stored")
        printf "one-line fix (%s), %s / stored patch: %.3f (goal <= 1.1): %s\n", p, substr(k, 6),
               size[k] / ours(p "/stored"), size[k] <= 1.1 * ours(p "/stored") ? "met" : "NOT met";
      printf "one-line fix (%s), stored: %d B%s\n", p, ours(p "/stored"),
             p == "hotfix" ? " (goal <= 4096 B): " (ours(p "/stored") <= 4096 ? "met" : "NOT met") : "";
    }
    if ("ours release/stored" in size && smallest_other("release/stored") > 0)
      printf "release pair, stored: %.3f of the smallest of bsdiff, xdelta3 and zstd (goal <= 0.80): %s\n",
             ours("release/stored") / smallest_other("release/stored"),
             ours("release/stored") <= 0.80 * smallest_other("release/stored") ? "met" : "NOT met";
    if ("ours loader/solid-lzma" in size && "bsdiff loader/solid-lzma" in size)
      printf "win32-loader 0.10.4 -> 0.10.6: %.3f of bsdiff (goal <= 0.40): %s\n",
             ours("loader/solid-lzma") / size["bsdiff loader/solid-lzma"],
             ours("loader/solid-lzma") <= 0.40 * size["bsdiff loader/solid-lzma"] ? "met" : "NOT met";
    for (m in makensis) if (m ~ /^large\//) {
      goal = "";
      if (m == "large/solid-lzma") {
        met = apply_s[m] <= makensis[m] && apply_kib[m] < 262144;
        goal = " (goal: no slower, below 256 MiB): " (met ? "met" : "NOT met");
      }
      printf "64 MiB %s: apply %.2f s vs makensis %.2f s, peak %d MiB%s\n", m, apply_s[m], makensis[m],
             apply_kib[m] / 1024, goal;
    }
    worst = 0; worst_mode = "";
    for (k in size) if (k ~ /^earlier /) { o = "ours " substr(k, 9); if (o in size) {
      r = size[o] / size[k]; if (r > worst) { worst = r; worst_mode = substr(k, 9) } } }
    if (worst_mode != "")
      printf "ours / earlier differ, worst input: %.3f (%s; goal <= 1.01): %s\n",
             worst, worst_mode, worst <= 1.01 ? "met" : "NOT met";
  }' "$summary"
