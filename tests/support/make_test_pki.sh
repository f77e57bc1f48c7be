#!/bin/sh
# Makes a small code-signing PKI with the openssl command line, for test
# fixtures and the development reference file. Nothing here is secret: every
# key is made fresh and stays in OUTDIR.
#
# usage: make_test_pki.sh OUTDIR [PUBLISHER_ORGANISATION [ROOT_NAME]]
#
# Writes into OUTDIR (each NAME as NAME.key and NAME.pem):
#   root       a self-signed root CA named ROOT_NAME (default "Setupmender Test Root")
#   publisher  code signing, issued by root, organisation PUBLISHER_ORGANISATION
#              (default "TORVA Software Ltd")
#   other      code signing, issued by root, another vendor
#   noeku      issued by root, its extended key usage is server authentication only
#   self       self-signed code signing certificate of the same organisation as
#              publisher (trusted only when it is itself made a trust anchor)
#   publisher-chain.pem, other-chain.pem, noeku-chain.pem   the certificate with root
set -eu

out=$1
org=${2:-TORVA Software Ltd}
root_name=${3:-Setupmender Test Root}
mkdir -p "$out"
cd "$out"

days=3650
cat > ext.cnf <<CNF
[req]
distinguished_name = dn
[dn]
[root]
basicConstraints = critical, CA:true
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[codesign]
basicConstraints = critical, CA:false
keyUsage = critical, digitalSignature
extendedKeyUsage = codeSigning
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[server]
basicConstraints = critical, CA:false
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
authorityKeyIdentifier = keyid
[selfsign]
basicConstraints = critical, CA:false
keyUsage = critical, digitalSignature, keyCertSign
extendedKeyUsage = codeSigning
subjectKeyIdentifier = hash
CNF

key() { openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$1.key" 2>/dev/null; }

key root
openssl req -new -x509 -key root.key -out root.pem -days $days -sha256 \
  -subj "/C=CN/O=Setupmender/CN=$root_name" -config ext.cnf -extensions root

issue() {  # name subject extension-section
  key "$1"
  openssl req -new -key "$1.key" -out "$1.csr" -subj "$2" -config ext.cnf
  openssl x509 -req -in "$1.csr" -CA root.pem -CAkey root.key -CAcreateserial \
    -out "$1.pem" -days $days -sha256 -extfile ext.cnf -extensions "$3" 2>/dev/null
  rm -f root.srl
  cat "$1.pem" root.pem > "$1-chain.pem"
  rm -f "$1.csr"
}

issue publisher "/C=CN/ST=Beijing/O=$org/CN=$org Code Signing" codesign
issue other "/C=US/O=Other Vendor Inc/CN=Other Vendor Code Signing" codesign
issue noeku "/C=CN/O=$org/CN=$org Web Server" server

key self
openssl req -new -x509 -key self.key -out self.pem -days $days -sha256 \
  -subj "/C=CN/O=$org/CN=$org Self Signed" -config ext.cnf -extensions selfsign
