#!/bin/sh
# Signs the development reference file of the signature self-test with a
# development publisher (organisation "Torva Development") under a development
# root ("Setupmender Development Root") made in PKI_DIR, and copies the root's certificate to ROOT_OUT.
#
# usage: sign_reference.sh PKI_SCRIPT PKI_DIR UNSIGNED SIGNED ROOT_OUT
set -eu
pki_script=$1 pki_dir=$2 unsigned=$3 signed=$4 root_out=$5

if [ ! -f "$pki_dir/publisher.pem" ]; then
  sh "$pki_script" "$pki_dir" "Torva Development" "Setupmender Development Root" >/dev/null
fi
rm -f "$signed"
osslsigncode sign -certs "$pki_dir/publisher-chain.pem" -key "$pki_dir/publisher.key" -h sha256 \
  -n "Signature self-test reference" -in "$unsigned" -out "$signed" >/dev/null
cp "$pki_dir/root.pem" "$root_out"
