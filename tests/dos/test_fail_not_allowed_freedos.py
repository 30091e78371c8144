#!/usr/bin/env python3
"""A real critical error where DOS does not take Fail: FreeDOS in QEMU, the
new list written to a write-protected floppy B:.  FreeDOS raises the error
itself and calls the program's INT 24h handler on its own frame;
CRITRUN.COM (critrun.S, FN 24) only takes Fail out of the answers it
allows, or every answer but Abort.  The handler must then return to the
program, not to DOS, and the run end with its report, errorlevel 255, as it
does where Fail is allowed (the last case, where it answers DOS).  FreeDOS
itself goes by its own copy of the answers allowed, so it would take a Fail
here all the same: dos.fail_not_allowed shows a DOS turning it into Abort.

    test_fail_not_allowed_freedos.py DOVRIK.EXE

FreeDOS boots through tests/dos/freedos.py, one boot a case; without its
files, QEMU or mtools, the test is skipped.
"""

import concurrent.futures
import os
import re
import shutil
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.dont_write_bytecode = True
import freedos  # noqa: E402

sys.path.insert(0, os.path.join(HERE, "..", "support"))
import report_sites  # noqa: E402

TIMEOUT = 120

LINES = [b"Now loading PHONES.DAT", b"Now loading phones from USERS.DAT",
         b"Now removing duplicate phone numbers", b"Now removing null values",
         b"Now writing out new PHONES.DAT"]
REPORT = (re.escape(b"".join(l + b"\r\n" for l in LINES)) +
          re.escape(b"\r\nPermission denied" + report_sites.LEAD + report_sites.address("phones.write") + b"\r\n"))
RETURNED = b"CRITRUN: handler returned to the program\r\n"
ANSWERED = b"CRITRUN: handler answered DOS\r\n"
# The answers allowed, AH bits 3-5: Fail, Retry, Ignore; what the handler
# must do.
CASES = [("Retry and Ignore allowed, not Fail", 0x30, RETURNED), ("Abort alone", 0x00, RETURNED),
         ("Fail allowed too", 0x38, ANSWERED)]


def run(binary, flags):
    """One boot: the sample's TESSALY on a write-protected B:, NODE1 on C:.
    Returns the output, the errorlevel and whether FreeDOS finished."""
    with freedos.Session(prefix="dovrik-failfd-") as session:
        b = os.path.join(session.work, "b")
        shutil.copytree(os.path.join(ROOT, "examples", "bbs", "tessaly"), os.path.join(b, "tessaly"))
        shutil.copytree(os.path.join(ROOT, "examples", "bbs", "node1"), os.path.join(session.c, "node1"))
        shutil.copy(binary, os.path.join(session.c, "DOVRIK.EXE"))
        freedos.assemble("critrun", session.c)
        session.write_protected_b(b)
        finished = session.run([r"C:\CRITRUN.COM 24 0 %02X C:\DOVRIK.EXE C:\NODE1 B:\TESSALY 20"
                                r" <NUL >C:\OUT.TXT" % flags, freedos.save_errorlevel(r"C:\OUT.ERR")],
                               timeout=TIMEOUT)
        return (session.after("OUT.TXT") or b"", freedos.read_errorlevel(session.after("OUT.ERR")), finished)


def main():
    binary = os.path.abspath(sys.argv[1])
    skip = freedos.skip_if_missing()
    if skip:
        return skip
    # One boot each, side by side; the boot floppy is made by the first.
    results = [run(binary, CASES[0][1])]
    with concurrent.futures.ThreadPoolExecutor(len(CASES) - 1) as pool:
        results += list(pool.map(lambda case: run(binary, case[1]), CASES[1:]))
    outcomes = []
    for (name, _, handler), (out, level, finished) in zip(CASES, results):
        problems = []
        if level is None and not finished:
            problems.append("FreeDOS did not finish: killed after %d s" % TIMEOUT)
        elif level != 255:
            problems.append("errorlevel %s" % level)
        if not re.fullmatch(REPORT + re.escape(handler), out):
            problems.append("output %r" % out)
        outcomes.append((name, problems))
    return freedos.report(outcomes)


if __name__ == "__main__":
    sys.exit(main())
