#!/usr/bin/env python3
"""Two Linux tool folders write the same setup bins.

  bench/genbin_same_bins.py BEFORE_TOOL_DIR AFTER_TOOL_DIR

For work on genbin's speed: builds the fixture installers of the cross-build
check (the sample installer and its next release, and the installers whose
items meet every item rule in every compression mode), plus installers with
many small items, with large items among small ones, and with duplicates and
nested archives spread among them, runs genbin from both tool folders on each
and prints each bin's size and MD5. Exits 1 when a bin differs or a run fails.
"""

import hashlib
import os
import random
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(SOURCE_DIR, "tools", "setupmender", "tests"))
import cross_build_check  # noqa: E402  (the fixtures live beside that check)


def mixed_items(work):
    """Items of very different sizes, repeated contents and nested archives,
    so that the order of the bin depends on every item being taken in turn."""
    rng = random.Random(5)
    shared = rng.randbytes(70000)
    items = []
    for i in range(300):
        size = rng.choice([0, 1, 17, 4096, 65536, 300000])
        items.append(("small\\f%03d.dat" % i, rng.randbytes(size)))
        if i % 50 == 7:
            items.append(("big\\b%03d.bin" % i, rng.randbytes(6 * 1024 * 1024)))
        if i % 40 == 3:
            items.append(("dup\\d%03d.bin" % i, shared))
        if i % 90 == 11:
            members = [("m%d.txt" % k, rng.randbytes(rng.choice([10, 5000, 200000])))
                       for k in range(8)] + [("again.bin", shared)]
            items.append(("pkg\\p%03d.tcpf" % i, cross_build_check.zip_bytes(
                os.path.join(work, "p%03d.zip" % i), members)))
    return items


def build_mixed(work, fixtures):
    folder = os.path.join(work, "mixed")
    os.makedirs(folder)
    items = mixed_items(folder)
    for index, (_, data) in enumerate(items):
        with open(os.path.join(folder, "payload_%d" % index), "wb") as f:
            f.write(data)
    for compressor in ("zlib", "/SOLID lzma"):
        name = "mixed_" + compressor.replace("/", "").replace(" ", "_").lower()
        script = os.path.join(folder, name + ".nsi")
        with open(script, "w", encoding="utf-8-sig") as f:
            f.write(cross_build_check.nsis_script(compressor, items))
        fixtures[name] = os.path.join(work, name + ".exe")
        cross_build_check.makensis(script, fixtures[name], folder)


def genbin(tool_dir, setup, out):
    return subprocess.run([os.path.join(tool_dir, "setupmender"), "--action=genbin",
                           "--setup=" + setup, "--bin=" + out], capture_output=True)


def digest(path):
    with open(path, "rb") as f:
        return hashlib.md5(f.read()).hexdigest()


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 2
    before, after = sys.argv[1], sys.argv[2]
    problems = 0
    with tempfile.TemporaryDirectory(prefix="genbin_same_bins_") as work:
        fixtures = cross_build_check.build_fixtures(SOURCE_DIR, work)
        build_mixed(work, fixtures)
        for name, setup in sorted(fixtures.items()):
            bins = []
            for side, tool_dir in (("before", before), ("after", after)):
                out = os.path.join(work, "%s.%s.bin" % (name, side))
                result = genbin(tool_dir, setup, out)
                if result.returncode != 0:
                    print("FAIL %s: genbin from %s exits %d\n%s" %
                          (name, tool_dir, result.returncode, result.stderr.decode(errors="replace")))
                    problems += 1
                    break
                bins.append(out)
            if len(bins) != 2:
                continue
            same = open(bins[0], "rb").read() == open(bins[1], "rb").read()
            print("%-22s %s (%d bytes, MD5 %s)" % (name, "same bins" if same else "DIFFERENT bins",
                                                  os.path.getsize(bins[1]), digest(bins[1])))
            problems += 0 if same else 1
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
