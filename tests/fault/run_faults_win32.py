#!/usr/bin/env python3
"""Fault injection at every Win32 call of the Windows DOS layer, under wine.

dovrik_faulty.exe is dovrik.exe with the seam of
src/platform/win32/win32_calls.h switched on; its controller
(win32_controller.cpp) reads a plan from DOVRIK_FAULT_PLAN and traces every
Win32 call on a file, and the start of every DOS file service, on standard
error.

The points come from the record, tests/fault/record/win32.txt, not from the
program under test: for each scenario, every Win32 call of a run without
faults, in order, with its stage and what it works on.  The run without
faults must make exactly those calls (else the sweep fails and shows the
difference; `--record` writes the record anew and prints its diff, for a
change that is meant and reviewed).  Then each recorded call is failed in
turn with each error that call can give, once (transient) and from then on
(persistent).  A point whose call the run does not reach fails the sweep.

After every run it checks:
  - the exit code and message: the run completes (0, the five progress lines,
    the new list), or it ends with the not-available message (1) or a
    report (255) whose message the README's message table gives for that
    failure at its stage, after the progress lines;
  - a failure that hides data (a read, a write, the flush of the commit, the
    cut in place) is never survived silently;
  - PHONES.DAT is byte for byte the old list, or the new one, and the new
    one exactly when the run ends with 0 (or after a failure past the move);
    in place, once bytes of the new list went into it, neither may be left:
    those points are counted and listed, not failed;
  - no fresh file is left, unless its removal failed too; USERS.DAT is
    untouched; the hard link of `two-names` stays one file.
And from the runs without faults, the durability contract: the fresh file is
flushed (FlushFileBuffers) before its move over PHONES.DAT, and in place the
file is flushed after its last write, before the run ends.  (Windows has no
directory to flush: MoveFileExW is asked for MOVEFILE_WRITE_THROUGH.)

Scenarios: `plain` (the move), `no-users` (USERS.DAT missing: created empty),
`recreated` (the open of PHONES.DAT for writing first finds no file, as if
a node had just deleted it and written it again: the create-new and the
open after it; the points are the calls after that fault), `own-access`
(PHONES.DAT with an access list of its own, which a move would lose: in
place), `held` (every move refused, as when a node keeps PHONES.DAT open:
the commit copies the list in place; the refused moves are the scenario's
own fault, and MoveFileExW no point), `junction` (TESSALY a junction that
Administrators own, to `data`, as the seam's answers make it: the walk
follows it) and `two-names` (PHONES.DAT hard-linked to data/phones.dat,
both names listed as FindFirstFileNameW would list them: in place).

Usage: run_faults_win32.py --binary build-windows/dovrik_faulty.exe
           [--scenario NAME ...] [--function NAME ...] [--full] [--record]
           [--jobs N] [-v]
Exit 0 when every point passed; 77 (with the reason) when wine or the
program is missing; 1 otherwise.
"""

import collections
import concurrent.futures
import difflib
import os
import re
import sys
import tempfile

import sweep_common
from sweep_common import ALL_PROGRESS, ARGS, OLD_PHONES, PHONES, USERS, USERS_BYTES, remove_tree

HERE = sweep_common.HERE
sys.path.insert(0, os.path.join(HERE, "..", "wine"))
import wine  # noqa: E402

