#!/usr/bin/env python3
"""DOVLOG.EXE, the DOS nightly job's companion, under DOSBox or on FreeDOS
in QEMU: the dated line it appends, the phone count and its warning, the
check for a missing file, the errorlevel it ends with, the words it refuses,
and the log kept to its last 400 lines.  All cases run in one start, each
with files of its own; before each, DOVLOG /E 9 leaves a stale errorlevel
that the case's own must replace.

    test_dovlog.py --target dosbox|freedos DOVLOG.EXE
"""

import argparse
import datetime
import os
import re
import shutil
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True

import dosbox  # noqa: E402
import freedos  # noqa: E402

# A line's date and time as DOS's clock gives them.
STAMP = rb"(\d{4})-(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d) "
USAGE_START = b"Usage: DOVLOG [/F FILE] [/C LIST] [/E LEVEL] [LOG [TEXT]]\r\n"


def numbered(first, last):
    return b"".join(b"line %d\r\n" % n for n in range(first, last + 1))


def phones(n):
    return b"".join(b"555-%07d\r\n" % i for i in range(n))


class Plain(bytes):
    """A line of a log as it was before the run, without a date."""


class Case:
    """words: DOVLOG's command tail; files: {name: bytes} laid out first (a
    name ending in / is a directory, one starting with ! read-only); log:
    the file the case reads back and what it must hold, each line's leading
    date and time as STAMP (expect None: the file must not exist; a line
    None: any line; Plain: a line without a date); out: standard
    output (a prefix)."""

    def __init__(self, name, words, level, log=None, expect=None, files=None, out=b""):
        self.name, self.words, self.level = name, words, level
        self.log, self.expect, self.files, self.out = log, expect, files or {}, out


CASES = [
    Case("a dated line with the text as typed, errorlevel 0",
         r"C1.LOG Dovrik: PHONES.DAT rebuilt, 20/20  spaced", 0,
         "C1.LOG", [b"Dovrik: PHONES.DAT rebuilt, 20/20  spaced"]),
    Case("appended to what the log holds",
         r"C2.LOG second", 0, "C2.LOG", [None, b"second"], files={"C2.LOG": b"first line\r\n"}),
    Case("/C: the list's lines not empty (ended by CR LF, a lone CR or LF; a Ctrl-Z ends them)",
         r"/C C3.DAT C3.LOG rebuilt", 0, "C3.LOG", [b"rebuilt; 5 phones"],
         files={"C3.DAT": b"a\r\nb\rc\nd\r\n\r\n\r\r\n\n \r\n\x1ae\r\nf\r\n"}),
    Case("/C: a last line without a line end counts",
         r"/c C4.DAT C4.LOG rebuilt", 0, "C4.LOG", [b"rebuilt; 2 phones"],
         files={"C4.DAT": b"555-0001\r\n555-0002"}),
    Case("/C: an empty list", r"/C C5.DAT C5.LOG rebuilt", 0, "C5.LOG", [b"rebuilt; 0 phones"],
         files={"C5.DAT": b""}),
    Case("/C: a list it cannot read is said so, errorlevel unchanged",
         r"/C NOWHERE\PHONES.DAT /E 255 C6.LOG FAILED", 255, "C6.LOG",
         [b"FAILED; phones not counted: cannot read NOWHERE\\PHONES.DAT"]),
    Case("/C: 3000 phones, no warning", r"/C C7.DAT C7.LOG rebuilt", 0, "C7.LOG",
         [b"rebuilt; 3000 phones"], files={"C7.DAT": phones(3000)}),
    Case("/C: 3001 phones, a warning line after it", r"/C C8.DAT C8.LOG rebuilt", 0, "C8.LOG",
         [b"rebuilt; 3001 phones",
          b"WARNING: 3001 phones, over 3000: the list stops growing at about 3220"
          b" (DOVRIK.DOC, Limits)"], files={"C8.DAT": phones(3001)}),
    Case("/E: the line and the errorlevel given", r"/E 255 C9.LOG Dovrik FAILED", 255,
         "C9.LOG", [b"Dovrik FAILED"]),
    Case("/E without a log: only the errorlevel", r"/e 3", 3),
    Case("/E 0 replaces a stale errorlevel", r"/E 0", 0),
    Case("/F: the file is there: nothing written, errorlevel 0",
         r"/F MWORK\USERS.DAT /E 1 C10.LOG no USERS.DAT", 0, "C10.LOG", None,
         files={"MWORK/": None, "MWORK/USERS.DAT": b""}),
    Case("/F: the file is missing: the line, errorlevel 1",
         r"/F C11\USERS.DAT C11.LOG no USERS.DAT", 1, "C11.LOG", [b"no USERS.DAT"],
         files={"C11/": None}),
    Case("/F: missing, with /E 2", r"/F C12.DAT /E 2 C12.LOG no C12.DAT", 2, "C12.LOG",
         [b"no C12.DAT"]),
    Case("/F without a log: only the errorlevel, 1 when missing", r"/F C20.DAT", 1),
    Case("/F without a log: 0 when the file is there", r"/F C21.DAT", 0, files={"C21.DAT": b"x"}),
    Case("/F: a directory of that name is no file", r"/F C13 C13.LOG no C13", 1, "C13.LOG",
         [b"no C13"], files={"C13/": None}),
    Case("the log grows to 499 lines untouched", r"C14.LOG new", 0, "C14.LOG",
         [None] * 498 + [b"new"], files={"C14.LOG": numbered(1, 498)}),
    Case("at 500 lines only the last 400 are kept", r"C15.LOG new", 0, "C15.LOG",
         [Plain(l) for l in numbered(101, 499).splitlines()] + [b"new"],
         files={"C15.LOG": numbered(1, 499)}),
    Case("no words: the usage, errorlevel 255", "", 255, out=USAGE_START),
    Case("an errorlevel over 255 is refused", r"/E 256 C16.LOG x", 255, "C16.LOG", None,
         out=b"DOVLOG: not an errorlevel from 0 to 255: 256\r\n"),
    Case("an option without its value is refused", r"/C", 255,
         out=b"DOVLOG: a value is missing after /C\r\n"),
    Case("an unknown option is refused", r"/Q 1 C17.LOG x", 255, "C17.LOG", None,
         out=b"DOVLOG: no such option: /Q\r\n"),
    Case("a log in a missing directory: said so, errorlevel 255 whatever /E says",
         r"/E 1 NOWHERE\C18.LOG x", 255, out=b"DOVLOG: cannot open the log NOWHERE\\C18.LOG\r\n"),
    Case("a read-only log: said so, errorlevel 255", r"C19.LOG x", 255, "C19.LOG",
         [None], files={"!C19.LOG": b"kept\r\n"}, out=b"DOVLOG: cannot open the log C19.LOG\r\n"),
]


