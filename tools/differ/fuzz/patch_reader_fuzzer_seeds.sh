#!/bin/sh
# Seeds for patch_reader_fuzzer: patches made by the built differ (the
# installers' and the executable's have streams packed by LZMA), each framed
# as the target reads its input (mode byte 1, the old file's length, the old
# file, the patch), among them patches of NSIS installers (built with makensis)
# whose transform steps re-encode deflate and makensis's LZMA streams (solid
# and not) and write the lengths of the installers' blocks (framed recipes,
# a stored installer's too), and of the two releases of
# the executable test program (built with the differ's tests), whose patch
# carries an executable map with target moves (release 2 changes how a
# helper that every work function calls starts), and of a small DLL with DWARF debug information
# in two releases (compiled here with MinGW-w64), whose map also rewrites
# the DWARF offsets.
# Usage: patch_reader_fuzzer_seeds.sh BUILD_DIR OUT_DIR
set -eu
build=$1 out=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 - "$work" <<'PY'
import os, random, struct, sys
work = sys.argv[1]
r = random.Random(7)
old = bytes(r.randrange(256) for _ in range(3000))
def calls(count, insert_at=None, inserted=0):
  # call opcodes to a few targets near the start, as in code; bytes inserted
  # after call insert_at move the later calls, whose patch goes with the
  # branch filter
  c = random.Random(9)
  out = bytearray(old[:512].replace(b"\xe8", b"\x90"))
  for i in range(count):
    if i == insert_at: out += b"\x90" * inserted
    out += b"\x90" * c.randrange(1, 16)
    out += b"\xe8" + struct.pack("<i", 64 * c.randrange(8) - (len(out) + 5))
  return bytes(out)
cases = {
  "calls": (calls(300), calls(300, 20, 9)),
  "edit": (old, old[:1000] + b"inserted text" + old[1000:2500] + bytes(200) + old[2600:]),
  "same": (old[:500], old[:500]),
  "empty_new": (old[:300], b""),
  "empty_old": (b"", b"brand new bytes" * 20),
  "text": (b"line one\nline two\n" * 40, b"line one\nline 2\n" * 40 + b"tail"),
}
for name, (a, b) in cases.items():
  open(os.path.join(work, name + ".old"), "wb").write(a)
  open(os.path.join(work, name + ".new"), "wb").write(b)
PY
# Installers of a small payload in two releases; the old file is the payload,
# as a setup bin holds it.
for mode in zlib "/SOLID zlib" lzma "/SOLID lzma" stored; do
  name=installer_$(echo "$mode" | tr -d '/ ')
  compression="SetCompressor $mode"
  [ "$mode" = stored ] && compression="SetCompress off"
  for side in old new; do
    head -c 20000 "$work/text.$side" >"$work/$name.payload-$side"
    cat "$work/edit.$side" >>"$work/$name.payload-$side"
    printf 'Unicode true\n%s\nOutFile "%s"\nName "seed"\nRequestExecutionLevel user\nInstallDir "$TEMP\\seed"\nSection\n  SetOutPath "$INSTDIR"\n  File "/oname=payload.dat" "%s"\nSectionEnd\n' \
      "$compression" "$work/$name.$side.exe" "$work/$name.payload-$side" >"$work/$name.$side.nsi"
    makensis -V1 "$work/$name.$side.nsi" >/dev/null
  done
  cp "$work/$name.payload-old" "$work/$name.old"
  cp "$work/$name.new.exe" "$work/$name.new"
done
# An installer that writes its uninstaller where the setup bin keeps it: the
# old file is the payload and the uninstaller's data as the bin holds them
# (the uninstaller's program left out, to keep the seed small), whose patch
# goes from that data decoded.
name=installer_uninstaller
for side in old new; do
  printf 'Unicode true\nSetCompressor /SOLID lzma\nOutFile "%s"\nName "seed"\nRequestExecutionLevel user\nInstallDir "$TEMP\\seed"\nSection\n  SetOutPath "$INSTDIR"\n  File "/oname=payload.dat" "%s"\n  WriteUninstaller "$INSTDIR\\remove.exe"\nSectionEnd\nSection "Uninstall"\n  DetailPrint "removing the %s release"\n  RMDir /r "$INSTDIR"\nSectionEnd\n' \
    "$work/$name.$side.exe" "$work/installer_lzma.payload-$side" "$side" >"$work/$name.$side.nsi"
  makensis -V1 "$work/$name.$side.nsi" >/dev/null
