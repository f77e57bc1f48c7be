#!/bin/sh
# Seeds for authenticode_fuzzer: the build's signed self-test reference file,
# the same with a nested SHA-1 signature by a second publisher, and the
# unsigned file, each behind the byte that picks the signature index; the
# signed file also with an RFC 3161 timestamp from osslsigncode's own
# timestamping authority.
# Usage: authenticode_fuzzer_seeds.sh BUILD_DIR OUT_DIR
set -eu
build=$1 out=$2
ref=$build/signcheck/reference
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
osslsigncode sign -nest -certs "$ref/pki/other-chain.pem" -key "$ref/pki/other.key" -h sha1 \
  -n "nested" -in "$ref/reference.dll" -out "$work/nested.dll" >/dev/null
tsa=$ref/pki
if [ ! -f "$tsa/tsa-chain.pem" ]; then  # a reference PKI made before it had a timestamping authority
  tsa=$work/pki
  sh "$(dirname "$0")/../../tests/support/make_test_pki.sh" "$tsa" >/dev/null
fi
osslsigncode add -TSA-certs "$tsa/tsa-chain.pem" -TSA-key "$tsa/tsa.key" \
  -in "$ref/reference.dll" -out "$work/timestamped.dll" >/dev/null
seed() {  # seed NAME INDEX FILE
  { printf "\\$(printf %03o "$2")"; cat "$3"; } >"$out/$1"
}
seed signed 0 "$ref/reference.dll"
seed nested_primary 0 "$work/nested.dll"
seed nested_secondary 1 "$work/nested.dll"
seed timestamped 0 "$work/timestamped.dll"
seed unsigned 0 "$ref/unsigned.dll"
