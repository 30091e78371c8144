#!/usr/bin/env python3
"""Fault injection at every INT 21h call of DOVRIK.EXE, under DOSBox.

tests/dos/fault21.S (FAULT21.COM) hooks INT 21h, runs DOVRIK.EXE, fails the
N-th call of one function (once, or from then on) with a DOS error, or with
a critical error through the program's own INT 24h handler, answers 59h
with that error, and writes down every call the program made.  This driver
runs each scenario without a fault and compares its calls with the record,
tests/fault/record/dos.txt: the calls, in order, and what each one is.  The
points come from the record, not from the program under test: every call
of a function that can fail, with every error DOS can give it, once and
from then on.  A run whose calls differ from the record, or a point that
is not reached, fails the sweep; `--record` writes the record anew from
the program's runs and prints the difference, for review.

After every run it checks:
  - the exit code and the output: the run ends as the scenario's run
    without faults does (mostly: 0, the five progress lines, the new
    list), or it ends as doc/messages.md's table says for
    the failed call, at that call's place (the report's address) and after
    the progress lines of the stages before, or with "is not available"
    (exit code 1) while an input file is being opened;
  - a failure that loses data (a read, a write, the close after the
    writes) never lets the run complete;
  - PHONES.DAT is the old list, or the new one once the run completed; the
    rewrite is in place, so once the old content is cut (the first write)
    a failure leaves a prefix of the new list: such points are counted as
    "neither old nor new" and must end with the message the table gives;
  - the cut comes only after the room check asked the drive of PHONES.DAT
    and found the new list fits (or the drive could not tell);
  - the probe for a node's lock on PHONES.DAT covers the whole of old and
    new list from the start, also where the drive could not tell its room:
    a shrinking list is cut through the old tail;
  - USERS.DAT is untouched (one that was missing may be created empty), and
    no stray file is left;
  - the program's INT 24h handler answers Fail, without a question.
Each fault-free run must show the check of the room before the cut and a
close of PHONES.DAT, after its last write, before the run reports success.

Scenarios: `grow` (the list grows: new users' phones), `shrink` (null
values and duplicates removed, no new phone: the in-place rewrite cuts the
file shorter), `no-users` (USERS.DAT missing from MWORK: created empty),
`read-only` (PHONES.DAT without write permission: refused at the open for
writing), `recreated` (`grow` whose open for writing finds no PHONES.DAT
once: the create finds it back, and it is opened again), `deleted` (`grow`
whose PHONES.DAT another node deletes just before the open for writing: it
is created again, empty, and opened again).

Usage: run_dos_faults.py --binary build-dos/DOVRIK.EXE [--jobs N]
           [--scenario NAME ...] [--function HEX ...] [--full] [--record] [-v]
--full also fails each call with codes no DOS documents for it (as network
redirectors and other kernels give), and makes four runs without faults a
scenario instead of two.  Exit status 0 when every point passed, 77 (after
"skipped: ...") when DOSBox is not installed.
"""

import collections
import concurrent.futures
import difflib
import os
import re
import shutil
import struct
import sys

import sweep_common
from sweep_common import ALL_PROGRESS, REPO, outcome_of

HERE = sweep_common.HERE
sys.path.insert(0, os.path.join(REPO, "tests", "dos"))
sys.dont_write_bytecode = True
import dosbox  # noqa: E402
import make_users_dat  # noqa: E402

RECORD = os.path.join(HERE, "record", "dos.txt")

TAIL = " ".join(sweep_common.ARGS)
PHONES = "TESSALY/PHONES.DAT"
USERS = "NODE1/MWORK/USERS.DAT"
# What FAULT21 leaves in the case's folder besides the case.
OWN_FILES = {"OUT.TXT", "T.BIN"}

# The address of the call site that reports a failure at each stage.
SITES = {stage: sweep_common.site_address(site) for stage, site in
         dict(sweep_common.STAGE_SITES, **{"users-seek": "users.seek", "users-read": "users.read"}).items()}

# FAULT21 names a critical error by its code.
CRITICAL = {"C%02X" % code: message for code, _, message in sweep_common.CRITICAL_ERRORS}
# The errors DOS can return from each function the program calls, as
# FAULT21's ERROR words: Exx carry and AX = extended error = xx; Vxx AX = 5
# with extended error xx (a sharing or lock violation as MS-DOS reports it
# to a handle call; FreeDOS gives the code itself, Exx); S a short write; F
# no such drive (36h); R no cluster free (36h); Cxx a critical error.
ERRORS = {
    "3D": ["E02", "E03", "E04", "E05", "E0C", "E20", "V20"] + list(CRITICAL),
    "3C": ["E03", "E04", "E05"] + list(CRITICAL),
    "5B": ["E03", "E04", "E05", "E50"] + list(CRITICAL),
    "3E": ["E06"] + list(CRITICAL),
    "3F": ["E05", "E06", "E21", "V21"] + list(CRITICAL),
    "40": ["E05", "E06", "E21", "V21", "S"] + list(CRITICAL),
    "42": ["E01", "E06"],
    "44": ["E01", "E05", "E06"],
    "36": ["F", "R"] + list(CRITICAL),
    # The start: the program's own block made to fit, then the block buffer
    # asked for; without it USERS.DAT is read record by record.
    "4A": ["E07", "E08", "E09"],
    "48": ["E07", "E08"],
    # The probe for a node's lock on PHONES.DAT: locked, then let go.
    "5C": ["E01", "E06", "E20", "E21", "E24"],
}
# --full: codes that other DOS kernels and network redirectors return,
# which no documentation gives for these calls; each must end as any other
# refusal does.
FULL_CODES = ["E01", "E02", "E05", "E07", "E0F", "E12", "E13", "E15", "E1F", "E27",
              "E32", "E41", "E52", "E53", "E57"]
