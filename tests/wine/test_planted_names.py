#!/usr/bin/env python3
"""Names a BBS's users could plant for a task that runs dovrik.exe with
more rights than theirs: reparse points and hard links.

Under wine, what wine can show, with dovrik.exe itself: PHONES.DAT a hard
link (a Unix one) to a file of another name, which must stay byte for byte
as it was, at the begin of the rewrite and at the commit's copy in place,
when the link is made after the begin (dovrik_faulty.exe stopped there,
its moves refused as a node holding PHONES.DAT would refuse them).

Through the w32:: seam (dovrik_faulty.exe with DOVRIK_FAULT_ANSWER, see
tests/fault/win32_controller.cpp), what wine cannot: a junction or a
symbolic link, on a folder or as PHONES.DAT, owned by another account,
the running one, SYSTEM or Administrators; and the names of a hard-linked
PHONES.DAT as Windows would list them.  Wine sees a Unix symbolic link as
no reparse point and has no FindFirstFileNameW: a folder `tessaly` is made
a junction to `data` by the answers, so that following it and not are told
apart by which PHONES.DAT the run rewrites.

Usage: test_planted_names.py DOVRIK.EXE   (exit 77: wine is not installed)"""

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
ARGS = ["node1", "tessaly", "20"]
OLD = b"555-000-0002\r\n"
TARGET_OLD = b"555-000-0003\r\n"
OTHER = b"[windows]\r\nload=\r\n"
USER = bytearray(256)
USER[78:90] = b"555-000-0001"
USER[133:135] = (20).to_bytes(2, "little")
PROGRESS = bbs.PROGRESS
FRESH = re.compile(r"\.phones\.dat\.dovrik-\d+-\d+\Z")
NOT_AVAILABLE = re.escape(b"Now loading PHONES.DAT\r\n") + rb".*is not available\.  Returning to system\.\r\n"
REFUSED_AT_BEGIN = re.escape(PROGRESS) + bbs.report(b"Permission denied", "phones.replace")
REFUSED_AT_COMMIT = re.escape(PROGRESS) + bbs.report(b"Permission denied", "phones.close-write")
# What a refusal says on standard error after the file (PHONES.DAT unless
# the case says otherwise), and the path the program names.
PHONES_NAME = "TESSALY\\phones.dat"
USERS_NAME = "NODE1\\mwork\\users.dat"
ANOTHER_ACCOUNT = (PHONES_NAME, "a link owned by another account")
NOT_LISTED = (PHONES_NAME, "its other names cannot be listed")


def new_list(old):
    return b"".join(sorted({b"555-000-0001\r\n", old}))


def lay_out(root):
    os.makedirs(os.path.join(root, "node1", "mwork"))
    for folder in ("tessaly", "data", "windows", "elsewhere"):
        os.makedirs(os.path.join(root, folder))
    with open(os.path.join(root, "node1", "mwork", "users.dat"), "wb") as f:
        f.write(bytes(USER))
    for path, data in (("tessaly/phones.dat", OLD), ("data/phones.dat", TARGET_OLD),
                       ("elsewhere/phones.dat", TARGET_OLD), ("windows/win.ini", OTHER)):
        with open(os.path.join(root, path), "wb") as f:
            f.write(data)
        os.chmod(os.path.join(root, path), 0o644)


def tree(root):
    seen = {}
    for directory, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(directory, name)
            st = os.lstat(path)
            seen[os.path.relpath(path, root)] = (st.st_ino, open(path, "rb").read() if name in files else None)
    return seen


def link(root, existing, name):
    os.unlink(os.path.join(root, name))
    os.link(os.path.join(root, existing), os.path.join(root, name))


