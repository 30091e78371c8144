#!/usr/bin/env python3
"""Runs while BBS nodes go on using both files, as they do every night.

Writer processes rewrite 256-byte records of a full USERS.DAT (32,766
records, 8 MB) in place, the way a node updates a user: most keep their
phone and level and change other fields, and some records switch their
level between 0 and 20, so that their phone is added or not depending on the
moment the run reads them.  Reader processes open and read PHONES.DAT whole,
over and over.  Between runs the test puts one of two lists in place (by a
rename), so that each run changes the file.

Each run must end with exit code 0 and the list it read: the installed list,
the phones added at level 20, and any of the switching phones, in order.
Every read of a reader must be the exact bytes of a list put in place, by
the test or by a completed run: never a partial file.  Between runs the test
waits until every writer has rewritten records since the last run, so each
run meets writers at work; a child that fails exits non-zero and fails the
test, and at the end USERS.DAT must hold records rewritten by every writer.
Usage: test_concurrent_nodes.py [--emulator COMMAND] DOVRIK"""

import hashlib
import mmap
import os
import random
import re
import struct
import sys
import tempfile
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import bbs  # noqa: E402
import emulator  # noqa: E402

EMULATOR = emulator.take(sys.argv)
BINARY = os.path.abspath(sys.argv[1])
RECORDS = 32766
RUNS = 16
WRITERS = 2
READERS = 2
# Each loop also ends when the test is done; these bounds only stop a
# runaway.
MAX_WRITES = 20_000_000
MAX_READS = 2_000_000
SWITCHING = [10001 + 2 * k for k in range(20)]


def fork(body):
    """A child running body(): exit status 0 when it returns, 1 when it
    raises (after its traceback)."""
    pid = os.fork()
    if pid == 0:
        status = 1
        try:
            body()
            status = 0
        except BaseException:
            traceback.print_exc()
        finally:
            os._exit(status)
    return pid


# The records each writer has rewritten so far, one 64-bit count each, in
# memory the children share with the test.
PROGRESS = mmap.mmap(-1, 8 * WRITERS)


def rewrites(w):
    return struct.unpack_from("<Q", PROGRESS, 8 * w)[0]


def writer_name(w):
    return b"BY WRITER %d" % w


def writer(scene, switching_at, stop, seed):
    rng = random.Random(seed)
    fd = os.open(scene.users, os.O_WRONLY)
    for i in range(MAX_WRITES):
        if i % 64 == 0:
            struct.pack_into("<Q", PROGRESS, 8 * seed, i)
            if os.path.exists(stop):
                break
        if rng.random() < 0.5:
            r = rng.choice(switching_at)
            number, level = scene.plan[r][0], rng.choice((0, 20))
        else:
            r = rng.randrange(RECORDS)
            number, level = scene.plan[r]
        name = b"USER %d CALL %d " % (r, i) + writer_name(seed)
        os.pwrite(fd, bbs.user_record(number, level, name), r * bbs.RECORD_SIZE)
    os.close(fd)


def reader(scene, stop, result):
    seen = set()
    reads = missing = 0
    for _ in range(MAX_READS):
        if os.path.exists(stop):
            break
        try:
            with open(scene.phones, "rb") as f:
                seen.add(hashlib.sha1(f.read()).hexdigest())
        except FileNotFoundError:
            missing += 1
        reads += 1
    with open(result, "w") as f:
        f.write(f"{reads} {missing}\n" + "".join(h + "\n" for h in seen))


def put_in_place(scene, content, spare):
    with open(spare, "wb") as f:
        f.write(content)
    os.chmod(spare, bbs.MODE)
    os.rename(spare, scene.phones)


def list_problems(content, expected_base):
    """The list must be the base and some of the switching phones, in order."""
    lines = content.split(b"\r\n")
    if lines[-1] != b"" or any(not re.fullmatch(rb"555-\d{8}", line) for line in lines[:-1]):
        return ["PHONES.DAT is not a list of whole lines"]
    numbers = [int(line[4:]) for line in lines[:-1]]
    if numbers != sorted(set(numbers)):
        return ["PHONES.DAT is out of order or holds duplicates"]
    if set(numbers) - set(SWITCHING) != expected_base:
        return ["PHONES.DAT lacks or adds phones"]
    return []