RECORD = os.path.join(HERE, "record", "win32.txt")
LINK = "data/phones.dat"
FRESH = re.compile(r"\.phones\.dat\.dovrik-(\d+|PID)-\d+\Z")
# What wine gives a new file: a PHONES.DAT of another mode has another
# access list than its fresh file, and goes in place.
MODE = 0o644
SCENARIOS = ["plain", "no-users", "recreated", "own-access", "held", "junction", "two-names"]
# Where PHONES.DAT really is, when not at sweep_common.PHONES.
PHONES_AT = {"junction": "data/phones.dat"}
# The seam's made-up answers (tests/fault/win32_controller.cpp), {root} the
# case's Windows path.
ANSWERS = {
    "junction": "reparse@tessaly=junction>{root}\\data;owner@tessaly=admins",
    "two-names": "names@tessaly/phones.dat=\\c\\tessaly\\phones.dat|\\c\\data\\phones.dat",
}
# A scenario's own fault: its plan, and the calls it takes from the points
# (every call of a function, or one call and those before it).
PREFIX = {
    "held": ("MoveFileExW:1:persistent:access", lambda c, i, at: c[0] == "MoveFileExW"),
    "recreated": ("CreateFileW:19:transient:not-found", lambda c, i, at: i <= at),
}
# Where the scenario's own fault strikes: its call (the open of PHONES.DAT
# for writing, after the walk of its folders).
PREFIX_CALL = {"recreated": ("CreateFileW", 19)}
IN_PLACE = {"own-access", "held", "two-names"}
# The listing of a hard-linked file's names: any failure refuses the
# rewrite in place.
NAME_LISTING = {"FindFirstFileNameW", "FindNextFileNameW"}

CRITICAL = {"write-protect": "Permission denied", "not-ready": "Disk not ready",
            "crc": "Device I/O error", "gen-failure": "Device I/O error"}
NAMING = ["access", "sharing", "not-found", "path-not-found", "handles", "disk-full"]
DEVICE = ["gen-failure", "not-ready"]
# The errors each Win32 call can give; --full (as ctest runs it) tries them
# all, else the first ones of each list.
ERRORS = {
    "CreateFileW": (NAMING + ["write-protect", "not-ready", "gen-failure"], 5),
    "ReadFile": (["lock", "crc", "access", "not-ready", "gen-failure"], 3),
    "WriteFile": (["disk-full", "short", "lock", "write-protect", "crc", "access", "not-ready"], 4),
    "SetFilePointerEx": (["gen-failure", "not-ready"], 1),
    "CloseHandle": (["gen-failure", "disk-full"], 2),
    "FlushFileBuffers": (["disk-full", "gen-failure", "write-protect"], 3),
    "SetEndOfFile": (["disk-full", "lock", "access", "gen-failure"], 4),
    "GetFileSizeEx": (DEVICE, 1),
    "GetFileType": (DEVICE, 1),
    "GetFileInformationByHandle": (DEVICE + ["access"], 1),
    "GetFileInformationByHandleEx": (DEVICE + ["access"], 1),
    "GetFinalPathNameByHandleW": (DEVICE + ["access"], 1),
    "SetFileInformationByHandle": (["disk-full"] + DEVICE, 1),
    "SetFileTime": (["access"] + DEVICE, 1),
    "LockFileEx": (["lock", "sharing", "gen-failure"], 3),
    "UnlockFileEx": (DEVICE, 1),
    "GetSecurityInfo": (["access"] + DEVICE, 1),
    "MoveFileExW": (["access", "sharing", "disk-full", "not-found", "path-not-found", "write-protect",
                     "gen-failure"], 7),
    "DeleteFileW": (["access", "sharing", "gen-failure"], 2),
    "GetFullPathNameW": (["path-not-found"], 1),
    "GetDiskFreeSpaceExW": (["not-ready", "access"], 1),
    "GetVolumePathNameW": (["not-ready", "access"], 1),
    "GetDiskFreeSpaceW": (["not-ready", "access"], 1),
    "DeviceIoControl": (DEVICE + ["access"], 1),
    "FindFirstFileNameW": (["not-implemented", "access"] + DEVICE, 1),
    "FindNextFileNameW": (["gen-failure", "access"], 1),
}
MODES = ["transient", "persistent"]
# Faults of two calls at once, each named, with the outcome it must have:
# (what, scenario, plan, outcome, PHONES.DAT afterwards).
REGRESSIONS = [
    ("a block of USERS.DAT refused after part of it was read, and the file pointer not put back: "
     "no record is read from where it stands", "plain",
     "ReadFile:13:transient:lock,SetFilePointerEx:3:transient:gen-failure", "Device I/O error", "old"),
]
# Failures that lose or hide data unless reported: (stage, function).
MUST_SURFACE = {("load-read", "ReadFile"), ("users-read", "ReadFile"), ("write", "WriteFile"),
                ("commit", "FlushFileBuffers"), ("commit", "WriteFile"), ("commit", "SetEndOfFile")}


