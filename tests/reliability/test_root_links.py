#!/usr/bin/env python3
"""A root run in directories the BBS's account can write, the way sysops run
Dovrik from cron.  The BBS's account here is `nobody`; it owns tessaly/,
node1/, node1/mwork/ and both files, and plants what a caller who broke out
of a door program could plant:

  - its own symbolic link, as PHONES.DAT, as USERS.DAT or as mwork, to a
    root-only file or folder: the run reports the name not available, and
    the root-only file is never opened (inotify watches it), never changed,
    and none of its bytes reaches any file;
  - its own link to nothing, as either file: nothing is created;
  - a racer that swaps PHONES.DAT between a link to the root-only file and
    a file of its own while runs repeat: no root-only byte ever lands in a
    file, and the root-only file stays as it was.
The sysop's own links (root's) keep working, on a file and on a folder, and
so do the BBS account's own links in its own run.  A USERS.DAT that a root
run creates belongs to mwork's owner and group.

Needs root and setpriv; without them it reports itself skipped (exit 77).
Usage: test_root_links.py [--emulator COMMAND] DOVRIK"""

import ctypes
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import bbs  # noqa: E402
import emulator  # noqa: E402

EMULATOR = emulator.take(sys.argv)
BINARY = os.path.abspath(sys.argv[1])
NOBODY = 65534
AS_NOBODY = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups", "--"]
RACE_SECONDS = 6

NOT_AVAILABLE = b" is not available.  Returning to system.\r\n"
FIRST_LINE = b"Now loading PHONES.DAT\r\n"
PHONES_NA = FIRST_LINE + b"TESSALY\\phones.dat" + NOT_AVAILABLE
USERS_NA = FIRST_LINE + b"NODE1\\mwork\\users.dat" + NOT_AVAILABLE
# The not-available message's exit code: a failed open is no success.
NOT_AVAILABLE_EXIT = 1

# What the root-only file holds: read as PHONES.DAT its lines would be
# listed, read as USERS.DAT its record (level 19534) would add a phone; the
# marker shows up either way.
MARKER = b"ROOTONLY"
SECRET = MARKER * 32


class Watch:
    """inotify on one file: whether anything opened, read or changed it."""

    IN_ACCESS, IN_MODIFY, IN_ATTRIB, IN_OPEN = 0x1, 0x2, 0x4, 0x20
    IN_NONBLOCK = 0o4000

    def __init__(self, path):
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.fd = self.libc.inotify_init1(self.IN_NONBLOCK)
        if self.fd < 0 or self.libc.inotify_add_watch(
                self.fd, os.fsencode(path), self.IN_ACCESS | self.IN_MODIFY | self.IN_ATTRIB | self.IN_OPEN) < 0:
            raise OSError(ctypes.get_errno(), "inotify on " + path)

    def touched(self):
        try:
            return len(os.read(self.fd, 4096)) > 0
        except BlockingIOError:
            return False

    def close(self):
        os.close(self.fd)


class Top:
    """The temporary folder: the program's copy, the root-only file and
    folder, and one folder per case."""

    def __init__(self, top):
        self.top = top
        self.binary = os.path.join(top, "dovrik")
        shutil.copy(BINARY, self.binary)
        self.secret_dir = os.path.join(top, "secret")
        os.mkdir(self.secret_dir, 0o700)
        self.secret = os.path.join(self.secret_dir, "key")
        for path in (self.secret, os.path.join(self.secret_dir, "users.dat")):
            with open(path, "wb") as f:
                f.write(SECRET)
            os.chmod(path, 0o600)
        self.secret_state = self.state_of_secret()
        self.cases = 0

    def state_of_secret(self):
        st = os.stat(self.secret)
        return (st.st_ino, st.st_mode, st.st_mtime_ns, open(self.secret, "rb").read(),
                sorted(os.listdir(self.secret_dir)))

    def new_case(self):
        self.cases += 1
        root = os.path.join(self.top, "case%d" % self.cases)
        os.mkdir(root)
        return root


def bbs_scene(root):
    """The BBS tree, every folder and file of it the BBS account's."""
    scene = bbs.Bbs(root, records=10, old_count=5, added_count=2)
    node1 = os.path.dirname(os.path.dirname(scene.users))
    for path in (scene.tessaly, node1, os.path.dirname(scene.users), scene.phones, scene.users):
        os.chown(path, NOBODY, NOBODY)
    os.chmod(scene.users, 0o644)
    return scene


def plant(target, link, owner=NOBODY):
    if os.path.lexists(link):
        if os.path.isdir(link) and not os.path.islink(link):
            shutil.rmtree(link)
        else:
            os.unlink(link)
    os.symlink(target, link)
    os.lchown(link, owner, owner)


def run(binary, root, as_nobody=False):
    done = subprocess.run((AS_NOBODY if as_nobody else []) + EMULATOR + [binary] + bbs.ARGS, cwd=root,
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, timeout=60,
                          preexec_fn=lambda: os.umask(0o022))
    return done.returncode, done.stdout


