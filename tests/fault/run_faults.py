#!/usr/bin/env python3
"""Fault injection at every call into the host's file services.

dovrik_faulty is Dovrik with the fault points of
src/platform/posix/host_calls.h switched on; its controller
(fault_controller.cpp) reads a plan from DOVRIK_FAULT_PLAN and traces every
call on standard error.  This driver lays out a realistic case and fails
each call that the record (record/posix.txt) lists for it: call 1 of a kind,
then call 2, and so on to the last, once (transient) and from then on
(persistent).  A point that is not reached fails, and so does a run without
faults whose calls differ from the record, or that does not flush the
fresh file before its rename and the directory after it (in place: the file
after its last write).  It does that for
every kind of host call with each error that call can meet on Linux, for
every DOS file service with the conditions only DOS has (sharing and lock
violations, the critical errors), and for the k-th file call of any kind (a
device that fails once, or dies).

After every run it checks the invariant:
  - exit code and message: the run completes (exit code 0, the five progress
    lines, the new list) where it may survive the fault, or it ends with a
    message that the program's failure tables (the run, the phone file, the
    user file) give for one of the failed calls at its stage (the not-available message, exit code 1,
    for the opens of the input files), at the address of that stage's call
    site (tests/support/report_sites.txt), after the progress lines of the
    stages before;
  - an error that loses or hides data (a read, a write, the commit's sync,
    attributes or rename) is never survived silently;
  - PHONES.DAT is byte for byte the old list, or the new one once the
    commit's rename is done, with its permission bits, owner and extended
    attributes kept;
  - the live PHONES.DAT is never cut or written in place, unless its
    directory refuses the fresh file or its mount the rename (then DOS's
    in-place rewrite is all that is left);
  - USERS.DAT is untouched;
  - no stray file is left anywhere in the case, except a fresh file whose
    removal failed too (a dead device), which later runs ignore.
The stage of a failed call is read off the trace of its own run, by the DOS
service it belongs to, so a persistent fault is judged at every call it hit.
Failing writes to standard output (the console) may cost progress lines, but
never the files or the exit code.

Scenarios: `plain` (PHONES.DAT 0640), `owned` (owned by another user as well,
root only: the commit must give the owner back), `no-users` (USERS.DAT
missing: it is created empty, so the create and its close are points too),
`recreated` (the open of PHONES.DAT for writing first finds no file, as if
another node had just deleted and written it again: the points are the
calls after that), `hardlinked` (a second hard link: PHONES.DAT is rewritten
in place, as on DOS), `linked` (PHONES.DAT is the running user's own
symbolic link to a file in another directory, where the fresh file goes and
the rename is made; the link stays), `attributes` (PHONES.DAT carries an ACL
entry and a user attribute, which the fresh file must get or the rewrite go
in place), `unallocated` (hard-linked, on a file system that allocates
nothing ahead: the room is taken by writing zeros past the old end, cut off
again on failure), `bind-mounted` (the
rename is refused with EBUSY, as for a file mounted on its own: the new list
goes in place; the points are the calls after that).  The in-place rewrite
reserves the new list's room, then writes over the old content and cuts it
last, so after a fault in its writes the file can be neither old nor new:
there only the message, the exit code, the links and the absence of stray
files are checked; a fault before the first write must still leave the old
list.

Usage: run_faults.py --binary build/tests/dovrik_faulty [--jobs N]
                     [--scenario NAME ...] [--kind KIND ...] [-v] [--record]
                     [--emulator COMMAND]   (an arm program under qemu-user)
Prints the injection points tried, reached and passed per call kind and per
error, then one line per failure; exit status 0 when all passed, 77 when
all passed but a scenario could not run here (the line "skipped: ..." says
which and why), 1 otherwise.  --record rewrites the record from the runs
without faults and shows its diff.  Run as root, both also run each
scenario without faults as nobody, for the record's "as-user" sections.
"""

import collections
import concurrent.futures
import difflib
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile

import sweep_common
from sweep_common import (ALL_PROGRESS, ARGS, CONSOLE_HANDLES, OLD_PHONES, PHONES, USERS, USERS_BYTES, outcome_of,
                          remove_tree)
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import emulator  # noqa: E402

HERE = sweep_common.HERE

# The calls of each scenario's run without faults, made once and reviewed:
# the points come from here, not from the program under test.
RECORD = os.path.join(HERE, "record", "posix.txt")
SCENARIOS = ["plain", "owned", "no-users", "recreated", "hardlinked", "linked", "attributes",
             "unallocated", "bind-mounted"]
# A scenario whose calls differ when run by another user than root has a
# second section in the record, "scenario NAME as-user" (root gives a
# created USERS.DAT its directory's owner).  Root makes and checks those
# sections too, by running each scenario without faults once more as nobody,
# in a case nobody owns: otherwise a root's --record would leave them stale.
AS_USER = " as-user"
NOBODY = 65534
AS_NOBODY = ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups", "--"]
ROOT_ONLY = {"owned"}

FRESH = re.compile(r"(tessaly|store)/\.phones\.dat\.dovrik-\d+-\d+\Z")
# `linked`: PHONES.DAT is the sysop's own symbolic link to this file.
LINKED_PHONES = "store/phones.dat"
# `attributes`: what PHONES.DAT carries, an attribute of the BBS's and an
# ACL entry (user 1234 rw-) in the kernel's form of it.
ATTRIBUTES = {
    "user.bbs": b"kept",
    "system.posix_acl_access": b"".join(
        [(2).to_bytes(4, "little")] +
        [tag.to_bytes(2, "little") + perm.to_bytes(2, "little") + uid.to_bytes(4, "little")
         for tag, perm, uid in [(0x01, 6, 0xFFFFFFFF), (0x02, 6, 1234), (0x04, 4, 0xFFFFFFFF),
                                (0x10, 6, 0xFFFFFFFF), (0x20, 0, 0xFFFFFFFF)]]),
}