# The functions that report no failure: counted in the record, not failed.
# A function of the record in neither table fails the sweep until its
# errors are in ERRORS, so that no call that can fail goes untried.
NEVER_FAIL = {"06", "0C", "25", "30", "33", "35", "4C", "59"}
MODES = ["T", "P"]

# The faults these runs found, each with its point: (what went wrong,
# scenario, stage, function, error, mode).  They are swept anyway; here
# they are named, and must be reached and pass.
REGRESSIONS = [
    ("a failed 4400h on PHONES.DAT sent the room check to drive A:",
     "grow", "write-replace", "44", "E06", "T"),
    ("a failed seek to the end skipped the room check before the cut",
     "grow", "write-replace", "42", "E06", "T"),
    ("a sharing violation given as AX=20h at the open for writing was Too many files",
     "grow", "write-open", "3D", "E20", "T"),
    ("a critical error of a console write stood for a later refusal",
     "read-only", "console", "40", "C02", "T"),
    ("a node's lock on PHONES.DAT was met only at a write after the cut",
     "grow", "write-lock", "5C", "E21", "T"),
]

SCENARIOS = ["grow", "shrink", "no-users", "read-only", "recreated", "deleted"]
# `recreated` is `grow` whose open of PHONES.DAT for writing finds no file
# once, as if another node had just deleted it and written it again: the
# create that follows finds it back, and the open is made again.  Its
# points are the calls after that fault.
# `deleted` is `grow` whose PHONES.DAT another node deletes just before the
# open for writing: it is created again, empty, and opened again.
LAYOUT = {"recreated": "grow", "deleted": "grow"}
PREFIX = {"recreated": ("3D", 3, "T", "E02"), "deleted": ("3D", 3, "T", "D")}
DELETED = {"deleted"}


# ---- The cases ----

def old_phones(scenario):
    return sweep_common.old_phones(shrink=LAYOUT.get(scenario, scenario) == "shrink")


# `shrink`: only phones below the level and phones already listed.
SHRINK_USERS = make_users_dat.render_listing("%generate 10 5 2000\n%generate 8 20 3\n")


def users_bytes(scenario):
    return SHRINK_USERS if LAYOUT.get(scenario, scenario) == "shrink" else sweep_common.USERS_BYTES


def lay_out(root, scenario):
    os.makedirs(os.path.join(root, "NODE1", "MWORK"))
    os.makedirs(os.path.join(root, "TESSALY"))
    if scenario != "no-users":
        with open(os.path.join(root, USERS), "wb") as f:
            f.write(users_bytes(scenario))
    phones = os.path.join(root, PHONES)
    with open(phones, "wb") as f:
        f.write(old_phones(scenario))
    # DOSBox runs unprivileged: without write permission the file is
    # read-only to it.
    os.chmod(phones, 0o444 if scenario == "read-only" else 0o644)


def snapshot(root):
    tree = {}
    for directory, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(directory, name)
            rel = os.path.relpath(path, root).replace(os.sep, "/")
            if name in files:
                with open(path, "rb") as f:
                    tree[rel] = f.read()
            else:
                tree[rel] = None
    return tree


# ---- The trace ----

class Call:
    __slots__ = ("ax", "bx", "cx", "dx", "ax_out", "dx_out", "flags", "marker", "si", "di", "name")

    def __init__(self, fields, si_di, name):
        (self.ax, self.bx, self.cx, self.dx, self.ax_out, self.dx_out, self.flags,
         self.marker) = fields
        self.si, self.di = si_di
        self.name = name

    @property
    def function(self):
        return "%02X" % (self.ax >> 8)

    @property
    def carry(self):
        return bool(self.flags & 1)

    @property
    def injected(self):
        return self.marker & 0x07 in (1, 2, 3, 5)

    @property
    def prefix(self):
        """Failed by the scenario's own fault, not the point's."""
        return bool(self.marker & 0x08)

    @property
    def handler_answer(self):
        return self.marker >> 4


class Trace:
    def __init__(self, data):
        if len(data) < 16 or data[:4] != b"F21T":
            raise ValueError("not a FAULT21 trace")
        total, stored, self.exit_word, pool_size, self.faults = struct.unpack_from("<5H", data, 4)
        if total != stored:
            raise ValueError("%d calls, only %d stored" % (total, stored))
        more = 16 + 16 * stored
        pool = data[more + 4 * stored:more + 4 * stored + pool_size]
        self.calls = []
        for i in range(stored):
            fields = struct.unpack_from("<6HBBH", data, 16 + 16 * i)
            name = None
            if fields[8]:
                start = fields[8] - 1
                name = pool[start:pool.index(b"\0", start)].decode("latin-1")
            self.calls.append(Call(fields[:8], struct.unpack_from("<2H", data, more + 4 * i), name))

    @property
    def exit_code(self):
        return self.exit_word & 0xFF


