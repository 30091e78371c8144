#!/usr/bin/env python3
"""The cost curves: Dovrik's time against the qualifying users and against
the records of USERS.DAT, on Linux and under DOSBox, with their fits.

    python3 bench/curves.py --json curves.json --png curves.png

Three series of inputs, made here (tools/make_bench_inputs.py's records and
phones, an empty PHONES.DAT so that the largest board fits):

  random     32,766 records, 0 to 3,231 of them qualifying, phones in
             random order;
  ascending  the same, phones in ascending record order (each qualifying
             phone above every one before it);
  records    1,000 to 32,766 records, 500 of them qualifying, random order.

On Linux each point is timed as run_bench.py times an input (bench/launch.cpp,
pinned to one CPU), together with the physical floor on the same files,
alternately and round by round over all the points, so that the machine's
drift falls on every point alike; a point's cost is the median of Dovrik's
CPU time (user and system, from getrusage) less the floor's, run by run.
CPU time, not wall time: on a shared machine a run of a few milliseconds is
often made to wait for its CPU, by a slice of another program's, and the
wall times of neighbouring points then differ by more than the curve
rises; the wall times are kept in the --json file beside.  Under DOSBox (run_bench.py's DosBench,
--cycles as there) each point is one Dovrik start less an empty start of
the same round.

Each series is fitted with a + b*n + c*n^2 (least squares), and with
a + b*n and a + b*n*log2(n): the growth printed is "quadratic" where, at the
series' largest n, the n^2 term adds more than the n term (c*n > b), else
"n log n" where that fit leaves less than two thirds of the linear fit's
residue, else "linear"; the n^2 term's share of the cost at the largest n
is printed beside it.

--json writes the measurements and fits; --png draws the curves of it and
of --plot's earlier files (the first solid, the next dashed), for
doc/performance.md.  --plot FILE... alone measures nothing: it prints the
tables of those files (fitted again) and, with --png, draws them.  The
figures are printed, never checked.
"""

import argparse
import json
import math
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "bench"))
sys.path.insert(0, os.path.join(ROOT, "tools"))
sys.dont_write_bytecode = True
import make_bench_inputs as inputs  # noqa: E402
import run_bench  # noqa: E402

# With the benchmark's short paths and an empty PHONES.DAT, 3,231 phones are
# the most the data area holds.
MOST_USERS = 3231
USER_POINTS = (0, 250, 500, 1000, 1500, 2000, 2500, 3000, MOST_USERS)
RECORD_POINTS = (1000, 4000, 8000, 16000, 24000, inputs.RECORDS)
RECORDS_QUALIFYING = 500
SERIES = ("random", "ascending", "records")


def make_point(work, series, n, seed):
    """One input directory as run_bench.py lays it out; returns its path."""
    rng = random.Random("%d/%s/%d" % (seed, series, n))
    if series == "records":
        records, count = n, RECORDS_QUALIFYING
    else:
        records, count = inputs.RECORDS, n
    phones = inputs.random_phones(rng, count, 200, 899)
    if series == "ascending":
        phones.sort()
    base = os.path.join(work, "%s-%d" % (series, n))
    inputs.write(os.path.join(base, "node1", "mwork", "users.dat"), inputs.user_file(rng, records, phones))
    inputs.write(os.path.join(base, "phones.orig"), b"")
    # Distinct real phones into an empty list: the model's result is the
    # sorted phones.
    inputs.write(os.path.join(base, "expected.dat"), inputs.phone_file(sorted(phones)))
    os.makedirs(os.path.join(base, "tess"), exist_ok=True)
    return base


def points():
    for series in SERIES:
        for n in (RECORD_POINTS if series == "records" else USER_POINTS):
            yield series, n


def timed(launch, argv, case_dir):
    """Wall and CPU time in ms of one run."""
    run_bench.fresh_start(case_dir)
    out = subprocess.run([launch] + argv, cwd=case_dir, check=True, capture_output=True,
                         text=True).stdout.split()
    if int(out[3]) != 0:
        sys.exit("curves: %s ended with %s in %s" % (" ".join(argv), out[3], case_dir))
    return int(out[0]) / 1e6, int(out[4]) / 1e6


