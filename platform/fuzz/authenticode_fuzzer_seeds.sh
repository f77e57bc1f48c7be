#!/bin/sh
# Seeds for authenticode_fuzzer: the build's signed self-test reference file,
# the same with a nested SHA-1 signature by a second publisher, and the
# unsigned file, each behind the byte that picks the signature index.
# Usage: authenticode_fuzzer_seeds.sh BUILD_DIR OUT_DIR
set -eu
build=$1 out=$2
ref=$build/signcheck/reference
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
osslsigncode sign -nest -certs "$ref/pki/other-chain.pem" -key "$ref/pki/other.key" -h sha1 \
  -n "nested" -in "$ref/reference.dll" -out "$work/nested.dll" >/dev/null
seed() {  # seed NAME INDEX FILE
  { printf "\\$(printf %03o "$2")"; cat "$3"; } >"$out/$1"
}
seed signed 0 "$ref/reference.dll"
seed nested_primary 0 "$work/nested.dll"
seed nested_secondary 1 "$work/nested.dll"
seed unsigned 0 "$ref/unsigned.dll"
