#!/usr/bin/env python3
"""The largest board that Dovrik handles on its first night and on every
night after it.

    bench/nights.py --binary build/dovrik [--nights 3] [--phones FILE]

A board of N users, each with a phone of its own at level 20, and a
PHONES.DAT that starts empty (or as FILE); Dovrik runs NIGHTS times in a row
on the same files, as the nightly event does.  A bisection finds the largest
N for which the first night ends with exit code 0, and the largest for which
every night does.  The paths are those of the manuals' examples,
`dovrik node1 tessaly 20`; longer paths take room of the data area (two of
40 characters take 12 users off; the conformance table holds both).
"""

import argparse
import os
import subprocess
import sys
import tempfile

REPO = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.path.insert(0, os.path.join(REPO, "tools"))
sys.dont_write_bytecode = True
import make_users_dat  # noqa: E402


def nights_that_succeed(binary, users, nights, phones):
    """How many nights in a row end with exit code 0 (at most nights)."""
    with tempfile.TemporaryDirectory(prefix="dovrik-nights-") as root:
        os.makedirs(os.path.join(root, "node1", "mwork"))
        os.makedirs(os.path.join(root, "tessaly"))
        with open(os.path.join(root, "node1", "mwork", "users.dat"), "wb") as f:
            f.write(make_users_dat.render_listing("%%generate %d 20" % users))
        with open(os.path.join(root, "tessaly", "phones.dat"), "wb") as f:
            f.write(phones)
        for night in range(nights):
            done = subprocess.run([binary, "node1", "tessaly", "20"], cwd=root,
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
            if done.returncode != 0:
                return night
        return nights


def largest(fits, low, high):
    """The largest n in [low, high) with fits(n), fits being monotone."""
    while high - low > 1:
        middle = (low + high) // 2
        if fits(middle):
            low = middle
        else:
            high = middle
    return low


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--binary", required=True)
    p.add_argument("--nights", type=int, default=3)
    p.add_argument("--phones", help="PHONES.DAT to start from (default: empty)")
    a = p.parse_args()
    binary = os.path.abspath(a.binary)
    phones = b""
    if a.phones:
        with open(a.phones, "rb") as f:
            phones = f.read()
    first = largest(lambda n: nights_that_succeed(binary, n, 1, phones) == 1, 0, 8000)
    every = largest(lambda n: nights_that_succeed(binary, n, a.nights, phones) == a.nights, 0, first + 1)
    print("first night: up to %d users" % first)
    print("every night (%d in a row): up to %d users" % (a.nights, every))
    return 0


if __name__ == "__main__":
    sys.exit(main())
