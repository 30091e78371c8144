#!/usr/bin/env python3
"""Record locks held by another process, under FreeDOS with SHARE: the run
ends with "Permission denied" at the address of a record's read, after the
loading lines, and PHONES.DAT stays as it was; where the data area fills
up at an earlier record, with "Out of string space" there.

    test_locked_record.py DOVRIK.EXE            the locked records
    test_locked_record.py DOVRIK.EXE phones     the lock on PHONES.DAT

The walk reads USERS.DAT 32 KB (128 records) at a time; a block read that
overlaps a lock fails, and the block is read again record by record, so
that the records before the locked one count and the run stops at that one.
Each edge of a block is tried: its last record, the next block's first, and
a lock straddling the two.  LOCKRUN.COM (lockrun.S) opens the file as a BBS
node does (read and write, deny none), locks the region with INT 21h 5Ch
and runs the program.  A node's lock on PHONES.DAT must stop the run
before the rewrite, with its report, the list unchanged, wherever the
rewrite would meet it: past the old end, where the load does not read but
the longer new list would be written; and on the old list's tail past the
new list's end, which the cut goes through when the list shrinks (null
values and duplicates removed).  The load reads that tail, so there the
node takes its lock while the program runs, after the load (LOCKRUN /W).

DOSBox has no region locking, and FreeDOS's own SHARE lets a read pass that
covers a lock whole: SHAREFIX.COM (tests/dos/freedos.py) stands in for a
correct SHARE.  Skipped (exit 77) where FreeDOS or QEMU is missing.
"""

import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
sys.dont_write_bytecode = True

from dostest import PROGRESS, progress, report_sites  # noqa: E402
import freedos  # noqa: E402
import make_users_dat  # noqa: E402

LOADING = progress(2)
REPORT = rb"\r\nPermission denied in line No line number in module DOVRIK   at address %s\r\n"
# The read of a single record, in src/files/user_file.cpp.
RECORD_READ = b"0E20:0040"
# 3,300 users fill the data area between records 3,251 and 3,260, where
# the list's room no longer grows.
OUT_OF_SPACE = (b"\r\nOut of string space in line No line number in module DOVRIK   at address "
                + report_sites.address("list.insert-room") + b"\r\n")
RECORD = 256
BLOCK = 128 * RECORD
OLD = b"555-000-0000\r\n"
USERS = "NODE1\\MWORK\\USERS.DAT"
PHONES = "TESSALY\\PHONES.DAT"
# A hang guard: a session's runs take a few seconds.
TIMEOUT = 60

# name, LOCKRUN's options, the file locked, LOCKRUN's open mode, the first
# byte and the length of the lock, USERS.DAT's listing, PHONES.DAT before,
# the output (a pattern).
USERS_300 = "%generate 300 20 1\n"
USERS_3300 = "%generate 3300 20 1\n"
RECORDS = [
    ("record 200, inside the second block", "", USERS, "42", 199 * RECORD, RECORD, USERS_300, OLD,
     re.escape(LOADING) + REPORT % re.escape(RECORD_READ)),
    ("record 128, the last of the first block", "", USERS, "42", 127 * RECORD, RECORD, USERS_300, OLD,
     re.escape(LOADING) + REPORT % re.escape(RECORD_READ)),
    ("record 129, the first of the second block", "", USERS, "42", BLOCK, RECORD, USERS_300, OLD,
     re.escape(LOADING) + REPORT % re.escape(RECORD_READ)),
    ("a lock straddling the first two blocks", "", USERS, "42", BLOCK - RECORD // 2, RECORD, USERS_300, OLD,
     re.escape(LOADING) + REPORT % re.escape(RECORD_READ)),
    # Whichever the walk meets first ends it: the lock, or the data area
    # full at an earlier record, although the block that holds both is
    # refused as a whole.
    ("a lock on record 3,000, before the data area is full", "", USERS, "42", 2999 * RECORD, RECORD,
     USERS_3300, OLD, re.escape(LOADING) + REPORT % re.escape(RECORD_READ)),
    ("a lock on record 3,290, after the data area is full", "", USERS, "42", 3289 * RECORD, RECORD,
     USERS_3300, OLD, re.escape(LOADING + OUT_OF_SPACE)),
]

