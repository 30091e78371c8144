#!/usr/bin/env python3
"""Full-size benchmark: Dovrik against the floors of its work.

Builds Dovrik and the floors in release mode, makes the inputs of
tools/make_bench_inputs.py, then on each input runs Dovrik, the call floor
and the physical floor alternately (after a warm-up) and prints, per input:
the median and range of the wall time of each, the ratios of each run
triple, and Dovrik's peak resident memory.

  - The call floor (bench/floor.cpp) makes the file calls a run of the
    record-by-record walk made: one 256-byte read per USERS.DAT record.
  - The physical floor (bench/physical_floor.c, C and libc only) is the least any program
    must do: both files read whole in 64 KB reads, the new list written once,
    flushed, renamed over PHONES.DAT, the directory flushed.

Every run starts from the same PHONES.DAT, and every result of Dovrik is
compared with the expected PHONES.DAT: a wrong result stops the benchmark,
since its times would mean nothing.

Each run is started and measured by bench/launch.cpp: wall time from the
fork to the wait, so the start of the process counts too, and the peak
resident memory both as getrusage reports it and, exactly, as /proc does
(launch.cpp says why the two differ).  The inputs go to /dev/shm when it is
there, so that the disk's own delays (the syncs above all) stay out of the
figures; --work puts them elsewhere.

--dos times the DOS program instead, under DOSBox at a fixed speed
(--cycles, 7800 by default: about a 386DX/33), with its inputs on a folder
DOSBox mounts: DOVRIK.EXE and two DOS floors (bench/dos_floor.S: USERS.DAT
read record by record, and in 32 KB reads), each one DOSBox start, taken
in turns with an empty DOSBox start; each time is less the empty start of
its own round.

--against PATH times another Dovrik (an older build, say) in the same turns
and gives each run's ratio to it: on a loaded machine the one comparison of
two builds that the machine's drift leaves alone.

The figures are printed, never checked: a slow machine fails nothing.
"""

import argparse
import json
import os
import platform
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
USERS = os.path.join("node1", "mwork", "users.dat")
PHONES = os.path.join("tess", "phones.dat")
# The figures the program is held to: the median ratio to the physical
# floor per input, the median ratio to the record-by-record floor under DOS,
# and the growth of its peak memory from the small input to the typical one.
RATIO_TARGETS = {"typical": 1.3, "worst": 1.5, "few": 1.5, "small": 2.0}
DOS_RATIO_TARGETS = {"typical": 0.4}
# The data area's pages and those of the 64 KB block buffer that a full-size
# USERS.DAT fills: fixed, whatever the files hold.
MEMORY_GROWTH_TARGET_KB = 128


def build(build_dir, micro):
    configure = ["cmake", "-S", ROOT, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release",
                 "-DDOVRIK_TESTS=OFF", "-DDOVRIK_BENCH=ON"]
    if shutil.which("ninja") and not os.path.exists(os.path.join(build_dir, "CMakeCache.txt")):
        configure += ["-G", "Ninja"]
    subprocess.run(configure, check=True, stdout=subprocess.DEVNULL)
    targets = ["dovrik", "dovrik_floor", "dovrik_physical_floor", "dovrik_launch"] + \
        (["dovrik_micro"] if micro else [])
    subprocess.run(["cmake", "--build", build_dir, "-j", str(os.cpu_count() or 1),
                    "--target"] + targets, check=True, stdout=subprocess.DEVNULL)


def default_work_parent():
    return "/dev/shm" if os.access("/dev/shm", os.W_OK) else None


def fresh_start(case_dir):
    """PHONES.DAT as before any run, and no fresh file left beside it."""
    tess = os.path.join(case_dir, "tess")
    for name in os.listdir(tess):
        os.unlink(os.path.join(tess, name))
    shutil.copyfile(os.path.join(case_dir, "phones.orig"), os.path.join(case_dir, PHONES))


def run_once(launch, argv, case_dir):
    """Wall time in ms, ru_maxrss and VmHWM in KB of one run."""
    fresh_start(case_dir)
    out = subprocess.run([launch] + argv, cwd=case_dir, check=True, capture_output=True,
                         text=True).stdout.split()
    wall, maxrss, hwm, code = int(out[0]), int(out[1]), int(out[2]), int(out[3])
    if code != 0:
        sys.exit("run_bench: %s ended with %d in %s" % (" ".join(argv), code, case_dir))
    return wall / 1e6, maxrss, hwm


