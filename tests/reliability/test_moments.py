#!/usr/bin/env python3
"""Faults at chosen moments rather than by chance: the program is stopped at
one call on one file by a preloaded library of the tests' own
(moment_shim.c), and the test acts while it waits there.

- A failing device in the rewrite, with a signal sent while the failing
  call waits: the report ("Device I/O error") and exit code 255 all the
  same, never an end by the signal.
- Another node's list renamed over PHONES.DAT after the open for writing,
  or as the commit starts: "Path/File access error", 255, the other node's
  list kept under the name, nothing written to the file that lost it, no
  fresh file left.  PHONES.DAT deleted at the same moment is made again.
- Every signal whose default action ends a process, as the system lists
  them (`kill -l`, SIGRTMIN to SIGRTMAX, each tried on a child of the
  test's own to see what it does; SIGKILL cannot be caught): sent while
  the fresh file is written, the run ends by it, the fresh file removed
  and the old list kept; sent as the commit starts, or half way through a
  rewrite in place, it waits, and the run ends with 0 and the new list.

Usage: test_moments.py DOVRIK SHIM"""

import errno
import os
import re
import resource
import signal
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bbs  # noqa: E402

BINARY = os.path.abspath(sys.argv[1])
SHIM = os.path.abspath(sys.argv[2])
FRESH = ".phones.dat.dovrik-*"
# What the README says the run makes of these: a closed standard output and
# a file-size limit must not end it half way.
IGNORED_BY_THE_RUN = {signal.SIGPIPE, signal.SIGXFSZ}


# ---- The signals, from the system ----

def listed_signals():
    """{number: name} of every signal `kill -l` lists."""
    shown = subprocess.run(["bash", "-c", "kill -l"], stdout=subprocess.PIPE, text=True, check=True).stdout
    return {int(n): name for n, name in re.findall(r"(\d+)\) (SIG[A-Z0-9+-]+)", shown)}


def ends_a_process(number):
    """Whether the signal's default action ends a process: a child sends it
    to itself and is seen to die of it (or to stop, or to live on)."""
    pid = os.fork()
    if pid == 0:
        try:
            try:
                signal.signal(number, signal.SIG_DFL)
            except (OSError, ValueError):
                pass  # one the C library keeps: its default is in force
            signal.pthread_sigmask(signal.SIG_SETMASK, [])
            os.kill(os.getpid(), number)
        finally:
            os._exit(0)
    _, status = os.waitpid(pid, os.WUNTRACED)
    if os.WIFSTOPPED(status):
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        return False
    return os.WIFSIGNALED(status) and os.WTERMSIG(status) == number


def ending_signals():
    """[(number, name)] of the signals that end a process and that a process
    can be sent to hold; the numbers `kill -l` skips below SIGRTMIN are the
    C library's own, named here by their number."""
    listed = listed_signals()
    catchable = []
    for number in range(1, max(listed) + 1):
        name = listed.get(number, f"signal {number}")
        if name != "SIGKILL" and ends_a_process(number):
            catchable.append((number, name))
    return catchable, listed


# ---- A run stopped at a moment ----

def stopped_run(scene, stop, act, errors=None):
    """Runs the program stopped at the call `stop` names (the shim's
    settings without their DOVRIK_SHIM_ prefix), calls act(proc) there and
    lets it go on.  Returns exit code, output, and whether the moment came;
    the program's standard error goes to `errors`, a list, when given."""
    go_read, go_write = os.pipe()
    reached_read, reached_write = os.pipe()
    env = dict(os.environ, LD_PRELOAD=SHIM, DOVRIK_SHIM_PIPES=f"{go_read},{reached_write}")
    env.update({"DOVRIK_SHIM_" + key: str(value) for key, value in stop.items()})
    # A sanitizer's runtime would want to be the first library loaded.
    env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "verify_asan_link_order=0"]))
    proc = scene.start(BINARY, env=env, pass_fds=(go_read, reached_write),
                       stderr=subprocess.PIPE if errors is not None else None)
    os.close(go_read)
    os.close(reached_write)
    reached = os.read(reached_read, 1) == b"r"
    os.close(reached_read)
    if reached:
        act(proc)
    try:
        os.write(go_write, b"g")
    except BrokenPipeError:
        pass  # it ended there
    os.close(go_write)
    shown = proc.stdout.read()
    if errors is not None:
        errors.append(proc.stderr.read())
    return proc.wait(), shown, reached


