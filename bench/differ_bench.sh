#!/usr/bin/env bash
# Compares the differ with bsdiff, xdelta3 -9 -S djw and zstd --patch-from
# --long --ultra -22 on realistic update pairs: uncompressed NSIS installers
# whose payloads are real binaries from Debian packages at two releases. Each
# differ goes from the old installer's setup bin (made by the tool's genbin
# action) to the new installer, as the gen and install actions do. Apply times
# are the fastest of three runs.
#
#   bench/differ_bench.sh [BUILD_DIR]
#
# BUILD_DIR holds bin/setupmender and bin/courgette64.exe (default: build).
# The .deb files are fetched once with apt-get download into
# $DIFFER_BENCH_CACHE (default ~/.cache/setupmender-differ-bench).
# DIFFER_BENCH_ONLY=WORD runs only the pairs whose name contains WORD.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
tool=$build/bin/setupmender
ours=$build/bin/courgette64.exe
cache=${DIFFER_BENCH_CACHE:-$HOME/.cache/setupmender-differ-bench}
work=$(mktemp -d "${TMPDIR:-/tmp}/differ-bench-XXXXXX")
# The payloads of these pairs include the packages' Python modules.
PAYLOAD_PYTHON=1
# shellcheck source=bench/differ_lib.sh
source "$(dirname "$0")/differ_lib.sh"
# DIFFER_BENCH_KEEP=1 keeps the pairs and patches for a closer look.
if [[ ${DIFFER_BENCH_KEEP:-} == 1 ]]; then echo "work folder: $work"; else trap 'rm -rf "$work"' EXIT; fi

for need in makensis bsdiff bspatch xdelta3 zstd dpkg-deb apt-get /usr/bin/time; do
  command -v "$need" >/dev/null || { echo "differ_bench: $need is missing" >&2; exit 1; }
done
[[ -x $tool && -x $ours ]] || { echo "differ_bench: build setupmender and differ in $build first" >&2; exit 1; }

# Package versions of Debian 12: the release, its point update and security.
debs=(
  libssl3=3.0.17-1~deb12u2 libssl3=3.0.20-1~deb12u2 libssl3=3.0.22-1~deb12u2
  openssl=3.0.17-1~deb12u2 openssl=3.0.20-1~deb12u2 openssl=3.0.22-1~deb12u2
  libcurl4=7.88.1-10+deb12u5 libcurl4=7.88.1-10+deb12u15
  libxml2=2.9.14+dfsg-1.3~deb12u4 libxml2=2.9.14+dfsg-1.3~deb12u6
  libexpat1=2.5.0-1+deb12u2
  python3.11-minimal=3.11.2-6+deb12u8 python3.11-minimal=3.11.2-6+deb12u9
  libpython3.11-minimal=3.11.2-6+deb12u8 libpython3.11-minimal=3.11.2-6+deb12u9
  libtiff6=4.5.0-6+deb12u4
)
fetch_debs "$cache" "${debs[@]}"


# installer DIR OUT: an uncompressed installer of the files in DIR, by name.
installer() {
  local dir=$1 out=$2 script=$work/script.nsi
  {
    nsis_head "$out" 'SetCompress off'
    (cd "$dir" && ls | sort) | while read -r f; do echo "  File \"$dir/$f\""; done
    echo 'SectionEnd'
  } >"$script"
  makensis -V1 "$script" >/dev/null
}

declare -A pairs
order=()
add_pair() {  # NAME, then old packages, "--", new packages
  local name=$1; shift
  local old=() new=() side=old
  for a in "$@"; do
    if [[ $a == -- ]]; then side=new; elif [[ $side == old ]]; then old+=("$a"); else new+=("$a"); fi
  done
  payload "$work/$name/old" "${old[@]}"
  payload "$work/$name/new" "${new[@]}"
  order+=("$name")
}

add_pair "openssl 3.0.17 to 3.0.20, curl, libxml2, python" \
  libssl3=3.0.17-1~deb12u2 openssl=3.0.17-1~deb12u2 libcurl4=7.88.1-10+deb12u5 \
  libxml2=2.9.14+dfsg-1.3~deb12u4 python3.11-minimal=3.11.2-6+deb12u8 -- \
  libssl3=3.0.20-1~deb12u2 openssl=3.0.20-1~deb12u2 libcurl4=7.88.1-10+deb12u15 \
  libxml2=2.9.14+dfsg-1.3~deb12u6 python3.11-minimal=3.11.2-6+deb12u9