def check_result(case_dir):
    with open(os.path.join(case_dir, PHONES), "rb") as got, \
         open(os.path.join(case_dir, "expected.dat"), "rb") as want:
        if got.read() != want.read():
            sys.exit("run_bench: Dovrik's PHONES.DAT differs from expected.dat in %s" % case_dir)


def measure(case, case_dir, programs, runs, warmup):
    output_bytes = os.path.getsize(os.path.join(case_dir, "expected.dat"))
    argvs = {"dovrik": [programs["dovrik"], "node1", "tess", str(case["level"])],
             "floor": [programs["floor"], PHONES, USERS, str(output_bytes)],
             "physical": [programs["physical"], PHONES, USERS, str(output_bytes)]}
    if programs.get("against"):
        argvs["against"] = [programs["against"], "node1", "tess", str(case["level"])]
    times = {name: [] for name in argvs}
    d_maxrss, d_hwm = [], []
    for i in range(warmup + runs):
        for name, argv in argvs.items():
            t = run_once(programs["launch"], argv, case_dir)
            if name in ("dovrik", "against"):
                check_result(case_dir)
            if i >= warmup:
                times[name].append(t[0])
                if name == "dovrik":
                    d_maxrss.append(t[1])
                    d_hwm.append(t[2])
    against = times.get("against", [])
    return {"dovrik": times["dovrik"], "floor": times["floor"], "physical": times["physical"],
            "against": against,
            "against_physical_ratios": [d / f for d, f in zip(against, times["physical"])],
            "against_ratios": [d / b for d, b in zip(times["dovrik"], against)],
            "ratios": [d / f for d, f in zip(times["dovrik"], times["floor"])],
            "physical_ratios": [d / f for d, f in zip(times["dovrik"], times["physical"])],
            "maxrss": int(statistics.median(d_maxrss)), "hwm": int(statistics.median(d_hwm))}


# The calls that move file data or commit it, counted by kind and size; the
# floor must make the same ones.  Opens, checks and name lookups differ by
# design (see floor.cpp).
COUNTED_CALLS = ("read", "write", "ftruncate", "fsync", "fdatasync", "rename", "fallocate")