# ---- The case ----

def lay_out(root, scenario):
    os.makedirs(os.path.join(root, "node1", "mwork"))
    os.makedirs(os.path.join(root, "tessaly"))
    if scenario != "no-users":
        with open(os.path.join(root, USERS), "wb") as f:
            f.write(USERS_BYTES)
        os.chmod(os.path.join(root, USERS), MODE)
    phones = os.path.join(root, PHONES)
    with open(phones, "wb") as f:
        f.write(OLD_PHONES)
    os.chmod(phones, 0o600 if scenario == "own-access" else MODE)
    if scenario == "two-names":
        os.makedirs(os.path.join(root, "data"))
        os.link(phones, os.path.join(root, LINK))
    if scenario == "junction":
        os.makedirs(os.path.join(root, "data"))
        with open(os.path.join(root, PHONES_AT[scenario]), "wb") as f:
            f.write(OLD_PHONES)
        os.chmod(os.path.join(root, PHONES_AT[scenario]), MODE)


def snapshot(root):
    tree = {}
    for directory, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(directory, name)
            st = os.lstat(path)
            data = open(path, "rb").read() if name in files else None
            tree[os.path.relpath(path, root)] = (st.st_ino, data)
    return tree


# ---- The trace ----

def normal_subject(subject, root):
    """A path relative to the case, in lower case, with / between its
    parts (the case itself `.`, the folder of the cases `..`); a fresh
    file's process number as PID."""
    text = subject.replace("\\", "/").lower()
    for start in ("//?/",):
        if text.startswith(start):
            text = text[len(start):]
    case = wine.windows_path(root).replace("\\", "/").lower()
    if text.startswith(case + "/"):
        text = text[len(case) + 1:]
    elif text in (case, os.path.dirname(case)):
        text = "." if text == case else ".."
    return re.sub(r"\.dovrik-\d+-", ".dovrik-PID-", text)


def parse_trace(text, root):
    """Events ("W", function, n, subject, failed) and ("D", service,
    subject); the program's own lines ("dovrik: ..."); `strange` lines
    that are none of these."""
    events, strange, trouble = [], [], []
    for line in text.splitlines():
        words = line.split(" ")
        if words[0] == "W" and len(words) >= 4:
            events.append(("W", words[1], int(words[2]), normal_subject(words[3], root),
                           "fail" if "FAIL" in words else "short" if "SHORT" in words else None))
        elif words[0] == "D" and len(words) == 3:
            events.append(("D", words[1], normal_subject(words[2], root)))
        elif words[0] in ("P", "A"):
            continue
        elif sweep_common.is_trouble_line(line):
            trouble.append(line)
        elif line.strip():
            strange.append(line)
    return events, strange, trouble


def label_stages(events):
    """The stage of each event (sweep_common.label_stages); the commit's
    calls after a move that succeeded are `after-move`."""
    return sweep_common.label_stages(
        [("D", e[1], e[2]) if e[0] == "D" else ("H", e[1] == "MoveFileExW" and not e[4]) for e in events],
        users_create="users-create", after_commit="after-move")


def calls(events, labels):
    return [(e[1], e[2], stage, e[3], e[4]) for e, stage in zip(events, labels) if e[0] == "W"]


# ---- Running ----

