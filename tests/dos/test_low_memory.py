#!/usr/bin/env python3
"""DOVRIK.EXE with 96 KB of free conventional memory (KB): too little for
its 32 KB block buffer, enough for the program.  A full-size run (32,766
records, the benchmark's typical input) must then read USERS.DAT record by
record and write the same PHONES.DAT, with errorlevel 0, as a run with room.

    test_low_memory.py --target dosbox DOVRIK.EXE [--kb KB]
    test_low_memory.py --target freedos DOVRIK.EXE --linux LINUX-DOVRIK [--kb KB]

Each emulator takes the memory its own way, and so checks what it can:

- dosbox: LOADFIX takes as much as leaves at most KB of what MEMFREE.COM
  (memfree.S) finds free in a first start; MEMFREE shows what is left,
  which must lie between what the program needs (the PSP and the header's
  load image and minimum allocation) and what would give it the buffer
  too.  The output must be that of a run with all of DOS's memory, and
  either run leave as much memory free as it found.
- freedos: LOWMEM.COM (lowmem.S) takes all the free memory but KB and runs
  the program in what is left.  The sample BBS (examples/bbs) runs too, and
  each run's output must be the Linux program's on the sample.  A run with
  room to spare (256 KB) comes first, under LOWMEM as well: it shows that
  LOWMEM itself leaves a program able to run, so that a failure at KB is
  the program's.

Skipped (exit 77) where the emulator is missing.
"""

import argparse
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
sys.dont_write_bytecode = True

import dosbox  # noqa: E402
import dostest  # noqa: E402
import freedos  # noqa: E402
import make_bench_inputs  # noqa: E402

SKIPPED = 77
BLOCK_BUFFER = 32768
FREEDOS_ROOMY = 256
FREEDOS_TIMEOUT = 180


def full_size_board():
    """The benchmark's typical input: USERS.DAT, PHONES.DAT before the run,
    PHONES.DAT as the run must leave it, and the level to run it at."""
    rng = random.Random("%d/typical" % make_bench_inputs.SEED)
    records, lines, phones = make_bench_inputs.make_typical(rng)
    users = make_bench_inputs.user_file(rng, records, phones)
    return (users, make_bench_inputs.phone_file(lines),
            make_bench_inputs.phone_file(make_bench_inputs.model_run(lines, phones)),
            make_bench_inputs.LEVEL)


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def check_run(level, phones, want_phones):
    """What is wrong with a run that must complete and leave want_phones."""
    problems = []
    if level != 0:
        problems.append("errorlevel %s" % level)
    if phones != want_phones:
        problems.append("PHONES.DAT is not the expected list")
    return problems


# ---------------------------------------------------------------------------
# DOSBox: LOADFIX and MEMFREE.
# ---------------------------------------------------------------------------

def needed_memory(binary):
    """Bytes DOS must have free to load the program: the PSP, the load
    image and the header's minimum allocation."""
    with open(binary, "rb") as f:
        header = f.read(28)
    last, pages, _, header_paragraphs, minalloc = struct.unpack_from("<HHHHH", header, 2)
    image = pages * 512 - (512 - last if last else 0) - header_paragraphs * 16
    return 256 + image + minalloc * 16


