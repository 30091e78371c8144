#!/usr/bin/env python3
"""The rewrite of PHONES.DAT on the file systems a BBS is really kept on,
with the disk full to every block count around what the new list needs.

Each file system is a sparse image the test makes, mounted through a loop
device of its own in a private mount namespace (unshare -m); tmpfs needs
none.  Loop devices are shared with the rest of the machine: the test
touches only the ones backed by its own images, and detaches them on every
way out.  ext2 and ext3 (1 KB blocks) have no fallocate; ext4 is tried
twice, the second time (ext4-frag) with its free blocks scattered one by
one between small files, so that the growth needs more extents than an
inode holds; XFS keeps a reflinked copy of PHONES.DAT beside it (a nightly
`cp` makes one), so that its blocks are shared.

On each, both ways of the rewrite: the rename of a fresh file, and in place
(PHONES.DAT hard-linked).  The old list is 800 entries (11,200 bytes), the
new 2,000 (28,000 bytes): on 1 KB blocks the growth passes the twelve
blocks a file maps without an indirect block.  The free blocks are set by a
filler file, from none up, one block at a time, until the run has completed
three times in a row.  Every run must end with the old list, "Disk full",
exit code 255 and the free blocks as they were, or with the new list and 0;
never anything else.  Two costs are named and bounded: on XFS, blocks it
copied out of the shared ones before it ran out of room stay copied; on
ext4-frag, one block its extent tree grew by may stay in the tree.  btrfs,
whose free space is no block count, is swept by the filler's size from the
point where the disk is full, 4 KB at a time, and only reported:
copy-on-write promises no room for writing over a file.

Prints the matrix: file system, way, the free blocks (on btrfs those it
said were free) in runs of one outcome, and the count of each.
DOVRIK_FILE_SYSTEMS=ext2,xfs tests only those.

Needs root, unshare and loop devices; a file system whose tools or driver
are missing is left out and named.  Without root or loop devices it says why
and exits 77, which ctest reports as skipped; so it does when every file
system it could test passed but one was left out.
Usage: test_file_systems.py DOVRIK"""

import concurrent.futures
import ctypes
import errno
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bbs  # noqa: E402

BINARY = os.path.abspath(sys.argv[1])
OLD_COUNT, NEW_COUNT = 800, 2000
DISK_FULL_SITES = ["phones.replace", "phones.write", "phones.close-write"]
DISK_FULL = re.compile(b"|".join(re.escape(bbs.PROGRESS) + bbs.report(b"Disk full", site)
                                 for site in DISK_FULL_SITES))
# Runs in a row that complete before a sweep stops, and the most it makes.
COMPLETED_TO_STOP = 3
MOST_CELLS = 120
BTRFS_STEP = 4096

MIB = 1 << 20
# name, file system, image size (None: tmpfs), mkfs command, what stands
# beside PHONES.DAT, whether its cells are held to old-or-new.  Beside it:
# a reflinked copy; or the free blocks scattered one by one between small
# files, so that the growth takes more extents than an ext4 inode maps.
FILE_SYSTEMS = [
    ("ext2", "ext2", 2 * MIB, ["mkfs.ext2", "-q", "-F", "-b", "1024", "-m", "0"], None, True),
    ("ext3", "ext3", 4 * MIB, ["mkfs.ext3", "-q", "-F", "-b", "1024", "-m", "0", "-J", "size=1"], None, True),
    ("ext4", "ext4", 8 * MIB, ["mkfs.ext4", "-q", "-F", "-m", "0"], None, True),
    ("ext4-frag", "ext4", 8 * MIB, ["mkfs.ext4", "-q", "-F", "-m", "0"], "scattered", True),
    ("xfs", "xfs", 320 * MIB, ["mkfs.xfs", "-q", "-f", "-m", "reflink=1"], "reflinked", True),
    ("btrfs", "btrfs", 128 * MIB, ["mkfs.btrfs", "-q", "-f"], None, False),
    ("tmpfs", "tmpfs", None, None, None, True),
]
TMPFS_SIZE = 256 * 1024
WAYS = ["rename", "in place"]

libc = ctypes.CDLL(None, use_errno=True)