def lay_out(folder, case):
    for name, data in case.files.items():
        read_only = name.startswith("!")
        path = os.path.join(folder, *name.lstrip("!").rstrip("/").split("/"))
        if name.endswith("/"):
            os.makedirs(path, exist_ok=True)
            continue
        with open(path, "wb") as f:
            f.write(data)
        if read_only:
            os.chmod(path, 0o444)


def near_now(match):
    """Whether a line's stamp is a real time within a day of the host's."""
    try:
        stamp = datetime.datetime(*(int(g) for g in match.groups()))
    except ValueError:
        return False
    return abs(stamp - datetime.datetime.now()) < datetime.timedelta(days=1)


def check(case, out, level, log):
    problems = []
    if level != case.level:
        problems.append("errorlevel %s, expected %d" % (level, case.level))
    if not (out or b"").startswith(case.out) or (case.out == b"" and out):
        problems.append("output %r, expected %r" % (out, case.out))
    if case.log is None:
        return problems
    if case.expect is None:
        if log is not None:
            problems.append("%s was written: %r" % (case.log, log))
        return problems
    if log is None:
        return problems + ["no %s" % case.log]
    lines = log.split(b"\r\n")
    if lines[-1] != b"" or len(lines) - 1 != len(case.expect):
        return problems + ["%s holds %d lines, expected %d: %r"
                           % (case.log, len(lines) - 1, len(case.expect), log[-300:])]
    for got, want in zip(lines, case.expect):
        if want is None:
            continue
        if isinstance(want, Plain):
            if got != want:
                problems.append("%s: line %r, expected %r" % (case.log, got, want))
            continue
        m = re.fullmatch(STAMP + re.escape(want), got)
        if not m:
            problems.append("%s: line %r, expected a dated %r" % (case.log, got, want))
        elif not near_now(m):
            problems.append("%s: %r is not a date and time of today" % (case.log, got))
    return problems


def batch(case_dir, save):
    lines = []
    for n, case in enumerate(CASES):
        lines += [r"%s\DOVLOG.EXE /E 9" % case_dir,
                  r"%s\DOVLOG.EXE %s >%s\OUT\O%d.TXT" % (case_dir, case.words, case_dir, n),
                  save(r"%s\OUT\E%d.TXT" % (case_dir, n))]
    return lines


def dosbox_results(binary):
    with dosbox.Session(prefix="dovrik-dovlog-") as session:
        c = session.folder("c", "c")
        os.mkdir(os.path.join(c, "OUT"))
        shutil.copyfile(binary, os.path.join(c, "DOVLOG.EXE"))
        for case in CASES:
            lay_out(c, case)
        try:
            session.run_to_end(["c:", "cd \\"] + batch("C:", lambda p: "call D:\\ERRLVL.BAT " + p),
                               timeout=120)
        except dosbox.NotFinished as e:
            return [("DOSBox", [str(e)])]

        def read(path):
            try:
                with open(os.path.join(c, *path.split("\\")), "rb") as f:
                    return f.read()
            except OSError:
                return None
        return [(case.name, check(case, read(r"OUT\O%d.TXT" % n),
                                  dosbox.read_errorlevel(os.path.join(c, "OUT", "E%d.TXT" % n)),
                                  read(case.log) if case.log else None))
                for n, case in enumerate(CASES)]


def freedos_results(binary):
    with freedos.Session(prefix="dovrik-dovlog-") as session:
        os.mkdir(os.path.join(session.c, "OUT"))
        shutil.copyfile(binary, os.path.join(session.c, "DOVLOG.EXE"))
        for case in CASES:
            lay_out(session.c, case)
        if not session.run(batch("C:", freedos.save_errorlevel), timeout=120):
            return [("FreeDOS", ["FreeDOS did not finish: killed after 120 s"])]
        read = session.after
        return [(case.name, check(case, read(r"OUT\O%d.TXT" % n),
                                  freedos.read_errorlevel(read(r"OUT\E%d.TXT" % n)),
                                  read(case.log) if case.log else None))
                for n, case in enumerate(CASES)]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--target", choices=("dosbox", "freedos"), required=True)
    parser.add_argument("binary")
    args = parser.parse_args()
    binary = os.path.abspath(args.binary)
    if args.target == "freedos":
        skipped = freedos.skip_if_missing()
        if skipped:
            return skipped
        return freedos.report(freedos_results(binary))
    if dosbox.find_dosbox() is None:
        print("skipped: dosbox is not installed")
        return 77
    return dosbox.dostest.report(dosbox_results(binary))


if __name__ == "__main__":
    sys.exit(main())
