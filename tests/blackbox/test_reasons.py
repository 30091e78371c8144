#!/usr/bin/env python3
"""After a report that concerns a file, one line on standard error names
the file as the host found it and the host's reason; a report that
concerns no file, and a good run, write nothing there.  Standard output
and the exit code stay those of the message table.

Real files, one case a row.  The rows that need another account (a file
it cannot read, a link it owns) run as nobody or plant nobody's link, and
need root and setpriv; without them they are left out, said so, and the
test exits 77 if nothing failed.  Usage: test_reasons.py DOVRIK"""

import os
import re
import shutil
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
NOBODY = 65534
AS_NOBODY = ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups", "--"]
LOADING = b"Now loading PHONES.DAT\r\n"
PROGRESS = (LOADING + b"Now loading phones from USERS.DAT\r\nNow removing duplicate phone numbers\r\n"
            b"Now removing null values\r\nNow writing out new PHONES.DAT\r\n")


def not_available(name):
    return re.escape(name + b" is not available.  Returning to system.\r\n")


def report(before, message, site):
    return re.escape(before + b"\r\n" + message + report_sites.LEAD + report_sites.address(site) + b"\r\n")


# ---- Layouts: each makes a board under root and may spoil it ----

def board(root, users=b"", phones=b"555-0001\r\n"):
    os.makedirs(os.path.join(root, "node1", "mwork"))
    os.makedirs(os.path.join(root, "tessaly"))
    with open(os.path.join(root, "node1", "mwork", "users.dat"), "wb") as f:
        f.write(users)
    with open(os.path.join(root, "tessaly", "phones.dat"), "wb") as f:
        f.write(phones)


def no_folder(root):
    board(root)
    shutil.rmtree(os.path.join(root, "tessaly"))


def no_mwork(root):
    board(root)
    shutil.rmtree(os.path.join(root, "node1", "mwork"))


def mode(path, bits):
    def lay_out(root):
        board(root)
        os.chmod(os.path.join(root, path), bits)
    return lay_out


def folder_named_phones(root):
    board(root)
    os.unlink(os.path.join(root, "tessaly", "phones.dat"))
    os.mkdir(os.path.join(root, "tessaly", "phones.dat"))


def clash_on_phones(root):
    board(root)
    shutil.copy(os.path.join(root, "tessaly", "phones.dat"), os.path.join(root, "tessaly", "PHONES.DAT"))


def clash_on_folder(root):
    board(root)
    shutil.copytree(os.path.join(root, "tessaly"), os.path.join(root, "TESSALY"))


def nobodys_link(root):
    board(root)
    os.rename(os.path.join(root, "tessaly"), os.path.join(root, "real"))
    os.symlink("real", os.path.join(root, "tessaly"))
    os.lchown(os.path.join(root, "tessaly"), NOBODY, NOBODY)


def users(count, level=10):
    """A board whose USERS.DAT holds `count` users at `level`."""
    def lay_out(root):
        board(root, users=make_users_dat.render_listing("%%generate %d %d\n" % (count, level)))
    return lay_out


