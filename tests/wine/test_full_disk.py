#!/usr/bin/env python3
"""dovrik.exe on a real full disk under wine: PHONES.DAT's folder is a small
tmpfs in a private mount namespace (unshare -m), and the wineserver, which
does the program's file calls, runs inside it.

The lists are those of tests/reliability/test_real_full_disk.py: the old
2,000 entries (7 pages of 4 KB), the new 3,000 (11 pages).  Through the
fresh file the disk must hold both for a moment; in place (a PHONES.DAT with
an access list of its own, which a move would lose) the free-space check
must refuse, before the old list is cut,
a disk that cannot take the new one.  A run that does not fit ends with
"Disk full" and 255, PHONES.DAT keeps its bytes, and standard error names
PHONES.DAT and Windows' reason (in place, the room needed and free).

Needs root, unshare and wine; without them it reports SKIPPED (exit 77).
Usage: test_full_disk.py DOVRIK.EXE"""

import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "reliability"))
import bbs  # noqa: E402
import wine  # noqa: E402

BINARY = os.path.abspath(sys.argv[1])

# The fresh file fills the disk as it is written; in place the new size is
# claimed before the first write.
DISK_FULL = re.escape(bbs.PROGRESS) + bbs.report(b"Disk full", "phones.write")
NO_ROOM_IN_PLACE = re.escape(bbs.PROGRESS) + bbs.report(b"Disk full", "phones.replace")
PAGE = os.sysconf("SC_PAGESIZE")
OLD_PAGES = -(-28000 // PAGE)
NEW_PAGES = -(-42000 // PAGE)
# What standard error says after the report, past the file's name: Windows'
# reason, or the room the check in place needed and found.
NO_SPACE = re.escape(b"There is not enough space on the disk (error 112)")
TOO_LITTLE = rb"42000 bytes needed, (\d+) free"
# name, tmpfs pages, PHONES.DAT in place (an access list of its own), output, exit code,
# PHONES.DAT afterwards, the reason on standard error (None: nothing there).
CASES = [
    ("the new list alone would fit, not beside the old", OLD_PAGES + NEW_PAGES - 1, False,
     DISK_FULL, 255, "old", NO_SPACE),
    ("the old list fills the disk", OLD_PAGES, False, DISK_FULL, 255, "old", NO_SPACE),
    ("the new list just fits beside the old", OLD_PAGES + NEW_PAGES + 1, False,
     re.escape(bbs.PROGRESS), 0, "new", None),
    ("in place: the new list does not fit where the old one was", NEW_PAGES - 1, True,
     NO_ROOM_IN_PLACE, 255, "old", TOO_LITTLE),
    ("in place: the new list fits where the old one was", NEW_PAGES + 1, True,
     re.escape(bbs.PROGRESS), 0, "new", None),
]


def reason_problems(root, stderr, reason):
    """The program's own lines on standard error against the case's reason:
    one line naming PHONES.DAT, and the free room short of the need."""
    said = [line for line in stderr.splitlines() if line.startswith(b"dovrik: ")]
    if reason is None:
        return ["standard error %r" % said] if said else []
    lead = re.escape(b"dovrik: " + wine.windows_path(root).encode() + b"\\TESSALY\\phones.dat: ")
    found = re.fullmatch(lead + reason + rb"\r?", said[0]) if len(said) == 1 else None
    if found is None or (found.groups() and int(found.group(1)) >= 42000):
        return ["standard error %r" % said]
    return []


def check(session, root, case):
    name, pages, in_place, output, exit_code, afterwards, reason = case
    tessaly = os.path.join(root, "tessaly")
    os.makedirs(tessaly)
    if not bbs.mount_tmpfs("size=%d" % (pages * PAGE), tessaly):
        return bbs.outcome(name, ["cannot mount a tmpfs of %d pages" % pages])
    try:
        scene = bbs.Bbs(root, records=2000, old_count=2000, added_count=1000)
        # The mode wine gives a new file: another makes the access lists
        # differ, and the rewrite go in place.
        os.chmod(scene.phones, 0o600 if in_place else 0o644)
        inode = os.stat(scene.phones).st_ino
        free_before = os.statvfs(tessaly).f_bfree
        done = session.run(BINARY, bbs.ARGS, cwd=scene.root, stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=60)
        problems = []
        if done.returncode != exit_code or not re.fullmatch(output, done.stdout):
            problems.append("exit %d, output %r" % (done.returncode, done.stdout[-90:]))
        problems += reason_problems(scene.root, done.stderr, reason)
        content = open(scene.phones, "rb").read()
        if content != (scene.old if afterwards == "old" else scene.new):
            problems.append("PHONES.DAT is %d bytes, expected the %s list" % (len(content), afterwards))
        if scene.others():
            problems.append("beside PHONES.DAT: %s" % scene.others())
        if in_place and os.stat(scene.phones).st_ino != inode:
            problems.append("PHONES.DAT was replaced, not rewritten in place")
        if afterwards == "old" and os.statvfs(tessaly).f_bfree != free_before:
            problems.append("the space taken by the fresh file is not free again")
        return bbs.outcome(name, problems)
    finally:
        subprocess.run(["umount", tessaly])


def inside():
    with tempfile.TemporaryDirectory() as top:
        probe = os.path.join(top, "probe")
        os.mkdir(probe)
        if not bbs.mount_tmpfs("size=64k", probe):
            return bbs.skip("the kernel refuses to mount a tmpfs here")
        subprocess.run(["umount", probe])
        # The session's wineserver, which does the program's file calls,
        # starts in here and sees the mounts: no other runs for the prefix
        # (the wine tests take turns, and each session stops its own).
        with wine.Session() as session:
            results = [check(session, os.path.join(top, str(i)), case)
                       for i, case in enumerate(CASES)]
    return bbs.finish(results)


def main():
    if os.environ.get(bbs.IN_PRIVATE_MOUNTS):
        return inside()
    if wine.find_wine() is None:
        return bbs.skip("wine64 is not installed")
    return bbs.rerun_in_private_mounts(__file__, BINARY)


if __name__ == "__main__":
    sys.exit(main())
