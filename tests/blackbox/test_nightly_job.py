#!/usr/bin/env python3
"""The Linux nightly job, dovrik-nightly, as `cmake --install` puts it in a
prefix, run through the crontab line the documents show (with the prefix's
bin/dovrik-nightly for /usr/bin's, as they say to), as cron runs it: an
unprivileged account (nobody, when the test runs as root), PATH=/usr/bin:/bin
and nothing else of the caller's environment, /bin/sh.

Each case lays out a BBS and the job's logs, runs the line once and checks
the exit code, what the job printed (what cron would mail), the dated line
it appended to dovrik-nightly.log, dovrik.log and the files.  Then three
nights in a row on one BBS (a good one, one without USERS.DAT, one with
PHONES.DAT read-only), whose log is printed.  First, the crontab line is the
same in every document that shows one, and the README shows the DOS and
Windows jobs as shipped.

    test_nightly_job.py BUILD_DIR      (the build tree of the Linux program)
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(REPO, "tools"))
sys.dont_write_bytecode = True

import make_users_dat  # noqa: E402

CRONTAB = os.path.join(REPO, "examples", "nightly", "crontab")
# Every document that shows the crontab line; the man pages' roff text
# escapes nothing in it.
DOCUMENTS = ["README.md", "packaging/debian/README.Debian", "doc/dovrik.1", "doc/dovrik-nightly.1"]
UNPRIVILEGED = 65534
CRON_ENV_PATH = "/usr/bin:/bin"

SAMPLE = os.path.join(REPO, "examples", "bbs")
PROGRESS = (b"Now loading PHONES.DAT\r\nNow loading phones from USERS.DAT\r\n"
            b"Now removing duplicate phone numbers\r\nNow removing null values\r\n"
            b"Now writing out new PHONES.DAT\r\n")
STAMP = rb"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d "
SAMPLE_PHONES = open(os.path.join(SAMPLE, "tessaly", "phones.dat"), "rb").read()
REBUILT = b"Dovrik: PHONES.DAT rebuilt; 18 phones"
STALE = b"the night before\n"
OLD_LOG = b"".join(b"2026-01-01 04:30:%02d Dovrik: PHONES.DAT rebuilt; 18 phones\n" % (n % 60)
                   for n in range(499))


def crontab_line():
    """The crontab's job line: (the five time fields, the command)."""
    lines = [l for l in open(CRONTAB).read().splitlines() if l and not l.startswith("#")
             and "=" not in l.split()[0]]
    if len(lines) != 1:
        raise AssertionError("examples/nightly/crontab holds %d job lines, not one" % len(lines))
    fields = lines[0].split(None, 5)
    return lines[0], fields[5]


class Case:
    """users: how USERS.DAT is laid out ("plain", "upper": a DOSBox board's
    MWORK/USERS.DAT, "clash": users.dat and USERS.DAT, None: none); mailed:
    a pattern for what the job prints (None: nothing); log: the patterns of
    dovrik-nightly.log's lines after the run; output: dovrik.log (None: not
    there)."""

    def __init__(self, name, exit, log, mailed=None, output=PROGRESS, users="plain",
                 phones=SAMPLE_PHONES, read_only=False, after=None, old_log=b"", no_dovrik=False):
        self.name, self.exit, self.log, self.mailed, self.output = name, exit, log, mailed, output
        self.users, self.phones, self.read_only, self.after = users, phones, read_only, after
        self.old_log, self.no_dovrik = old_log, no_dovrik


def line(text):
    return STAMP + re.escape(text) + b"\n"


