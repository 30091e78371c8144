#!/usr/bin/env python3
"""The Windows archive's nightly job, packaging/windows/nightly.cmd, under
wine's cmd: every exit code but 0 is a failure that the job logs and hands
on to Task Scheduler.  Among them are an interrupted run's 0xC000013A, a
negative errorlevel that "if errorlevel 1" does not see (a stand-in program
ends with it, as Windows ends a console program on Ctrl-C or a close), and
cmd's own code for a program that cannot be started.

The job runs as shipped, but for the paths on its dovrik.exe line, which the
sysop edits too: here they name a scratch BBS.

    test_nightly_cmd.py build-windows/dovrik.exe
"""

import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(REPO, "tools"))
sys.dont_write_bytecode = True

import make_users_dat  # noqa: E402
import wine  # noqa: E402

NIGHTLY_CMD = os.path.join(REPO, "packaging", "windows", "nightly.cmd")
SHIPPED_LINE = b'"%~dp0dovrik.exe" C:\\BBS\\NODE1 C:\\TESSALY 20 '
PROGRESS = (b"Now loading PHONES.DAT\r\nNow loading phones from USERS.DAT\r\n"
            b"Now removing duplicate phone numbers\r\nNow removing null values\r\n"
            b"Now writing out new PHONES.DAT\r\n")
OLD_LIST = b"555-000-0002\r\n"
MERGED = b"555-000-0001\r\n555-000-0002\r\n"
INTERRUPTED = 0xC000013A
STAND_IN = b"#include <windows.h>\nint main(void) { ExitProcess(0xC000013Au); }\n"


class Scenario:
    def __init__(self, name, program, exit_code, log_end, phones=OLD_LIST, after=OLD_LIST,
                 read_only=False):
        self.name, self.program, self.exit_code, self.log_end = name, program, exit_code, log_end
        self.phones, self.after, self.read_only = phones, after, read_only


# program: "dovrik" the real one, "interrupted" the stand-in, None none at all.
# exit_code: the job's, as wine hands it to Linux (its low 8 bits).
SCENARIOS = [
    Scenario("a completed run: exit code 0, the log is Dovrik's", "dovrik", 0, PROGRESS,
             after=MERGED),
    Scenario("PHONES.DAT missing: exit code 1", "dovrik", 1,
             b"Dovrik: a file was not available; nothing was written.\r\n",
             phones=None, after=None),
    Scenario("a read-only PHONES.DAT: exit code 255", "dovrik", 255,
             b"Dovrik failed; its report is the line above.\r\n", read_only=True),
    Scenario("an interrupted run (0xC000013A): a failure", "interrupted", INTERRUPTED & 0xFF,
             b"Dovrik did not complete: exit code -1073741510.\r\n"),
    Scenario("no dovrik.exe: a failure", None, 9009 & 0xFF,
             b"Dovrik did not complete: exit code 9009.\r\n"),
]


def skip(reason):
    print("skipped: " + reason)
    sys.exit(77)


def run(session, scratch, s, stand_in):
    root = tempfile.mkdtemp(prefix="case-", dir=scratch)
    job = os.path.join(root, "job")
    bbs = os.path.join(root, "bbs")
    os.makedirs(job)
    os.makedirs(os.path.join(bbs, "node1", "mwork"))
    os.makedirs(os.path.join(bbs, "tessaly"))
    with open(os.path.join(bbs, "node1", "mwork", "users.dat"), "wb") as f:
        f.write(make_users_dat.render_listing("555-000-0001  20"))
    phones = os.path.join(bbs, "tessaly", "phones.dat")
    if s.phones is not None:
        with open(phones, "wb") as f:
            f.write(s.phones)
        if s.read_only:
            os.chmod(phones, 0o444)
    with open(NIGHTLY_CMD, "rb") as f:
        text = f.read()
    if SHIPPED_LINE not in text:
        return ["nightly.cmd has no line %r" % SHIPPED_LINE]
    line = b'"%%~dp0dovrik.exe" %s %s 20 ' % (
        wine.windows_path(os.path.join(bbs, "node1")).encode(),
        wine.windows_path(os.path.join(bbs, "tessaly")).encode())
    with open(os.path.join(job, "nightly.cmd"), "wb") as f:
        f.write(text.replace(SHIPPED_LINE, line).replace(b"\r\n", b"\n").replace(b"\n", b"\r\n"))
    if s.program == "dovrik":
        shutil.copyfile(BINARY, os.path.join(job, "dovrik.exe"))
    elif s.program == "interrupted":
        shutil.copyfile(stand_in, os.path.join(job, "dovrik.exe"))

    proc = session.run("cmd", ["/c", wine.windows_path(os.path.join(job, "nightly.cmd"))],
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
    problems = []
    if proc.returncode != s.exit_code:
        problems.append("exit code %d, expected %d" % (proc.returncode, s.exit_code))
    try:
        with open(os.path.join(job, "dovrik.log"), "rb") as f:
            log = f.read()
    except OSError:
        log = None
    if log is None or not log.endswith(s.log_end):
        problems.append("dovrik.log is %r, expected it to end with %r" % (log, s.log_end))
    after = open(phones, "rb").read() if os.path.exists(phones) else None
    if after != s.after:
        problems.append("phones.dat is %r, expected %r" % (after, s.after))
    return problems


def main():
    if wine.find_wine() is None:
        skip("wine64 is not installed")
    compiler = shutil.which("x86_64-w64-mingw32-gcc")
    if compiler is None:
        skip("mingw-w64 is not installed (the stand-in program needs it)")
    scratch = tempfile.mkdtemp(prefix="dovrik-nightly-cmd-")
    try:
        source = os.path.join(scratch, "stand_in.c")
        with open(source, "wb") as f:
            f.write(STAND_IN)
        stand_in = os.path.join(scratch, "stand_in.exe")
        subprocess.run([compiler, "-o", stand_in, source], check=True)
        failed = 0
        with wine.Session() as session:
            for s in SCENARIOS:
                problems = run(session, scratch, s, stand_in)
                print(("FAIL " if problems else "ok   ") + s.name
                      + (": " + "; ".join(problems) if problems else ""))
                failed += bool(problems)
        print("%d passed, %d failed" % (len(SCENARIOS) - failed, failed))
        return 1 if failed else 0
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    BINARY = os.path.abspath(sys.argv[1])
    sys.exit(main())
