#!/usr/bin/env python3
"""The Linux and the Windows build agree on setup bins and patches.

Builds fixture installers with makensis (the sample installer, and installers
whose items meet every item rule in every compression mode), then:

  * the bin that the Windows setupmender.exe (run under Wine) writes with
    genbin equals, byte for byte, the bin the Linux setupmender writes;
  * a patch made by the Linux gen action, applied by the Windows courgette.exe
    to the Windows bin, rebuilds the new installer, and the other way round.

Run by the Windows build's test suite; the Linux tool folder comes from a
Linux build of the same tree (build/bin after scripts/build.sh). Exits 0 when
everything agrees, 1 with the differences otherwise.
"""

import argparse
import hashlib
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import zipfile

COMPRESSORS = ["zlib", "bzip2", "lzma", "/SOLID zlib", "/SOLID bzip2", "/SOLID lzma"]


def pe_image(machine, tag):
    """A minimal PE header with the given machine, enough for the ARM test."""
    image = bytearray(64 + 248 + 64)
    image[0:2] = b"MZ"
    struct.pack_into("<I", image, 60, 64)
    image[64:68] = b"PE\0\0"
    struct.pack_into("<H", image, 68, machine)
    return bytes(image) + tag.encode()


def random_bytes(size, seed):
    return random.Random(seed).randbytes(size)


def zip_bytes(path, members):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
        for name, data in members:
            if name.endswith("/"):
                archive.writestr(zipfile.ZipInfo(name), b"")
            else:
                archive.writestr(name, data)
    with open(path, "rb") as f:
        return f.read()


def rule_items(work):
    """(item path, bytes) pairs that meet every item rule."""
    inner = zip_bytes(os.path.join(work, "inner.zip"),
                      [("deep/", b""), ("deep/deep.txt", b"second level"),
                       ("deep/x_ARM.txt", b"arm member")])
    outer = zip_bytes(os.path.join(work, "outer.zip"),
                      [("dir/", b""), ("dir/m1.txt", b"member one"),
                       ("dir/sub/m2.bin", random_bytes(5000, 2)),
                       ("dir/inner.TCPF", inner), ("dir/again.txt", b"top item"),
                       ("punctures.ini", b"excluded member"),
                       ("\u00e9t\u00e9/\u4e2d.txt", b"non-ASCII member")])
    arm64 = pe_image(0xAA64, "arm64")
    return [
        ("readme.txt", b"plain text"),
        ("top.txt", b"top item"),
        ("sub\\data.bin", random_bytes(3000, 1)),
        ("big\\payload.bin", random_bytes(3 * 1024 * 1024, 7)),
        ("$PLUGINSDIR\\System.dll", b"system plug-in"),
        ("$PLUGINSDIR\\InstallOptions.dll", b"options plug-in"),
        ("$PLUGINSDIR\\helper.dat", b"plug-in folder file"),
        ("$PLUGINSDIR\\System.dll.bak", b"suffix goes on"),
        ("conf\\Punctures.INI", b"letter case"),
        ("conf\\mypunctures.ini", b"longer name"),
        ("data\\tvim_InputStr.bin", b"input strings"),
        ("bin_ARM64\\tool.dat", b"arm folder"),
        ("lib\\core_Arm.dll", b"arm name"),
        ("x64\\app.exe", pe_image(0x8664, "x64")),
        ("arm64.exe", arm64),
        ("armnt.exe", pe_image(0x01C4, "armnt")),
        ("arm.exe", pe_image(0x01C0, "arm")),
        ("thumb.exe", pe_image(0x01C2, "thumb")),
        ("copy\\arm64.exe", arm64),
        ("pkg\\content.tcpf", outer),
        ("broken.tcpf", b"not a zip archive at all"),
        ("dup1.txt", b"same bytes at two paths"),
        ("dir2\\dup2.txt", b"same bytes at two paths"),
        ("empty.txt", b""),
        ("\u00e9t\u00e9\\\u540d.txt", b"non-ASCII name"),
    ]


