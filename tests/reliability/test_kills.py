#!/usr/bin/env python3
"""SIGKILL at random moments of the writing stage, many times over.

After each kill PHONES.DAT is the old list or the new one, with its mode
kept.  Nothing can remove the fresh file of a killed run: it may stay
behind, hidden, named after that run's pid, holding a part of the new list.
The next run must then succeed with the right list and leave the leftover
as it is: no run removes another's fresh file, since a run in progress on
another machine sharing the folder cannot be told from a dead one.

Last, leftovers under the very names the next run tries first (its own pid:
a pid comes round again), among them a directory and a planted link: the
run takes the next free name and touches none of them.
DOVRIK_SEED repeats a draw.  Usage: test_kills.py DOVRIK"""

import os
import random
import statistics
import sys
import tempfile
import time
from collections import Counter

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bbs  # noqa: E402

BINARY = os.path.abspath(sys.argv[1])
SEED = int(os.environ.get("DOVRIK_SEED", random.randrange(1 << 32)))
rng = random.Random(SEED)
KILLS = 200


def writing_stage_length(scene):
    lengths = []
    for _ in range(5):
        scene.reset()
        proc = scene.start(BINARY)
        bbs.read_to_writing_line(proc)
        announced = time.perf_counter()
        proc.stdout.read()
        if proc.wait() != 0:
            raise SystemExit("a clean run failed; nothing to kill")
        lengths.append(time.perf_counter() - announced)
    return statistics.median(lengths)


def leftover_problems(scene, names, contents):
    problems = []
    if scene.others() != names:
        problems.append(f"beside PHONES.DAT: {scene.others()}, expected {names}")
    else:
        for name, content in zip(names, contents):
            if open(os.path.join(scene.tessaly, name), "rb").read() != content:
                problems.append(f"the leftover {name} changed")
    return problems


def kill_once(scene, writing, tally):
    scene.reset()
    proc = scene.start(BINARY)
    bbs.read_to_writing_line(proc)
    time.sleep(rng.uniform(0, writing))
    proc.kill()
    proc.stdout.read()
    code = proc.wait()

    problems = scene.phones_problems({scene.new} if code == 0 else {scene.old, scene.new})
    left = scene.others()
    pattern = bbs.fresh_file_pattern(proc.pid)
    if len(left) > 1 or any(not pattern.fullmatch(name) for name in left):
        problems.append(f"beside PHONES.DAT: {left}")
        return problems
    contents = [open(os.path.join(scene.tessaly, name), "rb").read() for name in left]
    if contents and not scene.new.startswith(contents[0]):
        problems.append("the leftover holds no part of the new list")
    if code == 0:
        tally["ended before the kill"] += 1
        return problems
    if left:
        tally["left a fresh file"] += 1
    elif open(scene.phones, "rb").read() == scene.new:
        tally["after the rename"] += 1
    else:
        tally["before the fresh file"] += 1

    code, shown = scene.run(BINARY)
    if code != 0 or shown != bbs.PROGRESS:
        problems.append(f"the next run: exit {code}, output {shown[-60:]!r}")
    problems += scene.phones_problems({scene.new})
    problems += leftover_problems(scene, left, contents)
    return problems


def check_kills(root):
    scene = bbs.Bbs(root)
    writing = writing_stage_length(scene)
    tally = Counter()
    problems = []
    for _ in range(KILLS):
        problems += kill_once(scene, writing, tally)
    where = ", ".join(f"{n} {stage}" for stage, n in sorted(tally.items()))
    print(f"the writing stage takes {writing * 1000:.1f} ms")
    return bbs.outcome(f"SIGKILL x{KILLS}, each followed by a run ({where})", problems[:3])


def check_own_pid_names(root):
    scene = bbs.Bbs(root)
    victim = os.path.join(root, "victim")
    with open(victim, "wb") as f:
        f.write(b"not to be touched\r\n")
    junk = b"555-99999999\r\n"

    def plant():
        # In the child, before the program starts: the pid is the run's own.
        prefix = os.path.join(scene.tessaly, ".phones.dat.dovrik-%d-" % os.getpid())
        with open(prefix + "0", "wb") as f:
            f.write(junk)
        os.symlink("../victim", prefix + "1")
        os.mkdir(prefix + "2")

    proc = scene.start(BINARY, preexec_fn=plant)
    shown = proc.stdout.read()
    code = proc.wait()
    problems = []
    if code != 0 or shown != bbs.PROGRESS:
        problems.append(f"exit {code}, output {shown[-60:]!r}")
    problems += scene.phones_problems({scene.new})
    prefix = ".phones.dat.dovrik-%d-" % proc.pid
    if scene.others() != [prefix + "0", prefix + "1", prefix + "2"]:
        problems.append(f"beside PHONES.DAT: {scene.others()}")
    else:
        base = os.path.join(scene.tessaly, prefix)
        if open(base + "0", "rb").read() != junk:
            problems.append("the leftover file changed")
        if os.readlink(base + "1") != "../victim" or open(victim, "rb").read() != b"not to be touched\r\n":
            problems.append("the planted link or its target changed")
        if not os.path.isdir(base + "2") or os.listdir(base + "2"):
            problems.append("the leftover directory changed")
    return bbs.outcome("leftovers under the run's own pid, a planted link among them", problems)


def main():
    print(f"seed {SEED}")
    with tempfile.TemporaryDirectory() as root:
        results = [check_kills(os.path.join(root, "kills")),
                   check_own_pid_names(os.path.join(root, "own-pid"))]
    return bbs.finish(results)


if __name__ == "__main__":
    sys.exit(main())
