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
#   anyeku     issued by root, its only extended key usage is anyExtendedKeyUsage
#              (which a CA may carry for every purpose, a signer not for code signing)
#   self       self-signed code signing certificate of the same organisation as
#              publisher (trusted only when it is itself made a trust anchor)
#   publisher-chain.pem, other-chain.pem, noeku-chain.pem, anyeku-chain.pem
#              the certificate with root
#   intermediate, inter-publisher, noca, noca-publisher, weak, md5, pastroot,
#   tsa, expired, future   (below, where they are made), each also with
#              NAME-chain.pem: the certificate and its issuers up to its root
#   root-chain.pem   a copy of root.pem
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
[anyeku]
basicConstraints = critical, CA:false
keyUsage = critical, digitalSignature
extendedKeyUsage = anyExtendedKeyUsage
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
issue anyeku "/C=CN/O=$org/CN=$org Any Purpose" anyeku

key self
openssl req -new -x509 -key self.key -out self.pem -days $days -sha256 \
  -subj "/C=CN/O=$org/CN=$org Self Signed" -config ext.cnf -extensions selfsign

# Chains through an intermediate CA, certificates with fixed validity periods,
# a timestamping authority and weak certificates (openssl ca sets explicit
# start and end dates, which openssl x509 cannot).
cat > ca.cnf <<CNF
[ca]
default_ca = dated
[dated]
database = ca-index.txt
new_certs_dir = ca-issued
serial = ca-serial
default_md = sha256
policy = any_name
unique_subject = no
[any_name]
commonName = supplied
[intermediate]
basicConstraints = critical, CA:true
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[noca]
basicConstraints = critical, CA:false
keyUsage = critical, digitalSignature, keyCertSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[tsa]
basicConstraints = critical, CA:false
keyUsage = critical, digitalSignature
extendedKeyUsage = critical, timeStamping
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
CNF
: > ca-index.txt
mkdir -p ca-issued
echo 1000 > ca-serial

# name subject extension-section(ext.cnf or ca.cnf) issuer start end [digest]
dated() {
  exts=ext.cnf
  grep -q "^\[$3\]" ca.cnf && exts=ca.cnf
  openssl req -new -key "$1.key" -out "$1.csr" -subj "$2" -config ext.cnf
  if [ "$4" = "$1" ]; then signer="-selfsign -keyfile $1.key"; else signer="-cert $4.pem -keyfile $4.key"; fi
  # shellcheck disable=SC2086
  openssl ca -batch -config ca.cnf -notext -preserveDN $signer -in "$1.csr" -out "$1.pem" \
    -startdate "$5" -enddate "$6" -md "${7:-sha256}" -extfile "$exts" -extensions "$3" 2>/dev/null
  rm -f "$1.csr"
  if [ "$4" = "$1" ]; then cp "$1.pem" "$1-chain.pem"; else cat "$1.pem" "$4-chain.pem" > "$1-chain.pem"; fi
}
cp root.pem root-chain.pem
at() { date -u -d "@$(( $(date -u +%s) + $1 ))" +%Y%m%d%H%M%SZ; }
start=$(at -3600)
end=$(at $((days * 86400)))

#   intermediate      CA issued by root
#   inter-publisher   TORVA code signing issued by intermediate; its chain file
#                     holds intermediate and root
key intermediate
dated intermediate "/C=CN/O=Setupmender/CN=Setupmender Test Intermediate" intermediate root "$start" "$end"
key inter-publisher
dated inter-publisher "/C=CN/O=$org/CN=$org Code Signing 2" codesign intermediate "$start" "$end"

#   noca              issued by root, not a CA (basicConstraints CA:false) but
#                     with keyCertSign; noca-publisher is TORVA issued by it
key noca
dated noca "/C=CN/O=Setupmender/CN=Setupmender Not A CA" noca root "$start" "$end"
key noca-publisher
dated noca-publisher "/C=CN/O=$org/CN=$org Code Signing 3" codesign noca "$start" "$end"

#   weak              TORVA code signing with a 512-bit RSA key, issued by root
#   md5               TORVA code signing issued by root with an MD5 signature
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:512 -out weak.key 2>/dev/null
dated weak "/C=CN/O=$org/CN=$org Code Signing Weak Key" codesign root "$start" "$end"
key md5
dated md5 "/C=CN/O=$org/CN=$org Code Signing MD5" codesign root "$start" "$end" md5

#   pastroot          a second self-signed root, valid 2015-01-01 to 2045-01-01;
#                     its self-signature uses MD5, which a trust anchor may
#   tsa               timestamping authority issued by pastroot, valid from 2015-01-02
#   expired           TORVA code signing issued by pastroot, valid in 2020 only
#   future            TORVA code signing issued by pastroot, valid in 2040 only
key pastroot
dated pastroot "/C=CN/O=Setupmender/CN=Setupmender Test Root 2015" root pastroot 20150101000000Z 20450101000000Z md5
key tsa
dated tsa "/C=CN/O=Setupmender/CN=Setupmender Test Timestamping" tsa pastroot 20150102000000Z 20441231000000Z
key expired
dated expired "/C=CN/O=$org/CN=$org Code Signing 2020" codesign pastroot 20200101000000Z 20210101000000Z
key future
dated future "/C=CN/O=$org/CN=$org Code Signing 2040" codesign pastroot 20400101000000Z 20410101000000Z
rm -rf ca-index.txt* ca-serial* ca-issued ca.cnf