def main():
    with tempfile.TemporaryDirectory() as root:
        scene = bbs.Bbs(os.path.join(root, "bbs"), records=RECORDS)
        switching_at = [7 + 1637 * k for k in range(len(SWITCHING))]
        with open(scene.users, "r+b") as f:
            for r, number in zip(switching_at, SWITCHING):
                scene.plan[r] = (number, 0)
                f.seek(r * bbs.RECORD_SIZE)
                f.write(bbs.user_record(number, 0))
        lists = [scene.old_numbers, scene.old_numbers[::3]]
        stop = os.path.join(root, "stop")
        spare = os.path.join(root, "spare")
        results = [os.path.join(root, f"reader{i}") for i in range(READERS)]

        writers = [fork(lambda i=i: writer(scene, switching_at, stop, i)) for i in range(WRITERS)]
        children = writers + [fork(lambda r=r: reader(scene, stop, r)) for r in results]
        dead = {}

        def await_writers(since):
            """Waits until each writer has rewritten records since `since`;
            False when one has ended instead."""
            while True:
                for w, pid in enumerate(writers):
                    if pid not in dead:
                        done, status = os.waitpid(pid, os.WNOHANG)
                        if done:
                            dead[pid] = status
                if dead:
                    return False
                if all(rewrites(w) > since[w] for w in range(WRITERS)):
                    return True
                time.sleep(0.001)

        valid = {hashlib.sha1(scene.old).hexdigest()}
        problems = []
        lengths = set()
        for run in range(RUNS):
            if not await_writers([rewrites(w) for w in range(WRITERS)]):
                problems.append(f"run {run}: a writer ended before it")
                break
            installed = lists[run % 2]
            content = bbs.phone_lines(installed)
            put_in_place(scene, content, spare)
            valid.add(hashlib.sha1(content).hexdigest())
            code, shown = scene.run(EMULATOR + [BINARY])
            result = open(scene.phones, "rb").read()
            valid.add(hashlib.sha1(result).hexdigest())
            if code != 0 or shown != bbs.PROGRESS:
                problems.append(f"run {run}: exit {code}, output {shown[-60:]!r}")
            problems += [f"run {run}: {p}" for p in
                         list_problems(result, set(installed) | set(scene.added_numbers))]
            problems += [f"run {run}: {p}" for p in scene.phones_problems({result})]
            if scene.others():
                problems.append(f"run {run}: beside PHONES.DAT: {scene.others()}")
            lengths.add(len(result))

        open(stop, "w").close()
        for pid in children:
            status = dead[pid] if pid in dead else os.waitpid(pid, 0)[1]
            if status != 0:
                problems.append(f"a {'writer' if pid in writers else 'reader'} failed (status {status})")
        with open(scene.users, "rb") as f:
            users = f.read()
        by_writer = [users.count(writer_name(w)) for w in range(WRITERS)]
        if not all(by_writer):
            problems.append(f"records rewritten by each writer, found in USERS.DAT: {by_writer}")
        reads = 0
        for path in results:
            with open(path) as f:
                first, *hashes = f.read().splitlines()
            count, missing = map(int, first.split())
            reads += count
            if missing:
                problems.append(f"a reader found no PHONES.DAT {missing} times")
            if not set(hashes) <= valid:
                problems.append(f"a reader saw {len(set(hashes) - valid)} partial or unknown lists")
        if os.path.getsize(scene.users) != RECORDS * bbs.RECORD_SIZE:
            problems.append("USERS.DAT changed size")
    name = (f"{RUNS} runs, {WRITERS} writers, {READERS} readers ({reads} reads, "
            f"{len(lengths)} list lengths; rewrites per writer {[rewrites(w) for w in range(WRITERS)]}, "
            f"their records in USERS.DAT {by_writer})")
    return bbs.finish([bbs.outcome(name, problems[:5])])


if __name__ == "__main__":
    sys.exit(main())
