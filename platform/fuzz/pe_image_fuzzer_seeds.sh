#!/bin/sh
# Seeds for pe_image_fuzzer: makensis installers carrying version resources
# (Unicode and ANSI, two languages) and the build's signed reference file.
# Usage: pe_image_fuzzer_seeds.sh BUILD_DIR OUT_DIR
set -eu
build=$1 out=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for unicode in true false; do
  cat >"$work/v.nsi" <<NSI
Unicode $unicode
OutFile "$work/setup-$unicode.exe"
RequestExecutionLevel user
VIProductVersion "1.2.3.4"
VIAddVersionKey /LANG=2052 "FileVersion" "1.2.3.4"
VIAddVersionKey /LANG=2052 "ProductName" "Sample"
VIAddVersionKey /LANG=1033 "FileVersion" "1.2.3.4"
VIFileVersion "1.2.3.4"
Section
SectionEnd
NSI
  makensis -V1 "$work/v.nsi"
  cp "$work/setup-$unicode.exe" "$out/installer_unicode_$unicode"
done
cp "$build/signcheck/reference/reference.dll" "$out/reference_dll"
