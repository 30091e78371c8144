#!/usr/bin/env python3
"""The Windows archive's nightly job, packaging/windows/nightly.cmd, under
wine's cmd: every exit code but 0 is a failure that the job logs and hands
on to Task Scheduler.  Among them are an interrupted run's 0xC000013A, a
negative errorlevel that "if errorlevel 1" does not see (a stand-in program
ends with it, as Windows ends a console program on Ctrl-C or a close), and
cmd's own code for a program that cannot be started.  A night without
USERS.DAT is a failure too, and Dovrik is not run, so no empty one is made.
Every night adds a dated line with the number of phones to nightly.log,
which keeps its last 400 lines, and a warning above 3,000 phones;
dovrik.log is made afresh, so a night Dovrik did not run never shows the
night before's output.  Three nights in a row, a good one, one without
USERS.DAT and one with PHONES.DAT read-only, and their log are printed.

The job runs as shipped, but for its node and tess lines, which the sysop
edits too: here they name a scratch BBS.

    test_nightly_cmd.py build-windows/dovrik.exe
"""

import os
import re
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
SHIPPED_LINES = [b'set "node=C:\\BBS\\NODE1"\n', b'set "tess=C:\\TESSALY"\n']
PROGRESS = (b"Now loading PHONES.DAT\r\nNow loading phones from USERS.DAT\r\n"
            b"Now removing duplicate phone numbers\r\nNow removing null values\r\n"
            b"Now writing out new PHONES.DAT\r\n")
OLD_LIST = b"555-000-0002\r\n"
MERGED = b"555-000-0001\r\n555-000-0002\r\n"
INTERRUPTED = 0xC000013A
STAND_IN = b"#include <windows.h>\nint main(void) { ExitProcess(0xC000013Au); }\n"
# cmd's %DATE% and %TIME%, in whatever form the locale gives them.
STAMP = rb"\S+ \S+( [AP]M)? "
REBUILT = b"Dovrik: PHONES.DAT rebuilt"
NO_USERS = b"Dovrik FAILED: no USERS.DAT in the node's mwork folder, Dovrik not run"
NOT_AVAILABLE = b"Dovrik: a file was not available; nothing was written"
FATAL = b"Dovrik failed; its report is at the end of dovrik.log"
STALE_OUTPUT = b"the night before\r\n"


def phones(n):
    return b"".join(b"555-%07d\r\n" % i for i in range(n))


def logged(text, count):
    """nightly.log's line: the stamp, the text, the count."""
    return STAMP + re.escape(text + (b"; %d phones" % count if isinstance(count, int) else count)
                             + b"\r\n")


class Scenario:
    """output: what dovrik.log must hold (a prefix; None: no dovrik.log);
    log: nightly.log's lines after it as patterns; old_log: what it held
    before."""

    def __init__(self, name, program, exit_code, output, log, phones=OLD_LIST, after=OLD_LIST,
                 read_only=False, users=True, old_log=b""):
        self.name, self.program, self.exit_code, self.output = name, program, exit_code, output
        self.log, self.phones, self.after, self.read_only = log, phones, after, read_only
        self.users, self.old_log = users, old_log


OLD_LINES = b"".join(b"1/%d/2027 4:30 AM Dovrik: PHONES.DAT rebuilt; 1 phones\r\n" % n
                     for n in range(499))

# program: "dovrik" the real one, "interrupted" the stand-in, None none at all.
# exit_code: the job's, as wine hands it to Linux (its low 8 bits).
SCENARIOS = [
    Scenario("a completed run: exit code 0, the output in dovrik.log, a dated line with the count",
             "dovrik", 0, PROGRESS, [logged(REBUILT, 2)], after=MERGED),
    Scenario("PHONES.DAT missing: exit code 1", "dovrik", 1, b"Now loading PHONES.DAT\r\n",
             [logged(NOT_AVAILABLE, b"; phones.dat not found")], phones=None, after=None),
    Scenario("a read-only PHONES.DAT: exit code 255", "dovrik", 255, PROGRESS,
             [logged(FATAL, 1)], read_only=True),
    Scenario("USERS.DAT missing: exit code 1, Dovrik not run, no USERS.DAT made", "dovrik", 1, None,
             [logged(NO_USERS, 1)], users=False),
    Scenario("an interrupted run (0xC000013A): a failure", "interrupted", INTERRUPTED & 0xFF, b"",
             [logged(b"Dovrik did not complete: exit code -1073741510", 1)]),
    Scenario("no dovrik.exe: a failure", None, 9009 & 0xFF, b"",
             [logged(b"Dovrik did not complete: exit code 9009", 1)]),
    Scenario("3001 phones: a warning line after the night's", "dovrik", 0, PROGRESS,
             [logged(REBUILT, 3002),
              STAMP + re.escape(b"WARNING: 3002 phones, over 3000: the list stops growing at "
                                b"about 3220, see README.txt, Limits\r\n")],
             phones=phones(3001), after=None),
    Scenario("nightly.log at 500 lines keeps its last 400", "dovrik", 0, PROGRESS,
             [re.escape(l + b"\r\n") for l in OLD_LINES.split(b"\r\n")[100:-1]] + [logged(REBUILT, 2)],
             after=MERGED, old_log=OLD_LINES),
]


