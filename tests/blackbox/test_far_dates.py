#!/usr/bin/env python3
"""Files and directories dated after January 2038 (a board without a clock
that booted with a wild date, a restored backup): the run is the same as on
undated ones.  A program built with a 32-bit time_t, as a 32-bit arm one
is unless asked for 64-bit time, fails every fstat of such a file with
EOVERFLOW.  Usage: test_far_dates.py [--emulator COMMAND] DOVRIK"""

import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import emulator  # noqa: E402

EMULATOR = emulator.take(sys.argv)
BINARY = os.path.abspath(sys.argv[1])
SAMPLE = os.path.join(HERE, "..", "..", "examples", "bbs")

# Seconds since 1970: 2040-01-01, past a signed 32-bit count; 2200-01-01,
# past an unsigned one too.
Y2040 = 2208988800
Y2200 = 7258118400

DIRECTORIES = ["node1", "node1/mwork", "tessaly"]
FILES = ["node1/mwork/users.dat", "tessaly/phones.dat"]

# name, the paths dated, the date, whether PHONES.DAT is hard-linked (so
# rewritten in place).
CASES = [
    ("PHONES.DAT dated 2040", ["tessaly/phones.dat"], Y2040, False),
    ("USERS.DAT dated 2040", ["node1/mwork/users.dat"], Y2040, False),
    ("every directory dated 2040", DIRECTORIES, Y2040, False),
    ("everything dated 2200", DIRECTORIES + FILES + ["."], Y2200, False),
    ("a hard-linked PHONES.DAT dated 2040, rewritten in place", FILES, Y2040, True),
]


def lay_out(root, hard_linked):
    bbs = os.path.join(root, "bbs")
    shutil.copytree(SAMPLE, bbs)
    os.remove(os.path.join(bbs, "users.txt"))
    if hard_linked:
        os.link(os.path.join(bbs, "tessaly", "phones.dat"), os.path.join(root, "phones.lnk"))
    return bbs


def run(bbs):
    done = subprocess.run(EMULATOR + [BINARY, "node1", "tessaly", "20"], cwd=bbs,
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
    with open(os.path.join(bbs, "tessaly", "phones.dat"), "rb") as f:
        return done.returncode, done.stdout, f.read()


def main():
    with tempfile.TemporaryDirectory() as root:
        expected = run(lay_out(os.path.join(root, "undated"), False))
    if expected[0] != 0:
        print("FAIL the undated sample: exit code %d, output %r" % (expected[0], expected[1]))
        return 1
    failed = 0
    for name, paths, when, hard_linked in CASES:
        with tempfile.TemporaryDirectory() as root:
            bbs = lay_out(root, hard_linked)
            # Deepest first, so that dating a file does not touch its
            # directory's date again.
            for path in sorted(paths, key=len, reverse=True):
                os.utime(os.path.join(bbs, path), (when, when), follow_symlinks=False)
            got = run(bbs)
            problems = []
            if got[0] != expected[0] or got[1] != expected[1]:
                problems.append("exit code %d, output %r" % (got[0], got[1]))
            if got[2] != expected[2]:
                problems.append("PHONES.DAT holds %r" % got[2])
            if hard_linked and not os.path.samefile(os.path.join(bbs, "tessaly", "phones.dat"),
                                                    os.path.join(root, "phones.lnk")):
                problems.append("the hard links were split")
        failed += bool(problems)
        print(("FAIL " if problems else "ok   ") + name + (": " + "; ".join(problems) if problems else ""))
    print("%d passed, %d failed" % (len(CASES) - failed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
