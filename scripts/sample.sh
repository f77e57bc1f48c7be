#!/usr/bin/env bash
# The tool's main job on the bundled sample, end to end:
#  1. two releases of the sample installer are built with makensis, the new one
#     signed by the development publisher;
#  2. the release side makes the checked patch and its manifest (release);
#  3. a product is laid out as a user's machine has it: a registry store naming
#     the installation folder and version, and the data container "sysmodel.bin"
#     holding the old installer as the installer backup;
#  4. install rebuilds the new installer from the backup and the patch, checks it
#     and starts it (through a runner that shows what it was given);
#  5. the outcome events are read back from the report queue.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
# shellcheck source=scripts/sample_releases.sh
source scripts/sample_releases.sh
scripts/deps.sh
# The tool alone (the tests are built by scripts/test.sh), with the test build's
# flags, so that a test run after the sample reuses what is built here.
scripts/build.sh -DSETUPMENDER_WERROR=ON >/dev/null
bin=$src/${BUILD_DIR:-build}/bin
pki=$src/${BUILD_DIR:-build}/signcheck/reference/pki

work=$(mktemp -d /tmp/setupmender-sample-XXXXXX)
echo "== working in $work"

# 1. Two releases of the sample installer.
cp -r samples "$work/src"
build_sample_releases "$work" "$pki"
echo "== built setup-1.2.3.4.exe and the signed setup-1.2.3.5.exe"

# 2. The release side: the checked patch and the manifest that carries the
#    install switches (the signature check runs on the new installer here too).
SSL_CERT_FILE=$bin/dev-root.pem SETUPMENDER_REGISTRY_DIR=$work/registry \
  "$bin/setupmender-admin" release --new="$work/setup-1.2.3.5.exe" --old="$work/setup-1.2.3.4.exe" \
  --out="$work/publish" --extra=/S
entry() { perl -MJSON::PP -0777 -ne "print decode_json(\$_)->{entries}[0]{$1}" "$work/publish/manifest.json"; }
oldhash=$(entry oldhash)
newhash=$(entry newhash)
cp "$work/publish/$(entry patch)" "$work/update.patch"
echo "== patch: $(entry size) bytes for a $(stat -c %s "$work/setup-1.2.3.5.exe")-byte installer"

# 3. The user's machine: tool folder, registry store, product folder, container.
tool=$work/tool
mkdir -p "$tool"
cp -P "$bin"/setupmender "$bin"/setupmender-admin "$bin"/courgette.exe "$bin"/courgette64.exe "$bin"/7z.dll "$tool/"
cp "$work/update.patch" "$tool/"
export SETUPMENDER_REGISTRY_DIR=$work/registry
export SSL_CERT_FILE=$bin/dev-root.pem
export SETUPMENDER_PE_RUNNER=$src/samples/show_runner.sh
product=$work/product
mkdir -p "$product/1.2.3.4/Data"
"$tool/setupmender-admin" container pack "$product/1.2.3.4/Data/sysmodel.bin" \
  "TVIme_BackUp_installbak.exe=$work/setup-1.2.3.4.exe" >/dev/null
"$tool/setupmender-admin" reg add 'HKLM\Software\TorvaInput' /ve /d "$product" /f >/dev/null
"$tool/setupmender-admin" reg add 'HKLM\Software\TorvaInput' /v Version /d 1.2.3.4 /f >/dev/null

# 4. The install action.
echo "== install"
status=0
"$tool/setupmender" --action=install --oldv=1.2.3.4 --oldhash="$oldhash" \
  --newv=1.2.3.5 --newhash="$newhash" --extra=/S || status=$?
echo "== install exit status: $status"
cmp "$tool/setup_new.exe" "$work/setup-1.2.3.5.exe" && echo "== setup_new.exe is byte for byte the published installer"

# 5. The outcome events in the report queue.
echo "== report queue"
"$tool/setupmender-admin" reg query 'HKCU\Software\TorvaInput.store.user\imereportrealtime\datas' |
  perl -ne 'print "    record $1: ", pack("H*", $2) if /^\s+(\d+)\s+REG_BINARY\s+([0-9A-F]+)/'
exit "$status"
