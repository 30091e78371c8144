"""Runs batch files in DOSBox 0.74 without a screen, for the tests of the
DOS program.

A Session is one DOSBox start: host folders and FAT images mounted as
drives, a batch file RUN.BAT on drive D: with the test tools beside it, and
a hard time limit with a kill, since some DOS calls hang DOSBox for good
(and it ignores SIGTERM then).  DOSBox's own exit status says nothing about
the programs it ran: what they did is read back from the files the batch
file leaves, among them each program's errorlevel, written by ERRLVL.BAT.

DOSBox runs as an unprivileged user, also when the tests run as root: for
root it would open a host file for writing whatever its mode, where DOS
refuses a read-only file.
"""

import concurrent.futures
import os
import shutil
import subprocess
import sys
import tempfile

import dostest

HERE = os.path.dirname(os.path.abspath(__file__))

# The tools assembled from this folder: NAME.S becomes NAME.COM on drive D:.
TOOLS = ("keystuf", "scrdump", "getkey", "hold", "lockrun")

# A fixed speed: "max" and "auto" ramp up slowly, which makes short runs
# slow and their length vary.
CYCLES = "fixed 200000"

UNPRIVILEGED = 65534     # nobody

SCREEN_COLUMNS, SCREEN_ROWS = 80, 25


class DosBoxError(Exception):
    """DOSBox or the tools cannot be used here."""


def find_dosbox():
    return shutil.which("dosbox")


def find_fsck_fat():
    """fsck.fat, which Debian keeps in /usr/sbin, off an ordinary user's PATH."""
    return shutil.which("fsck.fat") or shutil.which("fsck.fat", path="/usr/sbin:/sbin")


def errorlevel_batch():
    """ERRLVL.BAT FILE: writes the errorlevel in force to FILE, in decimal.

    The DOSBox shell has no %ERRORLEVEL%, only "if errorlevel N" (at least
    N), so the value is found by halving the range, eight tests deep.
    """
    lines = ["@echo off"]
    labels = iter(range(1, 256))

    def split(low, high):
        if low == high:
            lines.extend(["echo %d>%%1" % low, "goto end"])
            return
        middle = (low + high + 1) // 2
        label = "n%d" % next(labels)
        lines.append("if errorlevel %d goto %s" % (middle, label))
        split(low, middle - 1)
        lines.append(":" + label)
        split(middle, high)

    split(0, 255)
    lines.append(":end")
    return lines


def batch_bytes(lines):
    """A batch file's bytes: CR LF line ends, one byte per character."""
    return b"".join(
        (line if isinstance(line, bytes) else line.encode("latin-1")) + b"\r\n"
        for line in lines)


def command_tail(words):
    """The text of a batch line that gives the program these words as its
    command tail, or raises ValueError when the shell cannot pass them
    (DOSBox's shell or FreeCOM)."""
    tail = b" ".join(words)
    for byte in b"<>|\r\n\x00\x1a":
        if byte in tail:
            raise ValueError("the DOS shell cannot pass %r in a command tail"
                             % chr(byte))
    # DOS keeps 126 characters; DOSBox's shell cuts the rest silently.
    if len(tail) + 1 > 126:
        raise ValueError("a command tail of %d characters is longer than DOS "
                         "allows" % (len(tail) + 1))
    return tail.replace(b"%", b"%%")


def assemble(name, dest):
    """Assembles the DOS tool NAME.S of this folder into dest/NAME.COM and
    returns its path."""
    source = os.path.join(HERE, name + ".S")
    obj = os.path.join(dest, name + ".o")
    com = os.path.join(dest, name.upper() + ".COM")
    for argv in (["as", "--32", "--fatal-warnings", "-I", HERE, "-o", obj, source],
                 ["ld", "-m", "elf_i386", "-Ttext", "0x100", "--oformat",
                  "binary", "-e", "_start", "-o", com, obj]):
        try:
            proc = subprocess.run(argv, capture_output=True, text=True)
        except OSError as e:
            raise DosBoxError("cannot run %s: %s" % (argv[0], e)) from None
        if proc.returncode != 0:
            raise DosBoxError("%s failed on %s: %s"
                              % (argv[0], name, proc.stderr.strip()))
    os.remove(obj)
    return com


def build_tools(dest):
    """Assembles the tools into dest as .COM files and writes ERRLVL.BAT."""
    for name in TOOLS:
        assemble(name, dest)
    with open(os.path.join(dest, "ERRLVL.BAT"), "wb") as f:
        f.write(batch_bytes(errorlevel_batch()))


def screen_rows(dump):
    """The rows of a SCRDUMP.COM dump, trailing blanks cut."""
    return [dump[i:i + SCREEN_COLUMNS].rstrip(b" \0")
            for i in range(0, SCREEN_COLUMNS * SCREEN_ROWS, SCREEN_COLUMNS)]


def read_errorlevel(path):
    """The errorlevel that ERRLVL.BAT wrote, or None if it wrote none."""
    try:
        with open(path, "rb") as f:
            return int(f.read().strip())
    except (OSError, ValueError):
        return None