def linux_curves(work, programs, runs, warmup):
    """Per point: Dovrik's median wall and CPU ms, the floor's, and the
    median of their CPU times' differences in microseconds."""
    cases = [(s, n, make_point(work, s, n, inputs.SEED)) for s, n in points()]
    times = {(s, n): ([], [], [], []) for s, n, _ in cases}
    for _, _, case_dir in cases:
        shutil.copyfile(os.path.join(case_dir, run_bench.USERS), os.path.join(case_dir, "users.orig"))
    for i in range(warmup + runs):
        print("linux round %d of %d" % (i + 1, warmup + runs), file=sys.stderr, flush=True)
        for series, n, case_dir in cases:
            size = os.path.getsize(os.path.join(case_dir, "expected.dat"))
            # Written afresh each round: where the pages of a file fall
            # moves the time of reading it, the same for a run of all 61
            # rounds, by more than the curve rises between two points.
            os.unlink(os.path.join(case_dir, run_bench.USERS))
            shutil.copyfile(os.path.join(case_dir, "users.orig"), os.path.join(case_dir, run_bench.USERS))
            d = timed(programs["launch"], [programs["dovrik"], "node1", "tess", "20"], case_dir)
            run_bench.check_result(case_dir)
            f = timed(programs["launch"], [programs["physical"], run_bench.PHONES, run_bench.USERS, str(size)],
                      case_dir)
            if i >= warmup:
                for k, value in enumerate(d + f):
                    times[(series, n)][k].append(value)
    out = {}
    for (series, n), (d, d_cpu, f, f_cpu) in times.items():
        out.setdefault(series, []).append({
            "n": n, "dovrik_ms": statistics.median(d), "floor_ms": statistics.median(f),
            "dovrik_cpu_ms": statistics.median(d_cpu), "floor_cpu_ms": statistics.median(f_cpu),
            "cost": statistics.median([(x - y) * 1000 for x, y in zip(d_cpu, f_cpu)])})
    return out


def dos_curves(work, exe, rounds, cycles):
    """Per point: the median seconds of a Dovrik start less an empty one."""
    benches = {}
    for series, n in points():
        case_dir = make_point(work, series, n, inputs.SEED)
        benches[(series, n)] = run_bench.DosBench(case_dir, exe, cycles)
    net = {key: [] for key in benches}
    try:
        for i in range(rounds + 1):
            print("dosbox round %d of %d" % (i + 1, rounds + 1), file=sys.stderr, flush=True)
            for key, bench in benches.items():
                empty, _ = bench.run(None)
                seconds, ok = bench.run(r"D:\DOVRIK.EXE NODE1 TESS 20 > D:\OUT.TXT")
                if not ok:
                    sys.exit("curves: DOVRIK.EXE ended with an errorlevel above 0 on %s %d" % key)
                run_bench.check_result(bench.c)
                if i > 0:
                    net[key].append(seconds - empty)
    finally:
        for bench in benches.values():
            shutil.rmtree(bench.root, ignore_errors=True)
    out = {}
    for (series, n), values in net.items():
        out.setdefault(series, []).append({"n": n, "cost": statistics.median(values)})
    return out


def solve(rows, values):
    """Least squares by the normal equations (a few columns, well scaled)."""
    k = len(rows[0])
    a = [[sum(r[i] * r[j] for r in rows) for j in range(k)] + [sum(r[i] * v for r, v in zip(rows, values))]
         for i in range(k)]
    for c in range(k):
        p = max(range(c, k), key=lambda r: abs(a[r][c]))
        a[c], a[p] = a[p], a[c]
        for r in range(k):
            if r != c and a[c][c]:
                f = a[r][c] / a[c][c]
                a[r] = [x - f * y for x, y in zip(a[r], a[c])]
    return [a[i][k] / a[i][i] if a[i][i] else 0.0 for i in range(k)]


def residue(rows, values, coefficients):
    return sum((v - sum(c * x for c, x in zip(coefficients, r))) ** 2 for r, v in zip(rows, values))


