# Sourced by the sample scripts: build_sample_releases WORK PKI builds the two
# releases of the sample installer from WORK/src (a copy of samples/) into
# WORK: setup-1.2.3.4.exe, then the release that fixes the greeting as
# unsigned-1.2.3.5.exe and, signed by the development publisher of PKI,
# setup-1.2.3.5.exe.
build_sample_releases() {
  local work=$1 pki=$2
  makensis -V1 -DOUTFILE="$work/setup-1.2.3.4.exe" "$work/src/sample.nsi"
  echo "Release 1.2.3.5 fixes the greeting." >> "$work/src/payload/readme.txt"
  sed -i 's/1\.2\.3\.4/1.2.3.5/g' "$work/src/sample.nsi"
  makensis -V1 -DOUTFILE="$work/unsigned-1.2.3.5.exe" "$work/src/sample.nsi"
  osslsigncode sign -certs "$pki/publisher-chain.pem" -key "$pki/publisher.key" -h sha256 \
    -n "Sample product" -in "$work/unsigned-1.2.3.5.exe" -out "$work/setup-1.2.3.5.exe" >/dev/null
}
