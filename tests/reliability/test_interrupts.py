#!/usr/bin/env python3
"""Signals at any moment of a run of a full-size board (32,766 records):
before the writing stage, while the new list is written, around the rename
that puts it in place.  Whatever the moment, PHONES.DAT is the old list or
the new one with its mode kept, and no other file is left beside it; the
exit code is 0 exactly when it is the new list (a signal from the start of
the commit on waits, and the run completes), and otherwise the run died of
the signal.  Also: a PHONES.DAT rewritten in place (hard links), where
signals wait from the start of the rewrite; a signal ignored from the
start, standard output closed by its reader, a file-size limit with SIGXFSZ
at its default action, and a signal while the fatal report waits for a key
on a terminal.

The moments are random: a third of the signals at a delay from the start of
the run, the rest at a delay after the writing stage is announced, each
delay drawn up to the length of that stage as measured by clean runs (for
the rewrite in place, half the signals come as soon as the old list starts
to be written over).  The tally of where the signals landed is printed;
DOVRIK_SEED repeats a draw.
Usage: test_interrupts.py DOVRIK"""

import os
import pty
import random
import re
import resource
import select
import signal
import statistics
import subprocess
import sys
import tempfile
import termios
import time
from collections import Counter

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bbs  # noqa: E402

BINARY = os.path.abspath(sys.argv[1])
# As many records as USERS.DAT can hold.
FULL_SIZE = 32766
SEED = int(os.environ.get("DOVRIK_SEED", random.randrange(1 << 32)))
rng = random.Random(SEED)

# Interrupts, hangups and terminations most often; then one of each other
# kind that ends a process by default, and two signals at once.  The counts
# are of runs still going when their signal came.
SIGNALS = [((signal.SIGINT,), 60), ((signal.SIGTERM,), 60), ((signal.SIGHUP,), 60),
           ((signal.SIGQUIT,), 10), ((signal.SIGUSR1,), 10), ((signal.SIGALRM,), 10),
           ((signal.SIGXCPU,), 10), ((signal.SIGRTMIN + 1,), 10),
           ((signal.SIGINT, signal.SIGTERM), 20)]


def signal_name(number):
    try:
        return signal.Signals(number).name
    except ValueError:
        return f"SIGRTMIN+{number - signal.SIGRTMIN}"


def measure(scene, prepare=lambda: None):
    """The median length of a whole run and of its writing stage, in seconds."""
    totals, writings = [], []
    for _ in range(5):
        scene.reset()
        prepare()
        start = time.perf_counter()
        proc = scene.start(BINARY)
        bbs.read_to_writing_line(proc)
        announced = time.perf_counter()
        proc.stdout.read()
        if proc.wait() != 0 or open(scene.phones, "rb").read() != scene.new:
            raise SystemExit("a clean run failed; nothing to interrupt")
        end = time.perf_counter()
        totals.append(end - start)
        writings.append(end - announced)
    return statistics.median(totals), statistics.median(writings)


OVER = "over before the signal"


def interrupt(scene, sigs, timing, tally, link=None, moment=None):
    """One run, signals at a random moment (or once `moment` returns, after
    the writing stage is announced); the problems found."""
    total, writing = timing
    proc = scene.start(BINARY)
    shown = b""
    if moment is None and rng.random() < 1 / 3:
        time.sleep(rng.uniform(0, total))
    else:
        shown = bbs.read_to_writing_line(proc)
        if moment:
            moment()
        else:
            time.sleep(rng.uniform(0, writing * 1.2))
    # A run already over gets no signal (poll reaps it).
    signalled = proc.poll() is None
    for sig in sigs:
        proc.send_signal(sig)
    shown += proc.stdout.read()
    code = proc.wait()

    content = open(scene.phones, "rb").read()
    if code == 0:
        stage = "completed though signalled" if signalled else OVER
    elif content == scene.new:
        stage = "died with the new list in place"
    elif bbs.WRITING_LINE in shown:
        stage = "died writing"
    else:
        stage = "died before writing"
    tally[stage] += 1

    problems = []
    if code != 0 and -code not in sigs:
        problems.append(f"exit {code}")
    if code == 0 and shown != bbs.PROGRESS or code != 0 and not bbs.PROGRESS.startswith(shown):
        problems.append(f"output {shown[-80:]!r}")
    # The exit code says which list is in place.
    problems += scene.phones_problems({scene.new} if code == 0 else {scene.old})
    if scene.others():
        problems.append(f"left beside PHONES.DAT: {scene.others()}")
    if link and not os.path.samefile(link, scene.phones):
        problems.append("the hard links were split")
    return problems


