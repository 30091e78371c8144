#!/usr/bin/env python3
"""Critical errors where DOS does not take Fail.  The program's INT 24h
handler must answer so that the run ends through its own report (or its
not-available message) all the same, and go on where the failure is one
the run can pass over.

    test_fail_not_allowed.py --target dosbox DOVRIK.EXE
    test_fail_not_allowed.py --target freedos DOVRIK.EXE

CRITRUN.COM (critrun.S) runs the program on the sample BBS in both; the
emulators differ in where the critical error comes from, so each has its
own cases:

- dosbox, which never raises INT 24h itself: on the call a case names,
  CRITRUN calls the program's handler as DOS would, with the allowed answers
  the case gives.  A DOS that does not take Fail (3.0 and older) turns the
  handler's Fail into Abort and ends the program on the spot, without its
  report and with errorlevel 0: such an Abort shows as "CRITRUN: Abort".
  PHONES.DAT must stay as it was, and each case with Fail not allowed has a
  twin with it allowed where the outcome is the same.
- freedos: a real critical error, the new list written to a write-protected
  floppy B:.  FreeDOS raises it and calls the handler on its own frame;
  CRITRUN (FN 24) only takes Fail out of the answers it allows, or every
  answer but Abort.  The handler must then return to the program, not to
  DOS, and the run end with its report, errorlevel 255, as it does where
  Fail is allowed (the last case, where it answers DOS).  FreeDOS itself
  goes by its own copy of the answers allowed, so it would take a Fail
  here all the same: the dosbox cases show a DOS turning it into Abort.
  One boot a case; skipped where FreeDOS's files, QEMU or mtools are missing.
"""

import argparse
import concurrent.futures
import os
import re
import shutil
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True

import dosbox  # noqa: E402
from dostest import SAMPLE, fatal, progress, report  # noqa: E402
import freedos  # noqa: E402

SKIPPED = 77
# AH of INT 24h: bit 0 a write, bits 1-2 the disk area (3: data), bit 3
# Fail allowed, bit 4 Retry, bit 5 Ignore.
READ_NO_FAIL, READ = 0x36, 0x3E
WRITE_NO_FAIL, WRITE = 0x37, 0x3F
# What CRITRUN says when FreeDOS called the handler.
RETURNED = b"CRITRUN: handler returned to the program\r\n"
ANSWERED = b"CRITRUN: handler answered DOS\r\n"


def disk_not_ready(lines, site):
    return re.escape(progress(lines)) + fatal(b"Disk not ready", site)


FREEDOS_REPORT = re.escape(progress()) + fatal(b"Permission denied", "phones.write")

# name, CRITRUN's call (AH, which one: FN 24 is INT 24h itself) and the
# INT 24h AH, the expected output (a pattern), the errorlevel, PHONES.DAT:
# "old" or "new" (a run without the error's), or None where it is on a
# write-protected disk.
CASES = {
    "dosbox": [
        ("reading PHONES.DAT", (0x3F, 1, READ_NO_FAIL), disk_not_ready(1, "phones.read"),
         255, "old"),
        ("reading PHONES.DAT, Fail allowed", (0x3F, 1, READ), disk_not_ready(1, "phones.read"),
         255, "old"),
        ("the first write of the new list", (0x40, 1, WRITE_NO_FAIL),
         disk_not_ready(5, "phones.write"), 255, "old"),
        ("the first write of the new list, Fail allowed", (0x40, 1, WRITE),
         disk_not_ready(5, "phones.write"), 255, "old"),
        # The free-space check is skipped on a drive that cannot tell: the
        # run goes on from the failed call and completes.
        ("the free-space check", (0x36, 1, READ_NO_FAIL), re.escape(progress()), 0, "new"),
        ("opening PHONES.DAT", (0x3D, 1, READ_NO_FAIL),
         re.escape(progress(1)) + rb"K\d+\\TESSALY\\phones\.dat is not available\.  "
         rb"Returning to system\.\r\n", 1, "old"),
    ],
    # The answers allowed, AH bits 3-5: Fail, Retry, Ignore; the handler's
    # line says what it must do.
    "freedos": [
        ("Retry and Ignore allowed, not Fail", (0x24, 0, 0x30),
         FREEDOS_REPORT + re.escape(RETURNED), 255, None),
        ("Abort alone", (0x24, 0, 0x00), FREEDOS_REPORT + re.escape(RETURNED), 255, None),
        ("Fail allowed too", (0x24, 0, 0x38), FREEDOS_REPORT + re.escape(ANSWERED), 255, None),
    ],
}


