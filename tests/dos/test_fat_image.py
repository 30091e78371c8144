#!/usr/bin/env python3
"""The DOS program on FAT floppy images made with mtools, under DOSBox: the
rewrite keeps PHONES.DAT's hidden and system attributes, and a disk that
cannot hold the new list ends the run with "Disk full" before the old list
is touched.  Each image is checked with fsck.fat afterwards.

    test_fat_image.py DOVRIK.EXE

Every list here grows, since DOSBox's FAT driver does not cut a file on a
write of 0 bytes (which DOS does): a shrinking list would keep a stale tail
there that no DOS leaves.
"""

import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
sys.dont_write_bytecode = True

import dosbox  # noqa: E402
from dostest import PROGRESS, fatal  # noqa: E402
import make_users_dat  # noqa: E402

CLUSTER = 512       # the 160 KB format: one 512-byte sector per cluster


def phones(first, count):
    return b"".join(make_users_dat.generated_phone(k) + b"\r\n"
                    for k in range(first, first + count))


class Scenario:
    def __init__(self, name, old, users, attributes, free_clusters, stdout, exit,
                 new):
        self.name, self.old, self.users = name, old, users
        self.attributes, self.free_clusters = attributes, free_clusters
        self.stdout, self.exit, self.new = stdout, exit, new


# 100 entries of 14 bytes (3 clusters) merged with 100 more: 2,800 bytes,
# 6 clusters, so the rewrite needs 3 clusters more than the file has.
SCENARIOS = [
    Scenario("hidden and system PHONES.DAT stays so",
             old=phones(1, 2), users="%generate 2 20 3", attributes="+h +s",
             free_clusters=None, stdout=re.escape(PROGRESS), exit=0,
             new=phones(1, 4)),
    Scenario("disk full: PHONES.DAT untouched",
             old=phones(1, 100), users="%generate 100 20 101", attributes="+h",
             free_clusters=2, stdout=re.escape(PROGRESS) + fatal(b"Disk full", "phones.replace"), exit=255,
             new=phones(1, 100)),
    Scenario("the last free clusters are enough",
             old=phones(1, 100), users="%generate 100 20 101", attributes="",
             free_clusters=3, stdout=re.escape(PROGRESS), exit=0,
             new=phones(1, 200)),
]


def mtools(*argv):
    proc = subprocess.run(list(argv), capture_output=True)
    if proc.returncode != 0:
        raise RuntimeError("%s: %s" % (" ".join(argv), proc.stderr.decode(errors="replace")))
    return proc.stdout


def free_bytes(image):
    listing = mtools("mdir", "-i", image, "::/")
    return int(re.search(rb"([\d ]+) bytes free", listing).group(1).replace(b" ", b""))


def make_image(s, work):
    image = os.path.join(work, "A.IMG")
    mtools("mformat", "-C", "-f", "160", "-v", "DOVRIK", "-i", image, "::")
    for d in ("NODE1", "NODE1/MWORK", "TESSALY"):
        mtools("mmd", "-i", image, "::/" + d)
    for path, data in (("NODE1/MWORK/USERS.DAT", make_users_dat.render_listing(s.users)),
                       ("TESSALY/PHONES.DAT", s.old)):
        host = os.path.join(work, os.path.basename(path))
        with open(host, "wb") as f:
            f.write(data)
        mtools("mcopy", "-i", image, host, "::/" + path)
    if s.attributes:
        mtools("mattrib", "-i", image, *s.attributes.split(), "::/TESSALY/PHONES.DAT")
    if s.free_clusters is not None:
        filler = os.path.join(work, "FILLER.DAT")
        with open(filler, "wb") as f:
            f.write(b"\xF6" * (free_bytes(image) - s.free_clusters * CLUSTER))
        mtools("mcopy", "-i", image, filler, "::/FILLER.DAT")
        assert free_bytes(image) == s.free_clusters * CLUSTER
    return image


def listing(image):
    """Names, sizes and attributes of every file on the image."""
    return (mtools("mdir", "-/", "-a", "-i", image, "::/"),
            mtools("mattrib", "-/", "-i", image, "::/"))


def run(s, session):
    image = make_image(s, session.work)
    users_before = mtools("mtype", "-i", image, "::/NODE1/MWORK/USERS.DAT")
    before = listing(image)
    session.image("a", image)
    session.run_to_end(["D:\\DOVRIK.EXE A:\\NODE1 A:\\TESSALY 20 <NUL >D:\\OUT.TXT",
                        "call D:\\ERRLVL.BAT D:\\ERR.TXT"], timeout=60)
    problems = []
    exit_code = session.errorlevel("ERR.TXT")
    if exit_code != s.exit:
        problems.append("exit code %s, expected %d" % (exit_code, s.exit))
    out = session.read("OUT.TXT") or b""
    if not re.fullmatch(s.stdout, out):
        problems.append("stdout %r" % out)
    # mtools takes its lock on the image file: only read it now.
    new = mtools("mtype", "-i", image, "::/TESSALY/PHONES.DAT")
    if new != s.new:
        problems.append("PHONES.DAT holds %d bytes %r..., expected %d bytes"
                        % (len(new), new[:28], len(s.new)))
    if mtools("mtype", "-i", image, "::/NODE1/MWORK/USERS.DAT") != users_before:
        problems.append("USERS.DAT changed")
    after = listing(image)
    if s.new == s.old and after[0] != before[0]:
        problems.append("the directories changed: %r" % after[0])
    if after[1] != before[1]:
        problems.append("attributes changed: %r, were %r" % (after[1], before[1]))
    fsck_fat = dosbox.find_fsck_fat()
    if fsck_fat is None:
        problems.append("fsck.fat is neither on the PATH nor in /usr/sbin or /sbin")
        return problems
    fsck = subprocess.run([fsck_fat, "-n", image], capture_output=True, text=True)
    if fsck.returncode != 0:
        problems.append("fsck.fat -n: %s" % fsck.stdout.strip().replace("\n", " | "))
    return problems


if __name__ == "__main__":
    sys.exit(dosbox.scenario_main(SCENARIOS, run, "dovrik-fat-"))
