#!/usr/bin/env python3
"""Runs started with standard input, output or error closed (`>&-`), in
every combination: the first file the run opens would otherwise get the
closed number, and console text would go into it.  USERS.DAT must come
through byte for byte, PHONES.DAT must hold the new list and nothing else,
and the exit code must be the run's.  The same with a run that ends in the
fatal-error report (a read-only PHONES.DAT), whose report and key prompt
must not reach a file either.
Usage: test_closed_handles.py [--emulator COMMAND] DOVRIK"""

import itertools
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import bbs  # noqa: E402
import emulator  # noqa: E402

EMULATOR = emulator.take(sys.argv)
BINARY = os.path.abspath(sys.argv[1])
FILE_ACCESS = bbs.report(b"Path/File access error", "phones.open-write")


def closing(descriptors):
    def close_in_child():
        for fd in descriptors:
            os.close(fd)
    return close_in_child


def check(root, closed, read_only):
    scene = bbs.Bbs(root, records=10, old_count=5, added_count=2)
    if read_only:
        os.chmod(scene.phones, 0o444)
    users_before = open(scene.users, "rb").read()
    # Standard output stays a pipe only when it is not among the closed.
    done = subprocess.run(EMULATOR + [BINARY] + bbs.ARGS, cwd=root, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=60,
                          preexec_fn=closing(closed))
    problems = []
    want_code = 255 if read_only else 0
    if done.returncode != want_code:
        problems.append(f"exit {done.returncode}")
    if 1 not in closed:
        want = re.escape(bbs.PROGRESS) + (FILE_ACCESS if read_only else b"")
        if not re.fullmatch(want, done.stdout):
            problems.append(f"output {done.stdout!r}")
    if open(scene.users, "rb").read() != users_before:
        problems.append("USERS.DAT changed")
    content = open(scene.phones, "rb").read()
    if content != (scene.old if read_only else scene.new):
        problems.append(f"PHONES.DAT holds {content[:80]!r}...")
    if scene.others():
        problems.append(f"beside PHONES.DAT: {scene.others()}")
    names = "+".join(str(fd) for fd in closed)
    what = "a failing run" if read_only else "a run"
    return bbs.outcome(f"{what} with descriptor(s) {names} closed", problems)


def main():
    results = []
    with tempfile.TemporaryDirectory() as top:
        combinations = [c for n in (1, 2, 3) for c in itertools.combinations((0, 1, 2), n)]
        for i, (closed, read_only) in enumerate(itertools.product(combinations, (False, True))):
            root = os.path.join(top, str(i))
            os.mkdir(root)
            results.append(check(root, closed, read_only))
    return bbs.finish(results)


if __name__ == "__main__":
    sys.exit(main())