def label(name):
    if name is None:
        return "?"
    low = name.lower()
    if low.endswith("phones.dat"):
        return "phones"
    if low.endswith("users.dat"):
        return "users"
    return name


def kept_paragraphs(binary):
    """What the program's 4Ah must keep of its block, from DOVRIK.EXE's own
    MZ header: start.S asks for (SS - CS) + 1000h paragraphs, from CS (the
    PSP) to the end of the 64 KB data segment at SS; the header places both
    segments, relative to the load segment.  That must lie within what DOS
    gave: the PSP, the load image and the header's minalloc."""
    with open(binary, "rb") as f:
        header = f.read(0x1C)
    if len(header) < 0x1C:
        raise ValueError("no MZ header")
    (magic, last_page, pages, _, header_paragraphs, minalloc, _, ss, _, _, _, cs,
     _, _) = struct.unpack("<14H", header)
    if magic != 0x5A4D:
        raise ValueError("no MZ header")
    image = pages * 512 - (512 - last_page if last_page else 0) - header_paragraphs * 16
    given = 0x10 + (image + 15) // 16 + minalloc
    kept = ((ss - cs) & 0xFFFF) + 0x1000
    if kept > given:
        raise ValueError("the header's segments reach %04Xh paragraphs past the PSP, but DOS gives "
                         "%04Xh" % (kept, given))
    return kept


def describe(calls, kept):
    """One line a call: the function and what it was made on, and what it
    gave back, from the registers that say so.  Handles are named by the
    file they were opened on; the 4Ah of the start is checked against the
    program's header (kept, see kept_paragraphs), since the paragraphs it
    keeps change with every change to the program."""
    handles = {0: "stdin", 1: "stdout", 2: "stderr"}
    lines = []
    for c in calls:
        f, al = c.ax >> 8, c.ax & 0xFF
        h = handles.get(c.bx, "h%d" % c.bx)
        result = "error %02X" % c.ax_out if c.carry else None
        if f in (0x3D, 0x3C, 0x5B):
            what = {0x3D: "open mode %02X" % al, 0x3C: "create", 0x5B: "create-new"}[f]
            text = "%s %s" % (what, c.name)
            if not c.carry:
                handles[c.ax_out] = label(c.name)
                result = label(c.name)
        elif f == 0x3E:
            text = "close %s" % h
            handles.pop(c.bx, None)
        elif f == 0x3F:
            text = "read %s %d" % (h, c.cx)
            result = result or "%d" % c.ax_out
        elif f == 0x40:
            text = "write %s %d" % (h, c.cx)
            result = result or "%d" % c.ax_out
        elif f == 0x42:
            text = "seek %s method %d %d" % (h, al, (c.cx << 16) | c.dx)
            result = result or "%d" % ((c.dx_out << 16) | c.ax_out)
        elif f == 0x44:
            text = "ioctl %02X %s" % (al, h)
            result = result or "%04X" % c.dx_out
        elif f == 0x36:
            text = "free space drive %d" % (c.dx & 0xFF)
            result = "no drive" if c.ax_out == 0xFFFF else "ok"
        elif f == 0x30:
            text = "version"
        elif f == 0x33:
            text = "break %s" % ("get" if al == 0 else "set %d" % (c.dx & 0xFF))
        elif f in (0x25, 0x35):
            text = "%s vector %02X" % ("set" if f == 0x25 else "get", al)
        elif f == 0x59:
            text = "extended error"
            result = "%02X" % c.ax_out
        elif f == 0x06:
            text = "console out"
        elif f == 0x4C:
            text = "exit %d" % al
        elif f == 0x4A:
            text = "shrink own block to the header's size" + (
                "" if c.bx == kept else ": %04Xh paragraphs, not %04Xh" % (c.bx, kept))
        elif f == 0x48:
            text = "allocate %04Xh paragraphs" % c.bx
        elif f == 0x5C:
            text = "%s %s from %d length %d" % ({0: "lock", 1: "unlock"}.get(al, "AL=%02X" % al), h,
                                                (c.cx << 16) | c.dx, (c.si << 16) | c.di)
        else:
            text = "AX=%04X BX=%04X CX=%04X DX=%04X" % (c.ax, c.bx, c.cx, c.dx)
        lines.append("%02X %s" % (f, text) + (" -> " + result if result else ""))
    return lines


# ---- Stages and what the message table allows ----

