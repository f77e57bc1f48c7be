#!/usr/bin/env bash
# The install action of the Windows build, end to end under Wine, on the bundled
# sample in a fresh Wine prefix of its own:
#  1. two releases of the sample installer are built with makensis, the new one
#     signed by the Windows build's development publisher (the releases record
#     the command line they were started with in "cmdline.txt");
#  2. the release side (the Linux tool) makes "update.patch" and the digests;
#  3. a product is laid out in the prefix as a user's machine has it: the tool
#     folder, the product key set with Wine's reg.exe, the data container
#     "sysmodel.bin" holding the old installer, the development root trusted;
#  4. an install whose patch rebuilds an unsigned build of the release is
#     refused at the signature check;
#  5. install rebuilds the signed release, checks it and starts it with
#     "/NOMUTEX /S", and the release installs itself silently into the prefix;
#  6. the report queue is read back with reg.exe and decoded.
# Every outcome is checked; the exit status is 1 when any check failed.
#
#   scripts/sample-win.sh                          installs, builds, runs the sample
#   scripts/sample-win.sh --check LINUX_BIN WIN_BUILD
#       runs it on built tool folders (the Windows build's test suite does) and
#       removes its working folder when every check passed
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
# shellcheck source=scripts/sample_releases.sh
source scripts/sample_releases.sh
if [ "${1:-}" = --check ]; then
  mode=check lin=$2 winbuild=$3
else
  mode=sample
  scripts/deps.sh --tests
  scripts/build.sh -DSETUPMENDER_WERROR=ON >/dev/null
  lin=$src/${BUILD_DIR:-build}/bin
  winbuild=$src/${WIN_BUILD_DIR:-build-win}
  TARGETS="setupmender differ add_trusted_root" scripts/build-win.sh -DSETUPMENDER_TESTS=ON >/dev/null
fi
win=$winbuild/bin
pki=$winbuild/signcheck/reference/pki
for f in "$lin/setupmender" "$lin/setupmender-admin" "$win/setupmender.exe" "$win/7z.dll" \
         "$win/courgette.exe" "$winbuild/tests/add_trusted_root.exe" "$pki/publisher.key"; do
  [ -e "$f" ] || { echo "missing $f: build the Linux and the Windows tool folders first" >&2; exit 1; }
done

work=$(mktemp -d /tmp/setupmender-sample-win-XXXXXX)
echo "== working in $work"
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
# At the end this prefix's wineserver is stopped (never another prefix's); a
# check run that passed then removes its working folder.
passed=0
finish() {
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
  if [ $mode = check ] && [ $passed = 1 ]; then rm -rf "$work"; fi
}
trap finish EXIT
mkdir "$WINEPREFIX"
wineserver -p </dev/null >/dev/null 2>&1
# Windows programs, and the prefix's services that wineboot starts, run with
# address randomisation off; Windows programs start through cmake/wine_run.sh,
# which also starts a program again when Wine failed to start it at all.
sh "$src/cmake/no_aslr.sh" wineboot -i >/dev/null 2>&1
wine_loader=$(command -v wine)
wine() { sh "$src/cmake/wine_run.sh" "$wine_loader" "$@"; }
winreg() { wine reg.exe "$@" | tr -d '\r'; }

failed=0
check() {  # check DESCRIPTION COMMAND...: runs COMMAND and reports the outcome
  if "${@:2}" >/dev/null 2>&1; then echo "   ok    $1"; else echo "   FAILED $1"; failed=1; fi
}

# 1. Two releases of the sample installer, and an unsigned build of the new one.
cp -r samples "$work/src"
cat >> "$work/src/sample.nsi" <<'EOF'
; Records the command line the installer was started with.
Section "-cmdline"
  FileOpen $0 "$INSTDIR\cmdline.txt" w
  FileWrite $0 $CMDLINE
  FileClose $0
SectionEnd
EOF
build_sample_releases "$work" "$pki"
echo "== built setup-1.2.3.4.exe, unsigned-1.2.3.5.exe and the signed setup-1.2.3.5.exe"

# 2. The release side, on Linux: the patches and the digests the install switches carry.
for new in setup unsigned; do
  "$lin/setupmender" --action=gen --old="$work/setup-1.2.3.4.exe" --new="$work/$new-1.2.3.5.exe" \
    --patch="$work/$new.patch"
done
"$lin/setupmender" --action=genbin --setup="$work/setup-1.2.3.4.exe" --bin="$work/old.bin"
oldhash=$(md5sum "$work/old.bin" | cut -d' ' -f1)

# 3. The user's machine: tool folder, product folder, container, product key, trust.
product='C:\Program Files\TorvaInput'
tool_w="$product\\Update"
tool=$(winepath -u "$tool_w")
data=$(winepath -u "$product\\1.2.3.4\\Data")
mkdir -p "$tool" "$data"
cp "$win"/setupmender.exe "$win"/courgette.exe "$win"/courgette64.exe "$win"/7z.dll "$tool/"
"$lin/setupmender-admin" container pack "$data/sysmodel.bin" \
  "TVIme_BackUp_installbak.exe=$work/setup-1.2.3.4.exe" >/dev/null
