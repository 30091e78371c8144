#!/usr/bin/env python3
"""Permission cases, run as an unprivileged user, since root ignores
permission bits: a PHONES.DAT or a folder this user may not write, files of
other owners and groups, a USERS.DAT it may only read or only write, a
PHONES.DAT it may not read.  Each case says what the run prints and how it
ends, and whether PHONES.DAT is replaced or rewritten in place; every case
also checks that PHONES.DAT keeps its mode and owner, that USERS.DAT is
unchanged and that no file is left beside PHONES.DAT.

Needs root (to lay the files out for another user) and setpriv; without
them it says why and exits 77, which ctest reports as skipped.
Usage: test_unprivileged.py [--emulator COMMAND] DOVRIK"""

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
ROOT = 0
AS_NOBODY = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups", "--"]

NOT_AVAILABLE = b" is not available.  Returning to system.\r\n"
def file_access(site):
    return bbs.report(b"Path/File access error", site)



# name, layout: (owner, group, mode) of tessaly/, phones.dat, mwork/ and
# users.dat (None: no users.dat), the output as a pattern, the exit code,
# and PHONES.DAT afterwards: "old", "replaced" or "in place".
DIR_NOBODY = (NOBODY, NOBODY, 0o755)
DIR_ROOT = (ROOT, ROOT, 0o755)
OWN_PHONES = (NOBODY, NOBODY, 0o640)
USERS_OK = (ROOT, ROOT, 0o644)
CASES = [
    ("own PHONES.DAT in its own folder is replaced",
     DIR_NOBODY, OWN_PHONES, DIR_ROOT, USERS_OK, re.escape(bbs.PROGRESS), 0, "replaced"),
    ("another user's PHONES.DAT it may not write",
     DIR_NOBODY, (ROOT, ROOT, 0o644), DIR_ROOT, USERS_OK, re.escape(bbs.PROGRESS) + file_access("phones.open-write"), 255, "old"),
    # No listing to show a second spelling: the name as typed and formed.
    ("a folder it may search and write but not read",
     (NOBODY, NOBODY, 0o311), OWN_PHONES, DIR_ROOT, USERS_OK, re.escape(bbs.PROGRESS), 0, "replaced"),
    ("a folder it may not write, a PHONES.DAT it may",
     DIR_ROOT, OWN_PHONES, DIR_ROOT, USERS_OK, re.escape(bbs.PROGRESS), 0, "in place"),
    ("another user's PHONES.DAT it may write keeps its owner",
     DIR_NOBODY, (ROOT, ROOT, 0o666), DIR_ROOT, USERS_OK, re.escape(bbs.PROGRESS), 0, "in place"),
    ("own PHONES.DAT of a group it is not in keeps its group",
     DIR_NOBODY, (NOBODY, ROOT, 0o664), DIR_ROOT, USERS_OK, re.escape(bbs.PROGRESS), 0, "in place"),
    ("a USERS.DAT it may only read",
     DIR_NOBODY, OWN_PHONES, DIR_ROOT, (ROOT, ROOT, 0o444), re.escape(bbs.PROGRESS), 0, "replaced"),
    ("a USERS.DAT it may only write",
     DIR_NOBODY, OWN_PHONES, DIR_ROOT, (ROOT, ROOT, 0o602), re.escape(bbs.LOADING) + file_access("users.read"), 255, "old"),
    ("a PHONES.DAT it may not read",
     DIR_NOBODY, (ROOT, ROOT, 0o600), DIR_ROOT, USERS_OK,
     re.escape(b"Now loading PHONES.DAT\r\nTESSALY\\phones.dat" + NOT_AVAILABLE), 1, "old"),
    ("no USERS.DAT, in a folder it may not write",
     DIR_NOBODY, OWN_PHONES, DIR_ROOT, None,
     re.escape(b"Now loading PHONES.DAT\r\nNODE1\\mwork\\users.dat" + NOT_AVAILABLE), 1, "old"),
]


def own(path, layout):
    owner, group, mode = layout
    os.chown(path, owner, group)
    os.chmod(path, mode)


def check(root, binary, case):
    name, tessaly, phones, mwork, users, output, exit_code, afterwards = case
    scene = bbs.Bbs(root, records=10, old_count=5, added_count=2)
    own(scene.tessaly, tessaly)
    own(scene.phones, phones)
    own(os.path.dirname(scene.users), mwork)
    if users is None:
        os.unlink(scene.users)
    else:
        own(scene.users, users)
    users_before = open(scene.users, "rb").read() if users else None
    before = os.stat(scene.phones)

    done = subprocess.run(AS_NOBODY + EMULATOR + [binary] + bbs.ARGS, cwd=root, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, timeout=60)
    problems = []
    if done.returncode != exit_code or not re.fullmatch(output, done.stdout):
        problems.append(f"exit {done.returncode}, output {done.stdout!r}")
    after = os.stat(scene.phones)
    content = open(scene.phones, "rb").read()
    if content != (scene.old if afterwards == "old" else scene.new):
        problems.append(f"PHONES.DAT holds {len(content)} bytes")
    if (after.st_uid, after.st_gid, after.st_mode & 0o7777) != (phones[0], phones[1], phones[2]):
        problems.append(f"PHONES.DAT is {after.st_uid}:{after.st_gid} {after.st_mode & 0o7777:o}")
    same_file = (after.st_dev, after.st_ino) == (before.st_dev, before.st_ino)
    if afterwards == "replaced" and same_file:
        problems.append("PHONES.DAT was rewritten in place")
    if afterwards == "in place" and not same_file:
        problems.append("PHONES.DAT was replaced")
    if scene.others():
        problems.append(f"beside PHONES.DAT: {scene.others()}")
    if users is None and os.path.exists(scene.users):
        problems.append("USERS.DAT was created")
    if users and open(scene.users, "rb").read() != users_before:
        problems.append("USERS.DAT changed")
    return bbs.outcome(name, problems)


def main():
    if os.geteuid() != 0:
        return bbs.skip("not run as root")
    if shutil.which("setpriv") is None:
        return bbs.skip("setpriv is missing")
    with tempfile.TemporaryDirectory() as top:
        os.chmod(top, 0o755)
        # A copy the other user can surely reach.
        binary = os.path.join(top, "dovrik")
        shutil.copy(BINARY, binary)
        probe = subprocess.run(AS_NOBODY + EMULATOR + [binary], cwd=top, stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if probe.returncode != 0:
            return bbs.skip(f"user {NOBODY} cannot run the program in {top}")
        results = []
        for i, case in enumerate(CASES):
            root = os.path.join(top, str(i))
            os.mkdir(root)
            results.append(check(root, binary, case))
    return bbs.finish(results)


if __name__ == "__main__":
    sys.exit(main())