# Each reparse case: name, the answers ({root} the case's Windows path), the
# output, the exit code, the files the run rewrites (the rest stay), and the
# file and reason standard error names (None: nothing there).
FOLLOWED = (re.escape(PROGRESS), 0, {"data/phones.dat": new_list(TARGET_OLD)}, None)
REFUSED = (NOT_AVAILABLE, 1, {}, ANOTHER_ACCOUNT)
REPARSE_CASES = [
    ("a junction owned by another account: refused",
     "reparse@tessaly=junction>{root}\\data;owner@tessaly=other") + REFUSED,
    ("a symbolic link to a folder owned by another account: refused",
     "reparse@tessaly=symlink>{root}\\data;owner@tessaly=other") + REFUSED,
    ("a junction owned by the running account: followed",
     "reparse@tessaly=junction>{root}\\data;owner@tessaly=self") + FOLLOWED,
    ("a junction owned by Administrators: followed",
     "reparse@tessaly=junction>{root}\\data;owner@tessaly=admins") + FOLLOWED,
    ("a symbolic link to a folder owned by SYSTEM: followed",
     "reparse@tessaly=symlink>data;owner@tessaly=system") + FOLLOWED,
    ("a junction at the target of a trusted one, owned by another account: refused",
     "reparse@tessaly=junction>{root}\\data;owner@tessaly=admins;"
     "reparse@data=junction>{root}\\elsewhere;owner@data=other") + REFUSED,
    ("PHONES.DAT a symbolic link owned by another account: refused",
     "reparse@tessaly/phones.dat=symlink>..\\data\\phones.dat;owner@tessaly/phones.dat=other") + REFUSED,
    ("PHONES.DAT a symbolic link owned by the running account: followed",
     "reparse@tessaly/phones.dat=symlink>{root}\\data\\phones.dat;owner@tessaly/phones.dat=self") + FOLLOWED,
    ("PHONES.DAT a deduplicated file set by another account: no link, opened through",
     "reparse@tessaly/phones.dat=dedup;owner@tessaly/phones.dat=other", re.escape(PROGRESS), 0,
     {"tessaly/phones.dat": new_list(OLD)}, None),
    ("MWORK a junction owned by another account: refused, nothing read or created",
     "reparse@node1/mwork=junction>{root}\\elsewhere;owner@node1/mwork=other") + REFUSED[:3] +
    ((USERS_NAME, ANOTHER_ACCOUNT[1]),),
]

# Each names case: name, the hard link made (existing, new name), the names
# answered (none: wine's own, which has no FindFirstFileNameW), the output,
# the exit code, the files rewritten, what standard error names ({drive}
# the case's drive).
NAMES_CASES = [
    ("two PHONES.DATs, as the names are listed: in place", ("data/phones.dat", "tessaly/phones.dat"),
     "names@tessaly/phones.dat=\\c\\tessaly\\phones.dat|\\c\\data\\phones.dat", re.escape(PROGRESS), 0,
     {"tessaly/phones.dat": new_list(TARGET_OLD), "data/phones.dat": new_list(TARGET_OLD)}, None),
    ("another name among them, as listed: refused", ("windows/win.ini", "tessaly/phones.dat"),
     "names@tessaly/phones.dat=\\c\\tessaly\\phones.dat|\\c\\windows\\win.ini", REFUSED_AT_BEGIN, 255, {},
     (PHONES_NAME, "also named {drive}\\c\\windows\\win.ini")),
    ("two PHONES.DATs, the names not to be listed (wine): refused", ("data/phones.dat", "tessaly/phones.dat"),
     None, REFUSED_AT_BEGIN, 255, {}, NOT_LISTED),
]


def run_case(session, program, root, answers, env_more=None):
    env = dict(session.env, **(env_more or {}))
    if answers is not None:
        env["DOVRIK_FAULT_ANSWER"] = answers.replace("{root}", wine.windows_path(root))
    done, _ = session.run_traced(program, ARGS, cwd=root, stdin=subprocess.DEVNULL, timeout=60, env=env)
    return done


def trouble_line(root, named):
    """The line standard error must hold: the file in the case's folder
    and the reason; None, nothing."""
    if named is None:
        return []
    where = wine.windows_path(root)
    return ["dovrik: %s\\%s: %s" % (where, named[0], named[1].replace("{drive}", where[:2]))]


def judge(name, done, before, after, output, code, rewritten, answered=True, root=None, named=None):
    problems = []
    said = [line for line in done.stderr.decode("utf-8", "replace").splitlines() if line.startswith("dovrik: ")]
    if said != trouble_line(root, named):
        problems.append("standard error %r, want %r" % (said, trouble_line(root, named)))
    if done.returncode != code or not re.fullmatch(output, done.stdout, re.S):
        problems.append("exit %d, output %r" % (done.returncode, done.stdout[-120:]))
    if answered and b"\nA " not in b"\n" + done.stderr:
        problems.append("no call was answered")
    for path in sorted(set(before) | set(after)):
        want = before.get(path)
        if path in rewritten:
            want = (before[path][0], rewritten[path])
        got = after.get(path)
        if got is None or want is None:
            problems.append("%s %s" % (path, "gone" if got is None else "left behind"))
        elif got[1] != want[1]:
            problems.append("%s changed" % path if path not in rewritten else "%s not rewritten" % path)
    return bbs.outcome(name, problems)


