#!/usr/bin/env python3
"""A second spelling that appears while a run is under way: another node, or
an account that can write the BBS's directories, makes TESSALY beside
tessaly, or PHONES.DAT beside phones.dat, after the load and before the open
for writing.  The run is held there by its own last progress line: standard
output is a pipe filled to the byte, so the line's write waits, and the test
sees the wait in /proc.  Then the new entry is made and the pipe drained.

The open for writing must take the directory spelled as typed, or, where
nothing typed decides (PHONES.DAT, or a word typed in neither spelling),
end with "Path/File access error" at its address, the old list kept and
nothing else written: never the list silently written into the other file.
Usage: test_case_clash.py [--emulator COMMAND] DOVRIK"""

import fcntl
import os
import re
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
F_SETPIPE_SZ = 1031
PIPE_SIZE = 4096
# The number of the write system call, as /proc/PID/syscall shows it.
WRITE = {"x86_64": "1", "aarch64": "64"}.get(os.uname().machine)
REFUSED = bbs.report(b"Path/File access error", "phones.open-write")


def blocked_on_output(pid):
    """Whether the process waits in a write to its standard output."""
    try:
        call = open("/proc/%d/syscall" % pid).read().split()
    except OSError:
        return False
    return call[:2] == [WRITE, "0x1"]


def held_run(scene, args, appear):
    """Runs with `args`, makes the file `appear` (relative to the scene) while
    the run waits to announce its writing stage; returns (exit, output)."""
    read_end, write_end = os.pipe()
    fcntl.fcntl(write_end, F_SETPIPE_SZ, PIPE_SIZE)
    before_writing = bbs.PROGRESS[:-len(bbs.WRITING_LINE)]
    filler = PIPE_SIZE - len(before_writing)
    os.write(write_end, b"x" * filler)
    proc = subprocess.Popen(EMULATOR + [BINARY] + args, cwd=scene.root, stdin=subprocess.DEVNULL, stdout=write_end)
    os.close(write_end)
    try:
        while proc.poll() is None and not blocked_on_output(proc.pid):
            time.sleep(0.01)
        path = os.path.join(scene.root, appear)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(scene.old)
        out = b""
        while True:
            chunk = os.read(read_end, 65536)
            if not chunk:
                break
            out += chunk
        return proc.wait(timeout=60), out[filler:]
    finally:
        os.close(read_end)
        if proc.poll() is None:
            proc.kill()
            proc.wait()


# (the words, the entry that appears, where the new list must be: None for
# the refusal)
CASES = [
    (["node1", "tessaly", "10"], "TESSALY/phones.dat", "tessaly/phones.dat"),
    (["node1", "TESSALY", "10"], "tessaly/phones.dat", "TESSALY/phones.dat"),
    (["node1", "Tessaly", "10"], "TESSALY/phones.dat", None),
    (["node1", "tessaly", "10"], "tessaly/PHONES.DAT", None),
]


def check(root, args, appear, merged):
    scene = bbs.Bbs(os.path.join(root, "%s-%s" % (args[1], appear.replace("/", "-"))),
                    records=10, old_count=5, added_count=2)
    if args[1] == "TESSALY":
        os.rename(scene.tessaly, os.path.join(scene.root, "TESSALY"))
    code, out = held_run(scene, args, appear)
    problems = []
    if merged is not None:
        if code != 0 or out != bbs.PROGRESS:
            problems.append("exit %d, %r" % (code, out[-120:]))
    elif code != 255 or not re.fullmatch(re.escape(bbs.PROGRESS) + REFUSED, out):
        problems.append("exit %d, %r, want Path/File access error and 255" % (code, out[-120:]))
    for folder in sorted(n for n in os.listdir(scene.root) if n.lower() == "tessaly"):
        for name in sorted(os.listdir(os.path.join(scene.root, folder))):
            path = folder + "/" + name
            content = open(os.path.join(scene.root, path), "rb").read()
            want = scene.new if path == merged else scene.old
            if name.lower() != "phones.dat":
                problems.append("%s left" % path)
            elif content != want:
                problems.append("%s holds the %s list" % (
                    path, "new" if content == scene.new else "old" if content == scene.old else "a damaged"))
    return bbs.outcome("%s appears, %s typed: %s" % (appear, args[1], merged or "Path/File access error"),
                       problems)


def main():
    if WRITE is None or not os.path.exists("/proc/self/syscall"):
        return bbs.skip("no /proc/PID/syscall that this test can read on %s" % os.uname().machine)
    with tempfile.TemporaryDirectory(prefix="dovrik-case-clash-") as root:
        return bbs.finish([check(root, *case) for case in CASES])


if __name__ == "__main__":
    sys.exit(main())
