#!/usr/bin/env python3
"""Make the inputs of the full-size benchmark (bench/run_bench.py).

Each input is a small BBS tree in a directory of its own:

    NAME/node1/mwork/users.dat   the user file
    NAME/phones.orig             PHONES.DAT as it stands before a run
    NAME/expected.dat            PHONES.DAT as a correct run leaves it
    NAME/tess/                   where the benchmark puts phones.dat

and OUT/inputs.json lists them with the security level to run them at.

The inputs (security level 20; 10 is below it, 20 to 100 qualify):

  typical   32,766 records, 3,000 of them qualifying, their phones in
            random order; PHONES.DAT holds 200 sorted lines, half of which
            are phones of qualifying users too.
  worst     32,766 records, 3,000 qualifying, whose phones ascend in record
            order, each above every entry before it (the 200 lines
            included): a scan from the first position walks the whole list
            each time.
  few       32,766 records, 20 qualifying; the same 200 lines.
  small     50 records, 10 qualifying; 20 lines.

Sizes: the list holds every line and every qualifying phone until the
duplicates go, at 18 bytes an entry (the 12 bytes made even plus 2, and 4
bytes of room).  200 + 3,000 = 3,200 entries take 57,644 bytes of the data
area's 59,056; the run's paths and buffers need the rest.  About 3,240
entries end the run with "Out of string space", so raise either count only
with that in mind.

Every user file holds exactly 32,766 whole records (or 50): the walk reads
all of them, then one more read meets the end and counts as an all-zero
record, whose level 0 keeps it out of the list.

expected.dat comes from a literal model of the list operations (linear scan,
neighbour duplicates, the three null values), not from the program.
"""

import argparse
import json
import os
import random
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import make_users_dat  # noqa: E402

RECORDS = 32766
LEVEL = 20
BELOW = 10
SEED = 1987


def phone(area, exchange, number):
    return b"%03d-%03d-%04d" % (area, exchange, number)


def random_phones(rng, count, area_low, area_high):
    """count distinct random phones with an area code in the range."""
    seen = set()
    out = []
    while len(out) < count:
        p = phone(rng.randint(area_low, area_high), rng.randint(200, 999), rng.randint(0, 9999))
        if p not in seen:
            seen.add(p)
            out.append(p)
    return out


def user_file(rng, records, qualifying_phones, other_area=(100, 199)):
    """records records; the qualifying phones, in the order given, go to
    records spread at random over the file."""
    slots = sorted(rng.sample(range(records), len(qualifying_phones)))
    by_slot = dict(zip(slots, qualifying_phones))
    out = bytearray()
    for i in range(records):
        if i in by_slot:
            level = rng.randint(LEVEL, 100)
            ph = by_slot[i]
        else:
            level = BELOW
            ph = phone(rng.randint(*other_area), rng.randint(200, 999), rng.randint(0, 9999))
        name = b"User %05d" % (i + 1)
        out += make_users_dat.make_record(ph, level, name)
    return bytes(out)


def model_run(lines, phones):
    """The list operations, literally: append, insert before the first
    greater entry, drop equal neighbours, drop null values."""
    entries = list(lines)
    for p in phones:
        k = next((i for i, e in enumerate(entries) if p < e), len(entries))
        entries.insert(k, p)
    deduped = [e for i, e in enumerate(entries) if i + 1 == len(entries) or e != entries[i + 1]]
    nulls = (b"", b" " * 12, b"\0" * 12)
    return [e for e in deduped if e not in nulls]


def phone_file(lines):
    return b"".join(l + b"\r\n" for l in lines)


def make_typical(rng):
    phones = random_phones(rng, 3000, 200, 899)
    rng.shuffle(phones)
    lines = sorted(rng.sample(phones, 100) + random_phones(rng, 100, 200, 899))
    return RECORDS, lines, phones


def make_worst(rng):
    lines = sorted(random_phones(rng, 200, 200, 299))
    phones = sorted(random_phones(rng, 3000, 300, 899))
    return RECORDS, lines, phones


def make_few(rng):
    phones = random_phones(rng, 20, 200, 899)
    lines = sorted(random_phones(rng, 200, 200, 899))
    return RECORDS, lines, phones


def make_small(rng):
    phones = random_phones(rng, 10, 200, 899)
    lines = sorted(random_phones(rng, 20, 200, 899))
    return 50, lines, phones


CASES = [
    ("typical", "32,766 records, 3,000 qualifying in random order, 200 lines", make_typical),
    ("worst", "32,766 records, 3,000 qualifying in ascending order, 200 lines", make_worst),
    ("few", "32,766 records, 20 qualifying, 200 lines", make_few),
    ("small", "50 records, 10 qualifying, 20 lines", make_small),
]


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def main(argv=None):
    p = argparse.ArgumentParser(description="Make the inputs of the full-size benchmark.")
    p.add_argument("output", help="directory to fill (created if missing)")
    p.add_argument("--seed", type=int, default=SEED, help="random seed (default %d)" % SEED)
    a = p.parse_args(argv)

    manifest = []
    for name, description, make in CASES:
        rng = random.Random("%d/%s" % (a.seed, name))
        records, lines, phones = make(rng)
        base = os.path.join(a.output, name)
        write(os.path.join(base, "node1", "mwork", "users.dat"), user_file(rng, records, phones))
        write(os.path.join(base, "phones.orig"), phone_file(lines))
        write(os.path.join(base, "expected.dat"), phone_file(model_run(lines, phones)))
        os.makedirs(os.path.join(base, "tess"), exist_ok=True)
        manifest.append({"name": name, "description": description, "level": LEVEL,
                         "records": records, "qualifying": len(phones), "lines": len(lines)})
    with open(os.path.join(a.output, "inputs.json"), "w") as f:
        json.dump(manifest, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
