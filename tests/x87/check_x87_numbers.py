#!/usr/bin/env python3
"""The DOS program reads the security level on the x87, the host build with
SSE doubles; both must give every word the same outcome.

The x87's registers are wider than a double, so the same source can round
differently there: start.S sets the precision to double and the DOS build
stores every value with -ffloat-store.  This test proves those two settings
on the host's own x87.  The core's number reader is compiled with the DOS
build's flags (tools/build_dos.sh --flags) by g++ -m16, assembled as 32-bit
code (the very instructions, without the 16-bit size prefixes) and run as a
static i386 Linux program; a host build of it is the reference.  Words: the
unit table of tests/unit/command_line_test.cpp, then words near the
boundaries where extended precision would decide otherwise (halves, the
ends of the 16-bit range, the end of double range), from a fixed seed.

    check_x87_numbers.py [--words N]

Exit status 0 when every outcome agrees, 1 when one differs, 77 (skipped)
when this host cannot run i386 programs.
"""

import argparse
import ast
import os
import random
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
READER = os.path.join(ROOT, "src", "driver", "command_line.cpp")
UNIT_TABLE = os.path.join(ROOT, "tests", "unit", "command_line_test.cpp")
SKIPPED = 77


def run(command, **kwargs):
    subprocess.run(command, check=True, **kwargs)


def dos_flags():
    out = subprocess.run([os.path.join(ROOT, "tools", "build_dos.sh"), "--flags"],
                         check=True, capture_output=True, text=True).stdout
    return out.split()


def build_x87(work):
    """The harness as the DOS build compiles it, as an i386 program."""
    flags = [f for f in dos_flags() if f != "-Werror"]
    objects = []
    for source in (READER, os.path.join(HERE, "number_outcome.cpp"),
                   os.path.join(HERE, "x87_main.cpp")):
        name = os.path.splitext(os.path.basename(source))[0]
        code16 = os.path.join(work, name + ".s")
        code32 = os.path.join(work, name + ".32.s")
        run(["g++", *flags, "-fno-tree-loop-distribute-patterns", "-S", source, "-o", code16])
        with open(code16) as src, open(code32, "w") as dst:
            dst.writelines(line for line in src if line.strip() != ".code16gcc")
        objects.append(os.path.join(work, name + ".o"))
        run(["as", "--32", code32, "-o", objects[-1]])
    program = os.path.join(work, "x87")
    run(["ld", "-m", "elf_i386", "-static", "-e", "_start", *objects, "-o", program])
    return program


def build_host(work):
    program = os.path.join(work, "host")
    run(["g++", "-std=c++20", "-O2", "-fno-exceptions", "-I", os.path.join(ROOT, "src"),
         READER, os.path.join(HERE, "number_outcome.cpp"), os.path.join(HERE, "host_main.cpp"),
         "-o", program])
    return program


def unit_table_words():
    text = open(UNIT_TABLE, encoding="utf-8").read()
    start = text.index("TEST(CommandLineLevel")
    end = text.index("TEST(CommandLineUsage")
    literals = re.findall(r'\{"((?:[^"\\]|\\.)*)"s?,', text[start:end])
    words = [ast.literal_eval('b"' + literal + '"') for literal in literals]
    if len(words) < 100:
        raise SystemExit(f"only {len(words)} words found in {UNIT_TABLE}")
    return words


def boundary_words(count, seed=1):
    rng = random.Random(seed)

    def digits(n):
        return "".join(rng.choice("0123456789") for _ in range(n))

    makers = [
        # halves, exact and just beside, with fractions past 19 digits
        lambda: rng.choice(["", "-"]) + str(rng.randint(0, 33000)) + ".5"
        + "0" * rng.randint(0, 20) + digits(rng.randint(0, 6)),
        # 17 to 24 digits brought into range by the exponent
        lambda: rng.choice(["", "-"]) + digits(rng.randint(17, 24)) + "E-" + str(rng.randint(10, 24)),
        # mantissas at and above 2^63 with the point anywhere
        lambda: (lambda m, p: m[:p] + "." + m[p:])(
            str(rng.randint(2**63, 10**19 - 1)), rng.randint(1, 19)),
        # the end of double range
        lambda: "1." + rng.choice(["7976931348623157", "7976931348623158", "797693134862315708",
                                   "797693134862315807", "8"]) + "E308",
        lambda: digits(rng.randint(1, 3)) + "." + digits(rng.randint(0, 3)) + "E"
        + str(rng.randint(-330, 330)),
        # whole numbers and suffixes around the 16- and 32-bit ranges
        lambda: str(rng.randint(-2**33, 2**33)) + rng.choice(["", "%", "&", "!", "#"]),
        lambda: "&" + rng.choice(["H", "O", ""]) + rng.choice(["", "-", "+"])
        + "".join(rng.choice("0123456789ABCDEF") for _ in range(rng.randint(0, 10)))
        + rng.choice(["", "%", "&"]),
    ]
    return [rng.choice(makers)().encode() for _ in range(count)]


def outcomes(program, words_file):
    out = subprocess.run([program, words_file], check=True, capture_output=True).stdout
    return out.decode("latin-1").splitlines()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--words", type=int, default=5000, help="boundary words besides the unit table")
    args = parser.parse_args()

    words = unit_table_words() + boundary_words(args.words)
    with tempfile.TemporaryDirectory() as work:
        words_file = os.path.join(work, "words")
        with open(words_file, "wb") as f:
            for word in words:
                f.write(bytes([len(word)]) + word)
        host = build_host(work)
        x87 = build_x87(work)
        try:
            on_x87 = outcomes(x87, words_file)
        except OSError as error:
            print(f"skipped: this host cannot run i386 programs ({error})")
            return SKIPPED
        on_host = outcomes(host, words_file)

    differing = [(w, h, x) for w, h, x in zip(words, on_host, on_x87) if h != x]
    if len(on_host) != len(words) or len(on_x87) != len(words):
        differing.append((b"(count)", str(len(on_host)), str(len(on_x87))))
    for word, host_outcome, x87_outcome in differing[:20]:
        print(f"{word!r}: host {host_outcome}, x87 {x87_outcome}")
    print(f"x87 number reader: {len(words)} words, {len(differing)} differing from the host")
    return 1 if differing else 0


if __name__ == "__main__":
    sys.exit(main())