def under_dosbox(args):
    binary, free_limit = args.binary, args.kb * 1024
    if dosbox.find_dosbox() is None:
        print("skipped: dosbox is not installed")
        return SKIPPED
    users, old, expected, level = full_size_board()

    def run(tess, before):
        """One DOSBox start: the lines before, then the run on its own copy
        of the inputs.  Returns the output, the errorlevel, PHONES.DAT and
        what MEMFREE.COM said before the run and after it."""
        with dosbox.Session() as session:
            c = session.folder("c", "c")
            write(os.path.join(c, "node1", "mwork", "users.dat"), users)
            write(os.path.join(c, tess, "phones.dat"), old)
            session.program(binary)
            dosbox.assemble("memfree", session.tools_dir)
            if not session.run(["c:"] + before +
                               [r"D:\MEMFREE.COM > D:\FREE.TXT",
                                r"D:\DOVRIK.EXE NODE1 %s %d > D:\OUT.TXT" % (tess, level),
                                r"call D:\ERRLVL.BAT D:\RC.TXT",
                                r"D:\MEMFREE.COM > D:\AFTER.TXT"], timeout=120):
                return None

            def number(name):
                try:
                    return int(session.read(name))
                except (TypeError, ValueError):
                    return None

            return (session.read("OUT.TXT"), session.errorlevel("RC.TXT"),
                    open(os.path.join(c, tess, "phones.dat"), "rb").read(), number("FREE.TXT"),
                    number("AFTER.TXT"))

    full = run("FULL", [])
    if full is None or full[3] is None:
        print("FAIL DOSBox did not end, or MEMFREE said nothing")
        return 1
    # LOADFIX takes whole KB, and 32 bytes more; take what leaves at most
    # KB.
    loadfix_kb = -(-(full[3] - 32 - free_limit) // 1024)
    low = run("LOW", ["loadfix -%d > NUL" % loadfix_kb])
    if low is None:
        print("FAIL DOSBox did not end")
        return 1
    problems = []
    need = needed_memory(binary)
    free = low[3]
    if free is None or not need <= free <= free_limit or free >= need + BLOCK_BUFFER:
        problems.append("free memory %s: not in [%d, %d] below %d, the program and its buffer"
                        % (free, need, free_limit, need + BLOCK_BUFFER))
    for name, (_, rc, phones_dat, before, after) in (("all", full), ("low", low)):
        # DOS frees the program's blocks, the buffer's among them.
        if before is None or after != before:
            problems.append("%s memory: %s bytes free before the run, %s after" % (name, before, after))
        problems += ["%s memory: %s" % (name, p) for p in check_run(rc, phones_dat, expected)]
    if full[0] != low[0]:
        problems.append("the output differs: %r, %r" % (full[0], low[0]))
    return dostest.report([("a full-size run with %s bytes free (the program needs %d) as with all "
                            "memory" % (free, need), problems)])


# ---------------------------------------------------------------------------
# FreeDOS: LOWMEM, and the Linux program's output.
# ---------------------------------------------------------------------------

def sample_copy(dest):
    shutil.copytree(dostest.SAMPLE, dest)
    os.remove(os.path.join(dest, "users.txt"))
    return dest


def under_freedos(args):
    binary, kb = args.binary, args.kb
    if not args.linux:
        sys.exit("--target freedos needs --linux LINUX-DOVRIK")
    skip = freedos.skip_if_missing()
    if skip:
        return skip
    scratch = tempfile.mkdtemp(prefix="dovrik-lowmem-")
    try:
        bbs = sample_copy(os.path.join(scratch, "bbs"))
        proc = subprocess.run([os.path.abspath(args.linux), "node1", "tessaly", "20"], cwd=bbs,
                              stdin=subprocess.DEVNULL, capture_output=True)
        if proc.returncode != 0:
            print("FAIL the Linux program ended with %d on the sample" % proc.returncode)
            return 1
        want_out = proc.stdout
        with open(os.path.join(bbs, "tessaly", "phones.dat"), "rb") as f:
            want_phones = f.read()
    finally:
        shutil.rmtree(scratch, ignore_errors=True)

    full_users, full_old, full_new, full_level = full_size_board()

    def full_copy(dest):
        write(os.path.join(dest, "NODE1", "MWORK", "USERS.DAT"), full_users)
        write(os.path.join(dest, "TESSALY", "PHONES.DAT"), full_old)

    # KB of free memory, the board, its level, the PHONES.DAT it must give.
    runs = [(FREEDOS_ROOMY, "sample", 20, want_phones), (kb, "sample", 20, want_phones),
            (kb, "full-size", full_level, full_new)]
    with freedos.Session() as session:
        session.program(binary)
        lines = []
        for n, (size, board, run_level, _) in enumerate(runs):
            (sample_copy if board == "sample" else full_copy)(os.path.join(session.c, "S%d" % n))
            lines += ["cd \\S%d" % n] + session.step(
                n, "A:\\LOWMEM.COM %d C:\\BIN\\DOVRIK.EXE NODE1 TESSALY %d" % (size, run_level))
        session.run(["c:"] + lines, timeout=FREEDOS_TIMEOUT)
        results = []
        for n, (size, board, _, want) in enumerate(runs):
            out, level, problems = session.outcome(n)
            if out != want_out:
                problems.append("output %r, the Linux program's %r" % (out, want_out))
            problems += check_run(level, session.after("S%d\\TESSALY\\PHONES.DAT" % n), want)
            results.append(("the %s board with %d KB free" % (board, size), problems))
        return dostest.report(results)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--target", choices=("dosbox", "freedos"), required=True)
    parser.add_argument("binary", type=os.path.abspath)
    parser.add_argument("--linux", help="the Linux program, for the output it gives (freedos)")
    parser.add_argument("--kb", type=int, default=96, help="the free memory, in KB (96)")
    args = parser.parse_args()
    return (under_dosbox if args.target == "dosbox" else under_freedos)(args)


if __name__ == "__main__":
    sys.exit(main())
