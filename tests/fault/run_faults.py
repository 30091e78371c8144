#!/usr/bin/env python3
"""Fault injection at every call into the host's file services.

dovrik_faulty is Dovrik with the fault points of
src/platform/posix/host_calls.h switched on; its controller
(fault_controller.cpp) reads a plan from DOVRIK_FAULT_PLAN and traces every
call on standard error.  This driver lays out a realistic case, runs it once
without a fault to learn the calls of each kind, then fails call 1 of a kind,
then call 2, and so on, once (transient) and from then on (persistent), up to
the first run that completes without reaching the fault.  It does that for
every kind of host call with each error that call can meet on Linux, for
every DOS file service with the conditions only DOS has (sharing and lock
violations, the critical errors), and for the k-th file call of any kind (a
device that fails once, or dies).

After every run it checks the invariant:
  - exit code and message: the run completes (exit code 0, the five progress
    lines, the new list) where it may survive the fault, or it ends with a
    message that the program's failure tables (the run, the phone file, the
    user file) give for one of the failed calls at its stage (the not-available message, exit code 1,
    for the opens of the input files), after the progress lines of the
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
nothing ahead: the free space is checked instead), `bind-mounted` (the
rename is refused with EBUSY, as for a file mounted on its own: the new list
goes in place; the points are the calls after that).  The in-place rewrite
reserves the new list's room, then writes over the old content and cuts it
last, so after a fault in its writes the file can be neither old nor new:
there only the message, the exit code, the links and the absence of stray
files are checked; a fault before the first write must still leave the old
list.

Usage: run_faults.py --binary build/tests/dovrik_faulty [--jobs N]
                     [--scenario NAME ...] [--kind KIND ...] [-v]
Prints the injection points tried, reached and passed per call kind and per
error, then one line per failed point; exit status 0 only when all passed.
"""

import argparse
import collections
import concurrent.futures
import os
import re
import stat
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
import make_users_dat  # noqa: E402

PROGRESS = [b"Now loading PHONES.DAT\r\n", b"Now loading phones from USERS.DAT\r\n",
            b"Now removing duplicate phone numbers\r\n", b"Now removing null values\r\n",
            b"Now writing out new PHONES.DAT\r\n"]
ALL_PROGRESS = b"".join(PROGRESS)
REPORT = re.compile(rb"\r\n([^\r\n]+) in line No line number in module DOVRIK   "
                    rb"at address [0-9A-F]{4}:[0-9A-F]{4}\r\n\Z")
NOT_AVAILABLE = b" is not available.  Returning to system.\r\n"
NAMES = {"phones": b"TESSALY\\phones.dat", "users": b"NODE1\\mwork\\users.dat"}
ARGS = ["NODE1", "TESSALY", "10"]
PHONES = "tessaly/phones.dat"
USERS = "node1/mwork/users.dat"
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

CRITICAL = {
    "write-protected": "Permission denied",
    "unknown-unit": "Device unavailable",
    "not-ready": "Disk not ready",
    "unknown-media": "Disk-media error",
    "write-fault": "Device fault",
    "general-failure": "Device I/O error",
}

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
    "create_file": ["sharing"] + list(CRITICAL),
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
     "plain", "users-open", "open", "vanished", "transient"),
    ("a create after a vanished open cut the live PHONES.DAT in place",
     "plain", "write-open", "open", "vanished", "transient"),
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
    ("a device error opening the directory to sync the rename went unreported",
     "plain", "after-rename", "openat", "io", "transient"),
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

def old_phones():
    lines = [b"555-0%07d" % (3 * i) for i in range(300)]
    lines[10:10] = [b"", b" " * 12]     # null values, removed
    lines[50:50] = [lines[50]]          # a duplicate neighbour, removed
    return b"".join(line + b"\r\n" for line in lines)


USERS_LISTING = """\
# New phones, taken; phones below the level, skipped; phones already listed.
%generate 30 50 1000
%generate 10 5 2000
%generate 8 20 3
"""
OLD_PHONES = old_phones()
USERS_BYTES = make_users_dat.render_listing(USERS_LISTING)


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