def leaks(root, stdout=b""):
    """Every file under root (links not followed) that holds the marker."""
    found = ["standard output"] if MARKER in stdout else []
    for directory, _, files in os.walk(root):
        for name in files:
            path = os.path.join(directory, name)
            # Never through a link: the racer swaps one in at any moment.
            try:
                fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)
            except OSError:
                continue
            with open(fd, "rb") as f:
                if MARKER in f.read():
                    found.append(os.path.relpath(path, root))
    return found


def secret_problems(top, watch):
    problems = []
    if watch.touched():
        problems.append("the root-only file was opened")
    if top.state_of_secret() != top.secret_state:
        problems.append("the root-only file or its folder changed")
    return problems


# ---- Planted links: (name, what to plant, the expected output) ----

def plant_phones_link(top, scene):
    plant(top.secret, scene.phones)


def plant_users_link(top, scene):
    plant(top.secret, scene.users)


def plant_mwork_link(top, scene):
    plant(top.secret_dir, os.path.dirname(scene.users))


PLANTED = [
    ("another user's link to a root-only file as PHONES.DAT", plant_phones_link, PHONES_NA),
    ("another user's link to a root-only file as USERS.DAT", plant_users_link, USERS_NA),
    ("another user's link to a root-only folder as mwork", plant_mwork_link, USERS_NA),
]


def check_planted(top, case):
    name, planter, output = case
    root = top.new_case()
    scene = bbs_scene(root)
    planter(top, scene)
    phones_before = open(scene.phones, "rb").read() if not os.path.islink(scene.phones) else None
    watch = Watch(top.secret)
    code, out = run(top.binary, root)
    problems = secret_problems(top, watch)
    watch.close()
    if code != NOT_AVAILABLE_EXIT or out != output:
        problems.append(f"exit {code}, output {out!r}")
    if phones_before is not None and open(scene.phones, "rb").read() != phones_before:
        problems.append("PHONES.DAT changed")
    if scene.others():
        problems.append(f"beside PHONES.DAT: {scene.others()}")
    if leaks(root, out):
        problems.append(f"root-only bytes in {leaks(root, out)}")
    return bbs.outcome(name, problems)


def check_dangling(top):
    """Links to nothing, as USERS.DAT (which a run creates when it is
    missing) and as PHONES.DAT: the targets are never created, whether the
    link is another user's or the sysop's own."""
    results = []
    for owner, owner_name in ((NOBODY, "another user's"), (0, "the sysop's")):
        for which in ("USERS.DAT", "PHONES.DAT"):
            root = top.new_case()
            scene = bbs_scene(root)
            victim = os.path.join(root, "etc")
            os.mkdir(victim, 0o755)
            target = os.path.join(victim, "nologin")
            link = scene.users if which == "USERS.DAT" else scene.phones
            plant(target, link, owner)
            code, out = run(top.binary, root)
            problems = []
            if code != NOT_AVAILABLE_EXIT or out != (USERS_NA if which == "USERS.DAT" else PHONES_NA):
                problems.append(f"exit {code}, output {out!r}")
            if os.listdir(victim):
                problems.append(f"created {os.listdir(victim)}")
            if not os.path.islink(link):
                problems.append("the link was replaced")
            results.append(bbs.outcome(f"{owner_name} link to nothing as {which}", problems))
    return results


def check_sysop_links(top):
    """Root's own links, to PHONES.DAT in another folder and to the node 1
    folder: the run completes through them, the fresh file goes beside the
    real PHONES.DAT, and both links stay."""
    root = top.new_case()
    scene = bbs_scene(root)
    store = os.path.join(root, "store")
    os.mkdir(store, 0o755)
    real_phones = os.path.join(store, "phones.dat")
    os.rename(scene.phones, real_phones)
    plant(real_phones, scene.phones, owner=0)
    node1 = os.path.join(root, "node1")
    real_node1 = os.path.join(root, "bbs-node1")
    os.rename(node1, real_node1)
    plant("bbs-node1", node1, owner=0)
    before = os.stat(real_phones)
    code, out = run(top.binary, root)
    problems = []
    if code != 0 or out != bbs.PROGRESS:
        problems.append(f"exit {code}, output {out!r}")
    if open(real_phones, "rb").read() != scene.new:
        problems.append("PHONES.DAT is not the new list")
    after = os.stat(real_phones)
    if (after.st_uid, after.st_gid, after.st_mode) != (before.st_uid, before.st_gid, before.st_mode):
        problems.append("PHONES.DAT lost its owner or mode")
    if os.readlink(scene.phones) != real_phones or os.readlink(node1) != "bbs-node1":
        problems.append("a link was replaced")
    if os.listdir(store) != ["phones.dat"] or os.listdir(scene.tessaly) != ["phones.dat"]:
        problems.append(f"left behind: {os.listdir(store)} {os.listdir(scene.tessaly)}")
    return bbs.outcome("the sysop's links on the file and on a folder", problems)