def label_stages(calls):
    """The stage of each call, from the file its handle or name is on and
    the order of the run."""
    stages = []
    handles = {}            # handle: (file, purpose)
    phones_created = users_created = False
    for c in calls:
        f, al = c.ax >> 8, c.ax & 0xFF
        name = label(c.name)
        stage = "process"
        if f in (0x3D, 0x3C, 0x5B):
            if name == "phones":
                if f == 0x3D and al & 7 == 0:
                    stage = "load-open"
                elif f != 0x3D:
                    stage, phones_created = "write-create", True
                else:
                    stage = "write-reopen" if phones_created else "write-open"
            else:
                stage = "users-reopen" if users_created else "users-open"
                users_created = users_created or f != 0x3D
            if not c.carry:
                purpose = {"load-open": "load", "users-open": "users", "users-reopen": "users"}.get(stage, "write")
                if f != 0x3D:
                    purpose += "-created"
                handles[c.ax_out] = (name, purpose)
        elif f in (0x3E, 0x3F, 0x40, 0x42, 0x44, 0x5C):
            file, purpose = handles.get(c.bx, ("console" if c.bx <= 2 else "?", ""))
            if file == "console":
                stage = "console"
            elif purpose.endswith("-created"):
                stage = "users-open" if file == "users" else "write-create"
            elif purpose == "load":
                stage = "load-close" if f == 0x3E else "load-read"
            elif purpose == "users":
                if f == 0x3E:
                    stage = "users-close"
                elif f == 0x42:
                    stage = "users-seek"
                else:
                    stage = "users-block" if c.cx > 256 else "users-read"
            elif purpose == "write":
                if f == 0x5C:
                    stage = "write-unlock" if al else "write-lock"
                elif f == 0x40:
                    stage = "write"
                elif f == 0x3E:
                    stage = "commit"
                else:
                    stage = "write-replace"
            if f == 0x3E:
                handles.pop(c.bx, None)
        elif f == 0x36:
            stage = "write-replace"
        stages.append(stage)
    return stages


def condition(error):
    if error in CRITICAL:
        return ("critical", CRITICAL[error])
    if error in ("E20", "V20"):
        return ("sharing",)
    if error in ("E21", "V21"):
        return ("lock",)
    if error == "S":
        return ("short",)
    if error == "F":
        return ("no-drive",)
    if error == "R":
        return ("no-room",)
    return ("code", int(error[1:], 16))


def refused_io(cond):
    if cond[0] == "critical":
        return cond[1]
    if cond[0] in ("sharing", "lock"):
        return "Permission denied"
    return "Path/File access error"


def at(stage, *messages):
    return {(m, SITES[stage]) for m in messages}


def allowed(stage, function, cond, room=None):
    """The outcomes the message table allows when this call fails: "ok" (the
    run goes on, and ends as it does without the fault), "na" (not
    available) or (message, address)."""
    if stage in ("console", "users-close") or function in ("4A", "48"):
        return {"ok"}
    if stage == "load-open":
        return {"na"}
    if stage in ("load-read", "load-close"):
        return at(stage, refused_io(cond))
    if stage in ("users-open", "users-reopen"):
        if function == "3D" and cond == ("code", 2) and stage == "users-open":
            return {"ok"}       # created if still missing, then opened again
        if function == "3D" and cond in (("code", 5), ("sharing",)):
            # Refused read and write: opened for writing only, whose first
            # read DOS refuses; if that open is refused too, for reading.
            return {"na"} | at("users-read", "Path/File access error", "Permission denied")
        return {"na"}
    if stage == "users-block":
        return {"ok"}           # its records are then read one by one
    if stage in ("users-read", "users-seek"):
        return at(stage, refused_io(cond))
    if stage == "write-open":
        if cond[0] == "critical":
            return at(stage, cond[1])
        if cond == ("code", 2):
            return {"ok"}       # deleted since the load: created again
        if cond == ("code", 3):
            return at(stage, "Path not found")
        if cond == ("code", 5):
            return at(stage, "Path/File access error")
        if cond[0] in ("sharing", "lock"):
            return at(stage, "Permission denied")
        return at(stage, "Too many files")
    if stage == "write-create" and function == "3E":
        return {"ok"}           # the created file's handle: the open follows
    if stage in ("write-create", "write-reopen"):
        if cond[0] == "critical":
            return at(stage, cond[1])
        if cond == ("code", 0x50):
            # Taken as back by now, and opened again, which finds it, or not.
            return {"ok"} | at("write-reopen", "File not found")
        if cond == ("code", 2):
            return at(stage, "File not found")
        if cond == ("code", 5):
            return at(stage, "Path/File access error", "Too many files")
        if cond[0] in ("sharing", "lock"):
            return at(stage, "Permission denied")
        return at(stage, "Too many files")
    if stage == "write-unlock":
        return {"ok"}           # the lock stays the program's own until the close
    if stage == "write-lock":
        if cond == ("code", 1):
            return {"ok"}       # no SHARE: nobody can hold a lock
        if cond[0] in ("sharing", "lock"):
            return at("write-replace", "Permission denied")
        return at("write-replace", "Too many files")
    if stage == "write-replace":
        if function == "36" and cond[0] == "no-room":
            # The clusters PHONES.DAT holds come free at the cut.
            return {"ok"} if room else at(stage, "Disk full")
        if function == "36":
            return {"ok"}       # a drive that cannot tell: the check is skipped
        if cond[0] == "critical":
            return at(stage, cond[1])
        if cond == ("code", 5):
            return at(stage, "Path/File access error")
        if cond == ("code", 0x27):
            return at(stage, "Disk full")       # insufficient disk space
        return at(stage, "Too many files", "File not found")
    if stage == "write":
        if cond[0] == "short":
            return at(stage, "Disk full")
        return at(stage, refused_io(cond))
    if stage == "commit":
        if cond[0] == "critical":
            return at(stage, cond[1])
        if cond == ("code", 0x27):
            return at(stage, "Disk full")
        return at(stage, "Path/File access error")
    return set()


