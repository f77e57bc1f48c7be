#!/bin/sh
# Seeds for settings_fuzzer: a settings text in each encoding a file may use
# (mode 0), the same enciphered by the built setupmender-admin (mode 1), a
# plaintext for the cipher round trip (mode 2), and the enciphered text as the
# digest list's file (mode 3).
# Usage: settings_fuzzer_seeds.sh BUILD_DIR OUT_DIR
set -eu
build=$1 out=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat >"$work/settings.txt" <<'TXT'
; digest list
[BLACK]
count=2
md5_0=0123456789abcdef0123456789abcdef
md5_1 = 00112233445566778899AABBCCDDEEFF
[Other]
Key=Value
empty=
noequals
TXT
python3 - "$work/settings.txt" "$out" <<'PY'
import sys
text = open(sys.argv[1], encoding="utf-8").read().replace("\n", "\r\n") + "名称=输入法\r\n"
out = sys.argv[2]
forms = {
  "utf16le": b"\xff\xfe" + text.encode("utf-16-le"),
  "utf16be": b"\xfe\xff" + text.encode("utf-16-be"),
  "utf8": b"\xef\xbb\xbf" + text.encode("utf-8"),
  "cp936": text.encode("gbk"),
}
for name, data in forms.items():
  open(f"{out}/plain_{name}", "wb").write(b"\x00" + data)
open(f"{out}/cipher_roundtrip", "wb").write(b"\x02" + text.encode("gbk"))
PY
"$build/bin/setupmender-admin" settings encrypt "$work/settings.txt" "$work/settings.enc" >/dev/null
{ printf '\001'; cat "$work/settings.enc"; } >"$out/encrypted"
{ printf '\003'; cat "$work/settings.enc"; printf '\r\n'; } >"$out/digest_list"
