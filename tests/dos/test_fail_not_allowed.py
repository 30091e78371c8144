#!/usr/bin/env python3
"""Critical errors where DOS does not take Fail (DOS 3.0 and older), under
DOSBox.  DOS would turn the handler's Fail into Abort and end the program on
the spot, without its report and with errorlevel 0; the handler must answer
so that the run ends through its own report (or its not-available message)
all the same, with PHONES.DAT as it was, and go on where the failure is one
the run can pass over.

    test_fail_not_allowed.py DOVRIK.EXE

CRITRUN.COM (critrun.S) runs the program and, on the call a case names,
calls its INT 24h handler as DOS would, with the allowed answers the case
gives; an Abort shows as "CRITRUN: Abort" and errorlevel 0.  Each case with
Fail not allowed has a twin with it allowed where the outcome is the same.
"""

import os
import re
import shutil
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.dont_write_bytecode = True

import dosbox  # noqa: E402
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import report_sites  # noqa: E402

SKIPPED = 77
LINES = [b"Now loading PHONES.DAT", b"Now loading phones from USERS.DAT",
         b"Now removing duplicate phone numbers", b"Now removing null values",
         b"Now writing out new PHONES.DAT"]
# AH of INT 24h: bit 0 a write, bits 1-2 the disk area (3: data), bit 3
# Fail allowed, bit 4 Retry, bit 5 Ignore.
READ_NO_FAIL, READ = 0x36, 0x3E
WRITE_NO_FAIL, WRITE = 0x37, 0x3F


def report(lines, site):
    return (re.escape(b"".join(l + b"\r\n" for l in lines)) +
            re.escape(b"\r\nDisk not ready" + report_sites.LEAD + report_sites.address(site) + b"\r\n"))


# name, the call (AH, which one), INT 24h's AH, expected output (a pattern),
# errorlevel, PHONES.DAT: "old" or "new" (a run without the error's).
CASES = [
    ("reading PHONES.DAT", (0x3F, 1), READ_NO_FAIL, report(LINES[:1], "phones.read"), 255, "old"),
    ("reading PHONES.DAT, Fail allowed", (0x3F, 1), READ, report(LINES[:1], "phones.read"), 255, "old"),
    ("the first write of the new list", (0x40, 1), WRITE_NO_FAIL, report(LINES, "phones.write"), 255, "old"),
    ("the first write of the new list, Fail allowed", (0x40, 1), WRITE, report(LINES, "phones.write"),
     255, "old"),
    # The free-space check is skipped on a drive that cannot tell: the run
    # goes on from the failed call and completes.
    ("the free-space check", (0x36, 1), READ_NO_FAIL,
     re.escape(b"".join(l + b"\r\n" for l in LINES)), 0, "new"),
    ("opening PHONES.DAT", (0x3D, 1), READ_NO_FAIL,
     re.escape(LINES[0] + b"\r\n") + rb"K\d+\\TESSALY\\phones\.dat is not available\.  "
     rb"Returning to system\.\r\n", 1, "old"),
]


def main():
    binary = os.path.abspath(sys.argv[1])
    if dosbox.find_dosbox() is None:
        print("skipped: dosbox is not installed")
        return SKIPPED
    session = dosbox.Session()
    try:
        c = session.folder("c", "c")
        shutil.copy(binary, os.path.join(session.tools_dir, "DOVRIK.EXE"))
        dosbox.assemble("critrun", session.tools_dir)
        lines = ["c:"]
        # K0 is the run without a critical error.
        for i, case in enumerate([None] + CASES):
            shutil.copytree(os.path.join(ROOT, "examples", "bbs"), os.path.join(c, "k%d" % i))
            run = r"D:\DOVRIK.EXE K%d\NODE1 K%d\TESSALY 20" % (i, i)
            if case:
                (function, which), flags = case[1], case[2]
                run = r"D:\CRITRUN.COM %02X %d %02X %s" % (function, which, flags, run)
            lines += [run + r" > D:\K%d.TXT" % i, r"call D:\ERRLVL.BAT D:\K%d.RC" % i]
        if not session.run(lines, timeout=60):
            print("FAIL DOSBox did not end")
            return 1

        def result(i):
            out = open(os.path.join(session.tools_dir, "K%d.TXT" % i), "rb").read()
            level = dosbox.read_errorlevel(os.path.join(session.tools_dir, "K%d.RC" % i))
            phones = open(os.path.join(c, "k%d" % i, "tessaly", "phones.dat"), "rb").read()
            return out, level, phones

        old = open(os.path.join(ROOT, "examples", "bbs", "tessaly", "phones.dat"), "rb").read()
        new = result(0)[2]
        failed = 0
        for i, (name, _, _, pattern, level, phones) in enumerate(CASES, 1):
            out, got_level, got_phones = result(i)
            problems = []
            if not re.fullmatch(pattern, out):
                problems.append("output %r" % out)
            if got_level != level:
                problems.append("errorlevel %s, not %d" % (got_level, level))
            if got_phones != (old if phones == "old" else new):
                problems.append("PHONES.DAT is not the %s list" % phones)
            if phones == "old" and new == old:
                problems.append("a run without the error leaves the list as it was")
            print(("FAIL " if problems else "ok   ") + name +
                  (": " + "; ".join(problems) if problems else ""))
            failed += bool(problems)
        print("%d passed, %d failed" % (len(CASES) - failed, failed))
        return 1 if failed else 0
    finally:
        session.remove()


if __name__ == "__main__":
    sys.exit(main())