def file_calls(argv, case_dir, tool_output):
    """The counted calls of one run under strace, on files other than the
    standard handles and the program's libraries."""
    fresh_start(case_dir)
    subprocess.run(["strace", "-qq", "-o", tool_output, "-e", "trace=" + ",".join(COUNTED_CALLS)] + argv,
                   cwd=case_dir, check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    counts = {}
    with open(tool_output) as f:
        for line in f:
            name, _, rest = line.partition("(")
            if name not in COUNTED_CALLS:
                continue
            first = rest.split(",", 1)[0]
            if name in ("read", "write") and first in ("0", "1", "2"):
                continue
            if name == "read" and rest.startswith(first + ', "\\177ELF'):
                continue  # the dynamic loader
            size = rest.rsplit(",", 1)[-1].split(")")[0].strip() if name in ("read", "write") else ""
            result = line.rsplit("=", 1)[-1].strip()
            key = "%s %s = %s" % (name, size, result) if size else name
            counts[key] = counts.get(key, 0) + 1
    return counts


def system_calls(argv, case_dir, tool_output):
    """Every system call of one run under strace, counted by name."""
    fresh_start(case_dir)
    subprocess.run(["strace", "-f", "-qq", "-o", tool_output] + argv, cwd=case_dir, check=True,
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    counts = {}
    with open(tool_output) as f:
        for line in f:
            fields = line.split(None, 1)
            if len(fields) < 2 or "(" not in fields[1] or fields[1].startswith(("+++", "---")):
                continue
            name = fields[1].split("(", 1)[0]
            counts[name] = counts.get(name, 0) + 1
    return counts


def compare_calls(cases, work, programs):
    if not shutil.which("strace"):
        print("strace is not installed: the calls were not compared")
        return
    trace = os.path.join(work, "trace.txt")

    def traced(count, case, floor):
        """Dovrik's counts and the floor's, on one input."""
        case_dir = os.path.join(work, case["name"])
        output_bytes = os.path.getsize(os.path.join(case_dir, "expected.dat"))
        return (count([programs["dovrik"], "node1", "tess", str(case["level"])], case_dir, trace),
                count([programs[floor], PHONES, USERS, str(output_bytes)], case_dir, trace))

    print("System calls of one run, Dovrik against the physical floor:")
    for case in cases:
        d, f = traced(system_calls, case, "physical")
        print("  %-8s Dovrik %d, physical floor %d: %s" % (
            case["name"], sum(d.values()), sum(f.values()),
            ", ".join("%s %d/%d" % (k, d.get(k, 0), f.get(k, 0))
                      for k in sorted(set(d) | set(f), key=lambda k: (-d.get(k, 0), k)))))
    print("File calls of one run, Dovrik against the floor:")
    for case in cases:
        d, f = traced(file_calls, case, "floor")
        differ = sorted(k for k in set(d) | set(f) if d.get(k) != f.get(k))
        total = sum(d.values())
        if not differ:
            print("  %-8s the same %d calls" % (case["name"], total))
        for k in differ:
            print("  %-8s %-28s Dovrik %6d  floor %6d" % (case["name"], k, d.get(k, 0), f.get(k, 0)))


def file_system(path):
    best, kind = "", "?"
    with open("/proc/mounts") as mounts:
        for line in mounts:
            fields = line.split()
            point = fields[1]
            if (path == point or path.startswith(point.rstrip("/") + "/")) and len(point) > len(best):
                best, kind = point, fields[2]
    return kind


def machine(build_dir, work):
    cpu = "?"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    compiler = "?"
    try:
        with open(os.path.join(build_dir, "CMakeCache.txt")) as f:
            for line in f:
                if line.startswith("CMAKE_CXX_COMPILER:"):
                    path = line.split("=", 1)[1].strip()
                    compiler = subprocess.run([path, "--version"], capture_output=True,
                                              text=True).stdout.splitlines()[0]
    except (OSError, IndexError):
        pass
    return ("%s, %d CPUs, Linux %s, %s; inputs on %s (%s)"
            % (cpu, os.cpu_count() or 0, platform.release(), compiler, work,
               file_system(os.path.realpath(work))))


def spread(values):
    return "%.2f (%.2f-%.2f)" % (statistics.median(values), min(values), max(values))


def table(head, rows):
    widths = [max(len(row[i]) for row in rows + [head]) for i in range(len(head))]
    for row in [head] + rows:
        print("  ".join(cell.ljust(w) if i == 0 else cell.rjust(w)
                        for i, (cell, w) in enumerate(zip(row, widths))))


def verdict(targets, name, ratios):
    target = targets.get(name)
    if target is None:
        return "-"
    return "<= %.1f %s" % (target, "met" if statistics.median(ratios) <= target else "MISSED")


def report(cases, results, runs, warmup, where):
    print()
    print("Machine: %s" % where)
    print("%d runs of each after %d warm-up, alternating; wall times in ms as "
          "median (min-max); ratios of each run triple; Dovrik's peak resident memory in KB, "
          "median of the runs, as getrusage and /proc (VmHWM) give it" % (runs, warmup))
    print()
    head = ("input", "Dovrik ms", "call floor ms", "physical ms", "D/call", "D/physical", "target",
            "ru_maxrss", "VmHWM")
    rows = []
    for case in cases:
        r = results[case["name"]]
        rows.append((case["name"], spread(r["dovrik"]), spread(r["floor"]), spread(r["physical"]),
                     spread(r["ratios"]), spread(r["physical_ratios"]),
                     verdict(RATIO_TARGETS, case["name"], r["physical_ratios"]),
                     str(r["maxrss"]), str(r["hwm"]) if r["hwm"] >= 0 else "-"))
    table(head, rows)
    if any(results[case["name"]]["against"] for case in cases):
        print()
        print("Against %s, timed in the same turns:" % results["against_program"])
        table(("input", "Dovrik ms", "other ms", "D/other", "other/physical", "D/physical"),
              [(case["name"], spread(results[case["name"]]["dovrik"]), spread(results[case["name"]]["against"]),
                spread(results[case["name"]]["against_ratios"]),
                spread(results[case["name"]]["against_physical_ratios"]),
                spread(results[case["name"]]["physical_ratios"])) for case in cases])
    print()
    for case in cases:
        print("%-8s %s" % (case["name"], case["description"]))
    print()
    print("Ratio Dovrik/physical floor of each run triple:")
    for case in cases:
        print("  %-8s %s" % (case["name"], " ".join("%.2f" % x for x in results[case["name"]]["physical_ratios"])))
    if "typical" in results and "small" in results:
        print()
        for key, name in (("maxrss", "ru_maxrss"), ("hwm", "VmHWM")):
            if results["small"][key] < 0:
                continue
            growth = results["typical"][key] - results["small"][key]
            print("Peak memory, typical minus small, by %s: %d KB (target <= %d KB: %s)"
                  % (name, growth, MEMORY_GROWTH_TARGET_KB,
                     "met" if growth <= MEMORY_GROWTH_TARGET_KB else "MISSED"))


# ---- The DOS program under DOSBox ----

DOS_FLOORS = {"floor256": 256, "floor32k": 32768}


def build_dos(exe_dir):
    env = dict(os.environ, DOS_BUILD_DIR=exe_dir)
    subprocess.run([os.path.join(ROOT, "tools", "build_dos.sh")], check=True, env=env,
                   stdout=subprocess.DEVNULL)


def assemble_floor(name, size, dest):
    obj = os.path.join(dest, name + ".o")
    source = os.path.join(ROOT, "bench", "dos_floor.S")
    subprocess.run(["as", "--32", "--fatal-warnings", "--defsym", "READ_SIZE=%d" % size, "-o", obj, source],
                   check=True)
    subprocess.run(["ld", "-m", "elf_i386", "-Ttext", "0x100", "--oformat", "binary", "-e", "_start",
                    "-o", os.path.join(dest, name.upper() + ".COM"), obj], check=True)
    os.remove(obj)


class DosBench:
    """One folder for DOSBox: the case as drive C:, the programs on D:."""

    def __init__(self, case_dir, exe, cycles):
        sys.path.insert(0, os.path.join(ROOT, "tests", "dos"))
        import dosbox
        self.dosbox = dosbox
        self.cycles = cycles
        self.limit = 60
        # Not inside the work directory, which DOSBox, run as nobody when
        # the benchmark runs as root, could not enter.
        self.root = tempfile.mkdtemp(prefix="dovrik-dos-", dir=default_work_parent())
        self.c = os.path.join(self.root, "c")
        self.d = os.path.join(self.root, "d")
        shutil.copytree(case_dir, self.c)
        os.mkdir(self.d)
        shutil.copyfile(exe, os.path.join(self.d, "DOVRIK.EXE"))
        for name, size in DOS_FLOORS.items():
            assemble_floor(name, size, self.d)
        self.home = os.path.join(self.root, "home")
        os.mkdir(self.home)
        self.conf = os.path.join(self.root, "dosbox.conf")
        with open(self.conf, "w") as f:
            f.write("[sdl]\noutput=surface\n[cpu]\ncore=normal\ncycles=fixed %d\n"
                    "[mixer]\nnosound=true\n[sblaster]\nsbtype=none\n[speaker]\npcspeaker=false\n"
                    "[autoexec]\nmount c %s\nmount d %s\nc:\ncall D:\\RUN.BAT\nexit\n"
                    % (cycles, self.c, self.d))

    def run(self, command):
        """Seconds of one DOSBox start running command (None: nothing), and
        whether it ended with errorlevel 0.  At the speed of a 386 the
        shell's own work counts: one short errorlevel test in each run."""
        fresh_start(self.c)
        failed = os.path.join(self.d, "FAILED.TXT")
        if os.path.exists(failed):
            os.unlink(failed)
        # The shell makes a redirection's file even where "if" is false.
        lines = ["@echo off"] + ([command] if command else []) + [
            "if errorlevel 1 goto failed", "goto end", ":failed", r"echo failed> D:\FAILED.TXT", ":end"]
        with open(os.path.join(self.d, "RUN.BAT"), "wb") as f:
            f.write(self.dosbox.batch_bytes(lines))
        argv = ["timeout", "-k", "2", str(self.limit), "dosbox", "-conf", self.conf, "-exit"]
        if os.geteuid() == 0:
            self.dosbox._give_away(self.root)
            uid = self.dosbox.UNPRIVILEGED
            argv = ["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, "--clear-groups"] + argv
        env = dict(os.environ, HOME=self.home, SDL_VIDEODRIVER="dummy", SDL_AUDIODRIVER="dummy")
        # A DOSBox that cannot enter a folder it mounts idles for ever
        # instead of failing.
        start = time.monotonic()
        done = subprocess.run(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
        elapsed = time.monotonic() - start
        if done.returncode != 0:
            sys.exit("run_bench: DOSBox did not end within %d s (%s)" % (self.limit, command or "empty"))
        return elapsed, not os.path.exists(failed)


def dos_measure(case, case_dir, exe, runs, cycles):
    bench = DosBench(case_dir, exe, cycles)
    commands = {"empty": None,
                "dovrik": r"D:\DOVRIK.EXE NODE1 TESS %d > D:\OUT.TXT" % case["level"]}
    for name in DOS_FLOORS:
        commands[name] = "D:\\%s.COM" % name.upper()
    times = {name: [] for name in commands}
    for i in range(runs + 1):
        for name, command in commands.items():
            seconds, ok = bench.run(command)
            if not ok:
                sys.exit("run_bench: %s ended with an errorlevel above 0 under DOSBox" % name)
            if name == "dovrik":
                check_result(bench.c)
            if i > 0:   # the first round warms the caches
                times[name].append(seconds)
    shutil.rmtree(bench.root, ignore_errors=True)
    net = {name: [t - e for t, e in zip(times[name], times["empty"])] for name in commands if name != "empty"}
    return {"empty": times["empty"], "net": net,
            "ratio256": [d / f for d, f in zip(net["dovrik"], net["floor256"])],
            "ratio32k": [d / f for d, f in zip(net["dovrik"], net["floor32k"])]}


def dos_spread(values):
    return "%.3f (%.3f-%.3f)" % (statistics.median(values), min(values), max(values))


def dos_report(cases, results, runs, cycles, where):
    print()
    print("Machine: %s" % where)
    print("DOSBox %s, core=normal, cycles=fixed %d; %d rounds after one warm-up, each round an empty "
          "DOSBox start and one start per program; seconds less the empty start of the same round, "
          "median (min-max); ratios of each round" % (dosbox_version(), cycles, runs))
    print()
    head = ("input", "empty start s", "DOVRIK.EXE s", "record reads s", "32 KB reads s",
            "D/records", "target", "D/32 KB")
    rows = []
    for case in cases:
        r = results[case["name"]]
        rows.append((case["name"], dos_spread(r["empty"]), dos_spread(r["net"]["dovrik"]),
                     dos_spread(r["net"]["floor256"]), dos_spread(r["net"]["floor32k"]),
                     spread(r["ratio256"]), verdict(DOS_RATIO_TARGETS, case["name"], r["ratio256"]),
                     spread(r["ratio32k"])))
    table(head, rows)


def dosbox_version():
    try:
        out = subprocess.run(["dpkg-query", "-W", "-f", "${Version}", "dosbox"], capture_output=True,
                             text=True).stdout.strip()
        return out or "?"
    except OSError:
        return "?"


def main(argv=None):
    p = argparse.ArgumentParser(description="Time Dovrik against the floors of its work on full-size inputs.")
    p.add_argument("--build-dir", default=os.environ.get("BUILD_DIR", os.path.join(ROOT, "build-bench")),
                   help="release build directory (default: build-bench, or $BUILD_DIR)")
    p.add_argument("--runs", type=int, default=15, help="measured runs of each (default 15)")
    p.add_argument("--warmup", type=int, default=2, help="unmeasured runs of each first (default 2)")
    p.add_argument("--work", help="directory for the inputs (default: a fresh one in /dev/shm)")
    p.add_argument("--only", action="append", help="run this input only (repeatable)")
    p.add_argument("--cpu", type=int, default=max(os.sched_getaffinity(0)),
                   help="pin the runs to this CPU, -1 for none (default: the last one allowed)")
    p.add_argument("--micro", action="store_true", help="also run the microbenchmarks")
    p.add_argument("--no-build", action="store_true", help="use the build directory as it is")
    p.add_argument("--keep", action="store_true", help="keep the inputs afterwards")
    p.add_argument("--calls", action="store_true",
                   help="first count the system calls of Dovrik and the physical floor, and compare "
                        "the file calls of Dovrik and the call floor, under strace")
    p.add_argument("--dovrik", help="time this Dovrik (or with --dos this DOVRIK.EXE) instead of the one built")
    p.add_argument("--against", help="also time this other Dovrik in the same turns (an older build, say), "
                                     "and give each run's ratio to it")
    p.add_argument("--dos", action="store_true", help="time the DOS program under DOSBox instead")
    p.add_argument("--cycles", type=int, default=7800, help="DOSBox's fixed speed with --dos (default 7800)")
    p.add_argument("--dos-runs", type=int, default=7, help="rounds with --dos (default 7)")
    a = p.parse_args(argv)
    if a.runs < 1 or a.dos_runs < 1:
        p.error("--runs and --dos-runs must be at least 1")
    if a.dos:
        return dos_main(a)

    build_dir = os.path.abspath(a.build_dir)
    if not a.no_build:
        build(build_dir, a.micro)
    programs = {"dovrik": os.path.abspath(a.dovrik) if a.dovrik else os.path.join(build_dir, "dovrik"),
                "floor": os.path.join(build_dir, "bench", "dovrik_floor"),
                "physical": os.path.join(build_dir, "bench", "dovrik_physical_floor"),
                "launch": os.path.join(build_dir, "bench", "dovrik_launch"),
                "against": os.path.abspath(a.against) if a.against else None}
    # One CPU for both programs: the speed of the CPUs of a shared machine
    # differs more than the programs do.
    if a.cpu >= 0:
        os.sched_setaffinity(0, {a.cpu})

    work = os.path.abspath(a.work) if a.work else tempfile.mkdtemp(prefix="dovrik-bench-",
                                                                    dir=default_work_parent())
    try:
        subprocess.run([sys.executable, os.path.join(ROOT, "tools", "make_bench_inputs.py"), work],
                       check=True)
        with open(os.path.join(work, "inputs.json")) as f:
            cases = [c for c in json.load(f) if not a.only or c["name"] in a.only]
        if a.calls:
            compare_calls(cases, work, programs)
        results = {}
        for case in cases:
            print("measuring %s ..." % case["name"], file=sys.stderr, flush=True)
            results[case["name"]] = measure(case, os.path.join(work, case["name"]), programs,
                                            a.runs, a.warmup)
        results["against_program"] = programs["against"]
        os.chdir(ROOT)
        where = machine(build_dir, work) + ("; pinned to CPU %d" % a.cpu if a.cpu >= 0 else "")
        report(cases, results, a.runs, a.warmup, where)
    finally:
        os.chdir(ROOT)
        if not a.keep and not a.work:
            shutil.rmtree(work, ignore_errors=True)

    if a.micro:
        print()
        sys.stdout.flush()
        subprocess.run([os.path.join(build_dir, "bench", "dovrik_micro")], check=True)
    return 0


def dos_main(a):
    if not shutil.which("dosbox"):
        sys.exit("run_bench: --dos needs dosbox")
    exe_dir = os.path.join(ROOT, "build-dos-bench")
    if a.dovrik:
        exe = os.path.abspath(a.dovrik)
    else:
        if not a.no_build:
            build_dos(exe_dir)
        exe = os.path.join(exe_dir, "DOVRIK.EXE")
    if a.cpu >= 0:
        os.sched_setaffinity(0, {a.cpu})
    work = os.path.abspath(a.work) if a.work else tempfile.mkdtemp(prefix="dovrik-bench-",
                                                                    dir=default_work_parent())
    only = a.only or ["typical"]
    try:
        subprocess.run([sys.executable, os.path.join(ROOT, "tools", "make_bench_inputs.py"), work],
                       check=True)
        with open(os.path.join(work, "inputs.json")) as f:
            cases = [c for c in json.load(f) if c["name"] in only]
        results = {}
        for case in cases:
            print("measuring %s under DOSBox ..." % case["name"], file=sys.stderr, flush=True)
            results[case["name"]] = dos_measure(case, os.path.join(work, case["name"]), exe,
                                                a.dos_runs, a.cycles)
        where = machine_dos(work) + ("; pinned to CPU %d" % a.cpu if a.cpu >= 0 else "")
        dos_report(cases, results, a.dos_runs, a.cycles, where)
    finally:
        if not a.keep and not a.work:
            shutil.rmtree(work, ignore_errors=True)
    return 0


def machine_dos(work):
    cpu = "?"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    return "%s, %d CPUs, Linux %s; inputs on %s (%s)" % (
        cpu, os.cpu_count() or 0, platform.release(), work, file_system(os.path.realpath(work)))


if __name__ == "__main__":
    sys.exit(main())