class Runner:
    def __init__(self, session, binary, workdir):
        self.session, self.binary, self.workdir = session, binary, workdir

    def run(self, scenario, plan):
        """Lays the case out, runs it; returns exit code, output, the Win32
        calls (function, n, stage, subject, failed), strange stderr lines,
        the tree before and after, and the program's own stderr lines."""
        plans = [p for p in (PREFIX.get(scenario, (None,))[0], plan) if p]
        env = dict(self.session.env)
        env.pop("DOVRIK_FAULT_PLAN", None)
        if plans:
            env["DOVRIK_FAULT_PLAN"] = ",".join(plans)
        for _attempt in range(3):
            root = tempfile.mkdtemp(prefix="case-", dir=self.workdir)
            if scenario in ANSWERS:
                env["DOVRIK_FAULT_ANSWER"] = ANSWERS[scenario].replace("{root}", wine.windows_path(root))
            try:
                lay_out(root, scenario)
                before = snapshot(root)
                with open(os.devnull, "rb") as null:
                    done, began = self.session.run_traced(self.binary, ARGS, cwd=root, stdin=null,
                                                          timeout=120, env=env)
                if not began:
                    continue        # wine never started the program: laid out afresh
                events, strange, trouble = parse_trace(done.stderr.decode("utf-8", "replace"), root)
                return (done.returncode, done.stdout, calls(events, label_stages(events)), strange,
                        before, snapshot(root), trouble)
            finally:
                remove_tree(root)
        raise RuntimeError("wine did not start %s in three attempts" % self.binary)


# ---- What the message table allows ----

def refused_io(error):
    if error in CRITICAL:
        return CRITICAL[error]
    return "Permission denied" if error in ("sharing", "lock") else "Path/File access error"


def allowed_outcomes(stage, function, error):
    """The outcomes ("ok", "na" or a report's message) that the README's
    message table allows for this failure at this stage."""
    ok = set() if (stage, function) in MUST_SURFACE and error != "short" else {"ok"}
    if function in NAME_LISTING:
        return {"Permission denied"}
    if stage in ("load-open", "users-open", "users-create"):
        return ok | {"na", "Path/File access error"} | ({CRITICAL[error]} if error in CRITICAL else set())
    if stage in ("load-read", "load-close", "users-read", "users-block", "users-close"):
        return ok | {refused_io(error)}
    if error in CRITICAL:
        return ok | {CRITICAL[error]}
    if stage == "write-create":
        # The create of PHONES.DAT deleted since the load: a refusal is an
        # access error, anything else no room for the name.
        if error in ("access", "sharing", "lock"):
            return ok | {"Path/File access error"}
        return ok | {"Too many files"}
    if stage in ("write-open", "write-reopen"):
        if error in ("sharing", "lock"):
            return ok | {"Permission denied"}
        return ok | {"Path not found", "File not found", "Too many files", "Path/File access error"}
    if stage == "write-replace":
        if error == "disk-full":
            return ok | {"Disk full"}
        if error in ("sharing", "lock"):
            return ok | {"Permission denied", "Path/File access error"}
        return ok | {"Path/File access error", "Too many files", "File not found", "Path not found"}
    if stage == "write":
        if error in ("disk-full", "short"):
            return ok | {"Disk full"}
        return ok | {refused_io(error)}
    if stage == "commit":
        if error in ("disk-full", "short"):
            return ok | {"Disk full"}
        if error in ("sharing", "lock"):
            return ok | {"Permission denied", "Path/File access error"}
        return ok | {"Path/File access error"}
    return ok       # after-move: the list is in place


def outcome_of(code, out):
    """As sweep_common.outcome_of, a report by its message alone."""
    outcome, before_report = sweep_common.outcome_of(code, out)
    return outcome[0] if isinstance(outcome, tuple) else outcome, before_report


# ---- The scenario ----