def nsis_script(compressor, items):
    lines = ["Unicode true", "SetCompressor " + compressor, 'OutFile "${OUTFILE}"',
             'Name "fixture"', "RequestExecutionLevel user",
             'InstallDir "$TEMP\\setupmender-fixture"', "Section", '  SetOutPath "$INSTDIR"',
             "  InitPluginsDir"]
    for index, (path, _) in enumerate(items):
        target = path if path.startswith("$PLUGINSDIR\\") else "$INSTDIR\\" + path
        lines.append('  File "/oname=%s" "payload_%d"' % (target, index))
    lines += ['  WriteUninstaller "$INSTDIR\\Uninstall\\Uninstall.exe"', "SectionEnd",
              'Section "Uninstall"', '  RMDir /r "$INSTDIR"', "SectionEnd", ""]
    return "\n".join(lines)


def makensis(script_path, out_path, cwd):
    result = subprocess.run(["makensis", "-V1", "-DOUTFILE=" + out_path, script_path], cwd=cwd,
                            capture_output=True, text=True)
    if result.returncode != 0:
        raise RuntimeError("makensis failed for %s:\n%s%s" % (script_path, result.stdout,
                                                               result.stderr))


def build_fixtures(source_dir, work):
    """The fixture installers: {name: path}."""
    fixtures = {}
    sample = os.path.join(work, "sample_setup.exe")
    makensis(os.path.join(source_dir, "samples", "sample.nsi"), sample,
             os.path.join(source_dir, "samples"))
    fixtures["sample"] = sample
    rules = os.path.join(work, "rules")
    os.makedirs(rules)
    items = rule_items(rules)
    for index, (_, data) in enumerate(items):
        with open(os.path.join(rules, "payload_%d" % index), "wb") as f:
            f.write(data)
    for compressor in COMPRESSORS:
        name = "rules_" + compressor.replace("/", "").replace(" ", "_").lower()
        script = os.path.join(rules, name + ".nsi")
        with open(script, "w", encoding="utf-8-sig") as f:
            f.write(nsis_script(compressor, items))
        fixtures[name] = os.path.join(work, name + ".exe")
        makensis(script, fixtures[name], rules)
    # A new release of the sample for the patches: one payload file changed.
    new_sample = os.path.join(work, "sample_new")
    shutil.copytree(os.path.join(source_dir, "samples"), new_sample)
    with open(os.path.join(new_sample, "payload", "readme.txt"), "ab") as f:
        f.write(b"A line the new release adds.\n")
    fixtures["sample_new"] = os.path.join(work, "sample_setup_new.exe")
    makensis(os.path.join(new_sample, "sample.nsi"), fixtures["sample_new"], new_sample)
    return fixtures


class Tools:
    """Runs one build's programs: directly on Linux, through Wine on Windows."""

    def __init__(self, folder, wine_env=None, wine_command=None):
        self.folder = folder
        self.wine_env = wine_env
        self.wine_command = wine_command

    def path(self, host_path):
        if self.wine_env is None:
            return host_path
        return "Z:" + os.path.abspath(host_path).replace("/", "\\")

    def run(self, program, args):
        # The differ is "courgette.exe" on both builds; the tool has ".exe" on
        # Windows only.
        if not program.endswith(".exe") and self.wine_env is not None:
            program += ".exe"
        exe = os.path.join(self.folder, program)
        if self.wine_env is None:
            command, env = [exe] + args, None
        else:
            command, env = self.wine_command + [exe] + args, dict(os.environ, **self.wine_env)
        return subprocess.run(command, capture_output=True, env=env)

    def genbin(self, setup, out):
        return self.run("setupmender", ["--action=genbin", "--setup=" + self.path(setup),
                                        "--bin=" + self.path(out)])

    def gen(self, old, new, patch):
        return self.run("setupmender", ["--action=gen", "--old=" + self.path(old),
                                        "--new=" + self.path(new), "--patch=" + self.path(patch)])

    def apply(self, old_bin, patch, out):
        return self.run("courgette.exe", ["-apply", self.path(old_bin), self.path(patch),
                                          self.path(out)])