add_pair "openssl 3.0.20 to 3.0.22" \
  libssl3=3.0.20-1~deb12u2 openssl=3.0.20-1~deb12u2 -- libssl3=3.0.22-1~deb12u2 openssl=3.0.22-1~deb12u2
add_pair "python 3.11.2 deb12u8 to deb12u9" \
  python3.11-minimal=3.11.2-6+deb12u8 libpython3.11-minimal=3.11.2-6+deb12u8 -- \
  python3.11-minimal=3.11.2-6+deb12u9 libpython3.11-minimal=3.11.2-6+deb12u9
add_pair "expat removed, libtiff added, curl and libxml2 updated" \
  libexpat1=2.5.0-1+deb12u2 libcurl4=7.88.1-10+deb12u5 libxml2=2.9.14+dfsg-1.3~deb12u4 -- \
  libcurl4=7.88.1-10+deb12u15 libxml2=2.9.14+dfsg-1.3~deb12u6 libtiff6=4.5.0-6+deb12u4
# A one-line fix in a script, everything else unchanged.
fix="one-line script fix"
payload "$work/$fix/old" libssl3=3.0.22-1~deb12u2 openssl=3.0.22-1~deb12u2 libcurl4=7.88.1-10+deb12u15
cp -r "$work/$fix/old" "$work/$fix/new"
for side in old new; do
  { echo '#!/bin/sh'; echo 'set -e'
    for i in $(seq 1 200); do echo "echo \"step $i of the post-install script\""; done; } >"$work/$fix/$side/postinst.sh"
done
sed -i 's/step 120 of/step 120 (fixed) of/' "$work/$fix/new/postinst.sh"
order+=("$fix")

printf '%-12s %11s %8s %8s %8s %9s\n' "differ" "patch B" "gen s" "apply s" "gen MiB" "apply MiB"
for name in "${order[@]}"; do
  [[ -z ${DIFFER_BENCH_ONLY:-} || $name == *"$DIFFER_BENCH_ONLY"* ]] || continue
  d=$work/$name
  installer "$d/old" "$d/old.exe"
  installer "$d/new" "$d/new.exe"
  "$tool" --action=genbin "--setup=$d/old.exe" "--bin=$d/old.bin" >/dev/null
  printf '== %s (bin %d B -> installer %d B)\n' "$name" "$(stat -c %s "$d/old.bin")" "$(stat -c %s "$d/new.exe")"
  old=$d/old.bin new=$d/new.exe
  declare -A size=()
  for differ in ours bsdiff xdelta3 zstd; do
    p=$d/$differ.patch out=$d/$differ.out
    run_differ "$differ" "$old" "$new" "$p" "$out" "$d/g" "$d/a"
    cmp -s "$out" "$new" || { echo "differ_bench: $differ did not rebuild $name" >&2; exit 1; }
    read -r gs gk <"$d/g"
    read -r as ak <"$d/a"
    # Apply is short and other jobs run beside it: the fastest of three runs,
    # for every differ alike.
    for k in 2 3; do
      rm -f "$out"
      apply_differ "$differ" "$old" "$p" "$out" "$d/a"
      read -r t tk <"$d/a"
      if awk -v a="$t" -v b="$as" 'BEGIN { exit !(a < b) }'; then as=$t; ak=$tk; fi
    done
    size[$differ]=$(stat -c %s "$p")
    printf '%-12s %11d %8.2f %8.2f %8d %9d\n' "$differ" "${size[$differ]}" "$gs" "$as" $((gk / 1024)) $((ak / 1024))
  done
  best=$(printf '%s\n' "${size[bsdiff]}" "${size[xdelta3]}" "${size[zstd]}" | sort -n | head -1)
  awk -v o="${size[ours]}" -v b="$best" 'BEGIN { printf "ours / smallest other: %.3f\n\n", o / b }'
  unset size
done