NO_USERS = rb"Dovrik FAILED: no \S+/node1/mwork/users.dat, Dovrik not run; 10 phones"
CASES = [
    Case("a good night: exit code 0, nothing mailed, a dated line with the count", 0,
         [line(REBUILT)], after="merged"),
    Case("no USERS.DAT: a failure logged and mailed, exit code 1, no USERS.DAT made", 1,
         [STAMP + NO_USERS + b"\n"], mailed=b"dovrik-nightly: " + NO_USERS[:-len(b"; 10 phones")] + rb" \(the logs are in \S+\)\n",
         output=None, users=None),
    Case("a board under DOSBox: MWORK/USERS.DAT is found", 0, [line(REBUILT)], users="upper",
         after="merged"),
    Case("users.dat and USERS.DAT side by side: refused, Dovrik not run", 1,
         [STAMP + rb"Dovrik FAILED: \S+/mwork/users.dat is ambiguous \(names that differ only in"
          rb" case\), Dovrik not run; 10 phones\n"], mailed=rb"dovrik-nightly: Dovrik FAILED: .*\n",
         output=None, users="clash"),
    Case("a read-only PHONES.DAT: exit code 255, the report in dovrik.log", 255,
         [line(b"Dovrik FAILED: see dovrik.log; 10 phones")],
         mailed=rb"dovrik-nightly: Dovrik FAILED: see dovrik.log \(the logs are in \S+/home\)\n",
         output=PROGRESS + b"\r\nPath/File access error", read_only=True),
    Case("PHONES.DAT missing: exit code 1, Dovrik's not-available", 1,
         [line(b"Dovrik FAILED, a file was not available: see dovrik.log;"
               b" phones not counted: no readable phones.dat")],
         mailed=rb"dovrik-nightly: Dovrik FAILED, a file was not available.*\n",
         output=b"Now loading PHONES.DAT\r\n", phones=None),
    Case("3001 phones: a warning logged and mailed", 0,
         [line(b"Dovrik: PHONES.DAT rebuilt; 3016 phones"),
          line(b"WARNING: 3016 phones, over 3000: the list stops growing at about 3220 (see Limits)")],
         mailed=re.escape(b"dovrik-nightly: PHONES.DAT holds 3016 phones; Dovrik stops at about 3220\n"),
         after="changed",
         phones=b"".join(b"555-%07d\r\n" % i for i in range(3001))),
    Case("the log at 500 lines keeps its last 400", 0,
         [re.escape(l + b"\n") for l in OLD_LOG.splitlines()[100:]] + [line(REBUILT)],
         after="merged", old_log=OLD_LOG),
    Case("no dovrik beside the job: exit code 127, a failure", 127,
         [STAMP + rb"Dovrik FAILED: \S+/dovrik did not run \(exit code 127\); 10 phones\n"],
         mailed=rb"dovrik-nightly: Dovrik FAILED: .*\n", output=rb".*", no_dovrik=True),
]


def give_away(path):
    if os.geteuid() != 0:
        return
    for directory, dirs, files in os.walk(path):
        os.chown(directory, UNPRIVILEGED, UNPRIVILEGED)
        for name in files:
            os.lchown(os.path.join(directory, name), UNPRIVILEGED, UNPRIVILEGED)


def lay_out(root, case):
    bbs = os.path.join(root, "bbs")
    if not os.path.exists(bbs):
        shutil.copytree(SAMPLE, bbs)
        os.remove(os.path.join(bbs, "users.txt"))
    mwork = os.path.join(bbs, "node1", "mwork")
    users = make_users_dat.render_listing(open(os.path.join(SAMPLE, "users.txt")).read())
    shutil.rmtree(mwork, ignore_errors=True)
    for name in ("MWORK", "mwork"):
        shutil.rmtree(os.path.join(bbs, "node1", name), ignore_errors=True)
    mwork = os.path.join(bbs, "node1", "MWORK" if case.users == "upper" else "mwork")
    os.makedirs(mwork)
    names = {"plain": ["users.dat"], "upper": ["USERS.DAT"], "clash": ["users.dat", "USERS.DAT"],
             None: []}[case.users]
    for name in names:
        with open(os.path.join(mwork, name), "wb") as f:
            f.write(users)
    phones = os.path.join(bbs, "tessaly", "phones.dat")
    if os.path.exists(phones):
        os.chmod(phones, 0o644)
        if case.phones != "keep":
            os.remove(phones)
    if case.phones not in (None, "keep"):
        with open(phones, "wb") as f:
            f.write(case.phones)
    home = os.path.join(root, "home")
    os.makedirs(home, exist_ok=True)
    with open(os.path.join(home, "dovrik.log"), "wb") as f:
        f.write(STALE)
    give_away(root)
    if case.read_only:
        os.chmod(phones, 0o444)
    return bbs, home, mwork, phones


def cron_run(command, home):
    """The command as cron runs it: /bin/sh -c, PATH=/usr/bin:/bin, HOME,
    LOGNAME and SHELL only, as the unprivileged account."""
    argv = ["/bin/sh", "-c", command]
    if os.geteuid() == 0:
        argv = ["setpriv", "--reuid=%d" % UNPRIVILEGED, "--regid=%d" % UNPRIVILEGED,
                "--clear-groups"] + argv
    env = {"PATH": CRON_ENV_PATH, "HOME": home, "LOGNAME": "nobody", "SHELL": "/bin/sh"}
    return subprocess.run(argv, env=env, cwd=home, stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=120)