def digest(path):
    with open(path, "rb") as f:
        return hashlib.md5(f.read()).hexdigest()


def same_bytes(a, b):
    with open(a, "rb") as fa, open(b, "rb") as fb:
        return fa.read() == fb.read()


def failure(what, result):
    return "%s: exit status %d\n%s%s" % (what, result.returncode,
                                         result.stdout.decode(errors="replace"),
                                         result.stderr.decode(errors="replace"))


def check(linux, windows, fixtures, work):
    problems = []
    bins = {}
    for name, setup in sorted(fixtures.items()):
        linux_bin = os.path.join(work, name + ".linux.bin")
        windows_bin = os.path.join(work, name + ".windows.bin")
        for tools, out, side in ((linux, linux_bin, "Linux"), (windows, windows_bin, "Windows")):
            result = tools.genbin(setup, out)
            if result.returncode != 0:
                problems.append(failure("%s genbin of %s" % (side, name), result))
        if not (os.path.exists(linux_bin) and os.path.exists(windows_bin)):
            continue
        if same_bytes(linux_bin, windows_bin):
            print("%-22s bins equal (%d bytes, MD5 %s)" % (name, os.path.getsize(linux_bin),
                                                          digest(linux_bin)))
            bins[name] = windows_bin
        else:
            problems.append("%s: the bins differ: Linux %d bytes MD5 %s, Windows %d bytes MD5 %s" %
                            (name, os.path.getsize(linux_bin), digest(linux_bin),
                             os.path.getsize(windows_bin), digest(windows_bin)))
    if "sample" not in bins:
        return problems
    old, new = fixtures["sample"], fixtures["sample_new"]
    for maker, applier, direction in ((linux, windows, "Linux patch, Windows differ"),
                                      (windows, linux, "Windows patch, Linux differ")):
        tag = direction.split(",")[0].split()[0].lower()
        patch = os.path.join(work, "sample.%s.patch" % tag)
        rebuilt = os.path.join(work, "sample_new.%s.rebuilt.exe" % tag)
        result = maker.gen(old, new, patch)
        if result.returncode != 0:
            problems.append(failure("%s: gen" % direction, result))
            continue
        result = applier.apply(bins["sample"], patch, rebuilt)
        if result.returncode != 0:
            problems.append(failure("%s: -apply" % direction, result))
        elif not same_bytes(rebuilt, new):
            problems.append("%s: the rebuilt installer differs from the new one" % direction)
        else:
            print("%s: rebuilds the new installer" % direction)
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--linux-tools", required=True, help="the Linux build's tool folder")
    parser.add_argument("--windows-tools", required=True, help="the Windows build's tool folder")
    parser.add_argument("--wine-prefix", required=True, help="the Windows build's Wine prefix")
    parser.add_argument("--source-dir", required=True, help="the source tree")
    options = parser.parse_args()
    for folder, program in ((options.linux_tools, "setupmender"),
                            (options.windows_tools, "setupmender.exe")):
        if not os.path.isfile(os.path.join(folder, program)):
            print("no %s in %s: build that side first (the Linux side with scripts/build.sh)" %
                  (program, folder))
            return 1
    linux = Tools(options.linux_tools)
    # The Windows programs start through wine_run.sh, which starts a program
    # again when Wine failed to start it at all.
    windows = Tools(options.windows_tools,
                    {"WINEPREFIX": options.wine_prefix, "WINEDEBUG": "-all"},
                    ["sh", os.path.join(options.source_dir, "cmake", "wine_run.sh"), "wine"])
    with tempfile.TemporaryDirectory(prefix="cross_build_") as work:
        fixtures = build_fixtures(options.source_dir, work)
        problems = check(linux, windows, fixtures, work)
    for problem in problems:
        print("FAIL " + problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