def check_any_moment(root, timing):
    scene = bbs.Bbs(root, records=FULL_SIZE)
    results = []
    for sigs, count in SIGNALS:
        tally = Counter()
        problems = []
        runs = 0
        # The machine's load changes while the test runs, and with it how
        # long a run takes: measured again for each signal, so that its
        # moments still fall inside a run.
        if sigs != SIGNALS[0][0]:
            timing = measure(scene)
        # A moment drawn past the end of a run interrupts nothing: draw
        # again until `count` runs were interrupted.
        while runs - tally[OVER] < count and runs < 8 * count:
            scene.reset()
            problems += interrupt(scene, sigs, timing, tally)
            runs += 1
        if runs - tally[OVER] < count:
            problems.append(f"only {runs - tally[OVER]} of {runs} runs were still going when signalled")
        where = ", ".join(f"{n} {stage}" for stage, n in sorted(tally.items()))
        names = "+".join(signal_name(s) for s in sigs)
        results.append(bbs.outcome(f"{names} x{runs - tally[OVER]} of {runs} runs ({where})", problems[:3]))
    return results


def check_in_place(root):
    """Hard links make the rewrite happen in place: signals must wait for it."""
    scene = bbs.Bbs(root, records=FULL_SIZE)
    link = os.path.join(root, "other", "phones.dat")
    os.makedirs(os.path.dirname(link))

    def relink():
        if os.path.exists(link):
            os.unlink(link)
        os.link(scene.phones, link)

    def written_over():
        # The rewrite in place has begun: the old list's first bytes change.
        for _ in range(1_000_000):
            with open(scene.phones, "rb") as f:
                if f.read(4096) != scene.old[:4096]:
                    return

    # Without the rename, this writing stage is shorter; half the signals
    # come right after the old list starts to be written over.
    timing = measure(scene, relink)
    tally = Counter()
    problems = []
    for i in range(60):
        scene.reset()
        relink()
        problems += interrupt(scene, ((signal.SIGINT,), (signal.SIGTERM,), (signal.SIGHUP,))[i % 3],
                              timing, tally, link, written_over if i % 2 else None)
    where = ", ".join(f"{n} {stage}" for stage, n in sorted(tally.items()))
    return [bbs.outcome(f"in place, SIGINT/SIGTERM/SIGHUP x60 ({where})", problems[:3])]


def check_ignored(root, timing):
    """A signal ignored when the run starts (nohup, a background job) does not
    end it."""
    scene = bbs.Bbs(root)
    results = []
    for sig in (signal.SIGHUP, signal.SIGINT, signal.SIGQUIT):
        problems = []
        for _ in range(5):
            scene.reset()
            proc = scene.start(BINARY, preexec_fn=lambda s=sig: signal.signal(s, signal.SIG_IGN))
            shown = bbs.read_to_writing_line(proc)
            time.sleep(rng.uniform(0, timing[1]))
            proc.send_signal(sig)
            shown += proc.stdout.read()
            code = proc.wait()
            if code != 0 or shown != bbs.PROGRESS:
                problems.append(f"exit {code}, output {shown[-60:]!r}")
            problems += scene.phones_problems({scene.new})
        results.append(bbs.outcome(f"{signal_name(sig)} ignored from the start", problems[:3]))
    return results


def check_closed_output(root, timing):
    """Standard output closed by its reader at a random moment: SIGPIPE must
    not end the run, which goes on to write the new list."""
    scene = bbs.Bbs(root)
    problems = []
    for _ in range(10):
        scene.reset()
        proc = scene.start(BINARY)
        time.sleep(rng.uniform(0, timing[0]))
        proc.stdout.close()
        code = proc.wait()
        if code != 0:
            problems.append(f"exit {code}")
        problems += scene.phones_problems({scene.new})
        if scene.others():
            problems.append(f"left beside PHONES.DAT: {scene.others()}")
    return [bbs.outcome("standard output closed by its reader", problems[:3])]


def file_size_limit(limit, on_excess=signal.SIG_DFL):
    def setup():
        signal.signal(signal.SIGXFSZ, on_excess)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    return setup