def syncfs(path):
    fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        if libc.syncfs(fd) != 0:
            raise OSError(ctypes.get_errno(), "syncfs " + path)
    finally:
        os.close(fd)


def free_blocks(mount, xfs):
    """The blocks free to use, once what was written or freed is on the
    disk; ext4 counts among the free ones blocks it keeps for itself, and
    the images keep none for root.  XFS frees a deleted file's blocks in
    the background and keeps blocks ahead of a file's end for a while: its
    space manager makes it do both now."""
    last = None
    for _ in range(20):
        if xfs:
            subprocess.run(["xfs_spaceman", "-c", "prealloc -s", mount], check=True)
        syncfs(mount)
        now = os.statvfs(mount).f_bavail
        if now == last:
            return now
        last = now
        # ext4 counts blocks freed by a transaction only once its journal
        # thread has run the commit's callbacks, which a loaded machine may
        # put off past the syncfs: two readings a moment apart settle it.
        time.sleep(0.01)
    return last


def mapped_blocks(path, flag=""):
    """The blocks the extents of `path` map (those with `flag` only)."""
    listed = subprocess.run(["filefrag", "-v", path], stdout=subprocess.PIPE, text=True, check=True).stdout
    return sum(int(m.group(1)) for m in re.finditer(r"^ *\d+: .*?: +(\d+):(.*)$", listed, re.M)
               if flag in m.group(2).split(","))


def shared_blocks(path):
    """The blocks of `path` it shares with another file (a reflink)."""
    return mapped_blocks(path, "shared")