def night(root, case, job, command):
    bbs, home, mwork, phones = lay_out(root, case)
    before = open(phones, "rb").read() if os.path.exists(phones) else None
    done = cron_run(command.replace("/usr/bin/dovrik-nightly", job)
                    .replace("/srv/bbs/", bbs + "/"), home)
    problems = []
    if done.returncode != case.exit:
        problems.append("exit code %d, expected %d" % (done.returncode, case.exit))
    said = done.stdout + done.stderr
    if case.mailed is None and said:
        problems.append("it printed %r: cron would mail on a good night" % said)
    elif case.mailed is not None and not re.fullmatch(case.mailed, said):
        problems.append("it printed %r" % said)

    def read(path):
        try:
            with open(path, "rb") as f:
                return f.read()
        except OSError:
            return None
    output = read(os.path.join(home, "dovrik.log"))
    if case.output is None:
        if output is not None:
            problems.append("dovrik.log is there: %r" % output)
    elif output is None or not re.match(case.output, output):
        problems.append("dovrik.log is %r" % output)
    if case.users is None and os.listdir(mwork):
        problems.append("mwork holds %s" % os.listdir(mwork))
    after = read(phones)
    if case.after == "merged":
        if after is None or not after.startswith(b"206-555-0133\r\n") or after.count(b"\r\n") != 18:
            problems.append("phones.dat is %r, not the merged list" % after)
    elif case.after != "changed" and after != before:
        problems.append("phones.dat changed: %r" % (after or b"")[:200])
    return problems, read(os.path.join(home, "dovrik-nightly.log")) or b""


def check_log(case, log):
    if not re.fullmatch(b"".join(case.log), log):
        return ["dovrik-nightly.log is %r" % log[-500:]]
    return []


def documents_agree(job_line):
    problems = []
    for doc in DOCUMENTS:
        text = open(os.path.join(REPO, doc)).read()
        found = set(re.findall(r"^\s*(\d+ \d+ \* \* \* .*)$", text, re.M))
        if found != {job_line}:
            problems.append("%s shows %s" % (doc, sorted(found)))
    return problems


def readme_shows_jobs():
    """The README shows NIGHTLY.BAT and nightly.cmd as they are shipped."""
    readme = open(os.path.join(REPO, "README.md"), "rb").read()
    problems = []
    for job in ("examples/nightly/NIGHTLY.BAT", "packaging/windows/nightly.cmd"):
        text = open(os.path.join(REPO, job), "rb").read().replace(b"\r\n", b"\n")
        if b"```bat\n" + text + b"```\n" not in readme:
            problems.append("README.md does not show %s as it is" % job)
    return problems


def main():
    build = os.path.abspath(sys.argv[1])
    if os.geteuid() == 0 and shutil.which("setpriv") is None:
        print("skipped: setpriv is not installed (util-linux)")
        return 77
    job_line, command = crontab_line()
    results = [("the crontab line is the same in every document: " + job_line,
                documents_agree(job_line)),
               ("the README shows NIGHTLY.BAT and nightly.cmd as shipped", readme_shows_jobs())]
    work = tempfile.mkdtemp(prefix="dovrik-nightly-job-")
    try:
        prefix = os.path.join(work, "prefix")
        installed = subprocess.run(["cmake", "--install", build, "--prefix", prefix],
                                   capture_output=True, text=True)
        if installed.returncode != 0:
            print("FAIL cmake --install %s: %s" % (build, installed.stderr.strip()))
            return 1
        job = os.path.join(prefix, "bin", "dovrik-nightly")
        alone = os.path.join(work, "alone", "dovrik-nightly")
        os.makedirs(os.path.dirname(alone))
        shutil.copy(job, alone)
        if os.geteuid() == 0:
            os.chmod(work, 0o755)
        for n, case in enumerate(CASES):
            root = os.path.join(work, "case%d" % n)
            os.makedirs(os.path.join(root, "home"))
            if case.old_log:
                with open(os.path.join(root, "home", "dovrik-nightly.log"), "wb") as f:
                    f.write(case.old_log)
            problems, log = night(root, case, alone if case.no_dovrik else job, command)
            results.append((case.name, problems + check_log(case, log)))

        # Three nights on one BBS, one log.
        root = os.path.join(work, "nights")
        os.makedirs(os.path.join(root, "home"))
        nights = [CASES[0], Case("no USERS.DAT", 1, [STAMP + NO_USERS.replace(b"10 phones", b"18 phones")
                                                     + b"\n"],
                                 mailed=rb".*\n", output=None, users=None, phones="keep"),
                  Case("read-only", 255, [line(b"Dovrik FAILED: see dovrik.log; 18 phones")],
                       mailed=rb".*\n", output=PROGRESS, read_only=True, phones="keep")]
        problems = []
        for case in nights:
            more, log = night(root, case, job, command)
            problems += ["%s: %s" % (case.name, p) for p in more]
        expected = b"".join(b"".join(c.log) for c in nights)
        if not re.fullmatch(expected, log):
            problems.append("dovrik-nightly.log is %r" % log)
        results.append(("three nights on one BBS: good, no USERS.DAT, PHONES.DAT read-only", problems))
        failed = 0
        for name, problems in results:
            print(("FAIL " if problems else "ok   ") + name + (": " + "; ".join(problems) if problems else ""))
            failed += bool(problems)
        print("     dovrik-nightly.log after the three nights:")
        for text in log.decode("latin-1").splitlines():
            print("       " + text)
        print("%d passed, %d failed" % (len(results) - failed, failed))
        return 1 if failed else 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