def link_in_other_folder(scene):
    link = os.path.join(scene.root, "other", "phones.dat")
    os.makedirs(os.path.dirname(link), exist_ok=True)
    if os.path.exists(link):
        os.unlink(link)
    os.link(scene.phones, link)
    return link


def lay_out(scene, layout):
    scene.reset()
    return link_in_other_folder(scene) if layout == "hard link" else None


# ---- Failures with a signal waiting ----

IO = errno.EIO
DEVICE_ERROR = b"dovrik: tessaly/phones.dat: Input/output error\n"
# name, layout, where the run stops and the call fails, signal sent there
# (None: none), report site.  Each report names the file and the host's
# reason on standard error (DEVICE_ERROR).  In place, a device failing half way leaves a
# part of the new list (the README's exception); by a fresh file, the old.
FAILURES = [
    ("in place, the second write fails", "hard link", {"CALL": "write", "FILE": "phones.dat", "COUNT": 2,
                                                       "ERRNO": IO}, None, "phones.write"),
    ("in place, the second write fails, SIGTERM sent", "hard link",
     {"CALL": "write", "FILE": "phones.dat", "COUNT": 2, "ERRNO": IO}, signal.SIGTERM, "phones.write"),
    ("in place, the second write fails, SIGHUP sent", "hard link",
     {"CALL": "write", "FILE": "phones.dat", "COUNT": 2, "ERRNO": IO}, signal.SIGHUP, "phones.write"),
    ("in place, the flush fails, SIGINT sent", "hard link",
     {"CALL": "fsync", "FILE": "phones.dat", "ERRNO": IO}, signal.SIGINT, "phones.close-write"),
    ("the fresh file's flush fails, SIGTERM sent", "plain",
     {"CALL": "fsync", "FILE": FRESH, "ERRNO": IO}, signal.SIGTERM, "phones.close-write"),
    ("the fresh file's flush fails, SIGUSR1 sent", "plain",
     {"CALL": "fsync", "FILE": FRESH, "ERRNO": IO}, signal.SIGUSR1, "phones.close-write"),
]


def check_failures(root):
    scene = bbs.Bbs(root)
    results = []
    for name, layout, stop, sig, site in FAILURES:
        link = lay_out(scene, layout)
        errors = []
        code, shown, reached = stopped_run(scene, stop, lambda proc, s=sig: s and proc.send_signal(s), errors)
        problems = [] if reached else ["the moment never came"]
        if errors[0] != DEVICE_ERROR:
            problems.append(f"standard error {errors[0]!r}")
        if code != 255 or not re.fullmatch(re.escape(bbs.PROGRESS) + bbs.report(b"Device I/O error", site),
                                           shown):
            problems.append(f"exit {code}, output {shown[-90:]!r}")
        if link is None:
            problems += scene.phones_problems({scene.old})
        elif not os.path.samefile(link, scene.phones):
            problems.append("the hard links were split")
        if scene.others():
            problems.append(f"left beside PHONES.DAT: {scene.others()}")
        results.append(bbs.outcome(name, problems))
    return results


# ---- Another node's list under the name ----

RENAMED = b"dovrik: tessaly/phones.dat: another file now has this name\n"


