#!/usr/bin/env python3
"""A disk that fills up while PHONES.DAT is written: the run ends with
"Disk full" and exit code 255, PHONES.DAT keeps every byte of its old
content and its permission bits, and no other file is left beside it.  Also
for a hard-linked PHONES.DAT, rewritten in place: the limit shows before
its first byte changes, and the links stay.

The full disk is real: the file-size limit (RLIMIT_FSIZE, with SIGXFSZ
ignored) makes the kernel refuse writes past a size, as a full disk does,
without privileges.  Usage: test_disk_full.py [--emulator COMMAND] DOVRIK"""

import os
import resource
import signal
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import emulator  # noqa: E402
import make_users_dat  # noqa: E402
import report_sites  # noqa: E402

EMULATOR = emulator.take(sys.argv)
BINARY = os.path.abspath(sys.argv[1])
PROGRESS = (b"Now loading PHONES.DAT\r\nNow loading phones from USERS.DAT\r\n"
            b"Now removing duplicate phone numbers\r\nNow removing null values\r\n"
            b"Now writing out new PHONES.DAT\r\n")


def limited(limit):
    def setup():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    return setup


def lay_out(root, users):
    os.makedirs(os.path.join(root, "node1", "mwork"))
    os.makedirs(os.path.join(root, "tessaly"))
    with open(os.path.join(root, "node1", "mwork", "users.dat"), "wb") as f:
        f.write(make_users_dat.render_listing(users))
    old = b"".join(b"555-0%07d\r\n" % i for i in range(100))   # 1,400 bytes
    phones = os.path.join(root, "tessaly", "phones.dat")
    with open(phones, "wb") as f:
        f.write(old)
    os.chmod(phones, 0o640)
    return phones, old


def run(root, limit):
    # Standard output goes to a pipe, which the size limit does not touch.
    done = subprocess.run(EMULATOR + [BINARY, "node1", "tessaly", "10"], cwd=root, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, preexec_fn=limited(limit), timeout=60)
    return done.returncode, done.stdout


def check(name, users, limit, site, hard_linked=False):
    with tempfile.TemporaryDirectory() as root:
        phones, old = lay_out(root, users)
        link = os.path.join(root, "phones.lnk")
        if hard_linked:
            os.link(phones, link)
        users_before = open(os.path.join(root, "node1", "mwork", "users.dat"), "rb").read()
        code, out = run(root, limit)
        problems = []
        if code != 255:
            problems.append(f"exit code {code}")
        if out != PROGRESS + b"\r\nDisk full" + report_sites.LEAD + report_sites.address(site) + b"\r\n":
            problems.append(f"output {out!r}")
        if open(phones, "rb").read() != old:
            problems.append("PHONES.DAT changed")
        if os.stat(phones).st_mode & 0o7777 != 0o640:
            problems.append("PHONES.DAT lost its permission bits")
        if os.listdir(os.path.join(root, "tessaly")) != ["phones.dat"]:
            problems.append(f"files left: {os.listdir(os.path.join(root, 'tessaly'))}")
        if hard_linked and not os.path.samefile(phones, link):
            problems.append("the hard links were split")
        if open(os.path.join(root, "node1", "mwork", "users.dat"), "rb").read() != users_before:
            problems.append("USERS.DAT changed")
        print(("FAIL " if problems else "ok   ") + name + (": " + "; ".join(problems) if problems else ""))
        return not problems


def main():
    # The new list: the old 100 entries and 200 more, 4,200 bytes in all.
    users = "%generate 200 50 1000\n"
    cases = [
        ("full before the first block", users, 100, "phones.write"),
        ("full after some blocks", users, 2048, "phones.write"),
        ("full at the last block, written at the close", users, 4100, "phones.write"),
        ("in place, full below the old list's size", users, 100, "phones.replace", True),
        ("in place, full between the old and the new list's size", users, 2048, "phones.replace", True),
    ]
    passed = sum(check(*c) for c in cases)
    print(f"{passed} passed, {len(cases) - passed} failed")
    return 0 if passed == len(cases) else 1


if __name__ == "__main__":
    sys.exit(main())
