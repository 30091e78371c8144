#!/usr/bin/env python3
"""ACLs and extended attributes through the rewrite of PHONES.DAT, on the
real file system of a temporary folder.

  - A PHONES.DAT with an ACL entry for a second BBS account (user 1234
    rw-) and an attribute user.bbs, rewritten by a root run: replaced by a
    fresh file that carries the same ACL (setfacl/getfacl) and the same
    attributes, byte for byte, with its mode (the ACL's mask among its
    group bits) and owner.
  - A folder with a default ACL, and a PHONES.DAT without any: the fresh
    file, which the folder gives an ACL, must come out without one.
  - A PHONES.DAT with an attribute the running user cannot give a new file
    (a security attribute set by root, in a run of the BBS account): it is
    rewritten in place, and keeps it.
Every case checks the new list and that nothing is left beside PHONES.DAT.

Needs root, setpriv, setfacl and setfattr (the acl and attr packages), and
a file system that takes ACLs and user attributes; without them it reports
itself skipped (exit 77).  Usage: test_root_attributes.py [--emulator COMMAND] DOVRIK"""

import os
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
OTHER_BBS_USER = 1234
AS_NOBODY = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups", "--"]


def attributes(path):
    return {n: os.getxattr(path, n) for n in sorted(os.listxattr(path))}


def acl_text(path):
    return subprocess.run(["getfacl", "-cpn", path], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                          check=True).stdout.decode()


def tool(*argv):
    subprocess.run(list(argv), check=True, stdout=subprocess.DEVNULL)


def scene_of(root):
    scene = bbs.Bbs(root, records=10, old_count=5, added_count=2)
    for path in (scene.tessaly, scene.phones):
        os.chown(path, NOBODY, NOBODY)
    return scene


def run(binary, root, as_nobody):
    done = subprocess.run((AS_NOBODY if as_nobody else []) + EMULATOR + [binary] + bbs.ARGS, cwd=root,
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, timeout=60)
    return done.returncode, done.stdout


def check(binary, root, name, prepare, as_nobody, afterwards, want_attributes=None):
    """`prepare` lays the attributes out; `afterwards` is "replaced" or "in
    place"; the attributes wanted are those before the run unless given."""
    scene = scene_of(root)
    prepare(scene)
    before = os.stat(scene.phones)
    wanted = attributes(scene.phones) if want_attributes is None else want_attributes
    acl_before = acl_text(scene.phones)
    code, out = run(binary, root, as_nobody)
    problems = []
    if code != 0 or out != bbs.PROGRESS:
        problems.append(f"exit {code}, output {out!r}")
    after = os.stat(scene.phones)
    if open(scene.phones, "rb").read() != scene.new:
        problems.append("PHONES.DAT is not the new list")
    same_file = (after.st_dev, after.st_ino) == (before.st_dev, before.st_ino)
    if same_file != (afterwards == "in place"):
        problems.append("PHONES.DAT was " + ("rewritten in place" if same_file else "replaced"))
    if (after.st_uid, after.st_gid, after.st_mode) != (before.st_uid, before.st_gid, before.st_mode):
        problems.append(f"PHONES.DAT is {after.st_uid}:{after.st_gid} {after.st_mode & 0o7777:o}")
    if attributes(scene.phones) != wanted:
        problems.append(f"attributes {attributes(scene.phones)}, want {wanted}")
    if want_attributes is None and acl_text(scene.phones) != acl_before:
        problems.append("ACL " + acl_text(scene.phones).replace("\n", " "))
    if scene.others():
        problems.append(f"beside PHONES.DAT: {scene.others()}")
    return bbs.outcome(name, problems)


def acl_and_attribute(scene):
    tool("setfacl", "-m", f"u:{OTHER_BBS_USER}:rw-", scene.phones)
    tool("setfattr", "-n", "user.bbs", "-v", "kept", scene.phones)


def default_acl_only(scene):
    tool("setfacl", "-d", "-m", f"u:{OTHER_BBS_USER}:rw-", scene.tessaly)
    tool("setfacl", "-b", scene.phones)


def security_attribute(scene):
    tool("setfattr", "-n", "security.dovrik", "-v", "kept", scene.phones)


def supports(top, *setters):
    probe = os.path.join(top, "probe")
    open(probe, "wb").close()
    try:
        for argv in setters:
            if subprocess.run(argv + [probe], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode:
                return False
        return True
    finally:
        os.unlink(probe)


def main():
    if os.geteuid() != 0:
        return bbs.skip("not run as root")
    missing = [t for t in ("setpriv", "setfacl", "getfacl", "setfattr") if shutil.which(t) is None]
    if missing:
        return bbs.skip(f"{', '.join(missing)} missing (packages util-linux, acl, attr)")
    with tempfile.TemporaryDirectory() as top:
        os.chmod(top, 0o755)
        if not supports(top, ["setfacl", "-m", "u:1234:rw-"], ["setfattr", "-n", "user.bbs", "-v", "x"]):
            return bbs.skip(f"the file system of {top} takes no ACL or user attribute")
        binary = os.path.join(top, "dovrik")
        shutil.copy(BINARY, binary)
        cases = [
            ("an ACL entry and a user attribute, in a root run", acl_and_attribute, False, "replaced", None),
            ("a folder's default ACL does not reach PHONES.DAT", default_acl_only, False, "replaced", {}),
        ]
        if supports(top, ["setfattr", "-n", "security.dovrik", "-v", "x"]):
            cases.append(("an attribute the BBS account cannot give: in place", security_attribute, True,
                          "in place", None))
        else:
            print("note: the file system takes no security.dovrik attribute: the in-place case is left out")
        results = []
        for i, (name, prepare, as_nobody, afterwards, wanted) in enumerate(cases):
            root = os.path.join(top, str(i))
            os.mkdir(root)
            results.append(check(binary, root, name, prepare, as_nobody, afterwards, wanted))
    return bbs.finish(results)


if __name__ == "__main__":
    sys.exit(main())
