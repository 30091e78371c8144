#!/usr/bin/env python3
"""DOVRIK.EXE and DOVLOG.EXE (beside it) on an 8086: FreeDOS (kernel 2042,
FreeCOM 0.82pl3) booted in 8086tiny.  Each program must say it needs a 386
and end with errorlevel 255, so that a batch file sees a failure, and touch
nothing.

    test_8086.py DOVRIK.EXE CACHE_DIR

The FreeDOS files and the emulator's source come from DOVRIK_FREEDOS
(default ../shared/freedos beside the repository); their kit/dosrun.sh
boots the machine, building 8086tiny and the boot floppy into CACHE_DIR on
first use.  Without them, or without gcc and mtools, the test is skipped.
"""

import os
import shutil
import stat
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
SKIPPED = 77
# Each program, the command line it gets, and its message.
PROGRAMS = [("DOVRIK.EXE", r"C:\DOVRIK.EXE NODE1 TESSALY 20", b"Dovrik needs a 386 or later.\r\n"),
            ("DOVLOG.EXE", r"C:\DOVLOG.EXE /C TESSALY\PHONES.DAT C:\EVENT.LOG rebuilt",
             b"DOVLOG needs a 386 or later.\r\n")]


def freedos_dir():
    return os.path.abspath(os.environ.get("DOVRIK_FREEDOS") or
                           os.path.join(ROOT, "..", "shared", "freedos"))


def writable_copy(freedos, dest):
    """The kit, FreeDOS's files and 8086tiny, copied where this user may
    write them: 8086tiny opens its BIOS image for writing too, which in a
    read-only FreeDOS tree only root may."""
    for part in ("kit", "files", "8086tiny"):
        shutil.copytree(os.path.join(freedos, part), os.path.join(dest, part))
    for directory, dirs, files in os.walk(dest):
        for path in [directory] + [os.path.join(directory, f) for f in files]:
            os.chmod(path, os.stat(path).st_mode | stat.S_IWUSR)
    return dest


def main():
    binary, cache = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    freedos = freedos_dir()
    needed = [os.path.join(freedos, p) for p in
              ("kit/dosrun.sh", "files/KERNL86.SYS", "files/CMD082.COM", "8086tiny/8086tiny.c")]
    missing = [p for p in needed if not os.path.exists(p)]
    tools = [t for t in ("gcc", "mformat", "mcopy", "mtype") if shutil.which(t) is None]
    if missing or tools:
        print("skipped: %s missing (DOVRIK_FREEDOS names the FreeDOS files)"
              % ", ".join(missing + tools))
        return SKIPPED
    # DOVLOG.EXE is built beside DOVRIK.EXE.
    paths = {"DOVRIK.EXE": binary, "DOVLOG.EXE": os.path.join(os.path.dirname(binary), "DOVLOG.EXE")}
    results = [(name, refusal(paths[name], name, command, message, freedos, cache))
               for name, command, message in PROGRAMS]
    failed = 0
    for name, problems in results:
        print(("FAIL " if problems else "ok   ") + "%s on an 8086: the message and errorlevel 255" % name +
              (": " + "; ".join(problems) if problems else ""))
        failed += bool(problems)
    print("%d passed, %d failed" % (len(results) - failed, failed))
    return 1 if failed else 0


def refusal(program, name, command, message, freedos, cache):
    """The problems of one program's run on the 8086."""
    if not os.path.exists(program):
        return ["%s is missing (tools/build_dos.sh builds it)" % program]
    work = tempfile.mkdtemp(prefix="dovrik-8086-")
    try:
        freedos = writable_copy(freedos, os.path.join(work, "freedos"))
        c = os.path.join(work, "c")
        shutil.copytree(os.path.join(ROOT, "examples", "bbs"), c)
        shutil.copy(program, os.path.join(c, name))
        phones = os.path.join(c, "tessaly", "phones.dat")
        old = open(phones, "rb").read()
        out_dir = os.path.join(work, "out")
        proc = subprocess.run([os.path.join(freedos, "kit", "dosrun.sh"), "-8", "-t", "120",
                               "-d", c, "-o", out_dir, command],
                              env=dict(os.environ, DOSRUN_CACHE=cache),
                              stdin=subprocess.DEVNULL, capture_output=True)
        problems = []
        if proc.returncode == 124:
            problems.append("the emulator did not end: %s" % proc.stderr.decode(errors="replace").strip())
        elif proc.returncode != 255:
            problems.append("errorlevel %d" % proc.returncode)
        if proc.stdout != message:
            problems.append("output %r" % proc.stdout)
        after = os.path.join(out_dir, "tessaly", "phones.dat")
        if not os.path.exists(after) or open(after, "rb").read() != old:
            problems.append("PHONES.DAT changed")
        if os.path.isdir(out_dir) and "event.log" in (n.lower() for n in os.listdir(out_dir)):
            problems.append("EVENT.LOG was written")
        return problems
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
