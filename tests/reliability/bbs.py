"""A BBS for the reliability tests: its files in a scratch directory, the
list they must give, and the checks that PHONES.DAT came through a run whole.

The list is large on purpose, near the data area's limit: 3,000 entries,
42,000 bytes, many 512-byte blocks to write.  PHONES.DAT holds the even
numbers 555-00000000 to 555-00005798; USERS.DAT adds odd ones at level 20
among records at level 0, which the minimum level of 10 leaves out."""

import os
import re
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import report_sites  # noqa: E402

PROGRESS = (b"Now loading PHONES.DAT\r\nNow loading phones from USERS.DAT\r\n"
            b"Now removing duplicate phone numbers\r\nNow removing null values\r\n"
            b"Now writing out new PHONES.DAT\r\n")
LOADING = PROGRESS[:PROGRESS.index(b"Now removing")]
WRITING_LINE = b"Now writing out new PHONES.DAT\r\n"


def read_to_writing_line(proc):
    """Standard output up to the announcement of the writing stage."""
    seen = b""
    while not seen.endswith(WRITING_LINE):
        line = proc.stdout.readline()
        if not line:
            break
        seen += line
    return seen
ARGS = ["node1", "tessaly", "10"]
RECORD_SIZE, PHONE_OFFSET, LEVEL_OFFSET = 256, 78, 133
MODE = 0o640


def report(message, site):
    """The fatal-error report as a pattern, with the address of the call
    site named in tests/support/report_sites.txt."""
    return re.escape(b"\r\n" + report_sites.report(message, site))


def phone(number):
    return b"555-%08d" % number


def phone_lines(numbers):
    return b"".join(phone(n) + b"\r\n" for n in sorted(set(numbers)))


def user_record(number, level, name=b""):
    record = bytearray(RECORD_SIZE)
    record[:len(name)] = name
    record[PHONE_OFFSET:PHONE_OFFSET + 12] = phone(number)
    record[LEVEL_OFFSET:LEVEL_OFFSET + 2] = (level & 0xFFFF).to_bytes(2, "little")
    return bytes(record)


def user_plan(records, added):
    """The (phone number, level) of each of `records` records: the phones
    `added` at level 20, spread over the file, and at level 0 elsewhere
    repeats of phones already listed."""
    step = records // max(len(added), 1)
    return [(added[r // step], 20) if r % step == 0 and r // step < len(added) else (2 * (r % 2900), 0)
            for r in range(records)]


def users_dat(plan):
    return b"".join(user_record(number, level) for number, level in plan)


class Bbs:
    """node1/mwork/users.dat and tessaly/phones.dat under root."""

    def __init__(self, root, records=200, old_count=2900, added_count=100):
        self.root = root
        self.tessaly = os.path.join(root, "tessaly")
        self.phones = os.path.join(self.tessaly, "phones.dat")
        self.users = os.path.join(root, "node1", "mwork", "users.dat")
        os.makedirs(os.path.dirname(self.users), exist_ok=True)
        os.makedirs(self.tessaly, exist_ok=True)
        self.old_numbers = [2 * i for i in range(old_count)]
        self.added_numbers = [2 * i + 1 for i in range(added_count)]
        self.old = phone_lines(self.old_numbers)
        self.new = phone_lines(self.old_numbers + self.added_numbers)
        self.plan = user_plan(records, self.added_numbers)
        with open(self.users, "wb") as f:
            f.write(users_dat(self.plan))
        self.reset()

    def reset(self, content=None):
        """PHONES.DAT back to the old list (or `content`), alone in its folder."""
        for name in os.listdir(self.tessaly):
            os.unlink(os.path.join(self.tessaly, name))
        with open(self.phones, "wb") as f:
            f.write(self.old if content is None else content)
        os.chmod(self.phones, MODE)

    def start(self, binary, **options):
        return subprocess.Popen([binary] + ARGS, cwd=self.root, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, **options)

    def run(self, binary, **options):
        done = subprocess.run([binary] + ARGS, cwd=self.root, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, timeout=60, **options)
        return done.returncode, done.stdout

    def run_seeing_errors(self, binary, **options):
        """As run, and what the program wrote on standard error."""
        done = subprocess.run([binary] + ARGS, cwd=self.root, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60, **options)
        return done.returncode, done.stdout, done.stderr

    def others(self):
        """Every name in PHONES.DAT's folder but phones.dat."""
        return sorted(n for n in os.listdir(self.tessaly) if n != "phones.dat")

    def phones_problems(self, allowed):
        """What is wrong with PHONES.DAT: not one of `allowed`, or its mode lost."""
        try:
            content = open(self.phones, "rb").read()
        except OSError as e:
            return [f"PHONES.DAT unreadable: {e}"]
        problems = []
        if content not in allowed:
            problems.append(f"PHONES.DAT damaged ({len(content)} bytes)")
        if os.stat(self.phones).st_mode & 0o7777 != MODE:
            problems.append(f"PHONES.DAT mode {os.stat(self.phones).st_mode & 0o7777:o}")
        return problems


def fresh_file_pattern(pid):
    return re.compile(r"\.phones\.dat\.dovrik-%d-\d+" % pid)


def outcome(name, problems):
    print(("FAIL " if problems else "ok   ") + name + (": " + "; ".join(problems) if problems else ""))
    return not problems


def finish(results):
    passed = sum(1 for r in results if r)
    print(f"{passed} passed, {len(results) - passed} failed")
    return 0 if passed == len(results) else 1


# ctest counts this exit status as skipped (SKIP_RETURN_CODE), not passed;
# tools/test.sh shows the reason, from the line that starts "skipped".
SKIPPED = 77


def skip(reason):
    print(f"skipped: {reason}")
    return SKIPPED


# Set in the copy of a test that runs in a mount namespace of its own.
IN_PRIVATE_MOUNTS = "DOVRIK_IN_MOUNT_NAMESPACE"


def mount_tmpfs(options, where):
    return subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", where],
                          stderr=subprocess.PIPE).returncode == 0


def rerun_in_private_mounts(script, binary):
    """Runs the test script again in a mount namespace of its own (unshare
    -m), where it may mount small file systems; its exit code, or skipped
    where that cannot be had."""
    if os.geteuid() != 0:
        return skip("not run as root")
    if shutil.which("unshare") is None or shutil.which("mount") is None:
        return skip("unshare or mount is missing")
    if subprocess.run(["unshare", "-m", "true"], stderr=subprocess.DEVNULL).returncode != 0:
        return skip("unshare -m is refused here")
    done = subprocess.run(["unshare", "-m", "--propagation", "private", sys.executable,
                           os.path.abspath(script), binary],
                          env=dict(os.environ, **{IN_PRIVATE_MOUNTS: "1"}))
    return done.returncode