CRITICAL = {name: message for _, name, message in sweep_common.CRITICAL_ERRORS}

# The errors each kind of host call can meet on Linux.
HOST_ERRORS = {
    "open": ["access", "handles", "io", "vanished"],
    "create": ["nospace", "access", "handles", "io", "vanished"],
    "read": ["io", "vanished"],
    "write": ["nospace", "io", "short", "vanished"],
    "seek": ["io"],
    "close": ["io", "nospace"],
    "fsync": ["io", "nospace"],
    "rename": ["nospace", "io", "access", "vanished", "busy", "crossdevice"],
    "stat": ["io", "access", "vanished"],
    "chmod": ["io", "access"],
    "chown": ["io", "access"],
    "truncate": ["io", "access"],
    "unlink": ["io", "access", "vanished"],
    "fcntl": ["io"],
    "readlink": ["io", "access", "vanished"],
    "opendir": ["io", "access", "handles", "vanished"],
    "xattr": ["io", "access", "nospace", "vanished"],
    "allocate": ["nospace", "io", "access", "unsupported"],
    "statvfs": ["io", "access"],
}
# The conditions only DOS has, at the services where DOS can report them.
DOS_ERRORS = {
    "open_file": ["sharing"] + list(CRITICAL),
    "create_new_file": ["sharing"] + list(CRITICAL),
    "begin_replace": ["sharing"] + list(CRITICAL),
    "read_file": ["lock"] + list(CRITICAL),
    "read_block": ["lock"] + list(CRITICAL),
    "write_file": ["lock"] + list(CRITICAL),
    "seek_file": list(CRITICAL),
    "close_file": list(CRITICAL),
}
ANY_ERRORS = {"any": ["io"], "dos.any": ["general-failure"]}
MODES = ["transient", "persistent"]

# The faults these runs found, each with the point that showed it: (what
# went wrong, scenario, stage, host function or DOS service, error, mode).
# They are part of the sweep too; here they are named, and must be found.
REGRESSIONS = [
    ("a create after a vanished open cut a USERS.DAT that was there after all",
     "plain", "users-open", "openat", "vanished", "transient"),
    ("a create after a vanished open cut the live PHONES.DAT in place",
     "plain", "write-open", "openat", "vanished", "transient"),
    ("after that create, a full disk left PHONES.DAT empty",
     "recreated", "write", "write", "nospace", "transient"),
    ("a failing fstat after an open counted as an access refusal",
     "plain", "write-open", "fstat", "io", "transient"),
    ("a failing fstat at the user file's open fell back to write-only",
     "plain", "users-open", "fstat", "io", "transient"),
    ("a directory that could not be listed counted as a missing path",
     "plain", "write-open", "opendir", "io", "transient"),
    ("no descriptor for a directory listing counted as a missing path",
     "plain", "write-open", "opendir", "handles", "transient"),
    ("a device error checking the real file made the rewrite go in place",
     "plain", "write-replace", "fstatat", "io", "transient"),
    ("a device error syncing the directory after the rename went unreported",
     "plain", "after-rename", "fsync", "io", "transient"),
    ("a block of USERS.DAT that cannot be read whole is read record by record",
     "plain", "users-block", "read_block", "lock", "transient"),
    ("a rename refused for a bind-mounted PHONES.DAT ended every night with an error",
     "plain", "commit", "renameat", "busy", "transient"),
    ("in place, a full disk cut PHONES.DAT off half way",
     "hardlinked", "write-replace", "fallocate", "nospace", "transient"),
]
# Scenarios rewritten in place, and the layout of each that is laid out as
# another.
IN_PLACE = {"hardlinked", "unallocated", "bind-mounted"}
LAYOUT = {"unallocated": "hardlinked", "bind-mounted": "plain"}
# Scenarios made by a first fault (kind, error, condition), the points being
# the calls after it: the rename refused for the mount; no allocation.
PREFIXES = {"bind-mounted": ("rename", "busy", ("busy",)),
            "unallocated": ("allocate", "unsupported", ("unsupported",))}
# Errors a call may meet without loss: the program takes another way.
ANOTHER_WAY = {"short", "busy", "crossdevice", "unsupported"}

# Host functions on a descriptor: "vanished" is ESTALE there, not ENOENT.
ON_DESCRIPTOR = {"read", "write", "lseek", "close", "fsync", "fstat", "fchmod", "fchown", "ftruncate", "fcntl",
                 "readlinkat", "flistxattr", "fgetxattr", "fsetxattr", "fremovexattr", "fallocate", "fstatvfs"}
# Failures that lose or hide data unless reported: (stage, host kind), and
# for the DOS services every failure at these stages.
MUST_SURFACE = {
    ("load-read", "read"), ("users-read", "read"), ("users-read", "seek"),
    ("write", "write"), ("write", "truncate"),
    ("commit", "fsync"), ("commit", "chmod"), ("commit", "chown"), ("commit", "close"), ("commit", "rename"),
    ("commit", "xattr"), ("commit", "truncate"), ("commit", "write"), ("commit", "allocate"),
    ("write-replace", "allocate"),
}
MUST_SURFACE_DOS = {"load-read", "users-read", "write", "commit"}
# After the rename only a failing device is worth a report, but it is: the
# rename may not be on the disk.
MUST_SURFACE_DEVICE = {("after-rename", "open"), ("after-rename", "fsync")}


# ---- The case ----

