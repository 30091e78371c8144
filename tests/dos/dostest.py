"""What the DOS program's tests share on either emulator (dosbox.py,
freedos.py): the program's progress lines and fatal report as patterns, the
sample board, and the lines a test prints for its cases."""

import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.normpath(os.path.join(HERE, "..", ".."))
SAMPLE = os.path.join(REPO, "examples", "bbs")

sys.path.insert(0, os.path.join(HERE, "..", "support"))
import report_sites  # noqa: E402

PROGRESS_LINES = [b"Now loading PHONES.DAT", b"Now loading phones from USERS.DAT",
                  b"Now removing duplicate phone numbers", b"Now removing null values",
                  b"Now writing out new PHONES.DAT"]


def progress(count=len(PROGRESS_LINES)):
    """The first count progress lines, as bytes."""
    return b"".join(line + b"\r\n" for line in PROGRESS_LINES[:count])


PROGRESS = progress()


def fatal(message, site=None):
    """The fatal report, with the blank line before it, as a pattern: at
    the address of site (tests/support/report_sites.txt), or at any."""
    at = re.escape(report_sites.address(site)) if site else rb"[0-9A-F]{4}:[0-9A-F]{4}"
    return rb"\r\n" + re.escape(message + report_sites.LEAD) + at + rb"\r\n"


def report(results):
    """Prints one line per (name, problems) and the totals; the exit status."""
    failed = 0
    for name, problems in results:
        print(("FAIL " if problems else "ok   ") + name
              + (": " + "; ".join(problems) if problems else ""))
        failed += bool(problems)
    print("%d passed, %d failed" % (len(results) - failed, failed))
    return 1 if failed else 0