# name, layout, arguments ({root} the board), who runs it ("nobody" needs
# root to be one), output pattern, exit code, standard error ({root} the
# board): a report on a file names it and the reason, any other end says
# nothing.
ABSOLUTE = ["{root}/node1", "{root}/tessaly", "10"]
RELATIVE = ["node1", "tessaly", "10"]
CASES = [
    ("PHONES.DAT's folder missing", no_folder, ABSOLUTE, None,
     LOADING + not_available(b"{ROOT}/TESSALY\\phones.dat"), 1,
     b"dovrik: {root}/tessaly/phones.dat: No such file or directory\n"),
    ("MWORK missing", no_mwork, RELATIVE, None,
     LOADING + not_available(b"NODE1\\mwork\\users.dat"), 1,
     b"dovrik: node1/mwork/users.dat: No such file or directory\n"),
    ("PHONES.DAT a folder", folder_named_phones, RELATIVE, None,
     LOADING + not_available(b"TESSALY\\phones.dat"), 1,
     b"dovrik: tessaly/phones.dat: Is a directory\n"),
    ("PHONES.DAT unreadable", mode("tessaly/phones.dat", 0o600), ABSOLUTE, "nobody",
     LOADING + not_available(b"{ROOT}/TESSALY\\phones.dat"), 1,
     b"dovrik: {root}/tessaly/phones.dat: Permission denied\n"),
    ("USERS.DAT unreadable and unwritable", mode("node1/mwork/users.dat", 0o600), RELATIVE, "nobody",
     LOADING + not_available(b"NODE1\\mwork\\users.dat"), 1,
     b"dovrik: node1/mwork/users.dat: Permission denied\n"),
    ("PHONES.DAT read-only at the write", mode("tessaly/phones.dat", 0o444), RELATIVE, None,
     report(PROGRESS, b"Path/File access error", "phones.open-write"), 255,
     b"dovrik: tessaly/phones.dat: read-only (no write permission is set)\n"),
    ("PHONES.DAT read-only, run by another account", mode("tessaly/phones.dat", 0o444), RELATIVE, "nobody",
     report(PROGRESS, b"Path/File access error", "phones.open-write"), 255,
     b"dovrik: tessaly/phones.dat: read-only (no write permission is set)\n"),
    ("two PHONES.DATs differing only in case", clash_on_phones, RELATIVE, None,
     LOADING + not_available(b"TESSALY\\phones.dat"), 1,
     b"dovrik: tessaly/phones.dat: two entries differ only in case (PHONES.DAT, phones.dat)\n"),
    ("two folders, neither spelled as typed", clash_on_folder, ["node1", "Tessaly", "10"], None,
     LOADING + not_available(b"TESSALY\\phones.dat"), 1,
     b"dovrik: Tessaly/phones.dat: two entries differ only in case (TESSALY, tessaly)\n"),
    ("the folder a link another account owns", nobodys_link, RELATIVE, "root",
     LOADING + not_available(b"TESSALY\\phones.dat"), 1,
     b"dovrik: tessaly/phones.dat: a link owned by another account\n"),
    ("a drive letter", board, ["C:\\BBS\\NODE1", "C:\\BBS\\TESSALY", "10"], None,
     LOADING + not_available(b"C:\\BBS\\TESSALY\\phones.dat"), 1,
     b"dovrik: C:\\BBS\\TESSALY\\phones.dat: a drive letter names no drive here\n"),
    # Reports on no file, and a good run.
    ("a good run", board, RELATIVE, None, re.escape(PROGRESS), 0, b""),
    ("Overflow: a level out of range", board, ["node1", "tessaly", "99999"], None,
     re.escape(b"\r\nOverflow") + b".*", 255, b""),
    ("Out of memory: a list just over the limit", users(3240), RELATIVE, None,
     report(PROGRESS, b"Out of memory", "phones.buffer"), 255, b""),
    ("Out of string space: a list far over it", users(3400), RELATIVE, None,
     re.escape(LOADING + b"Now loading phones from USERS.DAT\r\n\r\nOut of string space") + b".*", 255, b""),
    ("Bad record number: more records than the counter takes", users(32768, level=0), RELATIVE, None,
     re.escape(LOADING + b"Now loading phones from USERS.DAT\r\n\r\nBad record number") + b".*", 255, b""),
]


def who_is_missing(who):
    if who is None:
        return None
    if os.geteuid() != 0:
        return "needs root"
    if who == "nobody" and shutil.which("setpriv") is None:
        return "needs setpriv"
    return None


def check(top, case, program):
    name, lay_out, args, who, output, exit_code, errors = case
    root = os.path.join(top, str(CASES.index(case)))
    os.mkdir(root)
    os.chmod(root, 0o755)
    lay_out(root)
    def fill(text, escape=lambda b: b):
        return (text.replace(escape(b"{root}"), escape(os.fsencode(root)))
                .replace(escape(b"{ROOT}"), escape(os.fsencode(root.upper()))))
    argv = [a.replace("{root}", root) for a in args]
    done = subprocess.run((AS_NOBODY if who == "nobody" else []) + EMULATOR + [program] + argv, cwd=root,
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
    problems = []
    if done.returncode != exit_code:
        problems.append("exit code %d, want %d" % (done.returncode, exit_code))
    if not re.fullmatch(fill(output, re.escape), done.stdout, re.S):
        problems.append("output %r" % done.stdout[-120:])
    if done.stderr != fill(errors):
        problems.append("standard error %r, want %r" % (done.stderr, fill(errors)))
    return problems


def main():
    failed = 0
    left_out = []
    with tempfile.TemporaryDirectory() as top:
        # Reachable by nobody: the rows it runs need to get in, and to the
        # program too, whose build tree may lie where nobody cannot look.
        os.chmod(top, 0o755)
        program = os.path.join(top, "dovrik")
        shutil.copy(BINARY, program)
        for case in CASES:
            missing = who_is_missing(case[3])
            if missing:
                left_out.append("%s (%s)" % (case[0], missing))
                continue
            problems = check(top, case, program)
            failed += bool(problems)
            print("%s %s%s" % ("FAIL" if problems else "ok  ", case[0],
                               ": " + "; ".join(problems) if problems else ""))
    print("%d passed, %d failed" % (len(CASES) - len(left_out) - failed, failed))
    if failed:
        return 1
    if left_out:
        print("skipped: " + ", ".join(left_out))
        return 77
    return 0


if __name__ == "__main__":
    sys.exit(main())