# The product is a 32-bit program: its key lives in the 32-bit registry view.
winreg add 'HKLM\Software\TorvaInput' /ve /d "$product" /reg:32 /f >/dev/null
winreg add 'HKLM\Software\TorvaInput' /v Version /d 1.2.3.4 /reg:32 /f >/dev/null
wine "$winbuild/tests/add_trusted_root.exe" "$win/dev-root.pem"
installed=$(winepath -u "$(wine cmd.exe /c 'echo %LOCALAPPDATA%' | tr -d '\r')")/SampleProduct

install() {  # install NEW: one install run towards release build NEW; output in NEW.out/.err
  cp "$work/$1.patch" "$tool/update.patch"
  status=0
  wine "$tool_w\\setupmender.exe" --action=install --oldv=1.2.3.4 --oldhash="$oldhash" --newv=1.2.3.5 \
    --newhash="$(md5sum "$work/$1-1.2.3.5.exe" | cut -d' ' -f1)" --extra=/S \
    >"$work/$1.out" 2>"$work/$1.err" || status=$?
  tr -d '\r' <"$work/$1.err" | sed 's/^/    /'
  echo "== install exit status: $status"
}
error_line() {  # error_line FILE TEXT: FILE holds one ERROR line, with TEXT as its message
  [ "$(grep -c . "$1")" = 1 ] &&
    grep -Eq "^\[[0-9]{4}/[0-9]{6}\.[0-9]{3}:ERROR:[a-z_]+\.cc\([0-9]+\)\] $2"$'\r?$' "$1"
}
start_time=$(date +%s)

# 4. An install towards the unsigned build: rebuilt, then refused at the signature check.
echo "== install towards the unsigned build"
install unsigned
check "refused with exit status 1" test "$status" = 1
check "setup_new.exe is the unsigned build" cmp "$tool/setup_new.exe" "$work/unsigned-1.2.3.5.exe"
check "ERROR line: Verify Signature Fail" error_line "$work/unsigned.err" "Verify Signature Fail"
check "not started: nothing installed" test ! -e "$installed"
check "lstpatch 7 recorded" grep -Eq 'lstpatch +REG_DWORD +0x7$' \
  <(winreg query 'HKCU\Software\TorvaInput.store.user\patchupgrade' /v lstpatch)

# 5. The install of the signed release.
echo "== install"
install setup
check "exit status 0" test "$status" = 0
check "no ERROR line" test ! -s "$work/setup.err"
check "the differ's command line on standard output" test "$(tr -d '\r' <"$work/setup.out")" = \
  "\"$tool_w\\courgette.exe\" -apply \"$tool_w\\setup_old.exe.bin\" \"$tool_w\\update.patch\" \"$tool_w\\setup_new.exe\""
check "setup_old.exe is the old installer" cmp "$tool/setup_old.exe" "$work/setup-1.2.3.4.exe"
check "setup_new.exe is byte for byte the published installer" cmp "$tool/setup_new.exe" "$work/setup-1.2.3.5.exe"
check "started as \"setup_new.exe\" /NOMUTEX /S" test "$(cat "$installed/cmdline.txt")" = "\"$tool_w\\setup_new.exe\" /NOMUTEX /S"
for f in readme.txt app.ini punctures.ini docs/guide.txt; do
  check "installed %LOCALAPPDATA%/SampleProduct/$f" cmp "$installed/$f" "$work/src/payload/$f"
done
check "installed the uninstaller" test -s "$installed/Uninstall/Uninstall.exe"
no_patchupgrade_key() { ! winreg query 'HKCU\Software\TorvaInput.store.user\patchupgrade'; }
check "no patchupgrade key (so no lstpatch)" no_patchupgrade_key

# 6. The outcome events in the report queue, in order; "time" must lie within the run.
echo "== report queue"
winreg query 'HKCU\Software\TorvaInput.store.user\imereportrealtime\datas' |
  perl -ne 'print "$1 ", pack("H*", $2) if /^\s+(\d+)\s+REG_BINARY\s+([0-9A-F]+)/' >"$work/queue.txt"
sed 's/^/    record /' "$work/queue.txt"
record() {  # record NUMBER CODE [DETAIL]: a queue line as the tool writes it, with its time as T
  printf '%s {"event":"pz_tech_err","keys":{"pzt_code":"%s",%s"pzt_name":"patch.upgrade"},"time":T}\n' \
    "$1" "$2" "${3:+\"pzt_detail\":\"$3\",}"
}
{ record 1 patch.startupdater; record 2 patch.vnew.err "Verify Signature Fail"
  record 3 patch.startupdater; record 4 patch.success; } >"$work/queue.expected"
perl -pe 's/"time":(\d+)\}$/$1 >= '"$start_time"' && $1 <= time ? "\"time\":T}" : $&/e' \
  "$work/queue.txt" >"$work/queue.checked"
check "records: startupdater, vnew.err, startupdater, success" cmp "$work/queue.checked" "$work/queue.expected"
check "cur_id 4" grep -Eq 'cur_id +REG_DWORD +0x4$' \
  <(winreg query 'HKCU\Software\TorvaInput.store.user\imereportrealtime' /v cur_id)

if [ $failed -ne 0 ]; then
  echo "== some checks failed; the files are in $work" >&2
  exit 1
fi
echo "== every check passed"
passed=1
