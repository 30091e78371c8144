#!/usr/bin/env python3
"""The README's two set-up commands, as a newcomer runs them: from a fresh
clone of the commit, tools/run_sample.sh and tools/test.sh.

    test_fresh_clone.py

First the README itself: its set-up block holds the two commands and an
apt-get line naming exactly the packages .ci/run installs, and .ci/run
calls tools/test.sh.  Then a clone of HEAD (so a file the build needs but
git does not hold fails here), where tools/run_sample.sh must build the
program and show the merged sample list, and tools/test.sh must build all
three programs and pass the tests it is given (a few, not the whole suite,
which holds this test)."""

import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, HERE)
sys.dont_write_bytecode = True
import test_release  # noqa: E402

COMMANDS = ["tools/run_sample.sh", "tools/test.sh"]
# The tests the clone's tools/test.sh runs: the table and the documents' own.
CLONE_TESTS = "^(conformance|message_tables|doc_links|doc_figures\\.limit|doc_figures\\.dos|report_sites)$"

failures = []


def check(ok, what, detail=""):
    print(("ok   " if ok else "FAIL ") + what + ("" if ok or not detail else ": %s" % (detail,)))
    if not ok:
        failures.append(what)


def readme_setup():
    with open(os.path.join(REPO, "README.md"), encoding="utf-8") as f:
        readme = f.read()
    blocks = re.findall(r"^```sh\n(.*?)^```", readme, re.M | re.S)
    starts = [[l.split("#")[0].strip() for l in b.splitlines()] for b in blocks]
    check(any(COMMANDS == [l for l in s if l] for s in starts),
          "the README shows the two commands alone in one block")
    setup = [b for b in blocks if "apt-get install" in b]
    check(len(setup) == 1, "the README has one apt-get install block")
    if not setup:
        return
    words = shlex.split(setup[0].replace("\\\n", " "), comments=True)
    check(words[:2] == ["apt-get", "update"] and "sudo" not in words,
          "apt-get update comes first, and nothing needs sudo", words[:4])
    listed = set(words[words.index("install") + 1:words.index("tools/run_sample.sh")])
    with open(os.path.join(REPO, ".ci", "run"), encoding="utf-8") as f:
        ci = f.read()
    m = re.search(r"^packages=\((.*?)\)", ci, re.M | re.S)
    wanted = set(m.group(1).split()) if m else set()
    check(listed == wanted, "the README's packages are .ci/run's",
          "only in the README: %s; only in .ci/run: %s" % (sorted(listed - wanted), sorted(wanted - listed)))
    check([l.split("#")[0].strip() for l in setup[0].splitlines() if l.startswith("tools/")][:2]
          == COMMANDS, "the apt-get block goes on with the two commands")
    check(re.search(r"^tools/test\.sh$", ci, re.M) is not None, ".ci/run calls tools/test.sh")


def from_clone():
    if shutil.which("git") is None or not os.path.exists(os.path.join(REPO, ".git")):
        print("skipped: no git, or %s is no clone" % REPO)
        return False
    scratch = tempfile.mkdtemp(prefix="dovrik-clone-")
    try:
        clone = os.path.join(scratch, "dovrik")
        subprocess.run(["git", "clone", "--quiet", "--no-local", "--no-hardlinks", REPO, clone], check=True)
        head = subprocess.run(["git", "-C", REPO, "rev-parse", "HEAD"], capture_output=True, text=True).stdout
        cloned = subprocess.run(["git", "-C", clone, "rev-parse", "HEAD"], capture_output=True, text=True).stdout
        check(head == cloned, "the clone is at this tree's commit", (head.strip(), cloned.strip()))
        env = dict(os.environ, JOBS=os.environ.get("JOBS", "4"))
        for name in ("DOVRIK_DOS_BINARY", "DOVRIK_WINDOWS_BINARY", "BUILD_DIR", "DOVRIK_BUILD"):
            env.pop(name, None)
        sample = subprocess.run(["tools/run_sample.sh"], cwd=clone, env=env, stdin=subprocess.DEVNULL,
                                capture_output=True)
        out = sample.stdout.decode("latin-1")
        after = out.split("== PHONES.DAT after (cat -A):\n")[-1]
        merged = "".join(l + "^M$\n" for l in test_release.MERGED.decode().split("\r\n")[:-1])
        check(sample.returncode == 0 and "== exit code 0\n" in out and after == merged,
              "tools/run_sample.sh: built, exit code 0, the merged list",
              (sample.returncode, out[-600:], sample.stderr.decode("latin-1")[-600:]))
        suite = subprocess.run(["tools/test.sh", "-R", CLONE_TESTS], cwd=clone, env=env,
                               stdin=subprocess.DEVNULL, capture_output=True)
        out = suite.stdout.decode("latin-1")
        last = out.rstrip("\n").splitlines()[-1] if out.strip() else ""
        check(suite.returncode == 0 and last.startswith("tools/test.sh: every test"),
              "tools/test.sh -R ...: built the programs, the tests passed (%s)" % last,
              (suite.returncode, out[-1500:], suite.stderr.decode("latin-1")[-800:]))
        check(os.path.exists(os.path.join(clone, "build-dos", "DOVRIK.EXE"))
              or "tools/build_dos.sh failed" in out,
              "tools/test.sh built the DOS program, or said why not")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    return True


def main():
    readme_setup()
    cloned = not failures and from_clone()
    if failures:
        print("%d failed: %s" % (len(failures), "; ".join(failures)))
        return 1
    return 0 if cloned else test_release.SKIP


if __name__ == "__main__":
    sys.exit(main())
