#!/usr/bin/env python3
"""The fatal-error report on a real terminal: the key prompt, the wait, the
line naming the file before the prompt, and the cases in which no key is
awaited.  Usage: test_terminal.py DOVRIK"""

import os
import pty
import select
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import report_sites  # noqa: E402

BINARY = os.path.abspath(sys.argv[1])
# The third word overflows: the report comes before anything is opened.
ARGS = ["node1", "addon", "99999"]
# Out of range once rounded.
REPORT = b"Overflow" + report_sites.LEAD + report_sites.address("level.range")
PROMPT = b"Hit any key to return to system"


def read_until(fd, needle, timeout=10.0):
    seen = b""
    deadline = time.monotonic() + timeout
    while needle not in seen:
        left = deadline - time.monotonic()
        if left <= 0:
            raise AssertionError(f"timed out waiting for {needle!r}; saw {seen!r}")
        ready, _, _ = select.select([fd], [], [], left)
        if ready:
            try:
                chunk = os.read(fd, 1024)
            except OSError:
                chunk = b""
            if not chunk:
                break
            seen += chunk
    if needle not in seen:
        raise AssertionError(f"output ended before {needle!r}; saw {seen!r}")
    return seen


def drain(fd):
    out = b""
    while True:
        ready, _, _ = select.select([fd], [], [], 0.5)
        if not ready:
            return out
        try:
            chunk = os.read(fd, 1024)
        except OSError:
            return out
        if not chunk:
            return out
        out += chunk


def wait_exit(proc, timeout=10.0):
    try:
        return proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        raise AssertionError("the run did not end")


def lines_of(output):
    # The terminal turns each LF into CR LF; fold that back.
    return output.replace(b"\r\r\n", b"\r\n").split(b"\r\n")


def test_console_waits_for_a_key(workdir):
    master, slave = pty.openpty()
    proc = subprocess.Popen([BINARY] + ARGS, stdin=slave, stdout=slave, stderr=slave, cwd=workdir)
    os.close(slave)
    shown = read_until(master, PROMPT)
    # The run must be waiting for the key now, not ending on its own.
    time.sleep(0.5)
    assert proc.poll() is None, "the run ended without waiting for a key"
    os.write(master, b"x")
    shown += drain(master)
    code = wait_exit(proc)
    os.close(master)
    assert code == 255, code
    lines = lines_of(shown)
    # An empty line, the report, an empty line, the prompt.
    assert lines[0] == b"", lines
    assert lines[1] == REPORT, lines
    assert lines[2] == b"", lines
    assert lines[3] == PROMPT, lines
    assert b"x" not in shown, "the key was echoed"


def test_reason_before_the_prompt(workdir):
    """A report on a file: the line naming it (standard error, the same
    terminal) comes after the report and before the prompt."""
    with tempfile.TemporaryDirectory() as board:
        os.makedirs(os.path.join(board, "node1", "mwork"))
        os.makedirs(os.path.join(board, "tessaly"))
        open(os.path.join(board, "node1", "mwork", "users.dat"), "wb").close()
        phones = os.path.join(board, "tessaly", "phones.dat")
        with open(phones, "wb") as f:
            f.write(b"555-0001\r\n")
        os.chmod(phones, 0o444)
        master, slave = pty.openpty()
        proc = subprocess.Popen([BINARY, "node1", "tessaly", "10"], stdin=slave, stdout=slave, stderr=slave,
                                cwd=board)
        os.close(slave)
        shown = read_until(master, PROMPT)
        os.write(master, b"x")
        shown += drain(master)
        code = wait_exit(proc)
        os.close(master)
    assert code == 255, code
    lines = lines_of(shown)
    at = lines.index(b"Now writing out new PHONES.DAT")
    assert lines[at + 1:at + 6] == [
        b"", b"Path/File access error" + report_sites.LEAD + report_sites.address("phones.open-write"),
        b"dovrik: tessaly/phones.dat: read-only (no write permission is set)", b"", PROMPT], lines


def test_no_wait_when_stdin_is_redirected(workdir):
    master, slave = pty.openpty()
    with open(os.devnull, "rb") as null:
        proc = subprocess.Popen([BINARY] + ARGS, stdin=null, stdout=slave, stderr=slave, cwd=workdir)
    os.close(slave)
    code = wait_exit(proc)
    shown = drain(master)
    os.close(master)
    assert code == 255, code
    assert REPORT in shown and PROMPT not in shown, shown


def test_no_wait_when_stdout_is_redirected(workdir):
    master, slave = pty.openpty()
    out_path = os.path.join(workdir, "out.txt")
    with open(out_path, "wb") as out:
        proc = subprocess.Popen([BINARY] + ARGS, stdin=slave, stdout=out, stderr=slave, cwd=workdir)
    os.close(slave)
    code = wait_exit(proc)
    os.close(master)
    with open(out_path, "rb") as f:
        written = f.read()
    assert code == 255, code
    assert written.endswith(b"\r\n" + REPORT + b"\r\n"), written
    assert PROMPT not in written, written


def main():
    tests = [test_console_waits_for_a_key, test_reason_before_the_prompt, test_no_wait_when_stdin_is_redirected,
             test_no_wait_when_stdout_is_redirected]
    failed = 0
    for test in tests:
        with tempfile.TemporaryDirectory() as workdir:
            try:
                test(workdir)
                print(f"ok   {test.__name__}")
            except AssertionError as e:
                failed += 1
                print(f"FAIL {test.__name__}: {e}")
            # Nothing may have been created by a run that failed on its words.
            assert os.listdir(workdir) in ([], ["out.txt"]), os.listdir(workdir)
    print(f"{len(tests) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