class NotFinished(Exception):
    """DOSBox had to be killed."""


class Session:
    """One DOSBox start.  Drive D: is tools_dir: the tools, ERRLVL.BAT and
    RUN.BAT; put the program under test there too.  A session is a context
    manager that removes its scratch folder."""

    def __init__(self, prefix="dovrik-dosbox-"):
        self.work = tempfile.mkdtemp(prefix=prefix)
        self.tools_dir = os.path.join(self.work, "d")
        os.mkdir(self.tools_dir)
        self.mounts = []
        self.images = []
        build_tools(self.tools_dir)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.remove()

    def program(self, binary):
        """The program under test as D:\\DOVRIK.EXE; its path on the host."""
        path = os.path.join(self.tools_dir, "DOVRIK.EXE")
        shutil.copyfile(binary, path)
        return path

    def folder(self, letter, name):
        """A fresh host folder inside the session, mounted as LETTER:."""
        path = os.path.join(self.work, name)
        os.mkdir(path)
        self.mounts.append("mount %s %s" % (letter, path))
        return path

    def image(self, letter, path, kind="floppy"):
        """A FAT image made with mtools, mounted as LETTER:."""
        path = os.path.abspath(path)
        self.mounts.append("imgmount %s %s -t %s" % (letter, path, kind))
        self.images.append(path)

    def run(self, lines, timeout):
        """Runs the batch lines; True if DOSBox ended by itself within
        timeout seconds, False if it had to be killed."""
        if find_dosbox() is None:
            raise DosBoxError("dosbox is not installed")
        with open(os.path.join(self.tools_dir, "RUN.BAT"), "wb") as f:
            f.write(batch_bytes(["@echo off"] + list(lines)))
        home = os.path.join(self.work, "home")
        os.makedirs(home, exist_ok=True)
        conf = os.path.join(self.work, "dosbox.conf")
        with open(conf, "w") as f:
            f.write("[sdl]\noutput=surface\n"
                    "[cpu]\ncore=normal\ncycles=%s\n"
                    "[mixer]\nnosound=true\n"
                    "[sblaster]\nsbtype=none\n"
                    "[speaker]\npcspeaker=false\n"
                    "[autoexec]\n%s\nmount d %s\nd:\ncall RUN.BAT\nexit\n"
                    % (CYCLES, "\n".join(self.mounts), self.tools_dir))
        argv = ["timeout", "-k", "2", str(int(timeout)), "dosbox", "-conf", conf, "-exit"]
        if os.geteuid() == 0:
            for path in [self.work] + self.images:
                _give_away(path)
            argv = ["setpriv", "--reuid=%d" % UNPRIVILEGED, "--regid=%d" % UNPRIVILEGED,
                    "--clear-groups"] + argv
        env = dict(os.environ, HOME=home, SDL_VIDEODRIVER="dummy", SDL_AUDIODRIVER="dummy")
        proc = subprocess.run(argv, env=env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # timeout ends with 124 after SIGTERM; after the kill it has killed
        # its own process group, itself included.
        return proc.returncode >= 0 and proc.returncode not in (124, 137)

    def run_to_end(self, lines, timeout):
        """run, raising NotFinished where DOSBox had to be killed."""
        if not self.run(lines, timeout):
            raise NotFinished("DOSBox did not finish: killed after %d s" % timeout)

    def read(self, name):
        """A file's bytes on D: after the run, or None."""
        try:
            with open(os.path.join(self.tools_dir, name), "rb") as f:
                return f.read()
        except OSError:
            return None

    def errorlevel(self, name):
        """The errorlevel that ERRLVL.BAT wrote to D:\\NAME, or None."""
        return read_errorlevel(os.path.join(self.tools_dir, name))

    def remove(self):
        shutil.rmtree(self.work, ignore_errors=True)


def _give_away(path):
    os.chown(path, UNPRIVILEGED, UNPRIVILEGED)
    if os.path.isdir(path) and not os.path.islink(path):
        for dirpath, dirnames, filenames in os.walk(path):
            for name in dirnames + filenames:
                os.lchown(os.path.join(dirpath, name), UNPRIVILEGED, UNPRIVILEGED)


def run_scenarios(scenarios, run):
    """Runs each scenario (one DOSBox start each, side by side), prints a line
    per scenario and the totals; returns the exit status."""
    with concurrent.futures.ThreadPoolExecutor(len(scenarios)) as pool:
        results = list(pool.map(run, scenarios))
    return dostest.report([(s.name, problems) for s, problems in zip(scenarios, results)])


def scenario_main(scenarios, run, prefix):
    """The main of a test script of scenarios, one DOSBox start each, whose
    argument is the program under test: each start has it as D:\\DOVRIK.EXE
    before run(scenario, session) lays out the rest, runs and returns its
    problems.  The exit status."""
    binary = os.path.abspath(sys.argv[1])

    def one(s):
        with Session(prefix=prefix) as session:
            session.program(binary)
            try:
                return run(s, session)
            except NotFinished as e:
                return [str(e)]
    return run_scenarios(scenarios, one)