def lay_out(root, scenario):
    scenario = LAYOUT.get(scenario, scenario)
    os.makedirs(os.path.join(root, "node1", "mwork"))
    os.makedirs(os.path.join(root, "tessaly"))
    users = os.path.join(root, USERS)
    with open(users, "wb") as f:
        f.write(USERS_BYTES)
    os.chmod(users, 0o664)
    phones = os.path.join(root, real_phones(scenario))
    os.makedirs(os.path.dirname(phones), exist_ok=True)
    with open(phones, "wb") as f:
        f.write(OLD_PHONES)
    os.chmod(phones, 0o640)
    if scenario == "linked":
        os.symlink("../" + LINKED_PHONES, os.path.join(root, PHONES))
    if scenario == "attributes":
        for name, value in ATTRIBUTES.items():
            os.setxattr(phones, name, value)
    if scenario == "no-users":
        os.unlink(users)
    if scenario == "owned":
        os.chown(phones, 1234, 5678)
    if scenario == "hardlinked":
        os.link(phones, os.path.join(root, "tessaly", "phones.lnk"))


def real_phones(scenario):
    return LINKED_PHONES if scenario == "linked" else PHONES


def attributes_supported(workdir):
    probe = os.path.join(workdir, "probe")
    open(probe, "wb").close()
    try:
        for name, value in ATTRIBUTES.items():
            os.setxattr(probe, name, value)
        return True
    except OSError:
        return False
    finally:
        os.unlink(probe)


def attributes_of(path):
    try:
        return {n: os.getxattr(path, n, follow_symlinks=False) for n in os.listxattr(path, follow_symlinks=False)}
    except OSError:
        return {}


def snapshot(root):
    """Every path under root: (mode, uid, gid, inode, bytes of a file,
    extended attributes)."""
    tree = {}
    for directory, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(directory, name)
            st = os.lstat(path)
            data = None
            if name in files and not os.path.islink(path):
                with open(path, "rb") as f:
                    data = f.read()
            tree[os.path.relpath(path, root)] = (st.st_mode, st.st_uid, st.st_gid, st.st_ino, data,
                                                 attributes_of(path))
    return tree


def is_directory(entry):
    return entry is not None and stat.S_ISDIR(entry[0])


# ---- Running and the trace ----

