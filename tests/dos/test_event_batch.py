#!/usr/bin/env python3
"""The nightly event batch file of doc/dos.md, examples/nightly/NIGHTLY.BAT, as it
stands, under DOSBox: a completed run, an input file that is not available
and a fatal error each take their own branch.  The not-available run ends
with errorlevel 1, so that "if errorlevel 255" is false and "if errorlevel
1" true; a fatal error is errorlevel 255.  A DOVRIK.EXE that DOS does not
run (missing, or too little memory to load it) leaves the errorlevel as it
was, 0 included: the batch file must still log a failure, never "rebuilt".

    test_event_batch.py DOVRIK.EXE
"""

import os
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
REBUILT = b"Dovrik: PHONES.DAT rebuilt\r\n"
NOT_OPEN = b"Dovrik FAILED, file not available: see DOVRIK.LOG\r\n"
FATAL = b"Dovrik FAILED: see DOVRIK.LOG, old list PHONES.BAK\r\n"
NOT_RUN = b"Dovrik FAILED: DOVRIK.EXE did not run\r\n"
NOT_AVAILABLE_LOG = (b"Now loading PHONES.DAT\r\n"
                     b"C:\\TESSALY\\phones.dat is not available.  Returning to system.\r\n")
OLD_LIST = b"555-000-0002\r\n"
MERGED = b"555-000-0001\r\n555-000-0002\r\n"

# DOSBox leaves 632 KB free; this leaves about 60 KB, too little for
# DOVRIK.EXE's 90 KB.  loadfix holds the memory to the end of the start.
EAT_MEMORY = "loadfix -570 > NUL"
# What leaves each errorlevel in force before the batch file runs: DOSBox
# and loadfix leave 0, Dovrik itself 1 and 255, and HOLD.COM 254 when it
# cannot start its program (it needs little memory itself).
STALE_1 = "D:\\DOVRIK.EXE C:\\NOWHERE C:\\NOWHERE < NUL > NUL"
STALE_255 = "D:\\DOVRIK.EXE NUL NUL 99999 < NUL > NUL"
STALE_254 = "D:\\HOLD.COM 0 D:\\NOWHERE.EXE > NUL"


class Scenario:
    def __init__(self, name, event_log, exit=None, phones=OLD_LIST, read_only=False,
                 dovrik_log_start=None, before=(), exe=True, after=OLD_LIST, backup=None):
        self.name, self.event_log, self.exit = name, event_log, exit
        self.phones, self.read_only, self.dovrik_log_start = phones, read_only, dovrik_log_start
        self.before, self.exe, self.after, self.backup = before, exe, after, backup


SCENARIOS = [
    Scenario("a completed run: rebuilt, the old list in PHONES.BAK", REBUILT, exit=0,
             dovrik_log_start=b"Now loading PHONES.DAT\r\n", after=MERGED, backup=OLD_LIST),
    Scenario("PHONES.DAT missing: errorlevel 1, not the fatal branch", NOT_OPEN, exit=1,
             phones=None, dovrik_log_start=NOT_AVAILABLE_LOG, after=None),
    # DOSBox runs unprivileged: a file without write permission is read-only.
    Scenario("read-only PHONES.DAT: errorlevel 255", FATAL, exit=255, read_only=True,
             dovrik_log_start=b"Now loading PHONES.DAT\r\n", backup=OLD_LIST),
    # The errorlevel a program that never ran leaves is the one before it:
    # after a failed load, each of 0, 1 and 255 must end in a failure line.
    Scenario("DOVRIK.EXE missing, errorlevel 0 before: not run", NOT_RUN, exe=False),
    Scenario("DOVRIK.EXE missing, errorlevel 1 before: a failure", NOT_OPEN,
             exe=False, before=[STALE_1]),
    Scenario("DOVRIK.EXE missing, errorlevel 255 before: a failure", FATAL,
             exe=False, before=[STALE_255]),
    Scenario("too little memory, errorlevel 0 before: not run", NOT_RUN,
             before=[EAT_MEMORY]),
    Scenario("too little memory, errorlevel 254 before: not run", NOT_RUN,
             before=[EAT_MEMORY, STALE_254]),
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
    shutil.copyfile(NIGHTLY_BAT, os.path.join(drive_c, "DOVRIK", "NIGHTLY.BAT"))
    with open(os.path.join(drive_c, "BBS", "NODE1", "MWORK", "USERS.DAT"), "wb") as f:
        f.write(make_users_dat.render_listing("555-000-0001  20"))
    phones = os.path.join(drive_c, "TESSALY", "PHONES.DAT")
    if s.phones is not None:
        with open(phones, "wb") as f:
            f.write(s.phones)
        if s.read_only:
            os.chmod(phones, stat.S_IMODE(os.stat(phones).st_mode) & ~0o222)
    # The errorlevel the batch file leaves is Dovrik's: echo keeps it.
    session.run_to_end(list(s.before) + ["c:", "cd \\DOVRIK", "call NIGHTLY.BAT",
                                         "call D:\\ERRLVL.BAT D:\\ERR.TXT"], timeout=30)

    def read(*path):
        try:
            with open(os.path.join(*path), "rb") as f:
                return f.read()
        except OSError:
            return None

    problems = []
    exit_code = session.errorlevel("ERR.TXT")
    if s.exit is not None and exit_code != s.exit:
        problems.append("errorlevel %s, expected %d" % (exit_code, s.exit))
    event_log = read(drive_c, "DOVRIK", "EVENT.LOG")
    if event_log != s.event_log:
        problems.append("EVENT.LOG is %r, expected %r" % (event_log, s.event_log))
    if s.dovrik_log_start is not None:
        dovrik_log = read(drive_c, "DOVRIK", "DOVRIK.LOG") or b""
        if not dovrik_log.startswith(s.dovrik_log_start):
            problems.append("DOVRIK.LOG is %r" % dovrik_log)
    if read(phones) != s.after:
        problems.append("PHONES.DAT is %r, expected %r" % (read(phones), s.after))
    backup = read(drive_c, "DOVRIK", "PHONES.BAK")
    if s.backup is not None and backup != s.backup:
        problems.append("PHONES.BAK is %r, expected %r" % (backup, s.backup))
    return problems


if __name__ == "__main__":
    sys.exit(dosbox.scenario_main(SCENARIOS, run, "dovrik-event-"))