def remove_tree(root):
    for directory, dirs, files in os.walk(root, topdown=False):
        for name in files:
            os.unlink(os.path.join(directory, name))
        for name in dirs:
            path = os.path.join(directory, name)
            os.unlink(path) if os.path.islink(path) else os.rmdir(path)
    os.rmdir(root)


# ---- Running and the trace ----

def run(binary, workdir, scenario, plan):
    """Lays the case out, runs it; returns exit code, output, trace events
    and the tree before and after."""
    root = tempfile.mkdtemp(prefix="case-", dir=workdir)
    try:
        lay_out(root, scenario)
        before = snapshot(root)
        env = {k: v for k, v in os.environ.items() if k != "DOVRIK_FAULT_PLAN"}
        if plan:
            env["DOVRIK_FAULT_PLAN"] = plan
        done = subprocess.run([binary] + ARGS, cwd=root, env=env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        events = parse_trace(done.stderr.decode("latin-1"), root)
        return done.returncode, done.stdout, events, before, snapshot(root)
    finally:
        remove_tree(root)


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
        elif words[0] == "H":
            subject = words[4][len(prefix):] if words[4].startswith(prefix) else words[4]
            events.append(("H", words[1], int(words[2]), words[3], subject, failed))
        else:
            raise RuntimeError("unexpected line on standard error: " + line)
    return events


def label_stages(events):
    """The stage of each event, from the DOS service it belongs to.  The
    commit's host calls after a rename that succeeded are `after-rename`;
    the standard handles' are `console`, and so are the checks of the
    standard descriptors before the first DOS service."""
    labels = []
    stage = None
    dos_stage = "console"
    phone_handle = None
    for e in events:
        if e[0] == "D":
            service, subject = e[1], e[3]
            if subject in ("h0", "h1", "h2"):
                dos_stage = "console"
                labels.append(dos_stage)
                continue
            if service in ("open_file", "create_file", "create_new_file"):
                if "phones.dat" not in subject:
                    stage = "users-open"
                elif service == "open_file" and "mode=00" in subject:
                    stage = "load-open"
                elif service != "open_file":
                    stage = "write-create"
                else:
                    stage = "write-reopen" if stage == "write-create" else "write-open"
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
                elif stage in ("users-open", "write-create"):
                    pass        # the handle of a create, closed at once
                elif stage in ("write-replace", "write") and subject == phone_handle:
                    stage = "commit"
                else:
                    stage = "users-close"
            dos_stage = stage
            labels.append(dos_stage)
        else:
            labels.append(dos_stage)
            if dos_stage == "commit" and e[1] == "rename" and not e[-1]:
                stage = dos_stage = "after-rename"
    return labels


def event_info(e, stage):
    if e[0] == "D":
        return {"stage": stage, "dos": True, "kind": e[1], "function": e[1], "subject": e[3]}
    return {"stage": stage, "dos": False, "kind": e[1], "function": e[3], "subject": e[4]}


# ---- What the Parts allow ----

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
        if cond[0] == "nospace":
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


def progress_lines(stage, outcome):
    if stage.startswith("load"):
        return 1
    if stage == "users-open":
        return 1 if outcome == "na" else 2
    if stage in ("users-read", "users-block"):
        return 2
    return 5


# ---- Judging one run ----

class Case:
    """A scenario and its run without faults."""

    def __init__(self, binary, scenario, workdir):
        self.binary, self.scenario, self.workdir = binary, scenario, workdir
        self.prefix = None
        if scenario == "recreated":
            # The open of the write stage fails once with ENOENT.
            events = run(binary, workdir, "plain", None)[2]
            labels = label_stages(events)
            k = next(e[2] for e, stage in zip(events, labels)
                     if e[0] == "H" and e[1] == "open" and stage == "write-open" and e[4] == PHONES)
            self.prefix = "open:%d:transient:vanished" % k
        self.prefix_condition = ("missing",)
        if scenario in PREFIXES:
            kind, error, self.prefix_condition = PREFIXES[scenario]
            self.prefix = "%s:1:transient:%s" % (kind, error)
        self.phones = real_phones(scenario)
        code, out, events, before, after = run(binary, workdir, scenario, self.prefix)
        problems = []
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
        again = run(binary, workdir, scenario, self.prefix)[2]
        if [e[:3] for e in again] != [e[:3] for e in events]:
            problems.append("two runs without faults make different calls")
        if problems:
            raise RuntimeError("%s: %s" % (scenario, "; ".join(problems)))
        if self.prefix and sum(1 for e in events if e[-1]) != 1:
            raise RuntimeError("%s: the prefix fault %s is not reached once" % (scenario, self.prefix))
        # The points: the calls of each kind, and of any kind but the
        # console's; with a prefix fault, only those after it.
        self.points = {}
        totals = collections.Counter()
        after_prefix = self.prefix is None
        for e, stage in zip(events, label_stages(events)):
            keys = [("dos." + e[1]) if e[0] == "D" else e[1]]
            if stage != "console":
                keys.append("dos.any" if e[0] == "D" else "any")
            for key in keys:
                totals[key] += 1
                if after_prefix:
                    self.points[(key, totals[key] if key.endswith("any") else e[2])] = \
                        dict(event_info(e, stage), index=len(self.points))
            after_prefix = after_prefix or e[-1]
        self.totals = totals

    def point_at(self, stage, function):
        """The first call of that function at that stage, as (kind, k)."""
        found = sorted((info["index"], kind, k) for (kind, k), info in self.points.items()
                       if not kind.endswith("any") and info["stage"] == stage and info["function"] == function)
        if not found:
            raise RuntimeError("no point %s at %s in %s" % (function, stage, self.scenario))
        return found[0][1:]

    def ks(self, kind):
        """The occurrences to fail: every point, then one beyond the last."""
        points = [k for key, k in self.points if key == kind]
        return range(min(points, default=self.totals[kind] + 1), self.totals[kind] + 2)

    def check(self, kind, k, mode, error):
        """Runs one injection point; returns (reached, problems)."""
        plan = "%s:%d:%s:%s" % (kind, k, mode, error)
        code, out, events, before, after = run(self.binary, self.workdir, self.scenario,
                                               plan if self.prefix is None else self.prefix + "," + plan)
        labels = label_stages(events)
        failed = [event_info(e, stage) for e, stage in zip(events, labels) if e[-1]]
        prefix_failed = []
        if self.prefix is not None and failed:
            prefix_failed, failed = failed[:1], failed[1:]
        problems = []
        if (kind, k) not in self.points:
            if failed:
                problems.append("a call beyond those of the run without faults failed")
            if code != 0 or out != ALL_PROGRESS or after[self.phones][4] != self.new:
                problems.append("a run without faults failed")
            return bool(failed), problems, None
        if not failed:
            return False, ["the fault was not reached"], None

        faults = [(info, condition(info, error)) for info in failed if info["stage"] != "console"]
        faults += [(info, self.prefix_condition) for info in prefix_failed]
        console_failed = len(faults) < len(failed)
        allowed = set().union(*(allowed_failures(info, cond) for info, cond in faults))
        # A directory's descriptor, kept with a file, loses nothing when its
        # close fails.
        must_surface = any(
            (info["stage"] in MUST_SURFACE_DOS) if info["dos"] else
            ((info["stage"], info["kind"]) in MUST_SURFACE and cond[0] not in ANOTHER_WAY and
             not (info["kind"] == "close" and is_directory(before.get(info["subject"])))) or
            ((info["stage"], info["kind"]) in MUST_SURFACE_DEVICE and cond[0] == "critical")
            for info, cond in faults)

        # Exit code and message.
        report = REPORT.search(out)
        if code == 255 and report:
            outcome = report.group(1).decode("latin-1")
        elif code == 1 and out.endswith(NOT_AVAILABLE):
            outcome = "na"
        elif code == 0 and (out == ALL_PROGRESS or console_failed):
            outcome = "ok"
        else:
            outcome = None
            problems.append("exit code %d, output %r" % (code, out))
        if outcome == "ok" and must_surface:
            problems.append("the run went on as if nothing had failed")
        if outcome not in (None, "ok"):
            if outcome not in allowed:
                problems.append("%s, want %s" % (outcome, " or ".join(sorted(allowed)) or "the run to go on"))
            elif not console_failed:
                stage = next(info["stage"] for info, cond in faults if outcome in allowed_failures(info, cond))
                lines = b"".join(PROGRESS[:progress_lines(stage, outcome)])
                if outcome == "na":
                    name = NAMES["phones" if stage == "load-open" else "users"]
                    if out != lines + name + NOT_AVAILABLE:
                        problems.append("output %r" % out)
                elif out[:report.start()] != lines:
                    problems.append("progress lines before the report %r" % out[:report.start()])

        # A block read that failed is followed by record reads of its
        # records, without a positioning: the failed read left the file at
        # the block's first record.
        for i, (e, stage) in enumerate(zip(events, labels)):
            if stage == "users-block" and e[-1]:
                after_block = [d for d in events[i + 1:] if d[0] == "D" and d[3] not in ("h0", "h1", "h2")]
                if after_block and after_block[0][1] != "read_file":
                    problems.append("a failed block read was followed by %s" % after_block[0][1])

        # PHONES.DAT: old, or new once renamed; its mode and owner kept.
        renamed = any(e[0] == "H" and e[1] == "rename" and not e[-1] for e in events)
        # A short write stores half of what it is given.
        written = any(e[0] == "H" and e[1] == "write" and e[4] == self.phones and (not e[-1] or error == "short")
                      for e in events)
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


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--binary", required=True)
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 4)
    parser.add_argument("--scenario", action="append",
                        choices=["plain", "owned", "no-users", "recreated", "hardlinked", "linked", "attributes",
                                 "unallocated", "bind-mounted"])
    parser.add_argument("--kind", action="append", help="only these kinds (e.g. write, dos.read_file, any)")
    parser.add_argument("-v", "--verbose", action="store_true", help="also list the points the runs survived")
    args = parser.parse_args()
    binary = os.path.abspath(args.binary)
    scenarios = args.scenario or ["plain", "no-users", "recreated", "hardlinked", "linked", "attributes",
                                  "unallocated", "bind-mounted"] + \
        (["owned"] if os.geteuid() == 0 else [])
    kinds = list(HOST_ERRORS.items()) + [("dos." + k, v) for k, v in DOS_ERRORS.items()] + list(ANY_ERRORS.items())

    tried, reached, passed = collections.Counter(), collections.Counter(), collections.Counter()
    error_tried, error_reached, error_passed = collections.Counter(), collections.Counter(), collections.Counter()
    failures = []
    survived = collections.Counter()
    with tempfile.TemporaryDirectory(prefix="dovrik-faults-") as workdir:
        if "attributes" in scenarios and not attributes_supported(workdir):
            print("note: scenario attributes left out: %s takes no ACL or user attribute" % workdir)
            scenarios.remove("attributes")
        cases = {s: Case(binary, s, workdir) for s in scenarios}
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
                info = cases[scenario].points.get((kind, k), {})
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
                    scenario, kind, k, mode, error, info.get("stage"), info.get("function"),
                    info.get("subject"), "; ".join(problems)))

    print("injection points per call kind (scenarios: %s; each kind: every call, once and from then on)"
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
    failures = regression_failures + failures
    if args.verbose:
        print("points the run survived (stage, kind, function, error, mode: count)")
        for key, count in sorted(survived.items()):
            print("  %-14s %-18s %-14s %-16s %-10s %d" % (key + (count,)))
    for line in failures:
        print("FAIL " + line)
    print("%d passed, %d failed" % (sum(passed.values()) + len(regressions) - len(regression_failures),
                                    len(failures)))
    return 0 if not failures else 1


if __name__ == "__main__":
    sys.exit(main())