def check_replaced(root):
    scene = bbs.Bbs(root)
    other_list = bbs.phone_lines([7, 9, 11])
    after_open = {"CALL": "openat", "FILE": "phones.dat", "COUNT": 2, "AFTER": 1}
    # name, layout, where the run stops, what happens to the name there,
    # exit code, report site, what the name then holds.  A report says on
    # standard error why (RENAMED).
    cases = [
        ("renamed over after the open for writing", "plain", after_open, "rename", 255,
         "phones.replace", other_list),
        ("renamed over after the open for writing, hard-linked", "hard link", after_open, "rename", 255,
         "phones.replace", other_list),
        ("renamed over as the commit starts", "plain", {"CALL": "fsync", "FILE": FRESH}, "rename", 255,
         "phones.close-write", other_list),
        ("renamed over as the rewrite in place is flushed", "hard link",
         {"CALL": "fsync", "FILE": "phones.dat"}, "rename", 255, "phones.close-write", other_list),
        ("deleted after the open for writing: made again", "plain", after_open, "delete", 0, None, scene.new),
    ]
    results = []
    for name, layout, stop, change, exit_code, site, named in cases:
        link = lay_out(scene, layout)
        kept = {}

        def act(proc, change=change):
            # The file that loses its name, held open to read it afterwards.
            kept["fd"] = os.open(scene.phones, os.O_RDONLY)
            if change == "delete":
                os.unlink(scene.phones)
                return
            fresh = os.path.join(scene.tessaly, "by-another-node")
            with open(fresh, "wb") as f:
                f.write(other_list)
            os.chmod(fresh, bbs.MODE)
            os.rename(fresh, scene.phones)

        errors = []
        code, shown, reached = stopped_run(scene, stop, act, errors)
        problems = [] if reached else ["the moment never came"]
        if errors[0] != (RENAMED if site else b""):
            problems.append(f"standard error {errors[0]!r}")
        output = re.escape(bbs.PROGRESS) + (bbs.report(b"Path/File access error", site) if site else b"")
        if code != exit_code or not re.fullmatch(output, shown):
            problems.append(f"exit {code}, output {shown[-90:]!r}")
        problems += scene.phones_problems({named})
        if "fd" in kept:
            lost = os.pread(kept["fd"], 1 << 20, 0)
            # Before the rewrite began, nothing may go into it; as the
            # commit of a rewrite in place starts, it holds the new list.
            expected = scene.new if stop["CALL"] == "fsync" and layout == "hard link" else scene.old
            if change == "rename" and lost != expected:
                problems.append(f"the file that lost its name was written ({len(lost)} bytes)")
            if link and os.stat(link).st_ino != os.fstat(kept["fd"]).st_ino:
                problems.append("the other name no longer leads to the file")
            os.close(kept["fd"])
        if scene.others():
            problems.append(f"left beside PHONES.DAT: {scene.others()}")
        results.append(bbs.outcome(name, problems))
    return results


# ---- Every ending signal, at three moments ----

# name, layout, where the run stops, whether a signal there ends the run.
MOMENTS = [
    ("while the fresh file is written", "plain", {"CALL": "write", "FILE": FRESH}, True),
    ("as the commit starts", "plain", {"CALL": "fsync", "FILE": FRESH}, False),
    ("half way through a rewrite in place", "hard link", {"CALL": "write", "FILE": "phones.dat", "COUNT": 2},
     False),
]


def check_every_signal(root, signals, listed):
    scene = bbs.Bbs(root)
    results = []
    for moment, layout, stop, ends in MOMENTS:
        problems = []
        for number, name in signals:
            link = lay_out(scene, layout)
            code, shown, reached = stopped_run(scene, stop, lambda proc, n=number: os.kill(proc.pid, n))
            found = [] if reached else ["the moment never came"]
            # One the C library keeps cannot be caught, only blocked: it
            # may wait out the run.
            may_wait = number in IGNORED_BY_THE_RUN or number not in listed
            if ends and not may_wait:
                allowed = {(-number, scene.old)}
            elif ends:
                allowed = {(-number, scene.old), (0, scene.new)}
            else:
                allowed = {(0, scene.new)}
            content = open(scene.phones, "rb").read()
            if (code, content) not in allowed:
                state = "the new list" if content == scene.new else "the old list" if content == scene.old else \
                    f"{len(content)} bytes"
                found.append(f"exit {code} with {state}")
            if code == 0 and shown != bbs.PROGRESS:
                found.append(f"output {shown[-60:]!r}")
            if scene.others():
                found.append(f"left {scene.others()}")
            if link and not os.path.samefile(link, scene.phones):
                found.append("the hard links were split")
            problems += [f"{name}: " + "; ".join(found)] if found else []
        results.append(bbs.outcome(f"each of the {len(signals)} ending signals {moment}", problems))
    scene.reset()
    code, _, reached = stopped_run(scene, {"CALL": "fsync", "FILE": FRESH, "CRASH": 1}, lambda proc: None)
    problems = [] if reached else ["the moment never came"]
    if code != -signal.SIGSEGV:
        problems.append(f"exit {code}")
    problems += scene.phones_problems({scene.old})
    if scene.others():
        problems.append(f"left beside PHONES.DAT: {scene.others()}")
    results.append(bbs.outcome("a fault of the program's own as the commit starts", problems))
    return results


def main():
    # SIGQUIT, SIGSEGV and the like would leave core files.
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
    signals, listed = ending_signals()
    print("ending signals: " + " ".join(f"{name}({number})" for number, name in signals))
    results = []
    with tempfile.TemporaryDirectory() as root:
        results += check_failures(os.path.join(root, "failures"))
        results += check_replaced(os.path.join(root, "replaced"))
        results += check_every_signal(os.path.join(root, "signals"), signals, listed)
    return bbs.finish(results)


if __name__ == "__main__":
    sys.exit(main())
