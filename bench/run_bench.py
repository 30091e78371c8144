#!/usr/bin/env python3
"""Full-size benchmark: Dovrik against the I/O floor of its own file calls.

Builds Dovrik and bench/floor.cpp in release mode, makes the inputs of
tools/make_bench_inputs.py, then on each input runs Dovrik and the floor
alternately (after a warm-up) and prints, per input: the median and range of
the wall time of both, the ratio Dovrik/floor of each run pair, and Dovrik's peak
resident memory.  Every run starts from the
same PHONES.DAT, and every result of Dovrik is compared with the expected
PHONES.DAT: a wrong result stops the benchmark, since its times would mean
nothing.

Each run is started and measured by bench/launch.cpp: wall time from the
fork to the wait, so the start of the process counts too, and the peak
resident memory both as getrusage reports it and, exactly, as /proc does
(launch.cpp says why the two differ).  The inputs go to /dev/shm when it is
there, so that the disk's own delays (the syncs above all) stay out of the
figures; --work puts them elsewhere.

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

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
USERS = os.path.join("node1", "mwork", "users.dat")
PHONES = os.path.join("tess", "phones.dat")
# The figures the program is held to: the median ratio per input, and the
# growth of its peak memory from the small input to the typical one.
RATIO_TARGETS = {"typical": 1.3, "worst": 2.0, "few": 1.3}
MEMORY_GROWTH_TARGET_KB = 64


def build(build_dir, micro):
    configure = ["cmake", "-S", ROOT, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release",
                 "-DDOVRIK_TESTS=OFF", "-DDOVRIK_BENCH=ON"]
    if shutil.which("ninja") and not os.path.exists(os.path.join(build_dir, "CMakeCache.txt")):
        configure += ["-G", "Ninja"]
    subprocess.run(configure, check=True, stdout=subprocess.DEVNULL)
    targets = ["dovrik", "dovrik_floor", "dovrik_launch"] + (["dovrik_micro"] if micro else [])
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
    dovrik_argv = [programs["dovrik"], "node1", "tess", str(case["level"])]
    floor_argv = [programs["floor"], PHONES, USERS, str(output_bytes)]
    d_times, f_times, d_maxrss, d_hwm = [], [], [], []
    for i in range(warmup + runs):
        d = run_once(programs["launch"], dovrik_argv, case_dir)
        check_result(case_dir)
        f = run_once(programs["launch"], floor_argv, case_dir)
        if i >= warmup:
            d_times.append(d[0])
            f_times.append(f[0])
            d_maxrss.append(d[1])
            d_hwm.append(d[2])
    return {"dovrik": d_times, "floor": f_times,
            "ratios": [d / f for d, f in zip(d_times, f_times)],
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


def compare_calls(cases, work, programs):
    if not shutil.which("strace"):
        print("strace is not installed: the calls were not compared")
        return
    print("File calls of one run, Dovrik against the floor:")
    for case in cases:
        case_dir = os.path.join(work, case["name"])
        output_bytes = os.path.getsize(os.path.join(case_dir, "expected.dat"))
        trace = os.path.join(work, "trace.txt")
        d = file_calls([programs["dovrik"], "node1", "tess", str(case["level"])], case_dir, trace)
        f = file_calls([programs["floor"], PHONES, USERS, str(output_bytes)], case_dir, trace)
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


def report(cases, results, runs, warmup, where):
    print()
    print("Machine: %s" % where)
    print("%d runs of each after %d warm-up, alternating; wall times in ms as "
          "median (min-max); Dovrik's peak resident memory in KB, median of the runs, "
          "as getrusage and /proc (VmHWM) give it" % (runs, warmup))
    print()
    head = ("input", "Dovrik ms", "floor ms", "ratio D/F", "target", "ru_maxrss", "VmHWM")
    rows = []
    for case in cases:
        r = results[case["name"]]
        median_ratio = statistics.median(r["ratios"])
        target = RATIO_TARGETS.get(case["name"])
        verdict = "-" if target is None else "<= %.1f %s" % (target, "met" if median_ratio <= target
                                                            else "MISSED")
        rows.append((case["name"], spread(r["dovrik"]), spread(r["floor"]), spread(r["ratios"]),
                     verdict, str(r["maxrss"]), str(r["hwm"]) if r["hwm"] >= 0 else "-"))
    widths = [max(len(row[i]) for row in rows + [head]) for i in range(len(head))]
    for row in [head] + rows:
        print("  ".join(cell.ljust(w) if i == 0 else cell.rjust(w)
                        for i, (cell, w) in enumerate(zip(row, widths))))
    print()
    for case in cases:
        print("%-8s %s" % (case["name"], case["description"]))
    print()
    print("Ratio Dovrik/floor of each run pair:")
    for case in cases:
        print("  %-8s %s" % (case["name"], " ".join("%.2f" % x for x in results[case["name"]]["ratios"])))
    if "typical" in results and "small" in results:
        print()
        for key, name in (("maxrss", "ru_maxrss"), ("hwm", "VmHWM")):
            if results["small"][key] < 0:
                continue
            growth = results["typical"][key] - results["small"][key]
            print("Peak memory, typical minus small, by %s: %d KB (target <= %d KB: %s)"
                  % (name, growth, MEMORY_GROWTH_TARGET_KB,
                     "met" if growth <= MEMORY_GROWTH_TARGET_KB else "MISSED"))


def main(argv=None):
    p = argparse.ArgumentParser(description="Time Dovrik against the I/O floor on full-size inputs.")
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
                   help="first compare the file calls of Dovrik and the floor under strace")
    a = p.parse_args(argv)
    if a.runs < 1:
        p.error("--runs must be at least 1")

    build_dir = os.path.abspath(a.build_dir)
    if not a.no_build:
        build(build_dir, a.micro)
    programs = {"dovrik": os.path.join(build_dir, "dovrik"),
                "floor": os.path.join(build_dir, "bench", "dovrik_floor"),
                "launch": os.path.join(build_dir, "bench", "dovrik_launch")}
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


if __name__ == "__main__":
    sys.exit(main())
