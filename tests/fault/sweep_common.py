"""What the three fault sweeps share.

run_faults.py (the POSIX layer), run_faults_win32.py (the Win32 layer, under
wine) and run_dos_faults.py (DOVRIK.EXE under DOSBox) run one program on one
case.  Here is what does not depend on the host: the case, how the program
ends and the progress lines before, the call sites of its reports, the
critical errors, the stages of a run on a host's DOS layer, and the
records' sections.  Each driver keeps what its host does its own way: how
it runs the program, traces and fails a call, and what a failure there may
end as.
"""

import argparse
import difflib
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(REPO, "tools"))
sys.path.insert(0, os.path.join(REPO, "tests", "support"))
import make_users_dat  # noqa: E402
import report_sites  # noqa: E402

# ---- The case ----

ARGS = ["NODE1", "TESSALY", "10"]
# The case's files on a host's file system.
PHONES = "tessaly/phones.dat"
USERS = "node1/mwork/users.dat"
# The input files as the program names them in the not-available message.
NAMES = {"phones": b"TESSALY\\phones.dat", "users": b"NODE1\\mwork\\users.dat"}


def old_phones(shrink=False):
    """PHONES.DAT before the run, 303 lines; `shrink` adds so many null
    values and duplicates that the new list is the shorter."""
    lines = [b"555-0%07d" % (3 * i) for i in range(300)]
    lines[10:10] = [b"", b" " * 12]     # null values, removed
    lines[50:50] = [lines[50]]          # a duplicate neighbour, removed
    if shrink:
        for i in range(0, 300, 3):
            lines[i:i] = [b"", lines[i]]
    return b"".join(line + b"\r\n" for line in lines)


USERS_LISTING = """\
# New phones, taken; phones below the level, skipped; phones already listed.
%generate 30 50 1000
%generate 10 5 2000
%generate 8 20 3
"""
OLD_PHONES = old_phones()
USERS_BYTES = make_users_dat.render_listing(USERS_LISTING)


def remove_tree(root):
    for directory, dirs, files in os.walk(root, topdown=False):
        for name in files:
            os.unlink(os.path.join(directory, name))
        for name in dirs:
            path = os.path.join(directory, name)
            os.unlink(path) if os.path.islink(path) else os.rmdir(path)
    os.rmdir(root)


# ---- The sweep's command line ----

def arguments(doc, scenarios, jobs, record, verbose):
    """A parser of the options every sweep takes, with what --record and -v
    do in this one; its driver adds its own."""
    parser = argparse.ArgumentParser(description=doc.split("\n")[0])
    parser.add_argument("--binary", required=True)
    parser.add_argument("--jobs", type=int, default=jobs)
    parser.add_argument("--scenario", action="append", choices=scenarios)
    parser.add_argument("--record", action="store_true", help=record)
    parser.add_argument("-v", "--verbose", action="store_true", help=verbose)
    return parser


def skipped(binary, runner, runner_found, builder):
    """Whether a sweep that runs the program in `runner` cannot run here;
    if so it says why in a line "skipped: ...", and exits 77."""
    if not runner_found:
        print("skipped: %s is not installed" % runner)
    elif not os.path.isfile(binary):
        print("skipped: no %s (%s builds it)" % (binary, builder))
    else:
        return False
    return True


# ---- How a run ends ----

PROGRESS = [b"Now loading PHONES.DAT\r\n", b"Now loading phones from USERS.DAT\r\n",
            b"Now removing duplicate phone numbers\r\n", b"Now removing null values\r\n",
            b"Now writing out new PHONES.DAT\r\n"]
ALL_PROGRESS = b"".join(PROGRESS)
REPORT = re.compile(rb"\r\n([^\r\n]+) in line No line number in module DOVRIK   "
                    rb"at address ([0-9A-F]{4}:[0-9A-F]{4})\r\n\Z")
NOT_AVAILABLE = b" is not available.  Returning to system.\r\n"

# The reports that concern a file, after each of which a host program names
# the file and the host's reason on standard error: "dovrik: FILE: REASON".
FILE_MESSAGES = {
    "Path not found", "Too many files", "File not found", "Permission denied", "Path/File access error",
    "Disk full", "Device unavailable", "Device fault", "Disk not ready", "Disk-media error", "Device I/O error",
}
TROUBLE_LINE = re.compile(r"dovrik: (.+\b(?:phones|users)\.dat): (.+)", re.IGNORECASE)


def is_trouble_line(line):
    return line.startswith("dovrik: ")


def trouble_problems(outcome, lines):
    """What is wrong with the program's own lines on standard error (those
    starting "dovrik: "), after a run that ended with `outcome`: "na", a
    report's message, "ok" or None.  A report on a file gives one line that
    names PHONES.DAT or USERS.DAT and a reason; anything else gives none."""
    if outcome == "na" or outcome in FILE_MESSAGES:
        if len(lines) == 1 and TROUBLE_LINE.fullmatch(lines[0]):
            return []
        return ["after %s, standard error %r, not one line 'dovrik: FILE: REASON'" % (outcome, lines[:3])]
    if lines:
        return ["standard error %r after %s" % (lines[:3], outcome)]
    return []

