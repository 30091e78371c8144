#!/usr/bin/env python3
"""dovrik.exe under wine, where the conformance table cannot look:

- Ctrl-C (SIGINT, which wine turns into CTRL_C_EVENT) at random moments of
  the writing stage, with the rewrite through a fresh file and in place (an
  access list of its own, which a move would lose): PHONES.DAT is the old list or the new one, no fresh file is
  left, and the run ends with 0 exactly when the new list is in place,
  else 0xC000013A (58: wine passes the low byte on);
- Ctrl-C at known moments, with dovrik_faulty.exe stopped at a Win32 call
  (DOVRIK_FAULT_PAUSE): before the commit (the old list, 58), as it starts,
  after the move, and before the cut in place (the new list, 0);
- Ctrl-C while the move waits for a node that holds PHONES.DAT open, with
  the whole new list in the fresh file;
- a node's lock on PHONES.DAT (hold.exe with LockFile), in place and when
  the node's open refuses the move: "Permission denied", the old list;
- a start that wine fails told apart from a run of the program;
- nodes reading PHONES.DAT in a loop during rewrites: they see the old or
  the new list, never part of one;
- SIGKILL and SIGTERM, which wine does not turn into any event (the
  process just ends, as TerminateProcess ends it on Windows): PHONES.DAT is
  whole, a fresh file may stay behind, and the next run is not confused;
- the hidden and system attributes kept by the move;
- names outside ASCII (one beyond the BMP, a surrogate pair in UTF-16),
  through the command line and back into the not-available message, byte
  for byte in UTF-8;
- the key prompt after a fatal error on a console (a pty), answered by one
  key;
- what wine does with a Linux folder that holds two names differing only in
  case (as a case-sensitive NTFS folder can): the entry it takes, and that
  the run still ends 0 (the README's Windows differences say so).

Usage: test_wine.py DOVRIK.EXE        (exit 77: wine is not installed)"""

import os
import pty
import re
import random
import select
import shutil
import signal
import sys
import subprocess
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "reliability"))
import bbs  # noqa: E402
import wine  # noqa: E402

BINARY = os.path.abspath(sys.argv[1])
SEED = int(os.environ.get("DOVRIK_SEED", random.randrange(1 << 32)))
rng = random.Random(SEED)
INTERRUPTED = 0xC000013A & 0xFF
WINE_MODE = 0o644   # what wine gives a new file under the usual umask
# Another mode is another access list than a fresh file gets, which the
# move would lose: the rewrite goes in place.  (A hard link no longer
# takes it there: wine cannot list a file's names, and the rewrite refuses.)
OWN_ACCESS_MODE = 0o600


class WineBbs(bbs.Bbs):
    """The reliability tests' BBS, with PHONES.DAT at the mode wine gives
    a new file: Unix modes lie below Windows, which cannot keep them."""

    def reset(self, content=None):
        super().reset(content)
        os.chmod(self.phones, WINE_MODE)


def run_to_writing(session, scene, delay):
    """Starts a run, waits for the writing stage, then `delay` seconds."""
    proc = session.popen(BINARY, bbs.ARGS, cwd=scene.root, stdin=open(os.devnull, "rb"),
                         stdout=subprocess.PIPE)
    seen = bbs.read_to_writing_line(proc)
    time.sleep(delay)
    return proc, seen