class Case:
    def __init__(self, runner, scenario):
        self.runner, self.scenario = runner, scenario
        code, out, trace, strange, before, after, trouble = runner.run(scenario, None)
        problems = sweep_common.trouble_problems("ok", trouble)
        if code != 0 or out != ALL_PROGRESS:
            problems.append("the run without faults failed: %d %r" % (code, out[-120:]))
        if strange:
            problems.append("standard error holds %r" % strange[:3])
        self.phones = PHONES_AT.get(scenario, PHONES)
        self.new = after.get(self.phones, (None, None))[1]
        if self.new == OLD_PHONES:
            problems.append("the case does not change PHONES.DAT")
        again = runner.run(scenario, None)[2]
        if [c[:4] for c in again] != [c[:4] for c in trace]:
            problems.append("two runs without faults make different calls")
        if problems:
            raise RuntimeError("%s: %s" % (scenario, "; ".join(problems)))
        self.trace = trace
        prefix = PREFIX.get(scenario)
        at = next((i for i, c in enumerate(trace) if (c[0], c[1]) == PREFIX_CALL.get(scenario)), -1)
        taken = prefix[1] if prefix else (lambda c, i, at: False)
        self.excluded = {(c[0], c[1]) for i, c in enumerate(trace) if taken(c, i, at)}
        if prefix and not self.excluded:
            raise RuntimeError("%s: its own fault %s meets no call" % (scenario, prefix[0]))
        self.durability = durability_problems(scenario, trace, self.phones)

    def record_lines(self):
        return ["%s %d %s %s" % (f, n, stage, subject) for f, n, stage, subject, _ in self.trace]

    def points(self, full):
        for function, n, stage, subject, _ in self.trace:
            if (function, n) in self.excluded:
                continue
            errors, quick = ERRORS.get(function, (["gen-failure"], 1))
            for error in errors if full else errors[:quick]:
                # A full disk refuses a new file, not the open of one there.
                if function == "CreateFileW" and error == "disk-full" and not (
                        (FRESH.search(subject) and stage == "write-replace") or stage == "users-create"):
                    continue
                for mode in MODES:
                    yield (function, n, mode, error)

    def check(self, point):
        function, n, mode, error = point
        code, out, trace, strange, before, after, trouble = self.runner.run(
            self.scenario, "%s:%d:%s:%s" % point)
        problems = []
        failed = [c for c in trace if c[4] and (c[0], c[1]) not in self.excluded]
        hit = any(c[0] == function and c[1] == n for c in failed)
        if not hit:
            return False, ["the fault was not reached"], None, False
        if strange:
            problems.append("standard error holds %r" % strange[:3])
        outcome, lines = outcome_of(code, out)
        problems += sweep_common.trouble_problems(outcome, trouble)
        # A persistent fault fails later calls too: each of them may be the
        # one the run ends at.
        allowed = set().union(*(allowed_outcomes(c[2], c[0], error) for c in failed))
        if outcome is None:
            problems.append("exit code %d, output %r" % (code, out[-120:]))
        elif outcome not in allowed:
            problems.append("%s, want %s" % (outcome, " or ".join(sorted(allowed))))
        elif outcome not in ("ok", "na") and not ALL_PROGRESS.startswith(lines):
            problems.append("output before the report %r" % lines[-80:])
        if outcome == "ok" and any((c[2], c[0]) in MUST_SURFACE and error != "short" for c in failed):
            if not all(c[0] == "ReadFile" and c[2] == "users-block" for c in failed):
                problems.append("the run went on as if nothing had failed")

        moved = any(c[0] == "MoveFileExW" and not c[4] for c in trace)
        # Bytes of the new list went into PHONES.DAT itself (a short write
        # stores some).
        touched = any(c[0] == "WriteFile" and c[3] == self.phones and c[4] != "fail" for c in trace)
        phones = after.get(self.phones)
        neither = False
        if phones is None:
            problems.append("PHONES.DAT is gone")
        else:
            content = phones[1]
            if outcome == "ok" or moved:
                want = self.new
            elif touched and self.scenario in IN_PLACE:
                want = None
            else:
                want = OLD_PHONES
            if want is not None and content != want:
                problems.append("PHONES.DAT is %s, want the %s list" % (
                    "the new list" if content == self.new else "the old list" if content == OLD_PHONES
                    else "damaged (%d bytes)" % len(content), "new" if want == self.new else "old"))
            neither = want is None and content not in (self.new, OLD_PHONES)
            # A failure once the new list is in place (or, in place, once it
            # is written: its cut, flush or close) may still be reported.
            if (code == 0) != (content == self.new) and not (
                    content == self.new and (want is None or all(c[2] in ("after-move", "users-close")
                                                                  for c in failed))):
                problems.append("exit code %d with the %s list" % (
                    code, "new" if content == self.new else "old" if content == OLD_PHONES else "damaged"))
            if self.scenario == "two-names" and after.get(LINK, (None,))[0] != phones[0]:
                problems.append("the hard links are split")
        users = after.get(USERS)
        if USERS in before:
            if users is None or users[1] != before[USERS][1]:
                problems.append("USERS.DAT changed")
        elif users is not None and users[1] != b"":
            problems.append("USERS.DAT, missing, is now %d bytes" % len(users[1]))
        stray = sorted(set(after) - set(before) - {USERS})
        delete_failed = any(c[0] == "DeleteFileW" and c[4] for c in trace)
        if stray and not (delete_failed and all(FRESH.search(s) for s in stray)):
            problems.append("left behind: %s" % stray)
        if set(before) - set(after):
            problems.append("gone: %s" % sorted(set(before) - set(after)))
        stage = next(c[2] for c in failed if c[0] == function and c[1] == n)
        return True, problems, (stage, outcome), neither