def critrun(call, program):
    return r"CRITRUN.COM %02X %d %02X %s" % (call + (program,))


def check(case, out, level, phones, problems, lists=None):
    """What is wrong with a case's run; lists names the "old" and "new"
    PHONES.DAT where the case checks it."""
    _, _, pattern, want_level, want_phones = case
    problems = list(problems)
    if not problems and level != want_level:
        problems.append("errorlevel %s, expected %d" % (level, want_level))
    if not re.fullmatch(pattern, out):
        problems.append("output %r" % out)
    if want_phones is not None:
        if phones != lists[want_phones]:
            problems.append("PHONES.DAT is not the %s list" % want_phones)
        if want_phones == "old" and lists["new"] == lists["old"]:
            problems.append("a run without the error leaves the list as it was")
    return problems


def under_dosbox(binary, cases):
    """One DOSBox start: the runs K1 on, each on its own copy of the sample
    in C:\\Kn, and K0 without a critical error."""
    if dosbox.find_dosbox() is None:
        print("skipped: dosbox is not installed")
        return SKIPPED
    with dosbox.Session() as session:
        c = session.folder("c", "c")
        session.program(binary)
        dosbox.assemble("critrun", session.tools_dir)
        lines = ["c:"]
        for i, case in enumerate([None] + cases):
            shutil.copytree(SAMPLE, os.path.join(c, "k%d" % i))
            run = r"D:\DOVRIK.EXE K%d\NODE1 K%d\TESSALY 20" % (i, i)
            if case:
                run = "D:\\" + critrun(case[1], run)
            lines += [run + r" > D:\K%d.TXT" % i, r"call D:\ERRLVL.BAT D:\K%d.RC" % i]
        if not session.run(lines, timeout=60):
            print("FAIL DOSBox did not end")
            return 1

        def phones(i):
            return open(os.path.join(c, "k%d" % i, "tessaly", "phones.dat"), "rb").read()

        lists = {"old": open(os.path.join(SAMPLE, "tessaly", "phones.dat"), "rb").read(),
                 "new": phones(0)}
        return report([(case[0], check(case, session.read("K%d.TXT" % i) or b"",
                                       session.errorlevel("K%d.RC" % i), phones(i), [], lists))
                       for i, case in enumerate(cases, 1)])


def under_freedos(binary, cases):
    skip = freedos.skip_if_missing()
    if skip:
        return skip

    def run(case):
        """One boot: the sample's TESSALY on a write-protected B:, NODE1 on
        C:."""
        with freedos.Session(prefix="dovrik-failfd-") as session:
            b = os.path.join(session.work, "b")
            shutil.copytree(os.path.join(SAMPLE, "tessaly"), os.path.join(b, "tessaly"))
            shutil.copytree(os.path.join(SAMPLE, "node1"), os.path.join(session.c, "node1"))
            session.program(binary)
            freedos.assemble("critrun", session.c)
            session.write_protected_b(b)
            program = r"C:\BIN\DOVRIK.EXE C:\NODE1 B:\TESSALY 20"
            session.run(session.step(0, "C:\\" + critrun(case[1], program)), timeout=120)
            out, level, problems = session.outcome(0)
            return check(case, out, level, None, problems)

    # One boot each, side by side; the boot floppy is made by the first.
    results = [run(cases[0])]
    with concurrent.futures.ThreadPoolExecutor(len(cases) - 1) as pool:
        results += list(pool.map(run, cases[1:]))
    return report([(case[0], problems) for case, problems in zip(cases, results)])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--target", choices=sorted(CASES), required=True)
    parser.add_argument("binary", type=os.path.abspath)
    args = parser.parse_args()
    run = under_dosbox if args.target == "dosbox" else under_freedos
    return run(args.binary, CASES[args.target])


if __name__ == "__main__":
    sys.exit(main())
