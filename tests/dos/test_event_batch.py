#!/usr/bin/env python3
"""The README's nightly event batch file, examples/nightly/NIGHTLY.BAT, as it
stands, under DOSBox: a completed run, an input file that is not available
and a fatal error each take their own branch.  The not-available run ends
with errorlevel 1, so that "if errorlevel 255" is false and "if errorlevel
1" true; a fatal error is errorlevel 255.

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
FATAL = b"Dovrik FAILED, the list unchanged: see DOVRIK.LOG\r\n"
NOT_AVAILABLE_LOG = (b"Now loading PHONES.DAT\r\n"
                     b"C:\\TESSALY\\phones.dat is not available.  Returning to system.\r\n")


class Scenario:
    def __init__(self, name, phones, read_only, exit, event_log, dovrik_log_start):
        self.name, self.phones, self.read_only = name, phones, read_only
        self.exit, self.event_log, self.dovrik_log_start = exit, event_log, dovrik_log_start


SCENARIOS = [
    Scenario("a completed run: rebuilt", b"555-000-0002\r\n", False, 0, REBUILT,
             b"Now loading PHONES.DAT\r\n"),
    Scenario("PHONES.DAT missing: errorlevel 1, not the fatal branch", None, False, 1,
             NOT_OPEN, NOT_AVAILABLE_LOG),
    # DOSBox runs unprivileged: a file without write permission is read-only.
    Scenario("read-only PHONES.DAT: errorlevel 255", b"555-000-0002\r\n", True, 255, FATAL,
             b"Now loading PHONES.DAT\r\n"),
]


def run(s):
    session = dosbox.Session(prefix="dovrik-event-")
    try:
        drive_c = session.folder("c", "c")
        for d in ("DOVRIK", "BBS/NODE1/MWORK", "TESSALY"):
            os.makedirs(os.path.join(drive_c, d))
        shutil.copyfile(BINARY, os.path.join(drive_c, "DOVRIK", "DOVRIK.EXE"))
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
        lines = ["c:", "cd \\DOVRIK", "call NIGHTLY.BAT", "call D:\\ERRLVL.BAT D:\\ERR.TXT"]
        if not session.run(lines, timeout=30):
            return ["DOSBox did not finish: killed after 30 s"]

        def read(*path):
            try:
                with open(os.path.join(*path), "rb") as f:
                    return f.read()
            except OSError:
                return None

        problems = []
        exit_code = dosbox.read_errorlevel(os.path.join(session.tools_dir, "ERR.TXT"))
        if exit_code != s.exit:
            problems.append("errorlevel %s, expected %d" % (exit_code, s.exit))
        event_log = read(drive_c, "DOVRIK", "EVENT.LOG")
        if event_log != s.event_log:
            problems.append("EVENT.LOG is %r, expected %r" % (event_log, s.event_log))
        dovrik_log = read(drive_c, "DOVRIK", "DOVRIK.LOG") or b""
        if not dovrik_log.startswith(s.dovrik_log_start):
            problems.append("DOVRIK.LOG is %r" % dovrik_log)
        return problems
    finally:
        session.remove()


def main():
    return dosbox.run_scenarios(SCENARIOS, run)


if __name__ == "__main__":
    BINARY = os.path.abspath(sys.argv[1])
    sys.exit(main())