def fit(curve):
    """a + b n + c n^2 over the points, and the growth it shows."""
    ns = [p["n"] for p in curve]
    ys = [p["cost"] for p in curve]
    top = max(ns)
    # Scaled to n / top, so that the normal equations stay well conditioned.
    xs = [n / top for n in ns]
    a, b, c = solve([(1.0, x, x * x) for x in xs], ys)
    lin = [(1.0, x) for x in xs]
    nlog = [(1.0, x * math.log2(max(n, 1)) / math.log2(top)) for x, n in zip(xs, ns)]
    lin_res = residue(lin, ys, solve(lin, ys))
    nlog_res = residue(nlog, ys, solve(nlog, ys))
    total = a + b + c
    share = c / total if total > 0 else 0.0
    if c > b:
        growth = "quadratic"
    elif lin_res > 0 and nlog_res < lin_res * 2 / 3:
        growth = "n log n"
    else:
        growth = "linear"
    return {"a": a, "b": b / top, "c": c / (top * top), "n_max": top, "quadratic_share": share,
            "growth": growth}


def fits_of(result):
    """Fitted from the points, whatever a file says."""
    return {platform: {series: fit(curve) for series, curve in curves.items()}
            for platform, curves in result["curves"].items()}


UNITS = {"linux": "µs", "dos": "s"}


def print_tables(result):
    result["fits"] = fits_of(result)
    for platform, curves in result["curves"].items():
        unit = UNITS[platform]
        print()
        print("%s, cost in %s (%s)" % (platform, unit, "Dovrik's CPU time less the physical floor's, median of "
                                        "the runs' differences" if platform == "linux" else "DOVRIK.EXE less an empty start"))
        for series, curve in curves.items():
            print("  %-9s %s" % (series, "  ".join("%d: %.4g" % (p["n"], p["cost"]) for p in curve)))
        print("  fits (n: qualifying users, or records):")
        for series, f in result["fits"][platform].items():
            print("  %-9s %.4g + %.4g n + %.4g n^2 %s; n^2 term %.0f%% at n = %d: %s"
                  % (series, f["a"], f["b"], f["c"], unit, 100 * f["quadratic_share"], f["n_max"], f["growth"]))


def plot(files, png):
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        sys.exit("curves: --png needs matplotlib (apt-get install python3-matplotlib)")
    runs = []
    for path in files:
        with open(path) as f:
            runs.append(json.load(f))
        runs[-1]["fits"] = fits_of(runs[-1])
    panels = [("linux", ("random", "ascending")), ("linux", ("records",)),
              ("dos", ("random", "ascending")), ("dos", ("records",))]
    fig, axes = plt.subplots(2, 2, figsize=(11, 8))
    colours = {"random": "tab:blue", "ascending": "tab:orange", "records": "tab:green"}
    styles = ["-", "--", ":", "-."]
    for ax, (platform, series_list) in zip(axes.flat, panels):
        for k, run in enumerate(runs):
            curves = run["curves"].get(platform)
            if not curves:
                continue
            for series in series_list:
                curve = curves[series]
                f = run["fits"][platform][series]
                ns = [p["n"] for p in curve]
                label = "%s %s" % (run.get("label", os.path.basename(files[k])), series)
                ax.plot(ns, [p["cost"] for p in curve], "o", color=colours[series], markersize=4,
                        markerfacecolor="none" if k else colours[series])
                grid = [f["n_max"] * i / 50 for i in range(51)]
                ax.plot(grid, [f["a"] + f["b"] * n + f["c"] * n * n for n in grid], styles[k % len(styles)],
                        color=colours[series], label="%s (%s)" % (label, f["growth"]))
        ax.set_xlabel("records of USERS.DAT (500 qualifying)" if series_list == ("records",)
                      else "qualifying users (32,766 records)")
        ax.set_ylabel("CPU µs above the physical floor" if platform == "linux"
                      else "s less an empty DOSBox start")
        ax.set_title("Linux" if platform == "linux" else "DOS under DOSBox")
        ax.grid(True, alpha=0.3)
        ax.legend(fontsize=7)
    fig.tight_layout()
    fig.savefig(png, dpi=90)