def interrupts(session, root, in_place, trials):
    scene = WineBbs(os.path.join(root, "in-place" if in_place else "fresh"))
    problems, landed = [], {"old": 0, "new": 0}
    for _ in range(trials):
        scene.reset()
        if in_place:
            os.chmod(scene.phones, OWN_ACCESS_MODE)
        proc, seen = run_to_writing(session, scene, rng.uniform(0, 0.03))
        proc.send_signal(signal.SIGINT)
        proc.stdout.read()
        code = proc.wait(timeout=60)
        content = open(scene.phones, "rb").read()
        if content not in (scene.old, scene.new):
            problems.append("PHONES.DAT damaged (%d bytes)" % len(content))
        else:
            landed["old" if content == scene.old else "new"] += 1
        left = scene.others()
        if left:
            problems.append("left behind: %s" % ", ".join(left))
        if code not in (0, INTERRUPTED):
            problems.append("exit code %d" % code)
        elif (code == 0) != (content == scene.new):
            problems.append("exit code %d with the %s list" % (code, "new" if content == scene.new else "old"))
        if not seen.endswith(bbs.WRITING_LINE):
            problems.append("no writing stage: %r" % seen[-80:])
    name = "Ctrl-C in the writing stage, %s (%d trials: %d old, %d new)" % (
        "in place" if in_place else "fresh file", trials, landed["old"], landed["new"])
    return bbs.outcome(name, sorted(set(problems)))


def interrupt_while_move_waits(session, root):
    """A node holding PHONES.DAT (sharing everything) holds up the move:
    the fresh file is there, whole, when Ctrl-C comes, and must go."""
    hold = wine.helper(BINARY, "hold.exe")
    if not hold:
        return bbs.outcome("Ctrl-C while the move waits", ["no hold.exe beside the program"])
    scene = WineBbs(os.path.join(root, "waiting"))
    holder = wine.Holder(session, hold, [(wine.windows_path(scene.phones), "r", "rwd")])
    problems = []
    try:
        proc, _ = run_to_writing(session, scene, 0.5)
        fresh = scene.others()
        if len(fresh) != 1 or open(os.path.join(scene.tessaly, fresh[0]), "rb").read() != scene.new:
            problems.append("no whole fresh file while the move waits: %s" % fresh)
        proc.send_signal(signal.SIGINT)
        proc.stdout.read()
        code = proc.wait(timeout=60)
    finally:
        holder.release()
    if code != INTERRUPTED:
        problems.append("exit code %d" % code)
    if open(scene.phones, "rb").read() != scene.old:
        problems.append("PHONES.DAT is not the old list")
    if scene.others():
        problems.append("left behind: %s" % ", ".join(scene.others()))
    return bbs.outcome("Ctrl-C while the move waits for a node", problems)


