#!/usr/bin/env python3
"""dovrik.exe under wine: after a report that concerns a file, one line on
standard error names the file and Windows' reason, in the fixed English
words the program keeps for each error; a report that concerns no file,
and a good run, write nothing there.  (A hard link to another name and a
planted reparse point are tests/wine/test_planted_names.py's.)

Usage: test_reasons.py DOVRIK.EXE        (exit 77: wine is not installed)"""

import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "reliability"))
import bbs  # noqa: E402
import wine  # noqa: E402

BINARY = os.path.abspath(sys.argv[1])
LOADING = b"Now loading PHONES.DAT\r\n"


def not_available(name):
    return re.escape(LOADING + name + b" is not available.  Returning to system.\r\n")


def lay_out(root):
    """A small board, at the mode wine gives a new file."""
    scene = bbs.Bbs(root, records=20, old_count=20, added_count=5)
    os.chmod(scene.phones, 0o644)
    return scene


def no_folder(root):
    shutil.rmtree(lay_out(root).tessaly)


def no_mwork(root):
    shutil.rmtree(os.path.dirname(lay_out(root).users))


def read_only(root):
    # No write permission bit: wine shows the read-only attribute.
    os.chmod(lay_out(root).phones, 0o444)


# name, layout, arguments, output pattern, exit code, standard error after
# the case's Windows path ({root}); None: nothing on standard error.
NOT_FOUND = "The system cannot find the file specified (error 2)"
CASES = [
    ("PHONES.DAT's folder missing", no_folder, bbs.ARGS, not_available(b"TESSALY\\phones.dat"), 1,
     "{root}\\TESSALY\\phones.dat: " + NOT_FOUND),
    ("MWORK missing", no_mwork, bbs.ARGS, not_available(b"NODE1\\mwork\\users.dat"), 1,
     "{root}\\NODE1\\mwork\\users.dat: " + NOT_FOUND),
    ("PHONES.DAT read-only at the write", read_only, bbs.ARGS,
     re.escape(bbs.PROGRESS) + bbs.report(b"Path/File access error", "phones.open-write"), 255,
     "{root}\\TESSALY\\phones.dat: read-only (its read-only attribute is set)"),
    ("a good run", lay_out, bbs.ARGS, re.escape(bbs.PROGRESS), 0, None),
    ("Overflow: a level out of range", lay_out, ["node1", "tessaly", "99999"],
     re.escape(b"\r\nOverflow") + b".*", 255, None),
]


def check(session, top, index, case):
    name, layout, args, output, code, reason = case
    root = os.path.join(top, str(index))
    layout(root)
    done, began = session.run_traced(BINARY, args, cwd=root, stdin=subprocess.DEVNULL, timeout=120)
    problems = [] if began else ["wine did not start the program"]
    if done.returncode != code or not re.fullmatch(output, done.stdout, re.S):
        problems.append("exit %d, output %r" % (done.returncode, done.stdout[-120:]))
    want = b"" if reason is None else (
        "dovrik: " + reason.replace("{root}", wine.windows_path(root)) + "\r\n").encode()
    if done.stderr != want:
        problems.append("standard error %r, want %r" % (done.stderr, want))
    return bbs.outcome(name, problems)


def main():
    if wine.find_wine() is None:
        return bbs.skip("wine64 is not installed")
    with tempfile.TemporaryDirectory(prefix="dovrik-reasons-") as top, wine.Session() as session:
        results = [check(session, top, i, case) for i, case in enumerate(CASES)]
    return bbs.finish(results)


if __name__ == "__main__":
    sys.exit(main())