def check_file_size_limit(root):
    """SIGXFSZ at its default action would end the run with the fresh file
    left behind; the limit must show as a full disk."""
    scene = bbs.Bbs(root)
    code, shown = scene.run(BINARY, preexec_fn=file_size_limit(20000))
    problems = []
    if code != 255 or not re.fullmatch(re.escape(bbs.PROGRESS) + bbs.report(b"Disk full", "phones.write"), shown):
        problems.append(f"exit {code}, output {shown[-90:]!r}")
    problems += scene.phones_problems({scene.old})
    if scene.others():
        problems.append(f"left beside PHONES.DAT: {scene.others()}")
    return [bbs.outcome("file-size limit with SIGXFSZ at its default", problems)]


def drain(fd, until=None):
    seen = b""
    for _ in range(1000):
        if until is not None and until in seen:
            break
        ready, _, _ = select.select([fd], [], [], 0.01 if until is None else 10)
        if not ready:
            break
        try:
            chunk = os.read(fd, 4096)
        except OSError:
            break
        if not chunk:
            break
        seen += chunk
    return seen


def check_key_wait(root):
    """A signal while the fatal report waits for a key: the terminal gets its
    settings back, and PHONES.DAT is still the old list.  After a failure
    of the rewrite (the fresh file's disk full, or a rewrite in place refused
    its room) the signals wait until the run ends: the signal ends the wait,
    not the run, and the exit code is the report's.  Before the rewrite (a
    level out of range) it ends the run."""
    scene = bbs.Bbs(root)
    link = os.path.join(root, "other", "phones.dat")
    os.makedirs(os.path.dirname(link))
    before_rewrite = ["node1", "tessaly", "99999"]
    results = []
    # signal, where the run failed, its arguments, whether PHONES.DAT is
    # hard-linked (rewritten in place), message, exit code.
    for sig, where, args, in_place, message, exit_code in (
            (signal.SIGTERM, "before the rewrite", before_rewrite, False, b"Overflow", -signal.SIGTERM),
            (signal.SIGHUP, "before the rewrite", before_rewrite, False, b"Overflow", -signal.SIGHUP),
            (signal.SIGINT, "the fresh file's disk full", bbs.ARGS, False, b"Disk full", 255),
            (signal.SIGTERM, "the fresh file's disk full", bbs.ARGS, False, b"Disk full", 255),
            (signal.SIGTERM, "in place, no room", bbs.ARGS, True, b"Disk full", 255)):
        scene.reset()
        if os.path.exists(link):
            os.unlink(link)
        if in_place:
            os.link(scene.phones, link)
        master, slave = pty.openpty()
        before = termios.tcgetattr(slave)
        proc = subprocess.Popen([BINARY] + args, cwd=root, stdin=slave, stdout=slave,
                                stderr=slave, preexec_fn=file_size_limit(20000, signal.SIG_IGN))
        problems = []
        shown = drain(master, until=b"Hit any key to return to system")
        for _ in range(10000):
            if not termios.tcgetattr(slave)[3] & termios.ECHO or proc.poll() is not None:
                break
            time.sleep(0.001)
        if termios.tcgetattr(slave)[3] & termios.ECHO:
            problems.append("the key wait never turned echo off")
        proc.send_signal(sig)
        try:
            code = proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            proc.kill()
            code = proc.wait()
        drain(master)
        after = termios.tcgetattr(slave)
        os.close(master)
        os.close(slave)
        if message not in shown:
            problems.append(f"output {shown[-90:]!r}")
        if code != exit_code:
            problems.append(f"exit {code}")
        if after != before:
            problems.append("the terminal kept the key wait's settings")
        problems += scene.phones_problems({scene.old})
        if scene.others():
            problems.append(f"left beside PHONES.DAT: {scene.others()}")
        results.append(bbs.outcome(f"{signal_name(sig)} during the key wait, {where}", problems))
    return results


def main():
    print(f"seed {SEED}")
    # SIGQUIT and the like would leave core files.
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
    results = []
    with tempfile.TemporaryDirectory() as root:
        timing = measure(bbs.Bbs(os.path.join(root, "measure"), records=FULL_SIZE))
        print(f"a run takes {timing[0] * 1000:.1f} ms, its writing stage {timing[1] * 1000:.1f} ms")
        results += check_any_moment(os.path.join(root, "any"), timing)
        results += check_in_place(os.path.join(root, "in-place"))
        results += check_ignored(os.path.join(root, "ignored"), timing)
        results += check_closed_output(os.path.join(root, "closed"), timing)
        results += check_file_size_limit(os.path.join(root, "limit"))
        results += check_key_wait(os.path.join(root, "key"))
    return bbs.finish(results)


if __name__ == "__main__":
    sys.exit(main())
