#!/usr/bin/env python3
"""PHONES.DAT rewritten in place on a real, full disk: hard-linked, owned by
another user than the one running Dovrik (run unprivileged with setpriv),
or bind-mounted on its own as a container mounts a single file, where the
rename is refused.  The file's disk is a small tmpfs in a private mount
namespace (unshare -m), filled to the last byte; and a ramfs, which
allocates nothing ahead and gives no size, so that the room is taken by
writing, and the run must not take the missing size for a full disk.

The old list is 2,000 entries (28,000 bytes, 7 pages of 4 KB), the new one
3,000 (42,000 bytes, 11 pages).  With no room for the growth the run ends
with "Disk full" and exit code 255, and PHONES.DAT keeps every byte, its
mode, owner and links, and the disk its free space; with room for the
growth alone the run completes with the new list.  Nothing is left beside
PHONES.DAT either way.

Needs root, unshare and setpriv; without them, or where the kernel refuses
the mounts, it says why and exits 77, which ctest reports as skipped.
Usage: test_real_in_place.py [--emulator COMMAND] DOVRIK"""

import errno
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import bbs  # noqa: E402
import emulator  # noqa: E402

EMULATOR = emulator.take(sys.argv)
BINARY = os.path.abspath(sys.argv[1])
NOBODY = 65534
AS_NOBODY = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups", "--"]
PAGE = os.sysconf("SC_PAGESIZE")
GROWTH_PAGES = -(-42000 // PAGE) - -(-28000 // PAGE)
DISK_SIZE = 64 * PAGE

DISK_FULL = re.escape(bbs.PROGRESS) + bbs.report(b"Disk full", "phones.replace")
# A refused rename is met at the commit, whose close reports the room.
DISK_FULL_AT_COMMIT = re.escape(bbs.PROGRESS) + bbs.report(b"Disk full", "phones.close-write")
COMPLETED = re.escape(bbs.PROGRESS)
# name, how PHONES.DAT comes to be rewritten in place, whether the disk has
# room for the growth, output pattern, exit code, PHONES.DAT afterwards.
CASES = [
    ("hard-linked, the disk full to the last byte", "hard link", False, DISK_FULL, 255, "old"),
    ("hard-linked, room for the growth", "hard link", True, COMPLETED, 0, "new"),
    ("another user's, the disk full to the last byte", "other owner", False, DISK_FULL, 255, "old"),
    ("another user's, room for the growth", "other owner", True, COMPLETED, 0, "new"),
    ("bind-mounted, its disk full to the last byte", "bind mount", False, DISK_FULL_AT_COMMIT, 255, "old"),
    ("bind-mounted, room for the growth", "bind mount", True, COMPLETED, 0, "new"),
    ("hard-linked, on a file system without sizes", "ramfs", True, COMPLETED, 0, "new"),
]


def fill(directory):
    """Fills the file system of `directory` to its last byte; the filler."""
    filler = os.path.join(directory, "filler")
    with open(filler, "wb", buffering=0) as f:
        for chunk in (1 << 20, PAGE, 1):
            while True:
                try:
                    if f.write(b"\0" * chunk) < chunk:
                        break
                except OSError as e:
                    if e.errno != errno.ENOSPC:
                        raise
                    break
    return filler


def free_pages(filler, pages):
    size = os.stat(filler).st_size
    os.truncate(filler, size - pages * PAGE)


def check(root, binary, case):
    name, how, room, output, exit_code, afterwards = case
    scene = bbs.Bbs(root, records=2000, old_count=2000, added_count=1000)
    # The small disk: PHONES.DAT's folder, or for a bind mount the folder of
    # the file mounted on it.
    disk = os.path.join(root, "store" if how == "bind mount" else "tessaly")
    os.makedirs(disk, exist_ok=True)
    if how == "ramfs":
        if subprocess.run(["mount", "-t", "ramfs", "ramfs", disk]).returncode != 0:
            return bbs.outcome(name, ["cannot mount a ramfs"])
    elif not bbs.mount_tmpfs(f"size={DISK_SIZE},mode=0755", disk):
        return bbs.outcome(name, ["cannot mount a tmpfs"])
    mounted = [disk]
    try:
        keep = os.path.join(disk, "keep")
        phones = scene.phones
        if how == "bind mount":
            phones = os.path.join(disk, "phones.dat")
            with open(phones, "wb") as f:
                f.write(scene.old)
            os.chmod(phones, bbs.MODE)
            if subprocess.run(["mount", "--bind", phones, scene.phones]).returncode != 0:
                return bbs.outcome(name, ["cannot bind-mount a file"])
            mounted.insert(0, scene.phones)
        else:
            scene.reset()
        os.mkdir(keep)
        if how in ("hard link", "ramfs"):
            os.link(scene.phones, os.path.join(keep, "phones.dat"))
        command = EMULATOR + [binary] + bbs.ARGS
        if how == "other owner":
            os.chmod(scene.phones, 0o666)
            command = AS_NOBODY + command
        if how != "ramfs":
            filler = fill(keep)
            if os.statvfs(disk).f_bavail != 0:
                return bbs.outcome(name, ["the disk could not be filled"])
            if room:
                free_pages(filler, GROWTH_PAGES)
        before = os.stat(phones)
        free_before = os.statvfs(disk).f_bfree

        done = subprocess.run(command, cwd=root, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, timeout=60)
        problems = []
        if done.returncode != exit_code or not re.fullmatch(output, done.stdout):
            problems.append(f"exit {done.returncode}, output {done.stdout[-90:]!r}")
        content = open(scene.phones, "rb").read()
        want = scene.old if afterwards == "old" else scene.new
        if content != want:
            problems.append(f"PHONES.DAT holds {len(content)} bytes, not the {afterwards} list")
        after = os.stat(phones)
        if (after.st_ino, after.st_uid, after.st_gid, after.st_mode) != \
                (before.st_ino, before.st_uid, before.st_gid, before.st_mode):
            problems.append("PHONES.DAT is another file now, or lost its owner or mode")
        if how == "bind mount" and open(phones, "rb").read() != want:
            problems.append("the mounted file does not hold the list")
        if how in ("hard link", "ramfs") and not os.path.samefile(os.path.join(keep, "phones.dat"), phones):
            problems.append("the hard links were split")
        beside = sorted(set(os.listdir(scene.tessaly)) - {"phones.dat", "keep"})
        if beside:
            problems.append(f"beside PHONES.DAT: {beside}")
        if afterwards == "old" and os.statvfs(disk).f_bfree != free_before:
            problems.append("the disk's free space is not what it was")
        return bbs.outcome(name, problems)
    finally:
        for where in mounted:
            subprocess.run(["umount", where])


def inside():
    if shutil.which("setpriv") is None:
        return bbs.skip("setpriv is missing")
    with tempfile.TemporaryDirectory() as top:
        os.chmod(top, 0o755)
        probe = os.path.join(top, "probe")
        os.mkdir(probe)
        if not bbs.mount_tmpfs("size=64k", probe):
            return bbs.skip("the kernel refuses to mount a tmpfs here")
        subprocess.run(["umount", probe])
        # A copy the other user can surely reach.
        binary = os.path.join(top, "dovrik")
        shutil.copy(BINARY, binary)
        if subprocess.run(AS_NOBODY + EMULATOR + [binary], cwd=top, stdin=subprocess.DEVNULL,
                          stdout=subprocess.DEVNULL).returncode != 0:
            return bbs.skip(f"user {NOBODY} cannot run the program in {top}")
        results = []
        for i, case in enumerate(CASES):
            results.append(check(os.path.join(top, str(i)), binary, case))
    return bbs.finish(results)


def main():
    if os.environ.get(bbs.IN_PRIVATE_MOUNTS):
        return inside()
    return bbs.rerun_in_private_mounts(__file__, BINARY, EMULATOR)


if __name__ == "__main__":
    sys.exit(main())