def run(binary, workdir, scenario, plan, as_nobody=False):
    """Lays the case out, runs it (as_nobody: a root's run as nobody, in a
    case nobody owns); returns exit code, output, trace events, the tree
    before and after, and the program's own lines on standard error."""
    root = tempfile.mkdtemp(prefix="case-", dir=workdir)
    try:
        lay_out(root, scenario)
        if as_nobody:
            give_to_nobody(root)
        before = snapshot(root)
        env = {k: v for k, v in os.environ.items() if k != "DOVRIK_FAULT_PLAN"}
        if plan:
            env["DOVRIK_FAULT_PLAN"] = plan
        done = subprocess.run((AS_NOBODY if as_nobody else []) + EMULATOR + [binary] + ARGS, cwd=root, env=env,
                              stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        text = done.stderr.decode("latin-1")
        trouble = [line for line in text.splitlines() if sweep_common.is_trouble_line(line)]
        return done.returncode, done.stdout, parse_trace(text, root), before, snapshot(root), trouble
    finally:
        remove_tree(root)


def give_to_nobody(root):
    for directory, dirs, files in os.walk(root):
        for name in [""] + dirs + files:
            os.lchown(os.path.join(directory, name) if name else directory, NOBODY, NOBODY)


def nobody_binary(binary, workdir):
    """(a copy of binary that nobody can run, None) for a root's runs as
    nobody, or (None, why not)."""
    if os.geteuid() != 0:
        return None, None
    if shutil.which("setpriv") is None:
        return None, "setpriv is missing"
    # The build tree may lie where nobody cannot reach it (under /root).
    os.chmod(workdir, 0o711)
    copy = os.path.join(workdir, "as-nobody", os.path.basename(binary))
    os.makedirs(os.path.dirname(copy), mode=0o755)
    shutil.copy(binary, copy)
    os.chmod(copy, 0o755)
    probe = subprocess.run(AS_NOBODY + EMULATOR + [copy], cwd=os.path.dirname(copy), stdin=subprocess.DEVNULL,
                           capture_output=True)
    if probe.returncode != 0:
        return None, "nobody cannot run %s from %s (exit %d)" % (os.path.basename(binary), workdir,
                                                                 probe.returncode)
    return copy, None


def parse_trace(text, root):
    """Events ("D", service, n, subject, failed) and ("H", kind, n,
    function, subject, failed), paths relative to the case."""
    prefix = os.path.realpath(root) + "/"
    events = []
    for line in text.splitlines():
        words = line.split(" ")
        failed = "FAIL" in words or "SHORT" in words
        if words[0] == "D":
            subject = " ".join(words[3:5]) if words[3].startswith("mode=") else words[3]
            events.append(("D", words[1], int(words[2]), subject, failed))
        elif sweep_common.is_trouble_line(line):
            continue
        elif words[0] == "H":
            subject = words[4][len(prefix):] if words[4].startswith(prefix) else \
                "." if words[4] == prefix[:-1] else words[4]
            events.append(("H", words[1], int(words[2]), words[3], subject, failed))
        else:
            raise RuntimeError("unexpected line on standard error: " + line)
    return events


def label_stages(events):
    """The stage of each event (sweep_common.label_stages).  The commit's
    host calls after a rename that succeeded are `after-rename`.  The user
    file's create is the stage the Win32 sweep calls `users-create`; this
    record has always named it `users-open`, and keeps that name."""
    return sweep_common.label_stages(
        [("D", e[1], e[3]) if e[0] == "D" else ("H", e[1] == "rename" and not e[-1]) for e in events],
        users_create="users-open", after_commit="after-rename")


def services(events):
    """The DOS service each event belongs to (None before the first)."""
    service, out = None, []
    for e in events:
        if e[0] == "D" and e[3] not in CONSOLE_HANDLES:
            service = e[1]
        out.append(service)
    return out


def event_info(e, stage, service=None):
    if e[0] == "D":
        return {"stage": stage, "dos": True, "kind": e[1], "function": e[1], "subject": e[3], "service": e[1]}
    return {"stage": stage, "dos": False, "kind": e[1], "function": e[3], "subject": e[4], "service": service}


# ---- The record ----

FRESH_NAME = re.compile(r"\.phones\.dat\.dovrik-\d+-\d+")
PIPE = re.compile(r"pipe:\[\d+\]")


def describe(events):
    """The record's lines for a trace: (stage, kind, N, function, what the
    call is on, failed).  What a call is on, without a PID, descriptor or
    temporary path: a path in the case (the fresh file as
    .phones.dat.dovrik-PID-N), a DOS name with its open mode, or for a DOS
    handle the name it was opened by."""
    bound, pending, lines = {}, [], []
    for e, stage in zip(events, label_stages(events)):
        if e[0] == "D":
            kind, function, what = "dos." + e[1], "-", e[3]
            if what.startswith("mode="):
                pending.append(what.split(" ", 1)[1])
            elif what in CONSOLE_HANDLES:
                what = "console"
            else:
                if what not in bound:
                    bound[what] = pending.pop() if pending else "?"
                name = bound[what]
                if e[1] == "begin_replace":
                    pending.append(name)     # the handle it gives stands for the same file
                elif e[1] == "close_file":
                    del bound[what]
                what = "handle:" + name
        else:
            kind, function = e[1], e[3]
            what = FRESH_NAME.sub(".phones.dat.dovrik-PID-N", PIPE.sub("pipe", e[4]))
        lines.append((stage, kind, e[2], function, what, bool(e[-1])))
    return lines


def record_line(line):
    stage, kind, n, function, what, failed = line
    return "  %-13s %-18s %4d %-12s %s%s" % (stage, kind, n, function, what, " FAIL" if failed else "")


def record_counts(lines):
    counts = collections.Counter(kind for _, kind, *_ in lines)
    return "  calls: " + ", ".join("%s %d" % kv for kv in sorted(counts.items()))


def load_record(path=RECORD):
    """{scenario: [line, ...]}; the calls line of each must agree with its
    lines."""
    record, scenario = {}, None
    with open(path, encoding="latin-1") as f:
        for number, text in enumerate(f, 1):
            words = text.split()
            if not words or words[0].startswith("#"):
                continue
            if words[0] == "scenario":
                scenario = " ".join(words[1:3])
                record[scenario] = []
            elif words[0] == "calls:":
                if text.rstrip("\n") != record_counts(record[scenario]):
                    raise RuntimeError("%s:%d: the counts do not match the calls above" % (path, number))
            else:
                stage, kind, n, function, what = text.split(None, 4)
                what = what.rstrip("\n")
                failed = what.endswith(" FAIL")
                record[scenario].append((stage, kind, int(n), function, what[:-5] if failed else what, failed))
    return record


def section(record, scenario, as_user):
    """The calls of the scenario's run without faults; as_user: by another
    user than root, whose section is the scenario's own where it has none."""
    return (record.get(scenario + AS_USER) if as_user else None) or record.get(scenario)


def record_text(record):
    out = ["# The calls of each scenario's run without faults, one line each: stage,",
           "# kind, its number among the calls of that kind, host function, what it is",
           "# on.  The sweep tries each of them and fails when the program makes other",
           "# calls.  Made by run_faults.py --record; see README.md beside the sweep."]
    for scenario in [s + variant for s in SCENARIOS for variant in ("", AS_USER)]:
        if scenario in record:
            out += ["", "scenario %s" % scenario] + [record_line(line) for line in record[scenario]]
            out.append(record_counts(record[scenario]))
    return "\n".join(out) + "\n"


def record_diff(expected, found, scenario):
    """The unified diff from the record to what the run did."""
    return list(difflib.unified_diff([record_line(x) for x in expected], [record_line(x) for x in found],
                                     "record " + scenario, "run " + scenario, lineterm="", n=1))


# ---- The flushes ----

def durability(events, scenario, phones):
    """What the run without faults fails to flush: (check, problem).  A
    rename must be of a fresh file flushed after its last write, and be
    followed by a flush of its directory; in place, the file must be flushed
    after its last write."""
    host = [e for e in events if e[0] == "H"]
    renames = [i for i, e in enumerate(host) if e[1] == "rename" and not e[-1]]
    problems = []
    if scenario in IN_PLACE:
        if renames:
            return [("in place", "PHONES.DAT was replaced by a rename")]
        written = [i for i, e in enumerate(host) if e[1] in ("write", "truncate") and e[4] == phones]
        if not written:
            problems.append(("in place", "PHONES.DAT was not written"))
        elif not any(e[1] == "fsync" and e[4] == phones for e in host[written[-1] + 1:]):
            problems.append(("in place", "PHONES.DAT is not flushed after its last write"))
        return problems
    if len(renames) != 1:
        return [("before the rename", "%d renames" % len(renames))]
    r = renames[0]
    fresh = host[r][4]
    written = [i for i, e in enumerate(host[:r]) if e[1] in ("write", "truncate") and e[4] == fresh]
    if not any(e[1] == "fsync" and e[4] == fresh for e in host[written[-1] + 1 if written else 0:r]):
        problems.append(("before the rename", "the fresh file is not flushed between its last write and its rename"))
    if not any(e[1] == "fsync" and e[4] == os.path.dirname(phones) for e in host[r + 1:]):
        problems.append(("after the rename", "the directory %s is not flushed after the rename" %
                         os.path.dirname(phones)))
    return problems


# ---- What the message table allows ----

def condition(info, error):
    """What DOS makes of the fault: ("critical", message), ("refused",
    extended error), ("handles",), ("nospace",), ("short",), ("missing",)."""
    if error in CRITICAL:
        return ("critical", CRITICAL[error])
    if error == "sharing":
        return ("refused", 0x20)
    if error == "lock":
        return ("refused", 0x21)
    if error == "io":
        return ("critical", "Device I/O error")
    if error == "vanished":
        return ("critical", "Device I/O error") if info["function"] in ON_DESCRIPTOR else ("missing",)
    if error == "access":
        return ("refused", 5)
    return (error,)


def refused_io(cond):
    """A refused read, write or positioning."""
    if cond[0] == "critical":
        return cond[1]
    if cond[0] == "refused" and cond[1] in (0x20, 0x21):
        return "Permission denied"
    return "Path/File access error"


def allowed_failures(info, cond):
    """The messages the failure tables allow for this failure at its stage;
    "na" stands for the not-available message."""
    stage = info["stage"]
    if stage == "load-open":
        return {"na"}
    if stage == "users-open":
        # An access refusal of the read-write open falls back to write-only,
        # whose first read is then refused.
        return {"na", "Path/File access error"} if cond[0] == "refused" else {"na"}
    if stage in ("load-read", "load-close", "users-read"):
        return {refused_io(cond)}
    if stage == "users-block":
        # The block's records are then read one by one, and the run goes
        # on, or ends as one of those reads that meets the failure too.
        return {refused_io(cond)}
    if cond[0] == "critical":
        return {cond[1]}
    if stage in ("write-create", "write-reopen"):
        # The create of PHONES.DAT deleted since the load, and the open after
        # it, where error 3 (a directory of the path missing, or an
        # unreadable one) is "Too many files".
        if cond[0] == "refused" and info["function"] != "opendir":
            if stage == "write-reopen" and cond[1] in (0x20, 0x21):
                return {"Permission denied"}
            return {"Path/File access error"}
        if stage == "write-reopen" and cond[0] == "missing" and info["subject"].endswith("/phones.dat"):
            return {"File not found"}
        return {"Too many files"}
    if stage == "write-open":
        if cond[0] == "refused" and info["function"] == "opendir":
            # An unreadable directory lists nothing: the program's spelling
            # of the name is kept, and not found.
            return {"Path not found"}
        if cond[0] == "refused":
            return {"Permission denied" if cond[1] in (0x20, 0x21) else "Path/File access error"}
        if cond[0] == "handles":
            return {"Too many files"}
        if cond[0] == "missing":
            # A directory of the path: "Path not found" (an unreadable one
            # keeps the program's spelling, which then is not found either);
            # the file: created again, and "File not found" if it is still
            # missing at the open after the create.
            return {"Path not found", "File not found"}
        return set()
    if stage == "write-replace":
        # The fresh file counts as the create in the open for writing; a
        # full directory is a full disk.
        if cond[0] == "refused":
            return {"Path/File access error"}
        # In place, the room taken by writing zeros past the end.
        if cond[0] in ("nospace", "short"):
            return {"Disk full"}
        if cond[0] in ("handles", "missing"):
            return {"Too many files", "File not found"}
        return set()
    if stage == "write":
        if cond[0] in ("nospace", "short"):
            return {"Disk full"}
        return {refused_io(cond)}
    if stage == "commit":
        if cond[0] in ("busy", "crossdevice"):
            return set()    # the rename refused for the mount: in place
        return {"Disk full"} if cond[0] in ("nospace", "short") else {"Path/File access error"}
    return set()    # after-rename, users-close: only a device error is worth a report


# The call site that reports a failure at each stage (a failed block read is
# followed by record reads, the write-only fallback of the user file's open
# by a refused read).
STAGE_SITES = dict(sweep_common.STAGE_SITES, **{"users-open": "users.read", "after-rename": "phones.close-write"})


def allowed_reports(info, cond):
    """The reports allowed for this failure: (message, address), or "na"
    for the not-available message."""
    if info["stage"] in ("users-read", "users-block"):
        site = "users.seek" if info["service"] == "seek_file" else "users.read"
    else:
        site = STAGE_SITES.get(info["stage"])
    address = sweep_common.site_address(site) if site else "no call site"
    return {m if m == "na" else (m, address) for m in allowed_failures(info, cond)}


def shown(outcome):
    return "not available" if outcome == "na" else "%s at %s" % outcome


# ---- Judging one run ----

class Case:
    """A scenario, its run without faults, and its points from the record."""

    def __init__(self, binary, scenario, workdir, record, as_nobody=False):
        self.binary, self.scenario, self.workdir, self.as_nobody = binary, scenario, workdir, as_nobody
        self.as_user = as_nobody or os.geteuid() != 0
        self.section = scenario + (AS_USER if self.as_user else "")
        self.prefix = None
        if scenario == "recreated":
            # The open of the write stage fails once with ENOENT.
            k = next((n for stage, kind, n, _, what, _ in section(record, "plain", self.as_user)
                      if stage == "write-open" and kind == "open" and what == PHONES), None)
            if k is None:
                raise RuntimeError("recreated: the record's plain run has no open of %s to write" % PHONES)
            self.prefix = "open:%d:transient:vanished" % k
        self.prefix_condition = ("missing",)
        if scenario in PREFIXES:
            kind, error, self.prefix_condition = PREFIXES[scenario]
            self.prefix = "%s:1:transient:%s" % (kind, error)
        self.phones = real_phones(scenario)
        code, out, events, before, after, trouble = run(binary, workdir, scenario, self.prefix, as_nobody)
        problems = sweep_common.trouble_problems("ok", trouble)
        if code != 0 or out != ALL_PROGRESS:
            problems.append("the run without faults failed: %d %r" % (code, out))
        self.before = before
        self.new = after[self.phones][4]
        if self.new == OLD_PHONES:
            problems.append("the case does not change PHONES.DAT")
        if after[self.phones][5] != before[self.phones][5]:
            problems.append("the run without faults loses PHONES.DAT's attributes")
        if set(after) - {USERS} != set(before) - {USERS} or USERS not in after:
            problems.append("the run without faults leaves %s" % sorted(set(after) ^ set(before)))
        again = run(binary, workdir, scenario, self.prefix, as_nobody)[2]
        if [e[:3] for e in again] != [e[:3] for e in events]:
            problems.append("two runs without faults make different calls")
        if problems:
            raise RuntimeError("%s: %s" % (self.section, "; ".join(problems)))
        if self.prefix and sum(1 for e in events if e[-1]) != 1:
            raise RuntimeError("%s: the prefix fault %s is not reached once" % (self.section, self.prefix))
        self.trace = describe(events)
        self.flushes = durability(events, scenario, self.phones)
        # The points: the recorded calls of each kind, and of any kind but
        # the console's; with a prefix fault, only those after it.
        self.expected = section(record, scenario, self.as_user)
        self.points = {}
        totals = collections.Counter()
        after_prefix = self.prefix is None
        for stage, kind, n, function, what, failed in self.expected or []:
            dos = kind.startswith("dos.")
            keys = [kind] + ([("dos.any" if dos else "any")] if stage != "console" else [])
            for key in keys:
                totals[key] += 1
                if after_prefix:
                    self.points[(key, totals[key] if key.endswith("any") else n)] = {
                        "stage": stage, "dos": dos, "kind": kind, "function": kind[4:] if dos else function,
                        "subject": what, "index": len(self.points)}
            after_prefix = after_prefix or failed

    def record_problems(self):
        """How the run without faults differs from the record."""
        if self.expected is None:
            return ["the record has no scenario %s: run with --record" % self.scenario]
        if self.trace == self.expected:
            return []
        diff = record_diff(self.expected, self.trace, self.section)[2:]
        more = ["... %d lines more" % (len(diff) - 40)] if len(diff) > 40 else []
        return ["the run without faults makes other calls than the record lists "
                "(- recorded, + made):"] + diff[:40] + more

    def point_at(self, stage, function):
        """The first call of that function at that stage, as (kind, k)."""
        found = sorted((info["index"], kind, k) for (kind, k), info in self.points.items()
                       if not kind.endswith("any") and info["stage"] == stage and info["function"] == function)
        if not found:
            raise RuntimeError("no point %s at %s in %s" % (function, stage, self.scenario))
        return found[0][1:]

    def ks(self, kind):
        """The occurrences to fail: every recorded point of the kind (none
        for a kind the scenario never calls)."""
        return sorted(k for key, k in self.points if key == kind)

    def check(self, kind, k, mode, error):
        """Runs one injection point; returns (reached, problems)."""
        plan = "%s:%d:%s:%s" % (kind, k, mode, error)
        code, out, events, before, after, trouble = run(self.binary, self.workdir, self.scenario,
                                               plan if self.prefix is None else self.prefix + "," + plan,
                                               self.as_nobody)
        labels = label_stages(events)
        failed = [event_info(e, stage, service) for e, stage, service in zip(events, labels, services(events))
                  if e[-1]]
        prefix_failed = []
        if self.prefix is not None and failed:
            prefix_failed, failed = failed[:1], failed[1:]
        problems = []
        if not failed:
            return False, ["the fault was not reached"], None

        faults = [(info, condition(info, error)) for info in failed if info["stage"] != "console"]
        faults += [(info, self.prefix_condition) for info in prefix_failed]
        console_failed = len(faults) < len(failed)
        allowed = set().union(*(allowed_reports(info, cond) for info, cond in faults))
        # A directory's descriptor, kept with a file, loses nothing when its
        # close fails.
        must_surface = any(
            (info["stage"] in MUST_SURFACE_DOS) if info["dos"] else
            ((info["stage"], info["kind"]) in MUST_SURFACE and cond[0] not in ANOTHER_WAY and
             not (info["kind"] == "close" and is_directory(before.get(info["subject"])))) or
            ((info["stage"], info["kind"]) in MUST_SURFACE_DEVICE and cond[0] == "critical")
            for info, cond in faults)

        # Exit code and message.
        outcome, before_report = outcome_of(code, out, console_failed)
        if outcome is None:
            problems.append("exit code %d, output %r" % (code, out))
        problems += sweep_common.trouble_problems(outcome[0] if isinstance(outcome, tuple) else outcome, trouble)
        if outcome == "ok" and must_surface:
            problems.append("the run went on as if nothing had failed")
        if outcome not in (None, "ok"):
            if outcome not in allowed:
                problems.append("%s, want %s" % (shown(outcome), " or ".join(sorted(map(shown, allowed))) or
                                                 "the run to go on"))
            elif not console_failed:
                # A failure the walk gets over (an unreadable directory, whose
                # names keep their spelling) may come before the one that
                # ends the run: the output must fit one of their stages.
                stages = dict.fromkeys(info["stage"] for info, cond in faults
                                       if outcome in allowed_reports(info, cond))
                found = [sweep_common.output_problems(stage, outcome, out, before_report) for stage in stages]
                if all(found):
                    problems += found[0]

        # A block read that failed is followed by record reads of its
        # records, without a positioning: the failed read left the file at
        # the block's first record.
        for i, (e, stage) in enumerate(zip(events, labels)):
            if stage == "users-block" and e[-1]:
                after_block = [d for d in events[i + 1:] if d[0] == "D" and d[3] not in CONSOLE_HANDLES]
                if after_block and after_block[0][1] != "read_file":
                    problems.append("a failed block read was followed by %s" % after_block[0][1])

        # PHONES.DAT: old, or new once renamed; its mode and owner kept.
        renamed = any(e[0] == "H" and e[1] == "rename" and not e[-1] for e in events)
        # A short write stores half of what it is given.  The zeros that
        # take the room in place go past the end, and are cut off again,
        # unless the device fails the cut too (or the seek that tells
        # whether anything was written since).
        cut_failed = any(e[0] == "H" and e[1] in ("truncate", "seek") and e[4] == self.phones and e[-1]
                         for e in events)
        written = any(e[0] == "H" and e[1] == "write" and e[4] == self.phones and (not e[-1] or error == "short")
                      and (stage != "write-replace" or cut_failed) for e, stage in zip(events, labels))
        phones = after.get(self.phones)
        if phones is None:
            problems.append("PHONES.DAT is gone")
        else:
            if phones[:3] != before[self.phones][:3]:
                problems.append("PHONES.DAT's mode or owner changed: %o %d:%d" %
                                (phones[0] & 0o7777, phones[1], phones[2]))
            if phones[5] != before[self.phones][5]:
                problems.append("PHONES.DAT's attributes changed: %s" % sorted(phones[5]))
            if self.phones != PHONES and after.get(PHONES, ())[:4] != before[PHONES][:4]:
                problems.append("the link to PHONES.DAT was replaced")
            if outcome == "ok":
                want = self.new
            elif written:
                want = None     # written over in place: neither old nor new
            else:
                want = self.new if renamed else OLD_PHONES
            if outcome == "ok" and phones[4] != want:
                problems.append("completed, but PHONES.DAT is not the new list (%d bytes)" % len(phones[4]))
            elif want is not None and phones[4] != want:
                problems.append("PHONES.DAT is %s" % (
                    "the new list" if phones[4] == self.new else "the old list" if phones[4] == OLD_PHONES
                    else "damaged (%d bytes)" % len(phones[4])))
            if LAYOUT.get(self.scenario, self.scenario) == "hardlinked":
                link = after.get("tessaly/phones.lnk")
                if link is None or link[3] != phones[3]:
                    problems.append("the hard links are split")

        # The live PHONES.DAT is never cut or written in place, unless the
        # directory took no fresh file (or the file could not be found), or
        # the mount refused the rename.
        if self.scenario not in IN_PLACE:
            touched = [e for e in events if e[0] == "H" and e[1] in ("truncate", "write") and e[4] == self.phones]
            excused = any(info["stage"] == "write-replace" and cond in (("refused", 5), ("missing",)) or
                          info["kind"] == "rename" and cond[0] in ("busy", "crossdevice")
                          for info, cond in faults)
            if touched and not excused:
                problems.append("the live PHONES.DAT was %s in place" %
                                ("cut" if touched[0][1] == "truncate" else "written"))

        # USERS.DAT untouched; a missing one may have been created empty.
        users = after.get(USERS)
        if USERS not in before:
            if users is not None and users[4] != b"":
                problems.append("USERS.DAT, missing, is now %d bytes" % len(users[4]))
        elif users is None or users[:3] != before[USERS][:3] or users[4] != before[USERS][4]:
            problems.append("USERS.DAT changed")

        # No stray file, nothing gone.
        stray = sorted(set(after) - set(before) - {USERS})
        unlink_failed = any(e[0] == "H" and e[1] == "unlink" and e[-1] for e in events)
        if stray and not (unlink_failed and all(FRESH.match(s) for s in stray)):
            problems.append("stray files %s" % stray)
        if set(before) - set(after):
            problems.append("files gone: %s" % sorted(set(before) - set(after)))
        return True, problems, outcome


CASES = {}


def init_worker(cases):
    CASES.update(cases)


def check_point(job):
    scenario, kind, k, mode, error = job
    return job, CASES[scenario].check(kind, k, mode, error)


def left_out(scenarios, workdir):
    """{scenario: why it cannot run here}."""
    out = {}
    if "owned" in scenarios and os.geteuid() != 0:
        out["owned"] = "needs root, to give PHONES.DAT another owner"
    if "attributes" in scenarios and not attributes_supported(workdir):
        out["attributes"] = "%s takes no ACL or user attribute" % workdir
    return out


def left_out_name(key):
    return "the as-user sections" if key == AS_USER.strip() else "scenario " + key


def make_record(binary, scenarios, workdir, missing, nobody):
    """Rewrites the record from the runs without faults; shows the diff."""
    old = load_record() if os.path.exists(RECORD) else {}
    new = dict(old)
    for scenario in scenarios:
        if scenario in missing:
            continue
        # recreated's prefix comes from plain's run, recorded just before.
        trace = Case(binary, scenario, workdir, new).trace
        if os.geteuid() == 0:
            new[scenario] = trace
            if nobody is None or scenario in ROOT_ONLY:
                continue
            trace = Case(nobody, scenario, workdir, new, as_nobody=True).trace
        if trace != new.get(scenario):
            new[scenario + AS_USER] = trace
        else:
            new.pop(scenario + AS_USER, None)
    os.makedirs(os.path.dirname(RECORD), exist_ok=True)
    before = record_text(old).splitlines() if old else []
    after = record_text(new)
    with open(RECORD, "w", encoding="latin-1") as f:
        f.write(after)
    diff = list(difflib.unified_diff(before, after.splitlines(), "record (before)", "record (now)", lineterm=""))
    print("\n".join(diff) if diff else "the record is unchanged")
    for scenario, why in missing.items():
        print("kept from before: %s (%s)" % (left_out_name(scenario), why))
    print("wrote %s" % os.path.relpath(RECORD))
    return 0


# The command before the program, for one of another architecture.
EMULATOR = []


def main():
    EMULATOR[:] = emulator.take(sys.argv)
    parser = sweep_common.arguments(
        __doc__, SCENARIOS, jobs=os.cpu_count() or 4,
        record="rewrite the record from the runs without faults, show its diff, run nothing else",
        verbose="also list the points the runs survived")
    parser.add_argument("--kind", action="append", help="only these kinds (e.g. write, dos.read_file, any)")
    args = parser.parse_args()
    binary = os.path.abspath(args.binary)
    scenarios = args.scenario or list(SCENARIOS)
    kinds = list(HOST_ERRORS.items()) + [("dos." + k, v) for k, v in DOS_ERRORS.items()] + list(ANY_ERRORS.items())

    tried, reached, passed = collections.Counter(), collections.Counter(), collections.Counter()
    error_tried, error_reached, error_passed = collections.Counter(), collections.Counter(), collections.Counter()
    failures = []
    survived = collections.Counter()
    with tempfile.TemporaryDirectory(prefix="dovrik-faults-") as workdir:
        missing = left_out(scenarios, workdir)
        nobody, why_not = nobody_binary(binary, workdir)
        if why_not:
            missing[AS_USER.strip()] = why_not
        if args.record:
            if "recreated" in scenarios and "plain" not in scenarios:
                scenarios.insert(0, "plain")
            return make_record(binary, scenarios, workdir, missing, nobody)
        scenarios = [s for s in scenarios if s not in missing]
        record = load_record()
        cases = {s: Case(binary, s, workdir, record) for s in scenarios}
        # Root sweeps as root; the calls of the runs as another user are
        # checked against their sections here, and swept in a run as one.
        checked = list(cases.values())
        if nobody:
            checked += [Case(nobody, s, workdir, record, as_nobody=True) for s in scenarios if s not in ROOT_ONLY]
        for case in checked:
            for line in case.record_problems():
                failures.append("RECORD %s: %s" % (case.section, line))
            for check, problem in case.flushes:
                failures.append("DURABILITY %s, %s: %s" % (case.section, check, problem))
        jobs = [(scenario, kind, k, mode, error)
                for scenario, case in cases.items()
                for kind, errors in kinds if not args.kind or kind in args.kind
                for error in errors
                for mode in MODES
                for k in case.ks(kind)]
        with concurrent.futures.ProcessPoolExecutor(max_workers=args.jobs, initializer=init_worker,
                                                    initargs=(cases,)) as pool:
            regressions = []
            for what, scenario, stage, function, error, mode in REGRESSIONS:
                if scenario in cases:
                    kind, k = cases[scenario].point_at(stage, function)
                    regressions.append((what, (scenario, kind, k, mode, error)))
            regression_failures = [
                "REGRESSION %s (%s %s:%d:%s:%s): %s" % ((what,) + job + ("; ".join(result[1]),))
                for (what, job), (_, result) in zip(regressions, pool.map(check_point, [j for _, j in regressions]))
                if result[1]]
            for (scenario, kind, k, mode, error), (hit, problems, outcome) in \
                    pool.map(check_point, jobs, chunksize=16):
                info = cases[scenario].points[(kind, k)]
                if hit and outcome == "ok":
                    survived[(info["stage"], kind, info["function"], error, mode)] += 1
                tried[kind] += 1
                reached[kind] += hit
                error_tried[error] += 1
                error_reached[error] += hit
                if not problems:
                    passed[kind] += 1
                    error_passed[error] += 1
                    continue
                failures.append("%s %s:%d:%s:%s [%s %s %s]: %s" % (
                    scenario, kind, k, mode, error, info["stage"], info["function"],
                    info["subject"], "; ".join(problems)))

    print("injection points per call kind (scenarios: %s; each kind: every recorded call, once and from then on)"
          % ", ".join(scenarios))
    print("  %-20s %7s %7s %7s" % ("kind", "tried", "reached", "passed"))
    for kind, _ in kinds:
        if tried[kind]:
            print("  %-20s %7d %7d %7d" % (kind, tried[kind], reached[kind], passed[kind]))
    print("  %-20s %7d %7d %7d" % ("all", sum(tried.values()), sum(reached.values()), sum(passed.values())))
    print("per error")
    for error in sorted(error_tried):
        print("  %-20s %7d %7d %7d" % (error, error_tried[error], error_reached[error], error_passed[error]))
    print("named regressions: %d checked, %d failed" % (len(regressions), len(regression_failures)))
    unreached = sum(tried.values()) - sum(reached.values())
    if unreached:
        print("points not reached: %d (each one a failure below)" % unreached)
    failures = regression_failures + failures
    if args.verbose:
        print("points the run survived (stage, kind, function, error, mode: count)")
        for key, count in sorted(survived.items()):
            print("  %-14s %-18s %-14s %-16s %-10s %d" % (key + (count,)))
    for line in failures:
        print("FAIL " + line)
    print("%d passed, %d failed" % (sum(passed.values()) + len(regressions) - len(regression_failures),
                                    len(failures)))
    if failures:
        return 1
    if missing:
        print("skipped: left out: " + "; ".join("%s (%s)" % (left_out_name(scenario), why)
                                                for scenario, why in missing.items()))
        return 77
    return 0


if __name__ == "__main__":
    sys.exit(main())
