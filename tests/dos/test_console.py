#!/usr/bin/env python3
"""The DOS program's console under DOSBox: the key prompt after a fatal
error, the runs in which no key is awaited, and text on the screen.

    test_console.py DOVRIK.EXE

Nobody types in a headless DOSBox, so KEYSTUF.COM plays the keyboard: it
puts keys in the BIOS buffer as typed ahead, and holds others back for the
program's blocking reads.  What the program showed is read from the text
screen by SCRDUMP.COM after it ends, and GETKEY.COM then takes the next
key, which shows how many keys the program consumed.
"""

import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
sys.dont_write_bytecode = True

import dosbox  # noqa: E402
from dostest import PROGRESS_LINES, report_sites  # noqa: E402
import make_users_dat  # noqa: E402

sys.path.insert(0, os.path.join(HERE, "..", "conformance"))
import run_cases  # noqa: E402

# 99999: out of range once rounded.
REPORT = re.escape(b"Overflow" + report_sites.LEAD + report_sites.address("level.range"))
PROMPT = re.escape(b"Hit any key to return to system")
PROGRESS = [re.escape(line) for line in PROGRESS_LINES]
OVERFLOW = "node1 tessaly 99999"
# The not-available message for this directory takes two rows.
LONG_DIR = "\\".join(["LONGDIR%d" % i for i in range(1, 8)])


def teletype(text):
    """The rows a console shows after text: a row that fills up goes on in
    the next, and at the bottom the screen scrolls up."""
    rows, row, column = [bytearray()], 0, 0
    for byte in text:
        if byte == 0x0D:
            column = 0
        elif byte == 0x0A:
            row += 1
        else:
            rows[row][column:column + 1] = bytes([byte])
            column += 1
            if column == dosbox.SCREEN_COLUMNS:
                row, column = row + 1, 0
        while len(rows) <= row:
            rows.append(bytearray())
    top = max(0, len(rows) - dosbox.SCREEN_ROWS)
    return [re.escape(bytes(r).rstrip(b" ")) for r in rows[top:]]


def usage():
    defines = {}
    common = os.path.join(HERE, "..", "conformance", "cases", "common.txt")
    run_cases.parse_file(common, defines)
    return run_cases.to_bytes("{usage}", defines)


class Scenario:
    """KEYSTUF's two words, the program's runs (words and redirections),
    and what must come of them: the screen's rows from the top (regular
    expressions; the rest blank), the redirected output, the last run's
    errorlevel, and the key left for GETKEY."""

    def __init__(self, name, keys, runs, screen, exit, key_left, output=None):
        self.name, self.keys, self.runs = name, keys, runs
        self.screen, self.exit, self.key_left, self.output = screen, exit, key_left, output


SCENARIOS = [
    # "ab" is typed ahead and must be discarded; "x" answers the prompt.
    Scenario("key prompt: one key awaited, typed-ahead keys discarded",
             keys="ab xyz", runs=[OVERFLOW],
             screen=[b"", REPORT, b"", PROMPT], exit=255, key_left=b"y"),
    # A prompt here would wait on NUL, which hangs DOSBox: the kill shows it.
    Scenario("standard input from NUL: report, no prompt",
             keys="- y", runs=[OVERFLOW + " <NUL"],
             screen=[b"", REPORT], exit=255, key_left=b"y"),
    Scenario("standard output to a file: report there, no prompt",
             keys="- y", runs=[OVERFLOW + " >D:\\OUT.TXT"],
             screen=[], exit=255, key_left=b"y",
             output=rb"\r\n" + REPORT + rb"\r\n"),
    Scenario("a normal run on the console awaits no key",
             keys="- y", runs=["node1 tessaly 20"],
             screen=PROGRESS, exit=0, key_left=b"y"),
    Scenario("a full row goes on in the next, a full screen scrolls",
             keys="- y", runs=["", "", "node1 " + LONG_DIR],
             screen=teletype(usage() * 2 + b"Now loading PHONES.DAT\r\n" + LONG_DIR.encode()
                             + b"\\phones.dat is not available.  Returning to system.\r\n"),
             exit=1, key_left=b"y"),
]


def run(s, session):
    drive_c = session.folder("c", "c")
    os.makedirs(os.path.join(drive_c, "node1", "mwork"))
    os.makedirs(os.path.join(drive_c, "tessaly"))
    with open(os.path.join(drive_c, "node1", "mwork", "users.dat"), "wb") as f:
        f.write(make_users_dat.render_listing("555-000-0001  20"))
    with open(os.path.join(drive_c, "tessaly", "phones.dat"), "wb") as f:
        f.write(b"555-000-0002\r\n")
    lines = ["cls", "D:\\KEYSTUF.COM " + s.keys, "c:"]
    lines += ["D:\\DOVRIK.EXE " + run for run in s.runs]
    lines += ["call D:\\ERRLVL.BAT D:\\ERR.TXT",
              "D:\\SCRDUMP.COM >D:\\SCREEN.TXT",
              "D:\\GETKEY.COM >D:\\KEY.TXT"]
    session.run_to_end(lines, timeout=30)

    problems = []
    exit_code = session.errorlevel("ERR.TXT")
    if exit_code != s.exit:
        problems.append("exit code %s, expected %d" % (exit_code, s.exit))
    rows = dosbox.screen_rows(session.read("SCREEN.TXT") or b"")
    wanted = s.screen + [b""] * (len(rows) - len(s.screen))
    for n, (pattern, row) in enumerate(zip(wanted, rows)):
        if not re.fullmatch(pattern, row):
            problems.append("screen row %d is %r" % (n, row))
            break
    if s.output is not None and not re.fullmatch(s.output, session.read("OUT.TXT") or b""):
        problems.append("standard output %r" % session.read("OUT.TXT"))
    key = session.read("KEY.TXT")
    if key != s.key_left:
        problems.append("the key left was %r, expected %r" % (key, s.key_left))
    return problems


if __name__ == "__main__":
    sys.exit(dosbox.scenario_main(SCENARIOS, run, "dovrik-console-"))