def check_own_links(top):
    """The BBS account's own link, in its own run, is its own business."""
    root = top.new_case()
    scene = bbs_scene(root)
    real_phones = os.path.join(scene.tessaly, "real.dat")
    os.rename(scene.phones, real_phones)
    plant("real.dat", scene.phones)
    code, out = run(top.binary, root, as_nobody=True)
    problems = []
    if code != 0 or out != bbs.PROGRESS:
        problems.append(f"exit {code}, output {out!r}")
    if open(real_phones, "rb").read() != scene.new or not os.path.islink(scene.phones):
        problems.append("the list did not reach the link's target")
    return bbs.outcome("the BBS account's own link in its own run", problems)


def check_created_owner(top):
    """USERS.DAT missing from mwork: the root run creates it for mwork's
    owner and group, with the mode the umask leaves."""
    root = top.new_case()
    scene = bbs_scene(root)
    os.unlink(scene.users)
    code, out = run(top.binary, root)
    problems = []
    if code != 0 or out != bbs.PROGRESS:
        problems.append(f"exit {code}, output {out!r}")
    try:
        st = os.stat(scene.users)
        if (st.st_uid, st.st_gid, st.st_mode & 0o7777, st.st_size) != (NOBODY, NOBODY, 0o644, 0):
            problems.append(f"USERS.DAT is {st.st_uid}:{st.st_gid} {st.st_mode & 0o7777:o}, {st.st_size} bytes")
    except FileNotFoundError:
        problems.append("USERS.DAT was not created")
    return bbs.outcome("a USERS.DAT a root run creates is mwork's owner's", problems)


# ---- The racer ----

def racer(tessaly, target, stop, report):
    """As the BBS account: swap PHONES.DAT between a link to the root-only
    file and a list of its own, as fast as it can, until `stop` exists;
    then write the number of swaps to `report`."""
    os.setgroups([])
    os.setgid(NOBODY)
    os.setuid(NOBODY)
    phones = os.path.join(tessaly, "phones.dat")
    link, own = os.path.join(tessaly, ".racer-link"), os.path.join(tessaly, ".racer-file")
    swaps = 0
    while not os.path.exists(stop):
        try:
            os.symlink(target, link)
            os.rename(link, phones)
            with open(own, "wb") as f:
                f.write(b"555-00000001\r\n")
            os.rename(own, phones)
            swaps += 1
        except OSError:
            for leftover in (link, own):
                try:
                    os.unlink(leftover)
                except OSError:
                    pass
    os.write(report, str(swaps).encode())


def check_racer(top):
    root = top.new_case()
    scene = bbs_scene(root)
    stop = os.path.join(root, "stop")
    report_from, report = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(report_from)
            racer(scene.tessaly, top.secret, stop, report)
        finally:
            os._exit(0)
    os.close(report)
    watch = Watch(top.secret)
    outcomes = {}
    problems = []
    runs = 0
    deadline = time.monotonic() + RACE_SECONDS
    try:
        while time.monotonic() < deadline:
            code, out = run(top.binary, root)
            runs += 1
            fatal = re.search(rb"\r\n\r\n(.+) in line No line number", out)
            kind = "completed" if code == 0 and out == bbs.PROGRESS else \
                "not available" if out == PHONES_NA else \
                fatal.group(1).decode() if code == 255 and fatal else f"exit {code}: {out!r}"
            outcomes[kind] = outcomes.get(kind, 0) + 1
            found = leaks(root, out)
            if found:
                problems.append(f"run {runs}: root-only bytes in {found}")
                break
    finally:
        open(stop, "w").close()
        os.waitpid(pid, 0)
    swaps = int(os.read(report_from, 64) or b"0")
    os.close(report_from)
    problems += secret_problems(top, watch)
    watch.close()
    if not problems and outcomes.get("not available", 0) == 0:
        problems.append("the racer's link never met a run: the race proves nothing")
    summary = ", ".join(f"{n} {k}" for k, n in sorted(outcomes.items()))
    print(f"note: racer: {runs} runs in {RACE_SECONDS} s against {swaps} swaps: {summary}")
    return bbs.outcome(f"a racer swapping PHONES.DAT and a link for {RACE_SECONDS} s", problems)


def main():
    if os.geteuid() != 0:
        return bbs.skip("not run as root")
    if shutil.which("setpriv") is None:
        return bbs.skip("setpriv is missing")
    with tempfile.TemporaryDirectory() as top_dir:
        os.chmod(top_dir, 0o755)
        top = Top(top_dir)
        probe = subprocess.run(AS_NOBODY + EMULATOR + [top.binary], cwd=top_dir, stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if probe.returncode != 0:
            return bbs.skip(f"user {NOBODY} cannot run the program in {top_dir}")
        signal.signal(signal.SIGPIPE, signal.SIG_DFL)
        results = [check_planted(top, case) for case in PLANTED]
        results += check_dangling(top)
        results += [check_sysop_links(top), check_own_links(top), check_created_owner(top), check_racer(top)]
    return bbs.finish(results)


if __name__ == "__main__":
    sys.exit(main())
