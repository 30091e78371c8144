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

    test_fail_not_allowed_freedos.py DOVRIK.EXE CACHE_DIR

The FreeDOS files come from DOVRIK_FREEDOS (default ../shared/freedos
beside the repository), whose kit/dosrun.sh boots the machine, its boot
floppy built into CACHE_DIR; without them, QEMU or mtools, the test is
skipped.
"""

import concurrent.futures
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
SKIPPED = 77
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import report_sites  # noqa: E402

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


def assemble(name, dest):
    source = os.path.join(HERE, name + ".S")
    obj = os.path.join(dest, name + ".o")
    subprocess.run(["as", "--32", "--fatal-warnings", "-o", obj, source], check=True)
    subprocess.run(["ld", "-m", "elf_i386", "-Ttext", "0x100", "--oformat", "binary", "-e", "_start",
                    "-o", os.path.join(dest, name.upper() + ".COM"), obj], check=True)
    os.remove(obj)


def main():
    binary, cache = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    freedos = os.path.abspath(os.environ.get("DOVRIK_FREEDOS") or
                              os.path.join(ROOT, "..", "shared", "freedos"))
    missing = [p for p in (os.path.join(freedos, "kit", "dosrun.sh"),
                           os.path.join(freedos, "files", "KERNL86.SYS")) if not os.path.exists(p)]
    missing += [t for t in ("qemu-system-i386", "mformat", "mcopy", "mtype") if shutil.which(t) is None]
    if missing:
        print("skipped: %s missing (DOVRIK_FREEDOS names the FreeDOS files)" % ", ".join(missing))
        return SKIPPED
    work = tempfile.mkdtemp(prefix="dovrik-failfd-")
    try:
        b, c = os.path.join(work, "b"), os.path.join(work, "c")
        os.makedirs(b)
        shutil.copytree(os.path.join(ROOT, "examples", "bbs", "tessaly"), os.path.join(b, "tessaly"))
        shutil.copytree(os.path.join(ROOT, "examples", "bbs", "node1"), os.path.join(c, "node1"))
        shutil.copy(binary, os.path.join(c, "DOVRIK.EXE"))
        assemble("critrun", c)

        def run(flags):
            return subprocess.run([os.path.join(freedos, "kit", "dosrun.sh"), "-t", "120", "-B", b, "-d", c,
                                   r"C:\CRITRUN.COM 24 0 %02X C:\DOVRIK.EXE C:\NODE1 B:\TESSALY 20" % flags],
                                  env=dict(os.environ, DOSRUN_CACHE=cache),
                                  stdin=subprocess.DEVNULL, capture_output=True)

        # One boot each, side by side; the boot floppy is made by the first.
        results = [run(CASES[0][1])]
        with concurrent.futures.ThreadPoolExecutor(len(CASES) - 1) as pool:
            results += list(pool.map(run, [case[1] for case in CASES[1:]]))
        failed = 0
        for (name, _, handler), proc in zip(CASES, results):
            problems = []
            if proc.returncode != 255:
                problems.append("errorlevel %d %s" % (proc.returncode,
                                                      proc.stderr.decode(errors="replace").strip()))
            if not re.fullmatch(REPORT + re.escape(handler), proc.stdout):
                problems.append("output %r" % proc.stdout)
            print(("FAIL " if problems else "ok   ") + name +
                  (": " + "; ".join(problems) if problems else ""))
            failed += bool(problems)
        print("%d passed, %d failed" % (len(CASES) - failed, failed))
        return 1 if failed else 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