# The shrinking list: 1,000 phones, each twice, with a null value (empty,
# then blanks) after every hundredth; its users are below the level.  The
# new list is each phone once.
SHRINKING = b"".join(b"555-%08d\r\n" % k * 2 + (b"\r\n" + b" " * 12 + b"\r\n" if k % 100 == 0 else b"")
                     for k in range(1, 1001))
SHRUNK = 1000 * 14
# A node reading PHONES.DAT (read only, deny none, so that the program's own
# compatibility-mode opens pass) holds a lock on it where the rewrite would
# write or cut, and the run stops at the probe for it, before the rewrite.
REFUSED = re.escape(PROGRESS) + REPORT % re.escape(report_sites.address("phones.replace"))
PHONES_LOCK = [
    # The load's reads stay below 32 KB; the new list of 2,600 phones does not.
    ("PHONES.DAT locked from 32 KB on, where the new list goes", "", PHONES, "40", BLOCK, 1 << 20,
     "%generate 2600 20 1\n", OLD, REFUSED),
    ("PHONES.DAT, shrinking, locked on the old tail past the new end", "/W ", PHONES, "40",
     SHRUNK, len(SHRINKING) - SHRUNK, "%generate 10 5 1\n", SHRINKING, REFUSED),
    ("PHONES.DAT, shrinking, locked on its last byte", "/W ", PHONES, "40",
     len(SHRINKING) - 1, 1, "%generate 10 5 1\n", SHRINKING, REFUSED),
]


def main():
    binary = os.path.abspath(sys.argv[1])
    scenarios = PHONES_LOCK if sys.argv[2:] == ["phones"] else RECORDS
    skip = freedos.skip_if_missing()
    if skip:
        return skip
    with freedos.Session() as session:
        session.program(binary)
        lines = []
        for n, (_, options, path, mode, start, length, listing, old, _) in enumerate(scenarios):
            users = make_users_dat.render_listing(listing)
            root = os.path.join(session.c, "S%d" % n)
            os.makedirs(os.path.join(root, "NODE1", "MWORK"))
            os.makedirs(os.path.join(root, "TESSALY"))
            with open(os.path.join(root, "NODE1", "MWORK", "USERS.DAT"), "wb") as f:
                f.write(users)
            with open(os.path.join(root, "USERS.BAK"), "wb") as f:
                f.write(users)
            with open(os.path.join(root, "TESSALY", "PHONES.DAT"), "wb") as f:
                f.write(old)
            lines += ["cd \\S%d" % n] + session.step(
                n, "A:\\LOCKRUN.COM %sC:\\S%d\\%s %s %d %d C:\\BIN\\DOVRIK.EXE NODE1 TESSALY 10"
                % (options, n, path, mode, start, length))
        session.run(["c:"] + lines, timeout=TIMEOUT, share=True)
        results = []
        for n, (name, _, _, _, _, _, _, old, want) in enumerate(scenarios):
            out, level, problems = session.outcome(n)
            # The output of a run cut short says nothing.
            if not problems and b"LOCKRUN" in out:
                problems.append("LOCKRUN could not hold the lock: %r" % out)
            elif not problems and not re.fullmatch(want, out):
                problems.append("output %r" % out)
            if level != 255:
                problems.append("errorlevel %s, expected 255" % level)
            phones = session.after("S%d\\%s" % (n, PHONES)) or b""
            if phones != old:
                problems.append("PHONES.DAT changed: %d bytes, %r..." % (len(phones), phones[:28]))
            if session.after("S%d\\%s" % (n, USERS)) != session.after("S%d\\USERS.BAK" % n):
                problems.append("USERS.DAT changed")
            results.append((name, problems))
        return freedos.report(results)


if __name__ == "__main__":
    sys.exit(main())