def reparse_points(session, faulty, top):
    results = []
    for i, (name, answers, output, code, rewritten, named) in enumerate(REPARSE_CASES):
        root = os.path.join(top, "reparse-%d" % i)
        lay_out(root)
        before = tree(root)
        done = run_case(session, faulty, root, answers)
        results.append(judge(name, done, before, tree(root), output, code, rewritten, root=root, named=named))
    return results


def names_of_hard_links(session, faulty, top):
    results = []
    for i, (name, (existing, linked), answers, output, code, rewritten, named) in enumerate(NAMES_CASES):
        root = os.path.join(top, "names-%d" % i)
        lay_out(root)
        link(root, existing, linked)
        before = tree(root)
        done = run_case(session, faulty, root, answers)
        after = tree(root)
        ok = judge(name, done, before, after, output, code, rewritten, answered=answers is not None,
                   root=root, named=named)
        if os.stat(os.path.join(root, existing)).st_ino != os.stat(os.path.join(root, linked)).st_ino:
            ok = bbs.outcome(name + ": the links", ["split"]) and False
        results.append(ok)
    return results


def hard_link_to_another_file(session, top):
    """PHONES.DAT a Unix hard link to windows/win.ini, made before the run."""
    root = os.path.join(top, "linked-before")
    lay_out(root)
    link(root, "windows/win.ini", "tessaly/phones.dat")
    before = tree(root)
    done = session.run(BINARY, ARGS, cwd=root, stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
    return judge("PHONES.DAT hard-linked to win.ini: win.ini unchanged, Permission denied at the begin",
                 done, before, tree(root), REFUSED_AT_BEGIN, 255, {}, answered=False, root=root, named=NOT_LISTED)


def link_made_after_the_begin(session, top):
    """The moves refused (as a node holding PHONES.DAT refuses them), so the
    commit copies the list in place; before that, with dovrik_faulty.exe
    stopped at the fresh file's first write, PHONES.DAT is replaced by a
    hard link to windows/win.ini."""
    name = "a hard link to win.ini made after the begin: win.ini unchanged, Permission denied at the commit"
    faulty = wine.helper(BINARY, "dovrik_faulty.exe")
    if not faulty:
        return bbs.outcome(name, ["no dovrik_faulty.exe beside the program"])
    root = os.path.join(top, "linked-after")
    lay_out(root)
    resume = os.path.join(top, "resume-linked-after")
    env = dict(session.env, DOVRIK_FAULT_PAUSE="WriteFile:1", DOVRIK_FAULT_RESUME=wine.windows_path(resume),
               DOVRIK_FAULT_PLAN="MoveFileExW:1:persistent:access")
    proc = subprocess.Popen(session.command(faulty, ARGS), cwd=root, env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    problems = []
    trace = b""
    while not trace.endswith(b"P WriteFile 1\n"):
        line = proc.stderr.readline()
        if not line:
            problems.append("never stopped at the first write")
            break
        trace += line
    link(root, "windows/win.ini", "tessaly/phones.dat")
    before = {path: seen for path, seen in tree(root).items() if not FRESH.search(path)}
    open(resume, "wb").close()
    out, errors = proc.communicate(timeout=60)
    after = tree(root)
    if proc.returncode != 255 or not re.fullmatch(REFUSED_AT_COMMIT, out):
        problems.append("exit %d, output %r" % (proc.returncode, out[-120:]))
    said = [line for line in errors.decode("utf-8", "replace").splitlines() if line.startswith("dovrik: ")]
    if said != trouble_line(root, NOT_LISTED):
        problems.append("standard error %r, want %r" % (said, trouble_line(root, NOT_LISTED)))
    for path in sorted(set(before) | set(after)):
        if before.get(path) != after.get(path):
            problems.append("%s %s" % (path, "changed" if path in before and path in after else "appeared or went"))
    return bbs.outcome(name, problems)


def main():
    if wine.find_wine() is None:
        return bbs.skip("wine64 is not installed")
    faulty = wine.helper(BINARY, "dovrik_faulty.exe")
    with tempfile.TemporaryDirectory(prefix="dovrik-planted-") as top, wine.Session() as session:
        results = [hard_link_to_another_file(session, top), link_made_after_the_begin(session, top)]
        if not faulty:
            results.append(bbs.outcome("the seam's cases", ["no dovrik_faulty.exe beside the program"]))
        else:
            results += reparse_points(session, faulty, top) + names_of_hard_links(session, faulty, top)
    return bbs.finish(results)


if __name__ == "__main__":
    sys.exit(main())