# ---- Running cases in DOSBox ----

class Job:
    """One run: a scenario and a fault (None for a run without one)."""

    def __init__(self, scenario, function=None, n=0, mode="N", error=None):
        self.scenario, self.function, self.n, self.mode, self.error = scenario, function, n, mode, error

    def plan(self):
        if self.function is None:
            plan = "00 0 N E00"
        else:
            plan = "%s %d %s %s" % (self.function, self.n, self.mode, self.error)
        if self.scenario in PREFIX:
            plan += " + %s %d %s %s" % PREFIX[self.scenario]
        return plan

    def __repr__(self):
        if self.function is None:
            return "%s (no fault)" % self.scenario
        return "%s %s#%d %s %s" % (self.scenario, self.function, self.n,
                                   {"T": "once", "P": "from then on"}[self.mode], self.error)


class Result:
    def __init__(self, trace=None, out=b"", tree=None, before=None, problem=None):
        self.trace, self.out, self.tree, self.before, self.problem = trace, out, tree, before, problem


def run_batch(binary, jobs):
    """Runs the jobs in one DOSBox start, each on its own fresh copy of its
    case; returns a Result for each.  A start that hangs is killed, its
    first unfinished job marked, and the rest run again."""
    session = dosbox.Session(prefix="dovrik-dosfault-")
    try:
        dosbox.assemble("fault21", session.tools_dir)
        shutil.copyfile(binary, os.path.join(session.tools_dir, "DOVRIK.EXE"))
        drive_c = session.folder("c", "c")
        befores = []
        lines = ["c:"]
        for i, job in enumerate(jobs):
            case = "C%04d" % i
            root = os.path.join(drive_c, case)
            os.mkdir(root)
            lay_out(root, job.scenario)
            befores.append(snapshot(root))
            lines += ["cd \\" + case,
                      "D:\\FAULT21 T.BIN %s D:\\DOVRIK.EXE %s <NUL >OUT.TXT" % (job.plan(), TAIL)]
        # Generous: a loaded machine slows DOSBox down, and a start cut short
        # fails its unfinished runs.
        finished = session.run(lines, timeout=60 + 5 * len(jobs))
        results = []
        for i, job in enumerate(jobs):
            root = os.path.join(drive_c, "C%04d" % i)
            tree = snapshot(root)
            data = tree.pop("T.BIN", None)
            out = tree.pop("OUT.TXT", b"") or b""
            if data is None:
                if not finished:
                    # DOSBox hung in this run: the others again, in a start of their own.
                    problem = "DOSBox hung in this run and was killed"
                    return results + [Result(problem=problem)] + run_batch(binary, jobs[i + 1:]) \
                        if i + 1 < len(jobs) else results + [Result(problem=problem)]
                results.append(Result(out=out, problem="FAULT21 wrote no trace: %r" % out[-200:]))
                continue
            try:
                trace = Trace(data)
            except ValueError as e:
                results.append(Result(problem="trace: %s" % e))
                continue
            results.append(Result(trace, out, tree, befores[i]))
        return results
    finally:
        session.remove()


def run_all(binary, jobs, workers, per_start):
    batches = [jobs[i:i + per_start] for i in range(0, len(jobs), per_start)]
    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        results = list(pool.map(lambda b: run_batch(binary, b), batches))
    return [r for batch in results for r in batch], len(batches)


# ---- The record ----

def counts_line(lines):
    counts = collections.Counter(line.split(" ", 1)[0] for line in lines)
    return "calls " + " ".join("%s:%d" % kv for kv in sorted(counts.items()))


def render_record(record):
    out = ["# The INT 21h calls of DOVRIK.EXE in each scenario of run_dos_faults.py,",
           "# in order, run without a fault: the function, what the call is, and",
           "# what DOS gave back.  The sweep fails where a run differs; its points",
           "# are the calls of the functions that can fail.  Made with --record and",
           "# reviewed: a change here is a change in what the program asks of DOS.",
           "# Only what carries meaning is written: the start's 4Ah is checked",
           "# against DOVRIK.EXE's own header, not written as a number, so that",
           "# the program may change size without a new record.",
           "# In `recreated` the first open of PHONES.DAT for writing is failed",
           "# (error 2) by the scenario itself, in `deleted` the file is deleted",
           "# just before it; their points are the calls after it.",
           ""]
    for scenario, lines in record.items():
        out += ["[%s]" % scenario, counts_line(lines)] + lines + [""]
    return "\n".join(out)


def points_of(scenario, lines, full):
    """The points of a scenario: (function, n, error, stage) for every call
    of a function that can fail, each error DOS can give it."""
    points = []
    seen = collections.Counter()
    after_prefix = scenario not in PREFIX
    for line in lines:
        function = line.split(" ", 1)[0]
        seen[function] += 1
        if not after_prefix:
            after_prefix = (function, seen[function]) == PREFIX[scenario][:2]
            continue
        if function not in ERRORS:
            continue
        errors = ERRORS[function]
        if full and function != "36":
            errors = errors + [e for e in FULL_CODES if e not in errors]
        for error in errors:
            if error == "S" and re.match(r"40 write \S+ 0 ", line):
                continue        # a write of nothing cuts the file: no half of it
            points.append((function, seen[function], error, line))
    return points


