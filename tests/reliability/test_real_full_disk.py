#!/usr/bin/env python3
"""A real full disk, and a read-only one: PHONES.DAT's folder is a small
tmpfs, mounted in a private mount namespace (unshare -m) so that nothing
outside the test sees it.

The old list is 2,000 entries (28,000 bytes, 7 pages of 4 KB), the new one
3,000 (42,000 bytes, 11 pages); the disk sizes are counted in pages, since
the disk must hold both lists for a moment.  A run
that does not fit ends with "Disk full" and exit code 255, PHONES.DAT keeps
its bytes and mode, nothing is left beside it and the space is free again;
standard error names PHONES.DAT and the host's reason (for the room check
in place, the bytes needed and free), and says nothing after a good run.

Needs root and unshare; without them, or where the kernel refuses the mount,
it says why and exits 77, which ctest reports as skipped.
Usage: test_real_full_disk.py DOVRIK"""

import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bbs  # noqa: E402

BINARY = os.path.abspath(sys.argv[1])

def disk_full(site):
    return re.escape(bbs.PROGRESS) + bbs.report(b"Disk full", site)


PAGE = os.sysconf("SC_PAGESIZE")
OLD_PAGES = -(-28000 // PAGE)
NEW_PAGES = -(-42000 // PAGE)


def reason(text):
    return b"dovrik: tessaly/phones.dat: " + text + b"\n"


NO_SPACE = reason(b"No space left on device")
# name, tmpfs options, read-only after the layout, hard-linked (rewritten
# in place), output pattern, exit code, PHONES.DAT afterwards, standard
# error (the file and the host's reason after a report).
CASES = [
    ("the new list alone would fit, not beside the old", f"size={(OLD_PAGES + NEW_PAGES - 1) * PAGE}",
     False, False, disk_full("phones.write"), 255, "old", NO_SPACE),
    ("the old list fills the disk", f"size={OLD_PAGES * PAGE}", False, False, disk_full("phones.write"), 255,
     "old", NO_SPACE),
    ("no inode left for the fresh file", "size=1m,nr_inodes=2", False, False, disk_full("phones.replace"), 255,
     "old", NO_SPACE),
    ("the new list just fits beside the old", f"size={(OLD_PAGES + NEW_PAGES) * PAGE}",
     False, False, re.escape(bbs.PROGRESS), 0, "new", b""),
    ("a read-only file system", "size=1m", True, False,
     re.escape(bbs.PROGRESS) + bbs.report(b"Path/File access error", "phones.open-write"), 255, "old",
     reason(b"Read-only file system")),
    # In place the room is checked before the first byte changes: the
    # file's own pages and one free.
    ("in place, the new list does not fit", f"size={(OLD_PAGES + 1) * PAGE}", False, True,
     disk_full("phones.replace"), 255, "old",
     reason(b"42000 bytes needed, %d free" % ((OLD_PAGES + 1) * PAGE))),
]


def check(root, case):
    name, options, read_only, linked, output, exit_code, afterwards, errors = case
    tessaly = os.path.join(root, "tessaly")
    os.makedirs(tessaly)
    if not bbs.mount_tmpfs(options, tessaly):
        return bbs.outcome(name, [f"cannot mount a tmpfs with {options}"])
    try:
        scene = bbs.Bbs(root, records=2000, old_count=2000, added_count=1000)
        if linked:
            os.link(scene.phones, os.path.join(tessaly, "phones.lnk"))
        if read_only:
            subprocess.run(["mount", "-o", "remount,ro", tessaly], check=True)
        free_before = os.statvfs(tessaly).f_bfree
        code, shown, said = scene.run_seeing_errors(BINARY)
        problems = []
        if code != exit_code or not re.fullmatch(output, shown):
            problems.append(f"exit {code}, output {shown[-90:]!r}")
        if said != errors:
            problems.append(f"standard error {said!r}, want {errors!r}")
        problems += scene.phones_problems({scene.old if afterwards == "old" else scene.new})
        if scene.others() != (["phones.lnk"] if linked else []):
            problems.append(f"beside PHONES.DAT: {scene.others()}")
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
        results = []
        for i, case in enumerate(CASES):
            results.append(check(os.path.join(top, str(i)), case))
    return bbs.finish(results)


def main():
    if os.environ.get(bbs.IN_PRIVATE_MOUNTS):
        return inside()
    return bbs.rerun_in_private_mounts(__file__, BINARY)


if __name__ == "__main__":
    sys.exit(main())