# The critical errors: their code, the sweeps' name for each, and the
# program's message.
CRITICAL_ERRORS = [
    (0x00, "write-protected", "Permission denied"),
    (0x01, "unknown-unit", "Device unavailable"),
    (0x02, "not-ready", "Disk not ready"),
    (0x07, "unknown-media", "Disk-media error"),
    (0x0A, "write-fault", "Device fault"),
    (0x0C, "general-failure", "Device I/O error"),
]

# The call site (tests/support/report_sites.txt) that reports a failure at
# each stage of the phone file; the user file's stages are each host's.
STAGE_SITES = {
    "load-read": "phones.read", "load-close": "phones.read-close", "write-open": "phones.open-write",
    "write-create": "phones.create", "write-reopen": "phones.reopen", "write-replace": "phones.replace",
    "write": "phones.write", "commit": "phones.close-write",
}


def site_address(site):
    return report_sites.address(site).decode()


def outcome_of(code, out, console_failed=False):
    """How a run ended: "ok" (the run completed; with its progress lines,
    unless a write to the console failed), "na" (the not-available
    message), a report's (message, address), or None, an end the program
    does not have; and the output before the report."""
    report = REPORT.search(out)
    if code == 255 and report:
        return (report.group(1).decode("latin-1"), report.group(2).decode("latin-1")), out[:report.start()]
    if code == 1 and out.endswith(NOT_AVAILABLE):
        return "na", out
    if code == 0 and (out == ALL_PROGRESS or console_failed):
        return "ok", out
    return None, out


def progress_lines(stage, outcome):
    """How many progress lines a run that ends at this stage shows."""
    if stage.startswith("load"):
        return 1
    if stage in ("users-open", "users-create", "users-reopen"):
        return 1 if outcome == "na" else 2
    if stage.startswith("users"):
        return 2
    return 5


def output_problems(stage, outcome, out, before_report):
    """What is wrong with the output of a run that ended at this stage, with
    the not-available message ("na") or a report: the progress lines of the
    stages before, then the message."""
    lines = b"".join(PROGRESS[:progress_lines(stage, outcome)])
    if outcome == "na":
        name = NAMES["phones" if stage == "load-open" else "users"]
        return [] if out == lines + name + NOT_AVAILABLE else ["output %r" % out]
    if before_report != lines:
        return ["progress lines before the report %r" % before_report]
    return []


# ---- The stages of a run on a host's DOS layer ----

CONSOLE_HANDLES = ("h0", "h1", "h2")


def label_stages(marks, users_create, after_commit):
    """The stage of each event of a traced run, from the DOS file service it
    belongs to.  `marks`, one for each event: ("D", service, subject) where
    a service starts (subject: the name it is given, or its handle hN), or
    ("H", replaced) for a host call, replaced when the call put the new list
    in place (a rename, a move) and succeeded: the commit's calls after it
    are `after_commit`.  The user file's create is `users_create`.  The
    first open of PHONES.DAT is the load's.  The standard handles' services,
    and the host calls before the first service, are `console`."""
    labels = []
    stage = None
    shown = "console"       # the stage of the service the host calls are in
    phones_opens = 0
    phone_handle = None
    for mark in marks:
        if mark[0] == "H":
            labels.append(shown)
            if shown == "commit" and mark[1]:
                stage = shown = after_commit
            continue
        service, subject = mark[1], mark[2]
        if subject in CONSOLE_HANDLES:
            shown = "console"
            labels.append(shown)
            continue
        if service in ("open_file", "create_new_file"):
            if "phones.dat" not in subject:
                stage = "users-open" if service == "open_file" else users_create
            elif service != "open_file":
                stage = "write-create"      # deleted since the load: made again
            else:
                phones_opens += 1
                stage = ("load-open" if phones_opens == 1 else
                         "write-reopen" if stage == "write-create" else "write-open")
        elif service in ("read_file", "seek_file"):
            stage = "load-read" if stage in ("load-open", "load-read") else "users-read"
        elif service == "read_block":
            stage = "users-block"
        elif service == "begin_replace":
            stage = "write-replace"
            phone_handle = subject
        elif service == "write_file":
            stage = "write"
        elif service == "close_file":
            if stage in ("load-open", "load-read"):
                stage = "load-close"
            elif stage in (users_create, "write-create"):
                pass        # the handle of a create, closed at once
            elif stage in ("write-replace", "write") and subject == phone_handle:
                stage = "commit"
            else:
                stage = "users-close"
        shown = stage
        labels.append(shown)
    return labels


# ---- The records ----

def read_sections(path, encoding, counts=None):
    """A record of [scenario] sections: {scenario: [line, ...]}, without
    blank lines and comments, and apart from them {scenario: line} of the
    lines that start with `counts`."""
    sections, counted, scenario = {}, {}, None
    if not os.path.exists(path):
        return sections, counted
    with open(path, encoding=encoding) as f:
        for line in f:
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            if line.startswith("[") and line.endswith("]"):
                scenario = line[1:-1]
                sections[scenario] = []
            elif counts and line.startswith(counts):
                counted[scenario] = line
            else:
                sections[scenario].append(line)
    return sections, counted


def show_change(before, now):
    """Prints how a record written anew differs from what it was."""
    diff = list(difflib.unified_diff(before, now, "record (before)", "record (now)", lineterm=""))
    print("\n".join(diff) if diff else "the record is unchanged")