# ---- Judging one run ----

def check_fault_free(scenario, result, record_lines, kept):
    problems = []
    t = result.trace
    lines = describe(t.calls, kept)
    if scenario == "read-only":
        want_code, want_out = 255, (ALL_PROGRESS + b"\r\nPath/File access error in line No line number "
                                    b"in module DOVRIK   at address 0E10:0050\r\n")
    else:
        want_code, want_out = 0, ALL_PROGRESS
    if t.exit_code != want_code or result.out != want_out:
        problems.append("the run without faults ended with %d %r" % (t.exit_code, result.out))
    if scenario == "read-only" and result.tree.get(PHONES) != result.before[PHONES]:
        problems.append("the read-only PHONES.DAT changed")
    if record_lines is not None and lines != record_lines:
        diff = "\n".join(difflib.unified_diff(record_lines, lines, "record", "run", lineterm="", n=1))
        problems.append("the calls differ from the record (a change meant: --record, then review "
                        "and commit tests/fault/record/dos.txt):\n" + diff)
    if scenario != "read-only":
        stages = label_stages(t.calls)
        writes = [i for i, (c, s) in enumerate(zip(t.calls, stages)) if s == "write"]
        commits = [i for i, (c, s) in enumerate(zip(t.calls, stages)) if s == "commit" and not c.carry]
        space = [i for i, c in enumerate(t.calls) if c.function == "36"]
        if not writes or not space or space[-1] > writes[0]:
            problems.append("no check of the room before the first write of PHONES.DAT")
        elif space and (t.calls[space[-1]].dx & 0xFF) != 3:
            problems.append("the room was checked on drive %d, not C:" % (t.calls[space[-1]].dx & 0xFF))
        if not commits or commits[-1] < writes[-1]:
            problems.append("PHONES.DAT is not closed after its last write before the run ends")
    return problems


