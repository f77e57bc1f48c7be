#!/bin/sh
# Seeds for embed_reader_fuzzer: containers written by the built
# setupmender-admin's packer (the installer backup beside a module, and
# a module alone), taken as files as they stand (mode byte 0).
# Usage: embed_reader_fuzzer_seeds.sh BUILD_DIR OUT_DIR
set -eu
build=$1 out=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf 'MZ installer backup bytes' >"$work/backup.exe"
printf 'module bytes' >"$work/module.bin"
"$build/bin/setupmender-admin" container pack "$work/backup.bin" \
  "TVIme_BackUp_installbak.exe=$work/backup.exe" "installbak.exe=$work/module.bin" >/dev/null
{ printf '\000'; cat "$work/backup.bin"; } >"$out/backup"
"$build/bin/setupmender-admin" container pack "$work/single.bin" "installbak.exe=$work/module.bin" >/dev/null
{ printf '\000'; cat "$work/single.bin"; } >"$out/single"