def durability_problems(scenario, trace, phones):
    """The fresh file flushed before its move; in place, the file flushed
    after its last write, before the run ends."""
    problems = []
    if scenario in IN_PLACE:
        writes = [i for i, c in enumerate(trace) if c[0] == "WriteFile" and c[3] == phones]
        flushes = [i for i, c in enumerate(trace) if c[0] == "FlushFileBuffers" and c[3] == phones]
        if not writes or not any(f > writes[-1] for f in flushes):
            problems.append("%s: PHONES.DAT is not flushed after its last write" % scenario)
    else:
        moves = [i for i, c in enumerate(trace) if c[0] == "MoveFileExW" and FRESH.search(c[3])]
        if not moves:
            problems.append("%s: no move of a fresh file" % scenario)
        else:
            fresh = trace[moves[-1]][3]
            last_write = max((i for i, c in enumerate(trace) if c[0] == "WriteFile" and c[3] == fresh),
                             default=-1)
            if not any(last_write < i < moves[-1] and c[0] == "FlushFileBuffers" and c[3] == fresh
                       for i, c in enumerate(trace)):
                problems.append("%s: the fresh file is not flushed before its move" % scenario)
    return problems


# ---- The record ----

def write_record(record):
    os.makedirs(os.path.dirname(RECORD), exist_ok=True)
    with open(RECORD, "w", encoding="utf-8") as f:
        f.write("# The Win32 calls of each scenario's run without faults, in order: the\n"
                "# points of tests/fault/run_faults_win32.py.  FUNCTION N STAGE SUBJECT.\n"
                "# Made with --record, which prints the change; review it before committing.\n")
        for scenario in SCENARIOS:
            if scenario in record:
                f.write("\n[%s]\n" % scenario)
                for line in record[scenario]:
                    f.write(line + "\n")


def record_diff(old, new, scenario):
    return list(difflib.unified_diff(old, new, "record/win32.txt [%s]" % scenario,
                                     "the run without faults", lineterm="", n=1))