def room_without_free_clusters(call, old, new):
    """For a 36h call: does the new list fit in the clusters the old one holds?"""
    if call.function != "36" or call.ax_out in (0, 0xFFFF):
        return None
    cluster = call.ax_out * call.dx_out

    def clusters(size):
        return -(-size // cluster)
    return clusters(len(new)) <= clusters(len(old))


def probe_problems(calls, stages, new_size):
    """The lock probe must cover the whole of old and new list, from the
    file's start: the writes go through the new list's range, and the cut of
    a shrinking list through the old tail past it.  The old size is what the
    seek to the end before it gave."""
    problems = []
    for i, (c, stage) in enumerate(zip(calls, stages)):
        if stage != "write-lock":
            continue
        ends = [e for e, s in zip(calls[:i], stages) if s == "write-replace" and e.function == "42"
                and e.ax & 0xFF == 2 and not e.carry]
        if not ends:
            problems.append("the lock probe came before the size of PHONES.DAT was known")
            continue
        old_size = (ends[-1].dx_out << 16) | ends[-1].ax_out
        start, length = (c.cx << 16) | c.dx, (c.si << 16) | c.di
        if (start, length) != (0, max(old_size, new_size)):
            problems.append("the lock probe covered %d bytes from %d, not the %d of the old list and "
                            "the %d of the new one" % (length, start, old_size, new_size))
    return problems


def judge(case, job, result):
    """Returns (reached, problems, outcome, neither)."""
    if result.problem:
        return False, [result.problem], None, False
    t = result.trace
    stages = label_stages(t.calls)
    lines = describe(t.calls, case["kept"])
    record = case["lines"]
    failed = [i for i, c in enumerate(t.calls) if c.injected and not c.prefix]
    problems = []
    if not failed:
        return False, ["the fault was not reached"], None, False
    first = failed[0]
    # Up to the fault the run is the recorded one, and the fault is at the
    # recorded call.
    nth = sum(1 for c in t.calls[:first + 1] if c.function == job.function)
    if nth != job.n or lines[:first] != record[:first] or \
            not record[first].startswith(lines[first].split(" -> ")[0]):
        problems.append("the fault was not at the recorded call %r: %r" % (
            record[first] if first < len(record) else None, lines[first]))
    for i in failed:
        c = t.calls[i]
        if c.marker & 0x07 == 3 and c.handler_answer != 3:
            problems.append("the INT 24h handler answered %d, not Fail" % c.handler_answer)

    # The outcome: the first failure the run cannot go on from decides it.
    code = t.exit_code
    out = result.out
    console_failed = any(stages[i] == "console" for i in failed)
    outcome, before_report = outcome_of(code, out, console_failed)
    if outcome is None:
        problems.append("exit code %d, output %r" % (code, out[-300:]))
    baseline = case["baseline"]
    deciding = None
    want = {baseline}
    for i in failed:
        if stages[i] == "process":
            continue
        want = allowed(stages[i], t.calls[i].function, condition(job.error),
                       room_without_free_clusters(t.calls[i], result.before[PHONES], case["new"]))
        if "ok" in want:
            want = (want - {"ok"}) | {baseline}
            if stages[i] == "write-open" and baseline != "ok" and baseline[1] == SITES["write-open"]:
                # Created again, and opened again: refused there as well.
                want.add((baseline[0], SITES["write-reopen"]))
        if baseline not in want or outcome in want:
            deciding = i
            break
    if outcome is not None and outcome not in want:
        problems.append("%s, want %s" % (
            outcome if outcome in ("ok", "na") else "%s at %s" % outcome,
            " or ".join(sorted(w if isinstance(w, str) else "%s at %s" % w for w in want))))
    elif outcome is not None and outcome == baseline:
        if not console_failed and out != case["out"]:
            problems.append("output %r" % out)
    elif outcome is not None and deciding is not None and not console_failed:
        stage = stages[deciding]
        if outcome != "na" and outcome[1] == SITES.get("users-read") and stage.startswith("users-"):
            stage = "users-read"
        problems += sweep_common.output_problems(stage, outcome, out, before_report)

    # The cut (the first write to the handle for writing) only after the
    # room check found the room, or the drive could not tell.
    cut = next((i for i, (c, s) in enumerate(zip(t.calls, stages))
                if s == "write" and not c.injected), None)
    if cut is not None:
        replace = [i for i in range(cut) if stages[i] == "write-replace"]
        space = [i for i in replace if t.calls[i].function == "36"]
        if not space:
            problems.append("PHONES.DAT was cut without a check of the room")
        else:
            s = t.calls[space[-1]]
            if s.ax_out != 0xFFFF and (s.dx & 0xFF) != 3:
                problems.append("the room was checked on drive %d, not C:" % (s.dx & 0xFF))
            seeks = [i for i in replace if t.calls[i].function == "42"]
            if s.ax_out != 0xFFFF and (len(seeks) < 2 or any(t.calls[i].carry for i in seeks)):
                problems.append("PHONES.DAT was cut without knowing its size")
            if any(t.calls[i].carry for i in replace if t.calls[i].function == "44"):
                problems.append("PHONES.DAT was cut though its drive was not known")

    problems += probe_problems(t.calls, stages, len(case["new"]))

    # PHONES.DAT: old, or new once completed; a prefix of the new one once
    # the in-place rewrite has cut it.
    neither = False
    phones = result.tree.get(PHONES)
    new = case["new"]
    # Deleted by another node, PHONES.DAT is missing until it is created
    # again, empty.
    olds = (None, b"") if job.scenario in DELETED else (result.before[PHONES],)
    if outcome == baseline:
        if phones != new:
            problems.append("ended as without the fault, but PHONES.DAT is not what that run left "
                            "(%s bytes)" % (len(phones) if phones is not None else "no"))
    elif cut is None:
        if phones not in olds:
            problems.append("PHONES.DAT is gone" if phones is None else
                            "PHONES.DAT changed before it was cut (%d bytes)" % len(phones))
    elif phones is None:
        problems.append("PHONES.DAT is gone")
    elif phones != new:
        if not new.startswith(phones):
            problems.append("PHONES.DAT is not a prefix of the new list (%d bytes)" % len(phones))
        neither = True
        if outcome == "na" or outcome is None:
            problems.append("PHONES.DAT was cut, and the run did not say so")

    users = result.tree.get(USERS)
    if USERS in result.before:
        if users != result.before[USERS]:
            problems.append("USERS.DAT changed")
    elif users not in (None, b""):
        problems.append("USERS.DAT, missing, is now %d bytes" % len(users))
    stray = sorted(set(result.tree) - set(result.before) - {USERS})
    if stray:
        problems.append("stray files %s" % stray)
    gone = sorted(set(result.before) - set(result.tree) - ({PHONES} if job.scenario in DELETED else set()))
    if gone:
        problems.append("files gone: %s" % gone)
    return True, problems, outcome, neither


# ---- Main ----

def main():
    parser = sweep_common.arguments(__doc__, SCENARIOS, jobs=max(2, min(12, (os.cpu_count() or 4) - 2)),
                                    record="write the record anew and show the change",
                                    verbose="also list the points that keep neither list, and those "
                                            "the run completed after")
    parser.add_argument("--per-start", type=int, default=60, help="runs in one DOSBox start")
    parser.add_argument("--function", action="append", help="only these functions (hex AH, e.g. 40)")
    parser.add_argument("--full", action="store_true",
                        help="also codes no DOS documents for each call; four runs without faults, not two")
    args = parser.parse_args()
    binary = os.path.abspath(args.binary)
    if sweep_common.skipped(binary, "dosbox", dosbox.find_dosbox(), "tools/build_dos.sh"):
        return 77
    scenarios = args.scenario or SCENARIOS
    try:
        kept = kept_paragraphs(binary)
    except ValueError as e:
        print("FAIL %s: %s" % (binary, e))
        return 1

    # The runs without faults, twice each (--full: four times).
    repeat = 4 if args.full else 2
    free_jobs = [Job(s) for s in scenarios for _ in range(repeat)]
    try:
        free, starts = run_all(binary, free_jobs, args.jobs, args.per_start)
    except dosbox.DosBoxError as e:
        print("skipped: %s" % e)
        return 77
    # The counts line of a scenario is for the reader: it must agree with the calls.
    record, counts = sweep_common.read_sections(RECORD, "latin-1", "calls ")
    cases = {}
    problems = []
    for s in scenarios:
        results = [r for j, r in zip(free_jobs, free) if j.scenario == s]
        bad = [r.problem for r in results if r.problem]
        if bad:
            print("FAIL %s: the run without faults: %s" % (s, bad[0]))
            return 1
        runs = [describe(r.trace.calls, kept) for r in results]
        if any(r != runs[0] for r in runs):
            problems.append("%s: runs without faults make different calls" % s)
        cases[s] = {"lines": runs[0], "kept": kept, "new": results[0].tree.get(PHONES), "result": results[0],
                    "out": results[0].out, "baseline": outcome_of(results[0].trace.exit_code, results[0].out)[0]}

    if args.record:
        new_record = dict(record)
        for s in scenarios:
            new_record[s] = cases[s]["lines"]
        old_text = render_record(record).splitlines() if record else []
        text = render_record(new_record)
        os.makedirs(os.path.dirname(RECORD), exist_ok=True)
        with open(RECORD, "w", encoding="latin-1") as f:
            f.write(text + "\n")
        sweep_common.show_change(old_text, text.splitlines())
        print("wrote %s: review the change before you commit it" % os.path.relpath(RECORD, REPO))
        return 1 if problems else 0

    for s in scenarios:
        if s in record and counts.get(s) != counts_line(record[s]):
            problems.append("%s: the record's counts (%s) are not those of its calls (%s)"
                            % (s, counts.get(s), counts_line(record[s])))
        if s not in record:
            problems.append("%s: no record in %s (run with --record)" % (s, os.path.relpath(RECORD, REPO)))
            continue
        for p in check_fault_free(s, cases[s]["result"], record[s], kept):
            problems.append("%s: %s" % (s, p))
        cases[s]["lines"] = record[s]
    for s in scenarios:
        for function in sorted({line.split(" ", 1)[0] for line in record.get(s, [])}):
            if function not in ERRORS and function not in NEVER_FAIL:
                problems.append("%s: function %sh of the record has no errors in ERRORS" % (s, function))
    if problems:
        for p in problems:
            print("FAIL " + p)
        return 1

    # The points, from the record.
    jobs = []
    for s in scenarios:
        for function, n, error, line in points_of(s, record[s], args.full):
            if args.function and function not in [f.upper() for f in args.function]:
                continue
            for mode in MODES:
                jobs.append(Job(s, function, n, mode, error))
    regressions = []
    for what, s, stage, function, error, mode in REGRESSIONS:
        if s not in cases:
            continue
        # The record and the run without faults agree by now.
        calls = cases[s]["result"].trace.calls
        n = None
        seen = 0
        for c, st in zip(calls, label_stages(calls)):
            if c.function == function:
                seen += 1
                if st == stage:
                    n = seen
                    break
        if n is None:
            problems.append("REGRESSION %s: no call %s at %s in %s" % (what, function, stage, s))
            continue
        regressions.append((what, Job(s, function, n, mode, error)))
    all_jobs = [j for _, j in regressions] + jobs
    results, more_starts = run_all(binary, all_jobs, args.jobs, args.per_start)
    starts += more_starts

    tried, reached, passed = collections.Counter(), collections.Counter(), collections.Counter()
    by_error = collections.Counter(), collections.Counter(), collections.Counter()
    neither_points = []
    failures = []
    survived = collections.Counter()
    for k, (job, result) in enumerate(zip(all_jobs, results)):
        hit, bad, outcome, neither = judge(cases[job.scenario], job, result)
        if k < len(regressions):
            if bad or not hit:
                failures.append("REGRESSION %s (%r): %s" % (regressions[k][0], job, "; ".join(bad)))
            continue
        key = job.function
        tried[key] += 1
        by_error[0][job.error] += 1
        reached[key] += hit
        by_error[1][job.error] += hit
        if neither and not bad:
            neither_points.append(job)
        if outcome == "ok" and hit:
            survived[job.function] += 1
        if bad:
            failures.append("%r: %s" % (job, "; ".join(bad)))
        else:
            passed[key] += 1
            by_error[2][job.error] += 1

    print("DOS fault sweep: scenarios %s; %d runs in %d DOSBox starts" % (
        ", ".join(scenarios), len(free_jobs) + len(all_jobs), starts))
    print("  %-10s %7s %7s %7s" % ("function", "tried", "reached", "passed"))
    for key in sorted(tried):
        print("  %-10s %7d %7d %7d" % (key + "h", tried[key], reached[key], passed[key]))
    print("  %-10s %7d %7d %7d" % ("all", sum(tried.values()), sum(reached.values()), sum(passed.values())))
    print("per error")
    for error in sorted(by_error[0]):
        print("  %-10s %7d %7d %7d" % (error, by_error[0][error], by_error[1][error], by_error[2][error]))
    print("named regressions: %d checked" % len(regressions))
    print("points where PHONES.DAT is neither the old list nor the new one (cut in place, "
          "then a failed write): %d" % len(neither_points))
    if args.verbose:
        for job in neither_points:
            print("  neither: %r" % job)
        print("points the run completed after: %s" % dict(sorted(survived.items())))
    for line in problems + failures:
        print("FAIL " + line)
    print("%d passed, %d failed" % (sum(passed.values()) + len(regressions)
                                    - sum(1 for f in failures if f.startswith("REGRESSION")),
                                    len(failures) + len(problems)))
    return 1 if failures or problems else 0


if __name__ == "__main__":
    sys.exit(main())
