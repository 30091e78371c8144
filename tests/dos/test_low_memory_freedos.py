#!/usr/bin/env python3
"""The DOS program with little conventional memory free, under FreeDOS in
QEMU: the sample BBS (examples/bbs) run with 96 KB free must give the same
PHONES.DAT and output as the Linux program, and so must a full-size board
(the benchmark's typical input, 32,766 records), read record by record
since 96 KB leave no room for the block buffer.

    test_low_memory.py DOVRIK.EXE LINUX-DOVRIK [KB]

LOWMEM.COM (lowmem.S) takes all the free memory but KB (default 96) and
runs the program in what is left, as LOADFIX does in DOSBox.  A run with
room to spare (256 KB) comes first, under LOWMEM as well: it shows that
LOWMEM itself leaves a program able to run, so that a failure at KB is the
program's.  Skipped (exit 77) where FreeDOS or QEMU is missing.
"""

import os
import random
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.dont_write_bytecode = True

import freedos  # noqa: E402

sys.path.insert(0, os.path.join(REPO, "tools"))
import make_bench_inputs  # noqa: E402

SAMPLE = os.path.join(REPO, "examples", "bbs")
ROOMY = 256
TIMEOUT = 180


def sample_copy(dest):
    shutil.copytree(SAMPLE, dest)
    os.remove(os.path.join(dest, "users.txt"))
    return dest


def main():
    binary, linux = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    kb = int(sys.argv[3]) if len(sys.argv) > 3 else 96
    skip = freedos.skip_if_missing()
    if skip:
        return skip
    scratch = tempfile.mkdtemp(prefix="dovrik-lowmem-")
    try:
        bbs = sample_copy(os.path.join(scratch, "bbs"))
        proc = subprocess.run([linux, "node1", "tessaly", "20"], cwd=bbs,
                              stdin=subprocess.DEVNULL, capture_output=True)
        if proc.returncode != 0:
            print("FAIL the Linux program ended with %d on the sample" % proc.returncode)
            return 1
        want_out = proc.stdout
        with open(os.path.join(bbs, "tessaly", "phones.dat"), "rb") as f:
            want_phones = f.read()
    finally:
        shutil.rmtree(scratch, ignore_errors=True)

    rng = random.Random("%d/typical" % make_bench_inputs.SEED)
    records, lines_, phones_ = make_bench_inputs.make_typical(rng)
    full_users = make_bench_inputs.user_file(rng, records, phones_)
    full_old = make_bench_inputs.phone_file(lines_)
    full_new = make_bench_inputs.phone_file(make_bench_inputs.model_run(lines_, phones_))
    level = make_bench_inputs.LEVEL

    def full_copy(dest):
        os.makedirs(os.path.join(dest, "NODE1", "MWORK"))
        os.makedirs(os.path.join(dest, "TESSALY"))
        with open(os.path.join(dest, "NODE1", "MWORK", "USERS.DAT"), "wb") as f:
            f.write(full_users)
        with open(os.path.join(dest, "TESSALY", "PHONES.DAT"), "wb") as f:
            f.write(full_old)

    # KB of free memory, the board, its level, the PHONES.DAT it must give.
    runs = [(ROOMY, "sample", 20, want_phones), (kb, "sample", 20, want_phones),
            (kb, "full-size", level, full_new)]
    with freedos.Session() as session:
        os.makedirs(os.path.join(session.c, "BIN"))
        os.makedirs(os.path.join(session.c, "OUT"))
        shutil.copyfile(binary, os.path.join(session.c, "BIN", "DOVRIK.EXE"))
        lines = []
        for n, (size, board, run_level, _) in enumerate(runs):
            (sample_copy if board == "sample" else full_copy)(os.path.join(session.c, "S%d" % n))
            lines += ["cd \\S%d" % n,
                      "A:\\LOWMEM.COM %d C:\\BIN\\DOVRIK.EXE NODE1 TESSALY %d <NUL >C:\\OUT\\S%d.OUT"
                      % (size, run_level, n),
                      freedos.save_errorlevel("C:\\OUT\\S%d.ERR" % n)]
        finished = session.run(["c:"] + lines, timeout=TIMEOUT)
        results = []
        for n, (size, board, _, want) in enumerate(runs):
            out = session.after("OUT\\S%d.OUT" % n) or b""
            level = freedos.read_errorlevel(session.after("OUT\\S%d.ERR" % n))
            phones = session.after("S%d\\TESSALY\\PHONES.DAT" % n)
            problems = []
            if level is None and not finished:
                problems.append("FreeDOS did not finish: killed after %d s" % TIMEOUT)
            if out != want_out:
                problems.append("output %r, the Linux program's %r" % (out, want_out))
            if level != 0:
                problems.append("errorlevel %s" % level)
            if phones != want:
                problems.append("PHONES.DAT is not the expected list")
            results.append(("the %s board with %d KB free" % (board, size), problems))
        return freedos.report(results)


if __name__ == "__main__":
    sys.exit(main())
