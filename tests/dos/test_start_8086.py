#!/usr/bin/env python3
"""The processor check of DOVRIK.EXE and of DOVLOG.EXE (beside it), as
built, runs on an 8086 and a 286.

    test_start_8086.py DOVRIK.EXE

Everything from the entry point to the decision (cpu_is_386, the first 386
instruction, in dovrik.elf beside the program) must be 8086 code: no
operand- or address-size prefix, no FS or GS, no 0Fh opcode (a near
conditional jump, among others, from the 386 on) and none of the 80186's
additions, which an 8086 runs as other instructions.  Every jump in it must
stay in it, and the way out of it on an old processor must be the program's
own end (4CFFh), not a fall into the 386 code.  No 286 emulator is at hand;
the 286 runs every 8086 instruction, and this is what shows it.
"""

import os
import re
import struct
import subprocess
import sys

SKIPPED = 77

# 8086 prefixes (segment overrides ES CS SS DS, LOCK, REP).
PREFIXES = {0x26, 0x2E, 0x36, 0x3E, 0xF0, 0xF2, 0xF3}
# First opcode bytes an 8086 does not have, or runs as something else:
# 0F (POP CS on an 8086; the 286 and 386 two-byte opcodes), PUSHA POPA BOUND
# ARPL, the FS GS operand-size and address-size prefixes, PUSH/IMUL with an
# immediate, INS OUTS, shifts by an immediate count, ENTER LEAVE.
NOT_8086 = ({0x0F} | set(range(0x60, 0x70)) | {0xC0, 0xC1, 0xC8, 0xC9})
# MOV to and from a segment register: reg 4 and 5 are FS and GS.
SEGMENT_MOVES = {0x8C, 0x8E}


def symbols(elf):
    out = subprocess.run(["nm", elf], capture_output=True, text=True, check=True).stdout
    table = {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3:
            table[parts[2]] = int(parts[0], 16)
    return table


def instructions(elf, start, stop):
    """(address, bytes, text) of each instruction in [start, stop)."""
    out = subprocess.run(["objdump", "-d", "-m", "i8086", "--start-address=%#x" % start,
                          "--stop-address=%#x" % stop, elf],
                         capture_output=True, text=True, check=True).stdout
    found = []
    for line in out.splitlines():
        m = re.match(r"\s*([0-9a-f]+):\t((?:[0-9a-f]{2} )+)\s*\t?(.*)", line)
        if not m:
            continue
        address = int(m.group(1), 16)
        code = bytes.fromhex(m.group(2))
        if found and found[-1][0] + len(found[-1][1]) == address and not m.group(3):
            # objdump continues a long instruction's bytes on a line of their own
            prev = found.pop()
            found.append((prev[0], prev[1] + code, prev[2]))
            continue
        found.append((address, code, m.group(3).strip()))
    return found


def problems_of(code_list, start, stop):
    """What in the instructions an 8086 could not run as written."""
    problems = []
    for address, code, text in code_list:
        i = 0
        while i < len(code) and code[i] in PREFIXES:
            i += 1
        opcode = code[i] if i < len(code) else None
        where = "%04x: %s  %s" % (address, code.hex(" "), text)
        if opcode is None or opcode in NOT_8086:
            problems.append("not 8086 code: " + where)
        elif opcode in SEGMENT_MOVES and i + 1 < len(code) and (code[i + 1] >> 3) & 7 >= 4:
            problems.append("FS or GS: " + where)
        m = re.match(r"(j\w*|call|loop\w*)\s+([0-9a-f]+)\b", text)
        if m:
            target = int(m.group(2), 16)
            if not start <= target <= stop:
                problems.append("a jump out of the check: " + where)
    if len(code_list) < 2 or code_list[-1][1] != b"\xcd\x21" or code_list[-2][1] != b"\xb8\xff\x4c":
        problems.append("the check does not end with the program's end, mov $0x4cff,%ax; int $0x21")
    return problems


def check_program(binary, elf):
    """The failures of one program's check, and the instructions checked."""
    table = symbols(elf)
    if "_start" not in table or "cpu_is_386" not in table:
        return ["%s names no _start or no cpu_is_386, the start and the end of the check"
                % os.path.basename(elf)], [], 0, 0
    start, stop = table["_start"], table["cpu_is_386"]
    failures = []
    # DOS enters at the header's CS:IP; CS FFF0h is the PSP, so IP is the
    # offset of the code's entry.
    with open(binary, "rb") as f:
        header = f.read(28)
    ip, cs = struct.unpack_from("<HH", header, 20)
    if (cs, ip) != (0xFFF0, start):
        failures.append("DOS enters at %04X:%04X, not at _start (%04X)" % (cs, ip, start))
    checked = instructions(elf, start, stop)
    failures += problems_of(checked, start, stop)
    return failures, checked, start, stop


def main():
    binary = os.path.abspath(sys.argv[1])
    here = os.path.dirname(binary)
    programs = [(binary, os.path.join(here, "dovrik.elf")),
                (os.path.join(here, "DOVLOG.EXE"), os.path.join(here, "dovlog.elf"))]
    for _, elf in programs:
        if not os.path.exists(elf):
            print("skipped: no %s beside %s (tools/build_dos.sh leaves it there)"
                  % (os.path.basename(elf), binary))
            return SKIPPED
    failed = 0
    for program, elf in programs:
        failures, checked, start, stop = check_program(program, elf)
        for failure in failures:
            print("FAIL %s: %s" % (os.path.basename(program), failure))
        print(("FAIL " if failures else "ok   ") + "%s: %d instructions from %04x to %04x are 8086 code"
              % (os.path.basename(program), len(checked), start, stop))
        failed += bool(failures)
    # The checker itself: the encodings the check was once written with.
    for bad in (b"\x0f\x84\x96\x00", b"\x66\xbc\xfc\xff\x00\x00", b"\x6a\x05"):
        if not problems_of([(0x100, bad, "x"), (0x108, b"\xb8\xff\x4c", ""),
                            (0x10b, b"\xcd\x21", "")], 0x100, 0x10d):
            print("FAIL the checker passes %s" % bad.hex(" "))
            failed += 1
    print("%d failed" % failed if failed else "%d passed, 0 failed" % len(programs))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
