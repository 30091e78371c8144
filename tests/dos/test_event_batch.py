#!/usr/bin/env python3
"""The README's nightly event batch file, examples/nightly/NIGHTLY.BAT, as it
stands, under DOSBox: a completed run, an input file that is not available,
a fatal error and a night without USERS.DAT each take their own branch and
add their own dated line, with the phone count, to EVENT.LOG through
DOVLOG.EXE, and NIGHTLY.BAT ends with its errorlevel: 0 only for a rebuilt
list.  Without USERS.DAT Dovrik is not run, so no empty one is made.  A
DOVRIK.EXE that DOS does not run (missing, or too little memory to load it)
leaves the errorlevel as it was, 0 included: the batch file must still log a
failure, never "rebuilt".  A DOVRIK.LOG of the night before never survives.

    test_event_batch.py DOVRIK.EXE      (DOVLOG.EXE beside it)
"""

import datetime
import os
import re
import shutil
import stat
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(REPO, "tools"))
sys.dont_write_bytecode = True

import dosbox  # noqa: E402
import make_users_dat  # noqa: E402

NIGHTLY_BAT = os.path.join(REPO, "examples", "nightly", "NIGHTLY.BAT")
STAMP = rb"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d "
REBUILT = b"Dovrik: PHONES.DAT rebuilt"
NOT_OPEN = b"Dovrik FAILED, file not available: see DOVRIK.LOG"
FATAL = b"Dovrik FAILED: see DOVRIK.LOG, old list PHONES.BAK"
NOT_RUN = b"Dovrik FAILED: DOVRIK.EXE did not run"
NO_USERS = b"Dovrik FAILED: no USERS.DAT, Dovrik not run"
NOT_AVAILABLE_LOG = (b"Now loading PHONES.DAT\r\n"
                     b"C:\\TESSALY\\phones.dat is not available.  Returning to system.\r\n")
OLD_LIST = b"555-000-0002\r\n"
MERGED = b"555-000-0001\r\n555-000-0002\r\n"
# The night before's lines: EVENT.LOG grows, DOVRIK.LOG is made afresh.
OLD_EVENT = b"2026-12-31 04:30:00 Dovrik: PHONES.DAT rebuilt; 1 phones\r\n"
OLD_DOVRIK_LOG = b"the night before\r\n"

# DOSBox leaves 632 KB free; this leaves about 60 KB, too little for
# DOVRIK.EXE's 90 KB but room for DOVLOG.EXE's 9.  loadfix holds the memory
# to the end of the start.
EAT_MEMORY = "loadfix -570 > NUL"
# What leaves each errorlevel in force before the batch file runs: DOSBox
# and loadfix leave 0, Dovrik itself 1 and 255, and HOLD.COM 254 when it
# cannot start its program (it needs little memory itself).
STALE_1 = "D:\\DOVRIK.EXE C:\\NOWHERE C:\\NOWHERE < NUL > NUL"
STALE_255 = "D:\\DOVRIK.EXE NUL NUL 99999 < NUL > NUL"
STALE_254 = "D:\\HOLD.COM 0 D:\\NOWHERE.EXE > NUL"


class Scenario:
    """line: the text of EVENT.LOG's new line (count: the phones it must
    name, or what it says instead), or None when no line may be added."""

    def __init__(self, name, line, exit, count=1, phones=OLD_LIST, read_only=False,
                 dovrik_log_start=None, before=(), exe=True, dovlog=True, users=True,
                 after=OLD_LIST, backup=None):
        self.name, self.line, self.exit, self.count = name, line, exit, count
        self.phones, self.read_only, self.dovrik_log_start = phones, read_only, dovrik_log_start
        self.before, self.exe, self.dovlog, self.users = before, exe, dovlog, users
        self.after, self.backup = after, backup


SCENARIOS = [
    Scenario("a completed run: rebuilt, the count, the old list in PHONES.BAK", REBUILT, 0, count=2,
             dovrik_log_start=b"Now loading PHONES.DAT\r\n", after=MERGED, backup=OLD_LIST),
    Scenario("PHONES.DAT missing: errorlevel 1, not the fatal branch", NOT_OPEN, 1,
             phones=None, dovrik_log_start=NOT_AVAILABLE_LOG, after=None,
             count=b"; phones not counted: cannot read C:\\TESSALY\\PHONES.DAT"),
    # DOSBox runs unprivileged: a file without write permission is read-only.
    Scenario("read-only PHONES.DAT: errorlevel 255", FATAL, 255, read_only=True,
             dovrik_log_start=b"Now loading PHONES.DAT\r\n", backup=OLD_LIST),
    Scenario("USERS.DAT missing: a failure, Dovrik not run, no USERS.DAT made", NO_USERS, 1,
             users=False),
    # The errorlevel a program that never ran leaves is the one before it:
    # after a failed load, each of 0, 1 and 255 must end in a failure line.
    Scenario("DOVRIK.EXE missing, errorlevel 0 before: not run", NOT_RUN, 2, exe=False),
    Scenario("DOVRIK.EXE missing, errorlevel 1 before: not run", NOT_RUN, 2,
             exe=False, before=[STALE_1]),
    Scenario("DOVRIK.EXE missing, errorlevel 255 before: not run", NOT_RUN, 2,
             exe=False, before=[STALE_255]),
    Scenario("too little memory, errorlevel 0 before: not run", NOT_RUN, 2,
             before=[EAT_MEMORY]),
    Scenario("too little memory, errorlevel 254 before: not run", NOT_RUN, 2,
             before=[EAT_MEMORY, STALE_254]),
    Scenario("DOVLOG.EXE missing: nothing run or logged, errorlevel 255", None, 255, dovlog=False,
             dovrik_log_start=OLD_DOVRIK_LOG),
]


