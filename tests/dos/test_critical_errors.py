#!/usr/bin/env python3
"""Critical errors and failing disks under a real DOS kernel, FreeDOS in
QEMU, which raises INT 24h where DOSBox never does:

    test_critical_errors.py DOVRIK.EXE

- a write-protected floppy B: (read-only in QEMU) at each stage that
  writes.  DOS raises its critical error (write-protect); the program's
  handler fails the call at once, and nothing asks (the screen stays blank:
  no "Abort, Retry, Fail?" and no key prompt).  In the rewrite of
  PHONES.DAT the run ends with its fatal report and errorlevel 255, the
  list unchanged; USERS.DAT created in an existing MWORK is part of its
  guarded open, so there it is the not-available message, errorlevel 1;
- a disk D: filled to its last cluster: "Disk full", the list unchanged;
- a drive that does not exist (E:): the not-available message, errorlevel 1.

One boot runs them all.  Skipped (exit 77) where FreeDOS or QEMU is missing.
"""

import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
sys.dont_write_bytecode = True

import dosbox  # noqa: E402
from dostest import PROGRESS, fatal, progress  # noqa: E402
import freedos  # noqa: E402
import make_users_dat  # noqa: E402

LOAD_PHONES = progress(1)
OLD = b"555-000-0000\r\n"
TIMEOUT = 60

# name, the command tail, what drive each folder goes on (C:, B: or D:),
# the output (a pattern), the errorlevel.
SCENARIOS = [
    ("a write-protected disk: the rewrite of PHONES.DAT", "C:\\NODE1 B:\\TESSALY 20",
     {"NODE1": "C", "TESSALY": "B"}, re.escape(PROGRESS) + fatal(b"Permission denied"), 255),
    # The create belongs to USERS.DAT's guarded open: a critical error there
    # is one more cause of the not-available message.
    ("a write-protected disk: USERS.DAT created in an existing MWORK", "B:\\NODE2 C:\\TESSALY 20",
     {"NODE2": "B", "TESSALY": "C"},
     re.escape(LOAD_PHONES + b"B:\\NODE2\\mwork\\users.dat is not available.  Returning to system.\r\n"),
     1),
    ("a full disk: the rewrite of PHONES.DAT", "C:\\NODE1 D:\\TESSALY 20",
     {"NODE1": "C", "TESSALY": "D"}, re.escape(PROGRESS) + fatal(b"Disk full"), 255),
    ("a drive that does not exist", "C:\\NODE1 E:\\TESSALY 20",
     {"NODE1": "C", "TESSALY": "C"},
     re.escape(LOAD_PHONES + b"E:\\TESSALY\\phones.dat is not available.  Returning to system.\r\n"), 1),
]


def lay_out(folders):
    """The folders of a drive: NODE1 with 300 users, NODE2 with an empty
    MWORK, TESSALY with a one-line PHONES.DAT."""
    for name, path in folders.items():
        if name == "NODE1":
            os.makedirs(os.path.join(path, "MWORK"))
            with open(os.path.join(path, "MWORK", "USERS.DAT"), "wb") as f:
                f.write(make_users_dat.render_listing("%generate 300 20 1\n"))
        elif name == "NODE2":
            os.makedirs(os.path.join(path, "MWORK"))
        else:
            os.makedirs(path)
            with open(os.path.join(path, "PHONES.DAT"), "wb") as f:
                f.write(OLD)


def fill_to_the_last_cluster(image):
    """Fills the hard-disk image's free space with one file, to the byte."""
    target = freedos.partition(image)
    listing = freedos._run(["mdir", "-i", target, "::/"]).decode()
    free = int(re.search(r"([\d ]+) bytes free", listing).group(1).replace(" ", ""))
    filler = image + ".fill"
    with open(filler, "wb") as f:
        f.truncate(free)
    freedos._run(["mcopy", "-i", target, filler, "::/FILLER.DAT"])
    os.remove(filler)
    listing = freedos._run(["mdir", "-i", target, "::/"]).decode()
    return int(re.search(r"([\d ]+) bytes free", listing).group(1).replace(" ", ""))


def main():
    binary = os.path.abspath(sys.argv[1])
    skip = freedos.skip_if_missing()
    if skip:
        return skip
    with freedos.Session() as session:
        session.program(binary)
        b_folder = os.path.join(session.work, "b")
        d_folder = os.path.join(session.work, "d")
        lines = []
        for n, (_, tail, drives, _, _) in enumerate(SCENARIOS):
            for name, drive in drives.items():
                base = {"C": session.c, "B": b_folder, "D": d_folder}[drive]
                if not os.path.exists(os.path.join(base, name)):
                    lay_out({name: os.path.join(base, name)})
            lines += (["cls"] + session.step(n, "C:\\BIN\\DOVRIK.EXE " + tail)
                      + ["A:\\SCRDUMP.COM >C:\\OUT\\S%d.SCR" % n])
        session.write_protected_b(b_folder)
        d_image = freedos.hard_disk(os.path.join(session.work, "d.img"), 16, "DOVRIK_D")
        freedos.fill(freedos.partition(d_image), d_folder)
        left = fill_to_the_last_cluster(d_image)
        session.drive_d(d_image)
        session.run(["c:"] + lines, timeout=TIMEOUT)

        results = []
        for n, (name, _, drives, want, level_wanted) in enumerate(SCENARIOS):
            out, level, problems = session.outcome(n)
            screen = session.after("OUT\\S%d.SCR" % n) or b""
            shown = b" | ".join(r for r in dosbox.screen_rows(screen) if r)
            if not re.fullmatch(want, out):
                problems.append("output %r" % out)
            if level != level_wanted:
                problems.append("errorlevel %s, expected %d" % (level, level_wanted))
            if shown:
                problems.append("the screen shows %r" % shown)
            results.append((name, problems))
        results.append(("the full disk had no byte free before the run", [] if left == 0 else
                        ["%d bytes free" % left]))

        # Every list as it was, every disk's USERS.DAT too; nothing new on B:
        # (which QEMU kept read-only) or D:.
        problems = []
        if session.after("TESSALY\\PHONES.DAT") != OLD:
            problems.append("C:\\TESSALY\\PHONES.DAT changed")
        d_phones = freedos.mtype(freedos.partition(d_image), "TESSALY/PHONES.DAT")
        if d_phones != OLD:
            problems.append("D:\\TESSALY\\PHONES.DAT holds %r" % (d_phones or b"")[:40])
        b_listing = freedos._run(["mdir", "-/", "-b", "-i", session.b_image, "::/"]).decode()
        if sorted(b_listing.split()) != ["::/NODE2/", "::/NODE2/MWORK/", "::/TESSALY/",
                                         "::/TESSALY/PHONES.DAT"]:
            problems.append("B: holds %s" % b_listing.split())
        if freedos.mtype(session.b_image, "TESSALY/PHONES.DAT") != OLD:
            problems.append("B:\\TESSALY\\PHONES.DAT changed")
        results.append(("every PHONES.DAT as it was, nothing created", problems))
        return freedos.report(results)


if __name__ == "__main__":
    sys.exit(main())
