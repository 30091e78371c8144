#!/usr/bin/env python3
"""A record of USERS.DAT that a node holds locked, under DOSBox: the run
ends with "Permission denied" at the address of a record's read, after the
loading lines, and PHONES.DAT stays as it was; the records before it were
read (the block they share with it is read record by record).

    test_locked_record.py DOVRIK.EXE

LOCKRUN.COM (lockrun.S) locks the record with INT 21h 5Ch and runs the
program.  DOSBox 0.74 has no region locking: 5Ch fails there (error 1), and
the test reports itself SKIPPED (exit code 77) saying so.
"""

import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
sys.dont_write_bytecode = True

import dosbox  # noqa: E402
import make_users_dat  # noqa: E402

LOADING = b"Now loading PHONES.DAT\r\nNow loading phones from USERS.DAT\r\n"
# The read of a single record, in src/files/user_file.cpp.
RECORD_READ = b"0E20:0040"
SKIPPED = 77
# Record 200 of 300: inside the second 32 KB block, not at its start.
LOCKED = 200


def main():
    binary = os.path.abspath(sys.argv[1])
    if dosbox.find_dosbox() is None:
        print("SKIPPED: dosbox is not installed")
        return SKIPPED
    session = dosbox.Session()
    try:
        c = session.folder("c", "c")
        os.makedirs(os.path.join(c, "node1", "mwork"))
        os.makedirs(os.path.join(c, "tessaly"))
        with open(os.path.join(c, "node1", "mwork", "users.dat"), "wb") as f:
            f.write(make_users_dat.render_listing("%generate 300 20 1\n"))
        old = b"555-000-0000\r\n"
        with open(os.path.join(c, "tessaly", "phones.dat"), "wb") as f:
            f.write(old)
        with open(os.path.join(session.tools_dir, "DOVRIK.EXE"), "wb") as f:
            f.write(open(binary, "rb").read())
        if not session.run(["c:", r"D:\LOCKRUN.COM %d D:\DOVRIK.EXE NODE1 TESSALY 10 > D:\OUT.TXT" % LOCKED,
                            r"call D:\ERRLVL.BAT D:\RC.TXT"], timeout=60):
            print("FAIL DOSBox did not end")
            return 1
        out = open(os.path.join(session.tools_dir, "OUT.TXT"), "rb").read()
        level = dosbox.read_errorlevel(os.path.join(session.tools_dir, "RC.TXT"))
        if b"no region locking" in out:
            print("SKIPPED: DOSBox offers no region locking (INT 21h 5Ch fails), so no record can be "
                  "held locked; the fall-back to record reads is covered by the fault sweep")
            return SKIPPED
        problems = []
        want = re.escape(LOADING + b"\r\nPermission denied in line No line number in module DOVRIK   "
                         b"at address " + RECORD_READ + b"\r\n")
        if not re.fullmatch(want, out):
            problems.append("output %r" % out)
        if level != 255:
            problems.append("errorlevel %s" % level)
        if open(os.path.join(c, "tessaly", "phones.dat"), "rb").read() != old:
            problems.append("PHONES.DAT changed")
        print(("FAIL " if problems else "ok   ") + "a locked record fails the run at its own read" +
              (": " + "; ".join(problems) if problems else ""))
        print("%d passed, %d failed" % (0 if problems else 1, 1 if problems else 0))
        return 1 if problems else 0
    finally:
        session.remove()


if __name__ == "__main__":
    sys.exit(main())