def run(s, session):
    drive_c = session.folder("c", "c")
    for d in ("DOVRIK", "BBS/NODE1/MWORK", "TESSALY"):
        os.makedirs(os.path.join(drive_c, d))
    # D:\DOVRIK.EXE stays too, for the runs that leave an errorlevel behind
    # first.
    if s.exe:
        shutil.copyfile(os.path.join(session.tools_dir, "DOVRIK.EXE"),
                        os.path.join(drive_c, "DOVRIK", "DOVRIK.EXE"))
    if s.dovlog:
        shutil.copyfile(DOVLOG, os.path.join(drive_c, "DOVRIK", "DOVLOG.EXE"))
    shutil.copyfile(NIGHTLY_BAT, os.path.join(drive_c, "DOVRIK", "NIGHTLY.BAT"))
    with open(os.path.join(drive_c, "DOVRIK", "EVENT.LOG"), "wb") as f:
        f.write(OLD_EVENT)
    with open(os.path.join(drive_c, "DOVRIK", "DOVRIK.LOG"), "wb") as f:
        f.write(OLD_DOVRIK_LOG)
    users = os.path.join(drive_c, "BBS", "NODE1", "MWORK", "USERS.DAT")
    if s.users:
        with open(users, "wb") as f:
            f.write(make_users_dat.render_listing("555-000-0001  20"))
    phones = os.path.join(drive_c, "TESSALY", "PHONES.DAT")
    if s.phones is not None:
        with open(phones, "wb") as f:
            f.write(s.phones)
        if s.read_only:
            os.chmod(phones, stat.S_IMODE(os.stat(phones).st_mode) & ~0o222)
    session.run_to_end(list(s.before) + ["c:", "cd \\DOVRIK", "call NIGHTLY.BAT",
                                         "call D:\\ERRLVL.BAT D:\\ERR.TXT", "set > D:\\SET.TXT"],
                       timeout=30)

    def read(*path):
        try:
            with open(os.path.join(*path), "rb") as f:
                return f.read()
        except OSError:
            return None

    problems = []
    exit_code = session.errorlevel("ERR.TXT")
    if exit_code != s.exit:
        problems.append("errorlevel %s, expected %d" % (exit_code, s.exit))
    event_log = read(drive_c, "DOVRIK", "EVENT.LOG") or b""
    if s.line is None:
        expected = re.escape(OLD_EVENT)
    else:
        count = s.count if isinstance(s.count, bytes) else b"; %d phones" % s.count
        expected = re.escape(OLD_EVENT) + STAMP + re.escape(s.line + count + b"\r\n")
    if not re.fullmatch(expected, event_log):
        problems.append("EVENT.LOG is %r, expected %r" % (event_log, expected))
    dovrik_log = read(drive_c, "DOVRIK", "DOVRIK.LOG")
    if s.dovrik_log_start is None:
        if dovrik_log is not None:
            problems.append("DOVRIK.LOG is there: %r" % dovrik_log)
    elif not (dovrik_log or b"").startswith(s.dovrik_log_start):
        problems.append("DOVRIK.LOG is %r" % dovrik_log)
    if read(phones) != s.after:
        problems.append("PHONES.DAT is %r, expected %r" % (read(phones), s.after))
    backup = read(drive_c, "DOVRIK", "PHONES.BAK")
    if s.backup is not None and backup != s.backup:
        problems.append("PHONES.BAK is %r, expected %r" % (backup, s.backup))
    if not s.users and os.listdir(os.path.join(drive_c, "BBS", "NODE1", "MWORK")):
        problems.append("MWORK holds %s" % os.listdir(os.path.join(drive_c, "BBS", "NODE1", "MWORK")))
    settings = [l for l in (session.read("SET.TXT") or b"").split(b"\r\n") if l.startswith(b"DV")]
    if settings:
        problems.append("NIGHTLY.BAT left %s in the environment" % settings)
    return problems


if __name__ == "__main__":
    DOVLOG = os.path.join(os.path.dirname(os.path.abspath(sys.argv[1])), "DOVLOG.EXE")
    sys.exit(dosbox.scenario_main(SCENARIOS, run, "dovrik-event-"))