class Disk:
    """A mounted file system of one kind, PHONES.DAT's folder on it."""

    def __init__(self, top, kind):
        self.name, self.type, self.size, self.mkfs, beside, self.asserted = kind
        self.reflinked, self.scattered = beside == "reflinked", beside == "scattered"
        self.root = os.path.join(top, self.name)
        self.scene = bbs.Bbs(self.root, records=NEW_COUNT - OLD_COUNT, old_count=OLD_COUNT,
                             added_count=NEW_COUNT - OLD_COUNT)
        self.mount = self.scene.tessaly
        self.image = os.path.join(top, self.name + ".img") if self.size else None
        self.filler = os.path.join(self.mount, "filler")
        self.mounted = False

    def __enter__(self):
        for name in os.listdir(self.mount):
            os.unlink(os.path.join(self.mount, name))
        if self.image is None:
            command = ["mount", "-t", "tmpfs", "-o", f"size={TMPFS_SIZE}", "tmpfs", self.mount]
        else:
            with open(self.image, "wb") as f:
                f.truncate(self.size)
            made = subprocess.run(self.mkfs + [self.image], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            if made.returncode != 0:
                raise RuntimeError(f"{self.mkfs[0]}: {made.stdout.decode(errors='replace').strip()}")
            # mount -o loop attaches a free loop device and marks it to be
            # detached when the file system is unmounted, also when the
            # namespace goes with the test.
            command = ["mount", "-o", "loop", "-t", self.type, self.image, self.mount]
        done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if done.returncode != 0:
            self.detach()
            raise RuntimeError(f"cannot mount: {done.stdout.decode(errors='replace').strip()}")
        self.mounted = True
        self.unit = os.statvfs(self.mount).f_frsize
        with open(self.filler, "wb"):
            pass
        return self

    def __exit__(self, *exc):
        if self.mounted:
            # A file system may be busy for a moment after its last file
            # closed (btrfs); a lazy unmount lets it go once it is not, and
            # the loop device with it.
            for _ in range(10):
                if subprocess.run(["umount", self.mount], stderr=subprocess.DEVNULL).returncode == 0:
                    break
                time.sleep(0.2)
            else:
                subprocess.run(["umount", "-l", self.mount])
        self.detach()

    def detach(self):
        """Detaches the loop devices backed by this disk's image: only ours."""
        if self.image is None:
            return
        found = subprocess.run(["losetup", "-n", "-O", "NAME", "-j", self.image],
                               stdout=subprocess.PIPE, text=True).stdout.split()
        for device in found:
            subprocess.run(["losetup", "-d", device])

    def free(self):
        return free_blocks(self.mount, self.type == "xfs")

    # ---- The scene ----

    def reset(self, way):
        """The old list in PHONES.DAT again, in the file it was (a hard link,
        a reflinked copy), and nothing else beside it but the filler."""
        phones = self.scene.phones
        keep = os.path.join(self.mount, "keep")
        copy = os.path.join(self.mount, "phones.bak")
        os.truncate(self.filler, 0)
        for name in os.listdir(self.mount):
            path = os.path.join(self.mount, name)
            if name in ("filler", "lost+found"):
                continue
            if os.path.isdir(path):
                shutil.rmtree(path)
            else:
                os.unlink(path)
        with open(phones, "wb") as f:
            f.write(self.scene.old)
            os.fsync(f.fileno())
        os.chmod(phones, bbs.MODE)
        if way == "in place":
            os.mkdir(keep)
            os.link(phones, os.path.join(keep, "phones.dat"))
        if self.reflinked:
            subprocess.run(["cp", "--reflink=always", phones, copy], check=True)

    def grow_filler(self, size):
        """The filler longer by `size` bytes, or by as much of it as fits
        (the file system's own blocks for it count too)."""
        with open(self.filler, "r+b") as f:
            while size >= self.unit:
                end = os.fstat(f.fileno()).st_size
                try:
                    os.posix_fallocate(f.fileno(), end, size)
                    break
                except OSError as e:
                    if e.errno != errno.ENOSPC:
                        raise
                    os.ftruncate(f.fileno(), end)
                    size = size // self.unit // 2 * self.unit
            os.fsync(f.fileno())

    def set_free(self, target):
        """The filler grown or cut until `target` blocks are free, or as
        near as the file system's own blocks let it come; what is free."""
        if self.scattered:
            return self.scatter(target)
        seen = set()
        free = self.free()
        while free != target and free not in seen:
            seen.add(free)
            if free > target:
                self.grow_filler((free - target) * self.unit)
            else:
                size = os.stat(self.filler).st_size
                os.truncate(self.filler, max(0, size - (target - free) * self.unit))
            free = self.free()
        return free

    def scatter(self, target):
        """`target` blocks free, each between two blocks of small files."""
        bits = os.path.join(self.mount, "bits")
        os.mkdir(bits)
        self.grow_filler(max(0, self.free() - 2 * target - 64) * self.unit)
        count = 0
        while True:
            try:
                with open(os.path.join(bits, str(count)), "wb") as f:
                    f.write(b"\0" * self.unit)
                    os.fsync(f.fileno())
            except OSError as e:
                if e.errno != errno.ENOSPC:
                    raise
                if os.path.exists(os.path.join(bits, str(count))):
                    os.unlink(os.path.join(bits, str(count)))
                break
            count += 1
        free = self.free()
        for gap in range(0, count, 2):
            if free >= target:
                break
            os.unlink(os.path.join(bits, str(gap)))
            free = self.free()
        return free

    def fill_up(self):
        """The filler grown until nothing more fits; on btrfs, whose free
        blocks say little, the point a sweep by its size starts from."""
        for chunk in (16 * MIB, MIB, 64 * 1024, 4096, 1024):
            while True:
                before = os.stat(self.filler).st_size
                self.grow_filler(chunk)
                if os.stat(self.filler).st_size == before:
                    break
        return os.stat(self.filler).st_size

    # ---- One run ----

    def run(self, way):
        """One run of the rewrite; (outcome, what is wrong, free before,
        free after)."""
        before = self.free()
        shared = shared_blocks(self.scene.phones) if self.reflinked else 0
        held = self.held() if self.scattered else 0
        inode = os.stat(self.scene.phones).st_ino
        done = subprocess.run([BINARY] + bbs.ARGS, cwd=self.root, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, timeout=60)
        after = self.free()
        try:
            content = open(self.scene.phones, "rb").read()
        except OSError as e:
            content = f"unreadable: {e}".encode()
        problems = []
        beside = sorted(set(os.listdir(self.mount)) - {"phones.dat", "keep", "filler", "bits", "phones.bak", "lost+found"})
        if beside:
            problems.append(f"beside PHONES.DAT: {beside}")
        if way == "in place":
            if os.stat(self.scene.phones).st_ino != inode or \
                    not os.path.samefile(os.path.join(self.mount, "keep", "phones.dat"), self.scene.phones):
                problems.append("the hard links were split")
        if done.returncode == 255 and DISK_FULL.fullmatch(done.stdout) and content == self.scene.old:
            # Blocks that XFS copied before it ran out of room (shared no
            # more) stay copied: no call shares them again.  Some of what the
            # copy took may come back when XFS drops what it kept for the
            # copy's sake, so up to that many may be missing.  With the free
            # blocks scattered and just enough for the growth's data, ext4
            # may add a block to the file's extent tree and then fail: no cut
            # takes a tree's block back, and the next growth uses it.  One
            # such block, no more, and only where the growth's data fits:
            # with fewer free, nothing may be tried.
            copied = shared - (shared_blocks(self.scene.phones) if self.reflinked else 0)
            in_map = (self.held() if self.scattered else 0) - held
            kept = [f"{copied} copied"] * bool(copied) + [f"{in_map} in its map"] * bool(in_map)
            outcome = ", ".join(["old"] + kept)
            growth = -(-len(self.scene.new) // self.unit) - -(-len(self.scene.old) // self.unit)
            if not before - copied - in_map <= after <= before - in_map or \
                    in_map not in (0, 1) or (in_map and before < growth):
                problems.append(f"{before} blocks free before, {after} after" + "".join(f", {k}" for k in kept))
        elif done.returncode == 0 and done.stdout == bbs.PROGRESS and content == self.scene.new:
            outcome = "new"
        else:
            outcome = "neither"
            problems.append(f"exit {done.returncode}, output {done.stdout[len(bbs.PROGRESS):][:80]!r}, "
                            f"PHONES.DAT {describe(content, self.scene)}")
        return outcome, problems, before, after

    def held(self):
        """The blocks PHONES.DAT holds that none of its extents maps."""
        status = os.stat(self.scene.phones)
        return status.st_blocks * 512 // self.unit - mapped_blocks(self.scene.phones)

    def sweep(self, way):
        """The cells of one way: (free blocks or 4 KB steps, outcome,
        problems, free blocks)."""
        cells = []
        completed = 0
        if self.asserted:
            target = 0
            while completed < COMPLETED_TO_STOP and len(cells) < MOST_CELLS:
                self.reset(way)
                free = self.set_free(target)
                outcome, problems, before, _ = self.run(way)
                cells.append((before, outcome, problems, before))
                completed = completed + 1 if outcome == "new" else 0
                target = max(target, free) + 1
        else:
            self.reset(way)
            full = self.fill_up()
            step = 0
            while completed < COMPLETED_TO_STOP and len(cells) < MOST_CELLS:
                self.reset(way)
                self.grow_filler(max(0, full - step * BTRFS_STEP))
                outcome, problems, before, _ = self.run(way)
                cells.append((step, outcome, problems, before))
                completed = completed + 1 if outcome == "new" else 0
                step += 1
        return cells


def describe(content, scene):
    """What PHONES.DAT holds when it is neither list."""
    lines = content.splitlines(keepends=True)
    lost = sum(1 for line in scene.old.splitlines(keepends=True) if line not in lines)
    shape = ""
    nuls = len(content) - len(content.rstrip(b"\0"))
    if nuls:
        shape = f", {nuls} NUL bytes at its end"
    elif scene.new.startswith(content):
        shape = ", the start of the new list"
    return f"{len(content)} bytes{shape}, {lost} of the {OLD_COUNT} old lines lost"


def runs_of(cells):
    """Consecutive cells of one outcome: [keys, outcome, free blocks]."""
    runs = []
    for key, outcome, _, free in cells:
        if not runs or runs[-1][1] != outcome:
            runs.append([[], outcome, []])
        runs[-1][0].append(key)
        runs[-1][2].append(free)
    return runs


def span(values):
    return f"{values[0]}" if values[0] == values[-1] else f"{values[0]}-{values[-1]}"


def test_file_system(top, kind):
    """(name, asserted, {way: cells}) or (name, None, reason left out)."""
    name = kind[0]
    try:
        with Disk(top, kind) as disk:
            return name, disk.asserted, {way: disk.sweep(way) for way in WAYS}
    except (RuntimeError, OSError, subprocess.SubprocessError) as e:
        return name, None, str(e)


# The tools besides mkfs: the shared blocks of a file, and XFS's space
# manager (free_blocks).
TOOLS = {"xfs": ["filefrag", "xfs_spaceman"], "ext4-frag": ["filefrag"]}


def left_out_reason(kind):
    name, kind_of, mkfs = kind[0], kind[1], kind[3]
    if kind_of not in kernel_file_systems():
        subprocess.run(["modprobe", "-q", kind_of], stderr=subprocess.DEVNULL)
        if kind_of not in kernel_file_systems():
            return f"the kernel has no {kind_of}"
    for tool in ([mkfs[0]] if mkfs else []) + TOOLS.get(name, []):
        if shutil.which(tool) is None:
            return f"{tool} is missing"
    return None


def kernel_file_systems():
    with open("/proc/filesystems") as f:
        return f.read().split()


def loop_devices_usable(top):
    """None, or why no image can be mounted here: a small ext2 tried."""
    if shutil.which("losetup") is None:
        return "losetup is missing"
    if not os.path.exists("/dev/loop-control"):
        return "no loop devices (/dev/loop-control)"
    if shutil.which("mkfs.ext2") is None:
        return "mkfs.ext2 is missing"
    image, mount = os.path.join(top, "probe.img"), os.path.join(top, "probe")
    os.mkdir(mount)
    with open(image, "wb") as f:
        f.truncate(MIB)
    subprocess.run(["mkfs.ext2", "-q", "-F", image], check=True)
    done = subprocess.run(["mount", "-o", "loop", image, mount], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          text=True)
    if done.returncode != 0:
        return f"no image can be mounted through a loop device: {done.stdout.strip()}"
    subprocess.run(["umount", mount])
    return None


def inside():
    only = os.environ.get("DOVRIK_FILE_SYSTEMS")
    with tempfile.TemporaryDirectory() as top:
        if reason := loop_devices_usable(top):
            return bbs.skip(reason)
    left_out = []
    kinds = []
    for kind in FILE_SYSTEMS:
        if only and kind[0] not in only.split(","):
            continue
        reason = left_out_reason(kind)
        if reason:
            left_out.append(f"{kind[0]} ({reason})")
        else:
            kinds.append(kind)
    with tempfile.TemporaryDirectory() as top:
        with concurrent.futures.ThreadPoolExecutor(max_workers=len(kinds) or 1) as pool:
            results = list(pool.map(lambda kind: test_file_system(top, kind), kinds))
    failed = 0
    print(f"{'file system':<12}{'way':<10}{'free blocks':>12}  outcome: runs")
    for name, asserted, cells in results:
        if asserted is None:
            print(f"{name:<12}could not be tested: {cells}")
            failed += 1
            continue
        for way, way_cells in cells.items():
            for keys, outcome, free in runs_of(way_cells):
                what = {"old": "old list, Disk full", "new": "new list, 0"}.get(outcome, "NEITHER")
                if outcome.startswith("old, "):
                    what = f"old list, Disk full, kept {outcome[5:]}"
                # btrfs: the blocks it said were free, the filler 4 KB shorter each run.
                where = span(keys) if asserted else span(free)
                print(f"{name:<12}{way:<10}{where:>12}  {what}: {len(keys)}")
    for name, asserted, cells in results:
        if asserted is None:
            continue
        for way, way_cells in cells.items():
            for key, outcome, problems, _ in way_cells:
                if not problems and outcome != "neither":
                    continue
                where = f"{key} steps given back" if not asserted else f"{key} blocks free"
                label = "FAIL" if asserted else "seen"
                print(f"{label} {name}, {way}, {where}: {outcome}: {'; '.join(problems)}")
                failed += 1 if asserted else 0
    if failed:
        print(f"{failed} cells failed")
        return 1
    if left_out:
        return bbs.skip("left out: " + ", ".join(left_out))
    print("every cell ended with the old list or the new one")
    return 0


def main():
    if os.environ.get(bbs.IN_PRIVATE_MOUNTS):
        return inside()
    return bbs.rerun_in_private_mounts(__file__, BINARY)


if __name__ == "__main__":
    sys.exit(main())