def main():
    parser = sweep_common.arguments(__doc__, SCENARIOS, jobs=min(8, os.cpu_count() or 4),
                                    record="write the record anew and print its diff",
                                    verbose="also list the outcomes per stage")
    parser.add_argument("--function", action="append", help="only the points of these functions")
    parser.add_argument("--full", action="store_true", help="every error of each call, not the first few")
    args = parser.parse_args()
    binary = os.path.abspath(args.binary)
    if sweep_common.skipped(binary, "wine64", wine.find_wine(), "tools/build_windows.sh"):
        return 77
    scenarios = args.scenario or SCENARIOS

    failures = []
    tried, reached, passed = collections.Counter(), collections.Counter(), collections.Counter()
    error_tried, error_passed = collections.Counter(), collections.Counter()
    outcomes = collections.Counter()
    neither = collections.Counter()
    # At a fixed depth, so that the walk's calls on the folders above a case
    # are the same on every machine.
    with tempfile.TemporaryDirectory(prefix="dovrik-w32faults-", dir="/tmp") as workdir, wine.Session() as session:
        runner = Runner(session, binary, workdir)
        cases = {s: Case(runner, s) for s in scenarios}
        record = sweep_common.read_sections(RECORD, "utf-8")[0]
        if args.record:
            for s, case in cases.items():
                for line in record_diff(record.get(s, []), case.record_lines(), s):
                    print(line)
                record[s] = case.record_lines()
            write_record(record)
            print("record written: %s" % RECORD)
        for s, case in cases.items():
            if s not in record:
                failures.append("%s: not in the record (--record makes it)" % s)
                continue
            diff = record_diff(record[s], case.record_lines(), s)
            if diff:
                failures.append("%s: the run without faults makes other calls than the record says:\n%s"
                                % (s, "\n".join(diff)))
            failures += case.durability
        for what, scenario, plan, want, list_after in REGRESSIONS:
            if scenario not in cases:
                continue
            code, out, trace, strange, before, after, _ = runner.run(scenario, plan)
            outcome = outcome_of(code, out)[0]
            content = after.get(cases[scenario].phones, (None, None))[1]
            if outcome != want or content != (OLD_PHONES if list_after == "old" else cases[scenario].new):
                failures.append("REGRESSION %s (%s): %s, PHONES.DAT %s" % (
                    what, plan, outcome or "exit %d %r" % (code, out[-60:]),
                    "old" if content == OLD_PHONES else "new" if content == cases[scenario].new else "damaged"))
        jobs = [(s, p) for s, case in cases.items() for p in case.points(args.full)
                if not args.function or p[0] in args.function]
        with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
            results = pool.map(lambda job: (job, cases[job[0]].check(job[1])), jobs)
            for (scenario, point), (hit, problems, seen, neither_kept) in results:
                function, n, mode, error = point
                tried[function] += 1
                reached[function] += hit
                error_tried[error] += 1
                if seen:
                    outcomes[(scenario, seen[0], seen[1])] += 1
                if neither_kept:
                    neither[(scenario, seen[0], function, error)] += 1
                if problems:
                    failures.append("%s %s:%d:%s:%s: %s" % ((scenario,) + point + ("; ".join(problems),)))
                else:
                    passed[function] += 1
                    error_passed[error] += 1

    print("Win32 fault points (scenarios: %s; %s errors; once and from then on)"
          % (", ".join(scenarios), "all" if args.full else "the first"))
    print("  %-30s %7s %7s %7s" % ("function", "tried", "reached", "passed"))
    for function in sorted(tried):
        print("  %-30s %7d %7d %7d" % (function, tried[function], reached[function], passed[function]))
    print("  %-30s %7d %7d %7d" % ("all", sum(tried.values()), sum(reached.values()), sum(passed.values())))
    print("per error")
    for error in sorted(error_tried):
        print("  %-30s %7d %15d" % (error, error_tried[error], error_passed[error]))
    print("points per scenario: %s" % ", ".join("%s %d" % (s, len(c.trace)) for s, c in cases.items()))
    print("named regressions: %d" % sum(1 for r in REGRESSIONS if r[1] in cases))
    if neither:
        print("in place, neither list kept (a failure after bytes of the new list went in):")
        for key, count in sorted(neither.items()):
            print("  %-11s %-8s %-20s %-14s %d" % (key + (count,)))
    if args.verbose:
        print("outcomes (scenario, stage of the fault, outcome: runs)")
        for key, count in sorted(outcomes.items(), key=str):
            print("  %-11s %-14s %-24s %d" % (key[0], key[1], key[2], count))
    for line in failures:
        print("FAIL " + line)
    print("%d runs, %d passed, %d failed" % (sum(tried.values()), sum(passed.values()), len(failures)))
    return 0 if not failures else 1


if __name__ == "__main__":
    sys.exit(main())