def interrupt_at(session, root, name, pause, in_place, want_code, want):
    """Ctrl-C while dovrik_faulty.exe waits before the Win32 call `pause`
    (FUNCTION:K), then the run let go on."""
    faulty = wine.helper(BINARY, "dovrik_faulty.exe")
    if not faulty:
        return bbs.outcome(name, ["no dovrik_faulty.exe beside the program"])
    scene = WineBbs(os.path.join(root, "paused-%s" % pause.replace(":", "-")))
    if in_place:
        os.chmod(scene.phones, OWN_ACCESS_MODE)
    resume = os.path.join(root, "resume-%s" % pause.replace(":", "-"))
    env = dict(session.env, DOVRIK_FAULT_PAUSE=pause, DOVRIK_FAULT_RESUME=wine.windows_path(resume))
    proc = subprocess.Popen(session.command(faulty, bbs.ARGS), cwd=scene.root, env=env,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    problems = []
    trace = b""
    while not trace.endswith(b"P %s\n" % pause.replace(":", " ").encode()):
        line = proc.stderr.readline()
        if not line:
            problems.append("never stopped at %s" % pause)
            break
        trace += line
    proc.send_signal(signal.SIGINT)
    # The event's thread either ends the run or waits for it; given a
    # moment to get so far (were it later, the run would end as it would
    # anyway, and the case would prove less, never fail).
    for _ in range(100):
        if proc.poll() is not None:
            break
        time.sleep(0.01)
    open(resume, "wb").close()
    out, _ = proc.communicate(timeout=60)
    code = proc.returncode
    content = open(scene.phones, "rb").read()
    if code != want_code:
        problems.append("exit code %d, want %d (%r)" % (code, want_code, out[-60:]))
    if content != (scene.new if want == "new" else scene.old):
        problems.append("PHONES.DAT is %s, want the %s list" % (
            "the new list" if content == scene.new else "the old list" if content == scene.old
            else "damaged (%d bytes)" % len(content), want))
    left = scene.others()
    if left:
        problems.append("left behind: %s" % ", ".join(left))
    return bbs.outcome(name, problems)


def interrupts_at_known_moments(session, root):
    return [
        interrupt_at(session, root, "Ctrl-C while the fresh file is written: old list, 0xC000013A",
                     "WriteFile:1", False, INTERRUPTED, "old"),
        interrupt_at(session, root, "Ctrl-C as the commit starts: new list, 0",
                     "FlushFileBuffers:1", False, 0, "new"),
        interrupt_at(session, root, "Ctrl-C after the move: new list, 0",
                     "MoveFileExW:1", False, 0, "new"),
        interrupt_at(session, root, "Ctrl-C in place, before the flush after the cut: new list, 0",
                     "FlushFileBuffers:1", True, 0, "new"),
    ]


def locked_by_a_node(session, root):
    """A node holds a byte-range lock over PHONES.DAT (and keeps it open,
    sharing everything).  In place (an access list of its own), and through the
    fresh file, whose move the open refuses until the commit copies the list
    in place: either way the probe for a node's lock finds it before a byte
    changes.  Wine lets writes into a locked region through, where Windows
    refuses them; only a lock meets a lock."""
    hold = wine.helper(BINARY, "hold.exe")
    results = []
    # In place the probe is made at the first write; after refused moves, at
    # the commit's copy.
    for name, in_place, site in (("in place", True, "phones.write"),
                               ("the move refused, then in place", False, "phones.close-write")):
        title = "a node's lock on PHONES.DAT, %s: Permission denied, the old list" % name
        if not hold:
            results.append(bbs.outcome(title, ["no hold.exe beside the program"]))
            continue
        scene = WineBbs(os.path.join(root, "locked-%d" % in_place))
        if in_place:
            os.chmod(scene.phones, OWN_ACCESS_MODE)
        holder = wine.Holder(session, hold, [(wine.windows_path(scene.phones), "rl", "rwd")])
        try:
            done = session.run(BINARY, bbs.ARGS, cwd=scene.root, stdin=subprocess.DEVNULL,
                               capture_output=True, timeout=60)
        finally:
            holder.release()
        problems = []
        if done.returncode != 255 or not re.fullmatch(re.escape(bbs.PROGRESS) + bbs.report(b"Permission denied", site),
                                                      done.stdout):
            problems.append("exit %d, output %r" % (done.returncode, done.stdout[-90:]))
        if open(scene.phones, "rb").read() != scene.old:
            problems.append("PHONES.DAT is not the old list")
        left = scene.others()
        if left:
            problems.append("left behind: %s" % ", ".join(left))
        results.append(bbs.outcome(title, problems))
    return results


def started_told_apart(session, root):
    """The retry of a failed start (wine.py's run_traced) must tell a start
    that wine failed from any run of the program, a failed one included."""
    problems = []
    missing = os.path.join(root, "missing.exe")
    _, began = session.run_traced(missing, [], stdin=subprocess.DEVNULL, timeout=60)
    if began:
        problems.append("a program that is not there counts as started")
    # The failed run's line naming the file on standard error is
    # test_reasons.py's to check; nothing else may be there.
    for args, code in (([], 0), (["nowhere", "nothing", "10"], 1)):
        done, began = session.run_traced(BINARY, args, cwd=root, stdin=subprocess.DEVNULL, timeout=60)
        others = [line for line in done.stderr.splitlines() if not line.startswith(b"dovrik: ")]
        if not began or done.returncode != code or others:
            problems.append("dovrik.exe %s: started %s, exit %d, stderr %r"
                            % (" ".join(args) or "alone", began, done.returncode, done.stderr[:80]))
    return bbs.outcome("a start wine fails told apart from a run of the program", problems)


def fnv(data):
    h = 2166136261
    for b in data:
        h = ((h ^ b) * 16777619) & 0xFFFFFFFF
    return h


def readers_during_rewrites(session, root, runs):
    """Two nodes read PHONES.DAT whole in a loop while runs rewrite it: they
    see the old list or the new one, never part of one.  A node that opens
    the file only to read it holds up the move for moments, and the rewrite
    must wait for it rather than go in place."""
    reader = wine.helper(BINARY, "reader.exe")
    if not reader:
        return bbs.outcome("nodes reading during rewrites", ["no reader.exe beside the program"])
    scene = WineBbs(os.path.join(root, "readers"))
    stop = os.path.join(root, "readers-stop")
    procs = [session.popen(reader, [wine.windows_path(scene.phones), wine.windows_path(stop)],
                           stdout=subprocess.PIPE) for _ in range(2)]
    problems, moved = [], 0
    try:
        time.sleep(0.5)
        for _ in range(runs):
            # Put back from Linux in one rename, which the readers cannot see
            # half done either.
            fresh = scene.phones + ".reset"
            with open(fresh, "wb") as f:
                f.write(scene.old)
            os.chmod(fresh, WINE_MODE)
            os.rename(fresh, scene.phones)
            inode = os.stat(scene.phones).st_ino
            done = session.run(BINARY, bbs.ARGS, cwd=scene.root, stdin=open(os.devnull, "rb"),
                               capture_output=True, timeout=60)
            if done.returncode != 0 or open(scene.phones, "rb").read() != scene.new:
                problems.append("a run failed: exit %d" % done.returncode)
            moved += os.stat(scene.phones).st_ino != inode
    finally:
        open(stop, "wb").close()
        outputs = [p.communicate(timeout=60)[0].decode() for p in procs]
    whole = {(fnv(scene.old), len(scene.old)), (fnv(scene.new), len(scene.new))}
    reads = {"old": 0, "new": 0}
    for output in outputs:
        for line in output.splitlines():
            words = line.split()
            if words[0] == "refused":
                continue
            content, count = (int(words[0], 16), int(words[1])), int(words[2])
            if content not in whole:
                problems.append("a node read %d bytes that are neither list" % content[1])
            else:
                reads["old" if content[1] == len(scene.old) else "new"] += count
    if not (reads["old"] and reads["new"]):
        problems.append("the readers did not see both lists: %s" % reads)
    name = "nodes reading during %d rewrites (%d moved; %d reads of the old list, %d of the new)" % (
        runs, moved, reads["old"], reads["new"])
    return bbs.outcome(name, sorted(set(problems)))


def kills(session, root, trials):
    scene = WineBbs(os.path.join(root, "kills"))
    problems, left_behind = [], 0
    for n in range(trials):
        scene.reset()
        proc, _ = run_to_writing(session, scene, rng.uniform(0, 0.03))
        proc.send_signal(signal.SIGKILL if n % 2 else signal.SIGTERM)
        proc.stdout.read()
        proc.wait(timeout=60)
        content = open(scene.phones, "rb").read()
        if content not in (scene.old, scene.new):
            problems.append("PHONES.DAT damaged (%d bytes)" % len(content))
        left = scene.others()
        left_behind += bool(left)
        # The next run is not confused by what a killed one left.
        again = session.run(BINARY, bbs.ARGS, cwd=scene.root, stdin=open(os.devnull, "rb"),
                            capture_output=True, timeout=60)
        if again.returncode != 0 or open(scene.phones, "rb").read() != scene.new:
            problems.append("the run after a kill failed (exit %d)" % again.returncode)
        if scene.others() != left:
            problems.append("the run after a kill left %s" % scene.others())
    name = "SIGKILL and SIGTERM in the writing stage (%d trials, a fresh file left by %d)" % (
        trials, left_behind)
    return bbs.outcome(name, sorted(set(problems)))


def names_outside_ascii(session, root):
    problems = []
    scene = WineBbs(os.path.join(root, "t\u00ebss\u65e5\U0001d11e"))
    os.rename(scene.tessaly, os.path.join(scene.root, "t\u00ebss\u65e5\U0001d11e"))
    scene.tessaly = os.path.join(scene.root, "t\u00ebss\u65e5\U0001d11e")
    scene.phones = os.path.join(scene.tessaly, "phones.dat")
    args = ["node1", "t\u00ebss\u65e5\U0001d11e", "10"]
    done = session.run(BINARY, args, cwd=scene.root, stdin=open(os.devnull, "rb"),
                       capture_output=True, timeout=60)
    if done.returncode != 0 or done.stdout != bbs.PROGRESS:
        problems.append("run in a non-ASCII directory: exit %d, %r" % (done.returncode, done.stdout[-100:]))
    elif open(scene.phones, "rb").read() != scene.new:
        problems.append("PHONES.DAT in a non-ASCII directory not rewritten")
    os.unlink(scene.phones)
    done = session.run(BINARY, args, cwd=scene.root, stdin=open(os.devnull, "rb"),
                       capture_output=True, timeout=60)
    expected = (b"Now loading PHONES.DAT\r\nT\xc3\xabSS\xe6\x97\xa5\xf0\x9d\x84\x9e\\phones.dat"
                b" is not available.  Returning to system.\r\n")
    if done.stdout != expected or done.returncode == 255:
        problems.append("not-available message: exit %d, %r" % (done.returncode, done.stdout))
    return bbs.outcome("names outside ASCII round-trip through UTF-8", problems)


def case_clashes(session, root):
    """The program hands wine the upper-cased TESSALY\\phones.dat.  Wine
    takes the entry spelled exactly so where there is one, else the first of
    the folder's entries that matches without regard to case, and the run
    ends 0: the list goes silently to a folder that was not typed.  This
    pins that down as the README says it; it fails when it changes."""
    problems = []
    scene = WineBbs(os.path.join(root, "case-clash"))

    def run():
        return session.run(BINARY, bbs.ARGS, cwd=scene.root, stdin=open(os.devnull, "rb"),
                           capture_output=True, timeout=60)

    def lay_out(names):
        for name in os.listdir(scene.root):
            if name.lower() == "tessaly":
                shutil.rmtree(os.path.join(scene.root, name))
        for name in names:
            os.makedirs(os.path.dirname(os.path.join(scene.root, name)), exist_ok=True)
            with open(os.path.join(scene.root, name), "wb") as f:
                f.write(scene.old)

    def merged(names):
        return [n for n in names if open(os.path.join(scene.root, n), "rb").read() == scene.new]

    # (the entries side by side, the one wine takes; None: one of them,
    # whichever the folder lists first)
    layouts = [
        (["tessaly/phones.dat", "TESSALY/phones.dat"], "TESSALY/phones.dat"),
        (["tessaly/phones.dat", "tessaly/PHONES.DAT"], "tessaly/phones.dat"),
        (["tessaly/phones.dat", "Tessaly/phones.dat"], None),
    ]
    for names, taken in layouts:
        lay_out(names)
        done = run()
        got = merged(names)
        if done.returncode != 0 or done.stdout != bbs.PROGRESS:
            problems.append("%s: exit %d, %r" % (" and ".join(names), done.returncode, done.stdout[-80:]))
        elif len(got) != 1 or (taken is not None and got != [taken]):
            problems.append("%s: the new list went to %s, where %s was expected" % (
                " and ".join(names), got or "neither", taken or "one of them"))
    return bbs.outcome("two names differing only in case: wine takes the upper-cased or the first, and exit is 0",
                       problems)


def dos_attributes(path):
    """The attributes wine keeps for a file beside its Unix mode."""
    try:
        return int(os.getxattr(path, "user.DOSATTRIB").decode().strip("\0"), 16)
    except OSError:
        return 0


def attributes_kept(session, root):
    """A hidden and system PHONES.DAT stays so through the move."""
    scene = WineBbs(os.path.join(root, "attributes"))
    # wine's attrib takes one attribute a call.
    for flag in ("+h", "+s"):
        session.run("attrib", [flag, wine.windows_path(scene.phones)], capture_output=True, timeout=60)
    before = dos_attributes(scene.phones)
    inode = os.stat(scene.phones).st_ino
    done = session.run(BINARY, bbs.ARGS, cwd=scene.root, stdin=open(os.devnull, "rb"),
                       capture_output=True, timeout=60)
    problems = []
    if before & 0x6 != 0x6:
        problems.append("attrib could not set hidden and system here (0x%x)" % before)
    if done.returncode != 0 or open(scene.phones, "rb").read() != scene.new:
        problems.append("run failed: exit %d" % done.returncode)
    if os.stat(scene.phones).st_ino == inode:
        problems.append("PHONES.DAT was rewritten in place, not moved")
    if dos_attributes(scene.phones) & 0x6 != 0x6:
        problems.append("attributes 0x%x after the move" % dos_attributes(scene.phones))
    return bbs.outcome("hidden and system attributes kept by the move", problems)


def screen_text(raw):
    """What a pty shows of wine's console, without its cursor escapes and
    the blanks it draws as cursor moves."""
    return re.sub(rb"\x1b\[[?0-9;]*[A-Za-z]|[ \r\n]", b"", raw)


def key_prompt(session, root):
    """A read-only PHONES.DAT on a console: the report, the prompt, one key;
    keys typed before the prompt are discarded."""
    scene = WineBbs(os.path.join(root, "console"))
    os.chmod(scene.phones, 0o444)
    pid, fd = pty.fork()
    if pid == 0:
        os.chdir(scene.root)
        os.execve(session.loader, session.command(BINARY, bbs.ARGS), session.env)
    os.write(fd, b"abc")
    seen, problems, status = b"", [], None

    def read_until(done, seconds):
        nonlocal seen, status
        deadline = time.monotonic() + seconds
        while not done() and time.monotonic() < deadline:
            if status is None:
                reaped, code = os.waitpid(pid, os.WNOHANG)
                if reaped:
                    status = code
            try:
                if select.select([fd], [], [], 0.1)[0]:
                    seen += os.read(fd, 4096)
            except OSError:
                if status is not None:
                    break

    read_until(lambda: b"Hitanykey" in screen_text(seen) or status is not None, 30)
    if b"Hitanykey" not in screen_text(seen):
        problems.append("no key prompt: %r" % seen[-200:])
    else:
        read_until(lambda: status is not None, 1.0)
        if status is not None:
            problems.append("a key typed ahead answered the prompt")
        os.write(fd, b"x")
        read_until(lambda: status is not None, 30)
    if status is None:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        problems.append("the run did not end after the key")
    os.close(fd)
    if status is not None and not (os.WIFEXITED(status) and os.WEXITSTATUS(status) == 255):
        problems.append("exit status %d after the key" % status)
    if b"Path/Fileaccesserror" not in screen_text(seen):
        problems.append("no report on the console")
    if open(scene.phones, "rb").read() != scene.old:
        problems.append("read-only PHONES.DAT changed")
    return bbs.outcome("key prompt on a console after a fatal error", problems)


def main():
    if wine.find_wine() is None:
        print("skipped: wine64 is not installed")
        return 77
    print("seed %d (DOVRIK_SEED repeats it)" % SEED)
    with tempfile.TemporaryDirectory(prefix="dovrik-wine-test-") as root, wine.Session() as session:
        results = [interrupts(session, root, False, 30), interrupts(session, root, True, 20),
                   interrupt_while_move_waits(session, root)]
        results += interrupts_at_known_moments(session, root)
        results += locked_by_a_node(session, root)
        results.append(started_told_apart(session, root))
        results += [readers_during_rewrites(session, root, 10),
                    kills(session, root, 10), names_outside_ascii(session, root),
                    attributes_kept(session, root), case_clashes(session, root),
                    key_prompt(session, root)]
    return bbs.finish(results)


if __name__ == "__main__":
    sys.exit(main())