def lay_out(root, s, stand_in, job_text):
    """The scratch BBS and the job folder for a scenario: (job, bbs)."""
    job = os.path.join(root, "job")
    bbs = os.path.join(root, "bbs")
    os.makedirs(job, exist_ok=True)
    os.makedirs(os.path.join(bbs, "node1", "mwork"), exist_ok=True)
    os.makedirs(os.path.join(bbs, "tessaly"), exist_ok=True)
    users = os.path.join(bbs, "node1", "mwork", "users.dat")
    if s.users:
        with open(users, "wb") as f:
            f.write(make_users_dat.render_listing("555-000-0001  20"))
    elif os.path.exists(users):
        os.remove(users)
    phones_dat = os.path.join(bbs, "tessaly", "phones.dat")
    if os.path.exists(phones_dat):
        os.chmod(phones_dat, 0o644)
    if s.phones is not None:
        with open(phones_dat, "wb") as f:
            f.write(s.phones)
    elif os.path.exists(phones_dat):
        os.remove(phones_dat)
    if s.read_only and os.path.exists(phones_dat):
        os.chmod(phones_dat, 0o444)
    with open(os.path.join(job, "nightly.cmd"), "wb") as f:
        f.write(job_text(bbs))
    exe = os.path.join(job, "dovrik.exe")
    if s.program == "dovrik":
        shutil.copyfile(BINARY, exe)
    elif s.program == "interrupted":
        shutil.copyfile(stand_in, exe)
    elif os.path.exists(exe):
        os.remove(exe)
    return job, bbs


def job_text(bbs):
    with open(NIGHTLY_CMD, "rb") as f:
        text = f.read()
    missing = [l for l in SHIPPED_LINES if l not in text]
    if missing:
        raise AssertionError("nightly.cmd has no line %r" % missing[0])
    for line, path in zip(SHIPPED_LINES, ("node1", "tessaly")):
        text = text.replace(line, line.split(b"=")[0] + b"=" +
                            wine.windows_path(os.path.join(bbs, path)).encode() + b'"\n')
    return text.replace(b"\n", b"\r\n")


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return None


def night(session, job, s):
    """Runs the job once; the problems with its exit code and dovrik.log."""
    proc = session.run("cmd", ["/c", wine.windows_path(os.path.join(job, "nightly.cmd"))],
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
    problems = []
    if proc.returncode != s.exit_code:
        problems.append("exit code %d, expected %d" % (proc.returncode, s.exit_code))
    output = read(os.path.join(job, "dovrik.log"))
    if s.output is None:
        if output is not None:
            problems.append("dovrik.log is there: %r" % output)
    elif output is None or not output.startswith(s.output):
        problems.append("dovrik.log is %r, expected it to start with %r" % (output, s.output))
    return problems


def run(session, scratch, s, stand_in):
    root = tempfile.mkdtemp(prefix="case-", dir=scratch)
    job, bbs = lay_out(root, s, stand_in, job_text)
    with open(os.path.join(job, "nightly.log"), "wb") as f:
        f.write(s.old_log)
    with open(os.path.join(job, "dovrik.log"), "wb") as f:
        f.write(STALE_OUTPUT)
    problems = night(session, job, s)
    log = read(os.path.join(job, "nightly.log")) or b""
    if not re.fullmatch(b"".join(s.log), log):
        problems.append("nightly.log is %r" % log[-400:])
    phones_dat = os.path.join(bbs, "tessaly", "phones.dat")
    after = read(phones_dat)
    if s.after is not None and after != s.after:
        problems.append("phones.dat is %r, expected %r" % (after, s.after))
    if not s.users and os.listdir(os.path.join(bbs, "node1", "mwork")):
        problems.append("mwork holds %s" % os.listdir(os.path.join(bbs, "node1", "mwork")))
    return problems


def three_nights(session, scratch, stand_in):
    """A good night, one without USERS.DAT, one with PHONES.DAT read-only,
    on one BBS and one log: the problems, and the log as the job wrote it."""
    root = tempfile.mkdtemp(prefix="nights-", dir=scratch)
    nights = [Scenario("good", "dovrik", 0, PROGRESS, [logged(REBUILT, 2)], after=MERGED),
              Scenario("no USERS.DAT", "dovrik", 1, None, [logged(NO_USERS, 2)], phones=MERGED,
                       users=False),
              Scenario("read-only", "dovrik", 255, PROGRESS, [logged(FATAL, 2)], phones=MERGED,
                       read_only=True)]
    problems = []
    for s in nights:
        job, _ = lay_out(root, s, stand_in, job_text)
        problems += ["night %s: %s" % (s.name, p) for p in night(session, job, s)]
    log = read(os.path.join(root, "job", "nightly.log")) or b""
    if not re.fullmatch(b"".join(b"".join(s.log) for s in nights), log):
        problems.append("nightly.log is %r" % log)
    return problems, log


def skip(reason):
    print("skipped: " + reason)
    sys.exit(77)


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
            problems, log = three_nights(session, scratch, stand_in)
            print(("FAIL " if problems else "ok   ") + "three nights on one BBS: good, no USERS.DAT,"
                  " PHONES.DAT read-only" + (": " + "; ".join(problems) if problems else ""))
            print("     nightly.log after them:")
            for line in log.decode("latin-1").splitlines():
                print("       " + line)
            failed += bool(problems)
        print("%d passed, %d failed" % (len(SCENARIOS) + 1 - failed, failed))
        return 1 if failed else 0
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    BINARY = os.path.abspath(sys.argv[1])
    sys.exit(main())
