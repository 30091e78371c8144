#!/usr/bin/env python3
"""A node rewrites user records while runs read a full-size USERS.DAT.

USERS.DAT holds 32,766 records (8 MB).  A writer process updates watched
records in place again and again, as a node updates a user: version k of
record r holds a phone made of r and a number v(r, k).  The node takes the
user's level below the minimum, writes the new phone, and puts the level
back, so that the record never holds a qualifying level with half a phone
(one read of a file is not atomic against a write on Linux, and a record
read alone may show either field old and the other new).  The watched
records lie across the whole file, many of them at or next to the edges of
the blocks of 128, 255 and 256 records.

Every phone a run merges must be one that its record held at some moment:
a version the writer had written (or the first), of the record the phone
names, whole; never parts of two versions, as a record put together from
two reads would give; and no record twice.
Usage: test_concurrent_records.py [--emulator COMMAND] DOVRIK"""

import os
import re
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import bbs  # noqa: E402
import emulator  # noqa: E402

EMULATOR = emulator.take(sys.argv)
BINARY = os.path.abspath(sys.argv[1])
RECORDS = 32766
RUNS = 40
MAX_WRITES = 50_000_000


def version(r, k):
    return (r * 7919 + k * 104729) % 1000000


def phone(r, k):
    return b"%05d-%06d" % (r, version(r, k))


def record(r, k):
    body = bytearray(bbs.RECORD_SIZE)
    body[:20] = b"USER %05d VER %05d" % (r, k % 100000)
    body[bbs.PHONE_OFFSET:bbs.PHONE_OFFSET + 12] = phone(r, k)
    body[bbs.LEVEL_OFFSET:bbs.LEVEL_OFFSET + 2] = (20).to_bytes(2, "little")
    return bytes(body)


def watched_records():
    edges = set()
    for size in (128, 255, 256):
        for k in range(1, RECORDS // size + 1):
            edges.update(r for r in (k * size - 1, k * size) if r < RECORDS)
    picked = sorted(edges)[::2] + list(range(3, RECORDS, 97))
    return sorted(set(picked))[:2800]


def writer(path, watched, stop, counts_path):
    counts = {r: 0 for r in watched}
    fd = os.open(path, os.O_WRONLY)
    i = 0
    for i in range(MAX_WRITES):
        if i % 256 == 0 and os.path.exists(stop):
            break
        r = watched[(i * 40503) % len(watched)]
        counts[r] += 1
        at = r * bbs.RECORD_SIZE
        os.pwrite(fd, (5).to_bytes(2, "little"), at + bbs.LEVEL_OFFSET)
        os.pwrite(fd, phone(r, counts[r]), at + bbs.PHONE_OFFSET)
        os.pwrite(fd, (20).to_bytes(2, "little"), at + bbs.LEVEL_OFFSET)
    os.close(fd)
    with open(counts_path, "w") as f:
        f.write("%d\n" % i + "".join("%d %d\n" % item for item in counts.items()))


def main():
    watched = watched_records()
    problems = []
    merged = 0
    with tempfile.TemporaryDirectory() as root:
        scene = bbs.Bbs(os.path.join(root, "bbs"), records=1, old_count=0, added_count=0)
        content = bytearray(RECORDS * bbs.RECORD_SIZE)
        for r in watched:
            content[r * bbs.RECORD_SIZE:(r + 1) * bbs.RECORD_SIZE] = record(r, 0)
        with open(scene.users, "wb") as f:
            f.write(content)
        stop = os.path.join(root, "stop")
        counts_path = os.path.join(root, "counts")
        pid = os.fork()
        if pid == 0:
            try:
                writer(scene.users, watched, stop, counts_path)
            finally:
                os._exit(0)
        results = []
        for run in range(RUNS):
            scene.reset(b"")
            code, shown = scene.run(EMULATOR + [BINARY])
            if code != 0 or shown != bbs.PROGRESS:
                problems.append(f"run {run}: exit {code}, output {shown[-60:]!r}")
            results.append(open(scene.phones, "rb").read())
        open(stop, "w").close()
        _, status = os.waitpid(pid, 0)
        if status != 0:
            problems.append(f"the writer failed ({status})")
        with open(counts_path) as f:
            writes, *lines = f.read().splitlines()
        written = dict(tuple(map(int, line.split())) for line in lines)

    held = {r: {version(r, k) for k in range(written[r] + 1)} for r in watched}
    for run, result in enumerate(results):
        lines = result.split(b"\r\n")
        if lines[-1] != b"":
            problems.append(f"run {run}: PHONES.DAT does not end with a line end")
        seen = set()
        for line in lines[:-1]:
            m = re.fullmatch(rb"(\d{5})-(\d{6})", line)
            if not m:
                problems.append(f"run {run}: a phone no record held: {line!r}")
                continue
            r, v = int(m.group(1)), int(m.group(2))
            if r not in held or v not in held[r]:
                problems.append(f"run {run}: record {r} never held {line!r}")
            if r in seen:
                problems.append(f"run {run}: record {r} merged twice")
            seen.add(r)
        merged += len(seen)
        if len(seen) < len(watched) // 4:
            problems.append(f"run {run}: only {len(seen)} of {len(watched)} records merged")
    if int(writes) < 10 * RUNS:
        problems.append(f"the writer wrote only {writes} records")
    name = (f"{RUNS} runs over {len(watched)} watched records of {RECORDS}, "
            f"{writes} rewrites during them, {merged} phones merged")
    return bbs.finish([bbs.outcome(name, problems[:5])])


if __name__ == "__main__":
    sys.exit(main())
