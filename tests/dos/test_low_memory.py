#!/usr/bin/env python3
"""DOVRIK.EXE with 96 KB of free conventional memory, under DOSBox: too
little for its 32 KB block buffer, enough for the program.  A full-size run
(32,766 records, the benchmark's typical input) must then read USERS.DAT
record by record and write the same PHONES.DAT, with the same output, as a
run with all of DOS's memory; either leaves as much memory free as it found.

    test_low_memory.py DOVRIK.EXE

LOADFIX takes the memory, as much as leaves at most 96 KB of what
MEMFREE.COM (memfree.S) finds free in a first start; MEMFREE shows what is
left, which must lie between what the program needs (the PSP and the
header's load image and minimum allocation) and what would give it the
buffer too.
"""

import os
import random
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
sys.dont_write_bytecode = True

import dosbox  # noqa: E402
import make_bench_inputs  # noqa: E402

SKIPPED = 77
FREE_LIMIT = 96 * 1024
BLOCK_BUFFER = 32768


def needed_memory(binary):
    """Bytes DOS must have free to load the program: the PSP, the load
    image and the header's minimum allocation."""
    with open(binary, "rb") as f:
        header = f.read(28)
    last, pages, _, header_paragraphs, minalloc = struct.unpack_from("<HHHHH", header, 2)
    image = pages * 512 - (512 - last if last else 0) - header_paragraphs * 16
    return 256 + image + minalloc * 16


def main():
    binary = os.path.abspath(sys.argv[1])
    if dosbox.find_dosbox() is None:
        print("skipped: dosbox is not installed")
        return SKIPPED
    rng = random.Random("%d/typical" % make_bench_inputs.SEED)
    records, lines, phones = make_bench_inputs.make_typical(rng)
    users = make_bench_inputs.user_file(rng, records, phones)
    old = make_bench_inputs.phone_file(lines)
    expected = make_bench_inputs.phone_file(make_bench_inputs.model_run(lines, phones))

    level = make_bench_inputs.LEVEL

    def run(tess, before):
        """One DOSBox start: the lines before, then the run on its own copy
        of the inputs.  Returns the output, the errorlevel, PHONES.DAT and
        what MEMFREE.COM said before the run and after it."""
        session = dosbox.Session()
        try:
            c = session.folder("c", "c")
            os.makedirs(os.path.join(c, "node1", "mwork"))
            with open(os.path.join(c, "node1", "mwork", "users.dat"), "wb") as f:
                f.write(users)
            os.makedirs(os.path.join(c, tess))
            with open(os.path.join(c, tess, "phones.dat"), "wb") as f:
                f.write(old)
            with open(os.path.join(session.tools_dir, "DOVRIK.EXE"), "wb") as f:
                f.write(open(binary, "rb").read())
            dosbox.assemble("memfree", session.tools_dir)
            if not session.run(["c:"] + before +
                               [r"D:\MEMFREE.COM > D:\FREE.TXT",
                                r"D:\DOVRIK.EXE NODE1 %s %d > D:\OUT.TXT" % (tess, level),
                                r"call D:\ERRLVL.BAT D:\RC.TXT",
                                r"D:\MEMFREE.COM > D:\AFTER.TXT"], timeout=120):
                return None

            def read(name):
                path = os.path.join(session.tools_dir, name)
                return open(path, "rb").read() if os.path.exists(path) else None

            def number(name):
                try:
                    return int(read(name))
                except (TypeError, ValueError):
                    return None

            return (read("OUT.TXT"), dosbox.read_errorlevel(os.path.join(session.tools_dir, "RC.TXT")),
                    open(os.path.join(c, tess, "phones.dat"), "rb").read(), number("FREE.TXT"),
                    number("AFTER.TXT"))
        finally:
            session.remove()

    full = run("FULL", [])
    if full is None or full[3] is None:
        print("FAIL DOSBox did not end, or MEMFREE said nothing")
        return 1
    # LOADFIX takes whole KB, and 32 bytes more; take what leaves at most
    # 96 KB.
    loadfix_kb = -(-(full[3] - 32 - FREE_LIMIT) // 1024)
    low = run("LOW", ["loadfix -%d > NUL" % loadfix_kb])
    if low is None:
        print("FAIL DOSBox did not end")
        return 1
    problems = []
    need = needed_memory(binary)
    free = low[3]
    if free is None or not need <= free <= FREE_LIMIT or free >= need + BLOCK_BUFFER:
        problems.append("free memory %s: not in [%d, %d] below %d, the program and its buffer"
                        % (free, need, FREE_LIMIT, need + BLOCK_BUFFER))
    for name, (_, rc, phones_dat, before, after) in (("all", full), ("low", low)):
        # DOS frees the program's blocks, the buffer's among them.
        if before is None or after != before:
            problems.append("%s memory: %s bytes free before the run, %s after" % (name, before, after))
        if rc != 0:
            problems.append("%s memory: errorlevel %s" % (name, rc))
        if phones_dat != expected:
            problems.append("%s memory: PHONES.DAT is not the expected list" % name)
    if full[0] != low[0]:
        problems.append("the output differs: %r, %r" % (full[0], low[0]))
    print(("FAIL " if problems else "ok   ") +
          "a full-size run with %s bytes free (the program needs %d) as with all memory"
          % (free, need) + (": " + "; ".join(problems) if problems else ""))
    print("%d passed, %d failed" % (0 if problems else 1, 1 if problems else 0))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