def main(argv=None):
    p = argparse.ArgumentParser(description="Dovrik's cost curves on Linux and under DOSBox.")
    p.add_argument("--build-dir", default=os.path.join(ROOT, "build-bench"),
                   help="release build directory, as run_bench.py's (default: build-bench)")
    p.add_argument("--no-build", action="store_true", help="use the build directories as they are")
    p.add_argument("--dovrik", help="this Dovrik instead of the one built")
    p.add_argument("--dovrik-exe", help="this DOVRIK.EXE instead of the one built")
    p.add_argument("--runs", type=int, default=61, help="Linux rounds over all the points (default 61)")
    p.add_argument("--warmup", type=int, default=1, help="unmeasured Linux rounds first (default 1)")
    p.add_argument("--dos-runs", type=int, default=2, help="DOSBox rounds after a warm-up (default 2)")
    p.add_argument("--cycles", type=int, default=7800, help="DOSBox's fixed speed (default 7800)")
    p.add_argument("--no-linux", action="store_true", help="leave out the Linux curves")
    p.add_argument("--no-dos", action="store_true", help="leave out the DOSBox curves")
    p.add_argument("--cpu", type=int, default=max(os.sched_getaffinity(0)),
                   help="pin the runs to this CPU, -1 for none (default: the last one allowed)")
    p.add_argument("--label", default="", help="the run's name in the picture (default: the file's)")
    p.add_argument("--json", help="write the measurements and fits here")
    p.add_argument("--png", help="draw the curves of --json and of --plot's files here")
    p.add_argument("--plot", nargs="+", default=[], metavar="FILE",
                   help="earlier --json files to draw, without measuring")
    a = p.parse_args(argv)

    if a.plot and not a.json:
        for path in a.plot:
            with open(path) as f:
                result = json.load(f)
            print("%s%s" % (path, " (%s)" % result["label"] if result.get("label") else ""))
            print_tables(result)
            print()
        if a.png:
            plot(a.plot, a.png)
        return 0

    if a.cpu >= 0:
        os.sched_setaffinity(0, {a.cpu})
    result = {"label": a.label, "curves": {}}
    work = tempfile.mkdtemp(prefix="dovrik-curves-", dir=run_bench.default_work_parent())
    try:
        if not a.no_linux:
            build_dir = os.path.abspath(a.build_dir)
            if not a.no_build:
                run_bench.build(build_dir, False)
            programs = {"dovrik": os.path.abspath(a.dovrik) if a.dovrik else os.path.join(build_dir, "dovrik"),
                        "physical": os.path.join(build_dir, "bench", "dovrik_physical_floor"),
                        "launch": os.path.join(build_dir, "bench", "dovrik_launch")}
            result["curves"]["linux"] = linux_curves(work, programs, a.runs, a.warmup)
            result["linux_machine"] = run_bench.machine(build_dir, work)
        if not a.no_dos:
            if not shutil.which("dosbox"):
                sys.exit("curves: the DOSBox curves need dosbox (or --no-dos)")
            exe = a.dovrik_exe
            if not exe:
                exe = os.path.join(ROOT, "build-dos-bench", "DOVRIK.EXE")
                if not a.no_build:
                    run_bench.build_dos(os.path.dirname(exe))
            result["curves"]["dos"] = dos_curves(work, os.path.abspath(exe), a.dos_runs, a.cycles)
            result["dos_machine"] = "DOSBox %s, cycles=fixed %d" % (run_bench.dosbox_version(), a.cycles)
    finally:
        os.chdir(ROOT)
        shutil.rmtree(work, ignore_errors=True)
    result["fits"] = fits_of(result)
    print_tables(result)
    if a.json:
        with open(a.json, "w") as f:
            json.dump(result, f, indent=1)
    if a.png:
        if not a.json:
            p.error("--png needs --json (the file it draws first)")
        plot([a.json] + a.plot, a.png)
    return 0


if __name__ == "__main__":
    sys.exit(main())