done
python3 - "$work/$name.old.exe" "$work/installer_lzma.payload-old" "$work/$name.old" <<'PY'
import lzma, struct, sys
installer, payload = open(sys.argv[1], "rb").read(), open(sys.argv[2], "rb").read()
first = installer.index(b"\xef\xbe\xad\xdeNullsoftInst", 512) - 4
# The solid stream's install header, then each file with its 4-byte length;
# the uninstaller's data is the one that starts with an uninstaller's first header.
data = lzma.LZMADecompressor(lzma.FORMAT_ALONE).decompress(
    installer[first + 28:first + 33] + struct.pack("<q", -1) + installer[first + 33:])
uninstaller = data.index(b"\x01\x00\x00\x00\xef\xbe\xad\xdeNullsoftInst")
open(sys.argv[3], "wb").write(payload + data[uninstaller:uninstaller + struct.unpack("<I", data[uninstaller + 24:uninstaller + 28])[0]])
PY
cp "$work/$name.new.exe" "$work/$name.new"
if [ -f "$build/tools/differ/pe_program_1.exe" ]; then
  cp "$build/tools/differ/pe_program_1.exe" "$work/executable.old"
  cp "$build/tools/differ/pe_program_2.exe" "$work/executable.new"
fi
if command -v x86_64-w64-mingw32-gcc >/dev/null; then
  # Functions that call each other, each with a structure of its own (DWARF
  # types and strings); release 2 adds some, so code and debug offsets move.
  # Small enough for the seed's 64 KiB old file.
  for release in 1 2; do
    python3 - "$release" >"$work/debug_dll_$release.c" <<'PY'
import sys
release = int(sys.argv[1])
print("struct node { struct node *next; const char *name; int value; };")
if release == 2:
  print("__attribute__((noinline)) int added(struct node *n) { int s = 0; for (; n; n = n->next) s += n->value * 7 + n->name[1]; return s; }")
for i in range(80):
  if release == 2 and i % 10 == 3:
    print(f"struct extra{i} {{ long e{i}; struct node *n; }};")
    print(f"__attribute__((noinline)) int extra{i}(struct extra{i} *e) {{ return (int)e->e{i} + (e->n ? e->n->value : {i}); }}")
  print(f"struct rec{i} {{ int a{i}; const char *label{i}; struct node *n; }};")
  call = f"fn{i - 1}((struct rec{i - 1} *)r, n->next)" if i else "0"
  print(f"__attribute__((noinline)) int fn{i}(struct rec{i} *r, struct node *n) {{ int s = r->a{i}; if (!n) return s; s += {call};"
        f" for (; n; n = n->next) s += n->value * {i + 1} + (n->name[0] == 'x'); return s + {i * 3}; }}")
print("int __stdcall DllMainCRTStartup(void *h, unsigned r, void *p) { (void)h; (void)r; (void)p; return 1; }")
PY
    x86_64-w64-mingw32-gcc -O2 -g -shared -nostdlib -e DllMainCRTStartup "$work/debug_dll_$release.c" -o "$work/debug_dll_$release.dll"
  done
  cp "$work/debug_dll_1.dll" "$work/debug_dll.old"
  cp "$work/debug_dll_2.dll" "$work/debug_dll.new"
fi
for old in "$work"/*.old; do
  name=$(basename "$old" .old)
  "$build/bin/courgette.exe" -gen "$old" "$work/$name.new" "$work/$name.patch" >/dev/null
  python3 - "$old" "$work/$name.patch" "$out/$name" <<'PY'
import struct, sys
old = open(sys.argv[1], "rb").read()
patch = open(sys.argv[2], "rb").read()
open(sys.argv[3], "wb").write(b"\x01" + struct.pack("<H", len(old)) + old + patch)
PY
done
