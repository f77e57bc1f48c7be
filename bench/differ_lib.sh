# Shared pieces of the differ benchmarks (sourced, not run).
# The caller sets `ours` (our courgette64.exe), `earlier` (an earlier build of
# it, or empty) and `work` (a scratch folder), and may set `ours_apply`, the
# program our patches are applied with (default: courgette.exe beside `ours`).

# measure OUT CMD...: runs CMD, stores "seconds peak_kib" in OUT.
measure() {
  local out=$1; shift
  /usr/bin/time -f '%e %M' -o "$out" "$@" >/dev/null 2>&1
}

# run_differ DIFFER OLD NEW PATCH OUT GEN_STATS APPLY_STATS: makes PATCH from
# OLD to NEW with DIFFER (ours, earlier, bsdiff, xdelta3 or zstd), applies it
# to OLD into OUT, and stores each step's figures as measure does.
run_differ() {
  local differ=$1 old=$2 new=$3 p=$4 out=$5 g=$6 a=$7
  case $differ in
    ours)    measure "$g" "$ours" -gen "$old" "$new" "$p" ;;
    earlier) measure "$g" "$earlier" -gen "$old" "$new" "$p" ;;
    bsdiff)  measure "$g" bsdiff "$old" "$new" "$p" ;;
    xdelta3) measure "$g" xdelta3 -9 -S djw -e -f -s "$old" "$new" "$p" ;;
    zstd)    measure "$g" zstd -q -f --patch-from="$old" --long --ultra -22 "$new" -o "$p" ;;
  esac
  apply_differ "$differ" "$old" "$p" "$out" "$a"
}

# apply_differ DIFFER OLD PATCH OUT APPLY_STATS: the apply step of run_differ.
apply_differ() {
  local differ=$1 old=$2 p=$3 out=$4 a=$5
  case $differ in
    ours)    measure "$a" "${ours_apply:-$(dirname "$ours")/courgette.exe}" -apply "$old" "$p" "$out" ;;
    earlier) measure "$a" "$earlier" -apply "$old" "$p" "$out" ;;
    bsdiff)  measure "$a" bspatch "$old" "$out" "$p" ;;
    xdelta3) measure "$a" xdelta3 -d -f -s "$old" "$p" "$out" ;;
    zstd)    measure "$a" zstd -q -f -d --patch-from="$old" --long=31 "$p" -o "$out" ;;
  esac
}

# nsis_head OUT COMPRESSION...: the lines of an installer script up to its
# section's output folder: the COMPRESSION lines (such as 'SetCompress off'),
# then the output file OUT and the fixed settings every benchmark uses.
nsis_head() {
  local out=$1; shift
  echo 'Unicode true'
  printf '%s\n' "$@"
  echo "OutFile \"$out\""
  echo 'Name "bench"'
  echo 'RequestExecutionLevel user'
  echo 'InstallDir "$TEMP\bench"'
  echo 'Section'
  echo '  SetOutPath "$INSTDIR"'
}

# fetch_debs CACHE PKG=VERSION...: downloads the Debian packages into CACHE
# (kept between runs) and unpacks each into $work/x/PKG=VERSION.
fetch_debs() {
  local cache=$1; shift
  mkdir -p "$cache"
  local pv name version file
  for pv in "$@"; do
    name=${pv%%=*} version=${pv#*=}
    file=$cache/${name}_${version//:/%3a}_amd64.deb
    if [[ ! -s $file ]]; then
      (cd "$cache" && apt-get download "$pv" >/dev/null 2>&1) ||
        { (apt-get update >/dev/null 2>&1 || true); (cd "$cache" && apt-get download "$pv" >/dev/null); }
    fi
    mkdir -p "$work/x/$pv"
    dpkg-deb -x "$file" "$work/x/$pv"
  done
}

# payload DIR PKG=VERSION...: the shared objects and programs of unpacked
# packages (and their Python modules when PAYLOAD_PYTHON is set), flattened
# into DIR under names that keep them apart.
payload() {
  local dir=$1; shift
  mkdir -p "$dir"
  local pv
  for pv in "$@"; do
    (cd "$work/x/$pv" && find . -type f \( -name '*.so*' -o -path '*/bin/*' ${PAYLOAD_PYTHON:+-o -name '*.py'} \) | sort) |
      while read -r f; do cp "$work/x/$pv/$f" "$dir/$(echo "${f#./}" | tr '/' '_')"; done
  done
}

# deb_release_apt DIR RELEASE: sets deb_apt_options to apt options that see
# RELEASE's main component of the machine's Debian archive
# (scripts/debian_archive.sh) through a private state in DIR, updated once,
# so `apt-get "${deb_apt_options[@]}" download PKG` fetches RELEASE's PKG
# whatever release the machine runs.
deb_release_apt() {
  local dir=$1 release=$2 uri
  uri=$("$(dirname "${BASH_SOURCE[0]}")/../scripts/debian_archive.sh")
  mkdir -p "$dir/lists/partial" "$dir/cache"
  echo "deb $uri $release main" >"$dir/sources.list"
  deb_apt_options=(-o "Dir::Etc::sourcelist=$dir/sources.list" -o Dir::Etc::sourceparts=- -o "Dir::State::Lists=$dir/lists"
    -o "Dir::Cache=$dir/cache")
  if ! compgen -G "$dir/lists/*Packages*" >/dev/null; then
    apt-get "${deb_apt_options[@]}" update >/dev/null 2>&1
  fi
}
