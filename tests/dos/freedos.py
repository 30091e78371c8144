"""Runs batch files under a real DOS kernel: FreeDOS (kernel 2042 and
FreeCOM) booted headless in QEMU, for the tests of the DOS program.

A Session is one boot.  Drive A: is the boot floppy (the kernel, the shell,
SHAREFIX.COM, QEXIT.COM and the tools assembled from this
folder); C: is a FAT16 hard disk made from a host folder with mtools, and
read back into a host folder after the boot; B: may be a write-protected
floppy and D: a second hard disk image.  AUTOEXEC.BAT calls C:\\RUN.BAT,
the session's batch file, then QEXIT.COM, which ends QEMU through its
isa-debug-exit port.  Every boot has a hard time limit with a kill.

FreeDOS's files come from the folder DOVRIK_FREEDOS names (default
../shared/freedos from the repository root; see its SOURCES.md); that
folder may be read-only, so the boot floppy is built into
DOVRIK_FREEDOS_BUILD (default build/freedos), once per set of inputs.
Where the files, qemu-system-i386, mtools or binutils are missing,
missing() says which, and the tests report themselves skipped.
"""

import fcntl
import hashlib
import os
import shutil
import struct
import subprocess
import tempfile

import dosbox
import dostest

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.normpath(os.path.join(HERE, "..", ".."))

# Tools assembled from this folder onto the boot floppy: NAME.S, NAME.COM.
TOOLS = ("scrdump", "hold", "lockrun", "emload", "x87probe", "lowmem", "qexit")
# What the tools include (dosbox.assemble).
INCLUDES = ["tail.inc", "child.inc", "run.inc"]

FILES = ("KERNL86.SYS", "COMMAND.COM", "SHARE.COM", "BOOT144.BS", "FDINST.EXE")
SHARE_SHA256 = "b51a1af2188d41096e7983b2eef7a7bff8ef9fccffbbb3db93d4e49eb10b6e55"

QEMU = "qemu-system-i386"
MTOOLS = ("mformat", "mcopy", "mattrib", "mtype", "mmd")

# The hard disks: an MBR and one FAT16 partition from sector 63, 16 heads,
# 63 sectors a track (the geometry FreeDOS's BIOS disk code expects).
HEADS, SECTORS = 16, 63
PART_OFFSET = SECTORS * 512

SKIP = 77


class FreeDosError(Exception):
    """FreeDOS, QEMU or the tools cannot be used here."""


def freedos_dir():
    return os.environ.get("DOVRIK_FREEDOS") or os.path.normpath(
        os.path.join(REPO, "..", "shared", "freedos"))


def build_dir():
    return os.environ.get("DOVRIK_FREEDOS_BUILD") or os.path.join(REPO, "build", "freedos")


def missing():
    """Why FreeDOS cannot run here, or None."""
    files = os.path.join(freedos_dir(), "files")
    absent = [f for f in FILES if not os.path.isfile(os.path.join(files, f))]
    if absent:
        return ("FreeDOS's files are not in %s (%s missing; DOVRIK_FREEDOS names the folder, "
                "see doc/tests.md)" % (files, ", ".join(absent)))
    for program in (QEMU,) + MTOOLS + ("as", "ld"):
        if shutil.which(program) is None:
            return "%s is not installed (apt-get install qemu-system-x86 mtools binutils)" % program
    return None


def skip_if_missing():
    """For a test script: prints the reason and returns 77 where FreeDOS
    cannot run, else None."""
    why = missing()
    if why:
        print("skipped: " + why)
        return SKIP
    return None


def _run(argv, **kw):
    proc = subprocess.run(argv, capture_output=True, **kw)
    if proc.returncode != 0:
        raise FreeDosError("%s failed (%d): %s" % (" ".join(argv), proc.returncode,
                                                   proc.stderr.decode(errors="replace").strip()))
    return proc.stdout


def assemble(name, dest):
    """Assembles NAME.S of this folder into dest/NAME.COM (as DOSBox's
    harness does) and returns its path."""
    try:
        return dosbox.assemble(name, dest)
    except dosbox.DosBoxError as e:
        raise FreeDosError(str(e)) from None


def save_errorlevel(path):
    """The batch line that writes the errorlevel in force to path, in
    decimal (FreeCOM has %ERRORLEVEL%, and it is far quicker than a
    ladder of IF ERRORLEVEL tests)."""
    return "echo %ERRORLEVEL% >" + path


# A batch file's bytes and what a command tail can hold are the same for
# FreeCOM as for DOSBox's shell.
batch_bytes = dosbox.batch_bytes
command_tail = dosbox.command_tail
report = dostest.report


def sharefix(stock):
    """SHARE.COM with four byte patches: a test fixture standing in for a
    correct SHARE (FreeDOS's 08/2006 SHARE lets a read that covers a lock
    whole pass, frees the reader's entry on a refusal so that later reads
    pass unchecked, and raises INT 24h itself, after which every program
    start faults).  Patched, an access that overlaps a lock at all is
    refused with error 21h (lock violation) and nothing else changes."""
    b = bytearray(stock)
    if hashlib.sha256(b).hexdigest() != SHARE_SHA256:
        raise FreeDosError("SHARE.COM is not the 08/2006 build the patches are for")

    def patch(address, old, new):
        o = address - 0x100
        if b[o:o + len(old)] != bytes(old):
            raise FreeDosError("SHARE.COM: unexpected bytes at %04X" % address)
        b[o:o + len(new)] = bytes(new)

    # access_check: refuse when the lock starts before the access's end
    # (the stock code compares the access's end with the lock's end).
    patch(0x79c, [0x3b, 0x56, 0xfe], [0x3b, 0x56, 0x0a])
    patch(0x7a3, [0x3b, 0x46, 0xfc, 0x72, 0x41], [0x3b, 0x46, 0x08, 0x76, 0x41])
    # keep the reader's file-table entry on a refusal
    patch(0x7cd, [0xff, 0x76, 0x06, 0xe8, 0x3d, 0xfc, 0x59], [0x90] * 7)
    # no INT 24h from inside SHARE
    patch(0x7ac, [0x74], [0xeb])
    return bytes(b)


def _inputs_digest(files):
    h = hashlib.sha256()
    for name in FILES:
        with open(os.path.join(files, name), "rb") as f:
            h.update(hashlib.sha256(f.read()).digest())
    for name in [t + ".S" for t in TOOLS] + INCLUDES:
        with open(os.path.join(HERE, name), "rb") as f:
            h.update(f.read())
    with open(os.path.abspath(__file__), "rb") as f:
        h.update(f.read())
    return h.hexdigest()[:12]


CONFIG_SYS = ["FILES=40", "BUFFERS=40", "LASTDRIVE=Z", r"SHELL=A:\COMMAND.COM A:\ /E:2048 /P"]
AUTOEXEC_BAT = ["@ECHO OFF", r"PATH A:\;C:\BIN", "C:", "CD \\",
                r"IF EXIST C:\RUN.BAT CALL C:\RUN.BAT", r"A:\QEXIT.COM 0"]


def boot_floppy():
    """The boot floppy's path, built on first use."""
    why = missing()
    if why:
        raise FreeDosError(why)
    files = os.path.join(freedos_dir(), "files")
    dest = build_dir()
    os.makedirs(dest, exist_ok=True)
    image = os.path.join(dest, "fdboot-%s.img" % _inputs_digest(files))
    if os.path.exists(image):
        return image
    # Tests build it side by side: one builds, the others wait for it.
    with open(os.path.join(dest, ".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if os.path.exists(image):
            return image
        tmp = tempfile.mkdtemp(dir=dest, prefix="floppy-")
        try:
            # Byte 12 of the kernel's CONFIG block, SkipConfigSeconds: FFh
            # boots without the F5/F8 wait.
            kernel = bytearray(open(os.path.join(files, "KERNL86.SYS"), "rb").read())
            if kernel[2:8] != b"CONFIG":
                raise FreeDosError("KERNL86.SYS has no CONFIG block")
            kernel[12] = 0xFF
            contents = {"KERNEL.SYS": bytes(kernel),
                        "COMMAND.COM": open(os.path.join(files, "COMMAND.COM"), "rb").read(),
                        "FDINST.EXE": open(os.path.join(files, "FDINST.EXE"), "rb").read(),
                        "SHAREFIX.COM": sharefix(open(os.path.join(files, "SHARE.COM"), "rb").read()),
                        "CONFIG.SYS": batch_bytes(CONFIG_SYS),
                        "AUTOEXEC.BAT": batch_bytes(AUTOEXEC_BAT)}
            for name in TOOLS:
                with open(assemble(name, tmp), "rb") as f:
                    contents[name.upper() + ".COM"] = f.read()
            for name, data in contents.items():
                with open(os.path.join(tmp, name), "wb") as f:
                    f.write(data)
            img = os.path.join(tmp, "a.img")
            _run(["mformat", "-C", "-i", img, "-f", "1440", "-v", "FDBOOT",
                  "-B", os.path.join(files, "BOOT144.BS"), "::"])
            _run(["mcopy", "-i", img, os.path.join(tmp, "KERNEL.SYS"), "::KERNEL.SYS"])
            _run(["mcopy", "-i", img] + [os.path.join(tmp, n) for n in sorted(contents)
                                         if n != "KERNEL.SYS"] + ["::"])
            _run(["mattrib", "-i", img, "+s", "+h", "::KERNEL.SYS"])
            os.replace(img, image)
            # Floppies of older harnesses or tools are of no more use.
            for name in os.listdir(dest):
                if name.startswith("fdboot-") and name != os.path.basename(image):
                    os.remove(os.path.join(dest, name))
        finally:
            shutil.rmtree(tmp, ignore_errors=True)
    return image


# ---------------------------------------------------------------------------
# Disk images.
# ---------------------------------------------------------------------------

def hard_disk(path, mib, label):
    """A fresh hard-disk image of MIB MiB: an MBR with one FAT16 partition
    (type 6) from sector 63 to the last whole cylinder, formatted."""
    cyls = min(1024, mib * 1024 * 1024 // (HEADS * SECTORS * 512))
    total = cyls * HEADS * SECTORS
    start, count = SECTORS, total - SECTORS

    def chs(lba):
        c, r = divmod(lba, HEADS * SECTORS)
        h, s = divmod(r, SECTORS)
        return bytes([h, ((c >> 2) & 0xC0) | (s + 1), c & 0xFF])
    mbr = bytearray(512)
    mbr[0x1BE:0x1CE] = (bytes([0x80]) + chs(start) + bytes([0x06]) + chs(total - 1)
                        + struct.pack("<II", start, count))
    mbr[510:512] = b"\x55\xaa"
    with open(path, "wb") as f:
        f.write(mbr)
        f.truncate(total * 512)
    _run(["mformat", "-i", partition(path), "-T", str(count), "-h", str(HEADS),
          "-s", str(SECTORS), "-H", str(SECTORS), "-v", label, "::"])
    return path


def partition(image):
    return "%s@@%d" % (image, PART_OFFSET)


def fill(target, folder):
    """Copies folder's contents onto an mtools target (IMAGE or
    IMAGE@@OFFSET); a host file without write permission gets the
    read-only attribute."""
    entries = sorted(os.listdir(folder))
    if entries:
        _run(["mcopy", "-s", "-Q", "-i", target] + [os.path.join(folder, e) for e in entries]
             + ["::/"])
    for dirpath, dirnames, filenames in os.walk(folder):
        for name in filenames:
            full = os.path.join(dirpath, name)
            if not os.lstat(full).st_mode & 0o222:
                rel = os.path.relpath(full, folder).replace(os.sep, "/")
                _run(["mattrib", "-i", target, "+r", "::/" + rel])


def read_back(target, folder):
    """Copies everything on an mtools target into folder; a file with the
    read-only attribute gets mode 0444, the others 0644."""
    os.makedirs(folder, exist_ok=True)
    if not _run(["mdir", "-b", "-i", target, "::/"]).strip():
        return
    _run(["mcopy", "-s", "-n", "-i", target, "::/*", folder + "/"])
    listing = _run(["mattrib", "-/", "-i", target, "::/*"]).decode("latin-1")
    for line in listing.splitlines():
        at = line.find("::/")
        if at < 0:
            continue
        full = os.path.join(folder, line[at + 3:])
        if os.path.isfile(full):
            os.chmod(full, 0o444 if "R" in line[:at] else 0o644)


def floppy(path, folder, label="DOVRIK_B"):
    """A 1.44 MB floppy image holding folder's contents."""
    _run(["mformat", "-C", "-i", path, "-f", "1440", "-v", label, "::"])
    fill(path, folder)
    return path


def mtype(target, path):
    """A file's bytes on an mtools target, or None if it is not there."""
    proc = subprocess.run(["mtype", "-i", target, "::/" + path], capture_output=True)
    return proc.stdout if proc.returncode == 0 else None


# ---------------------------------------------------------------------------
# One boot.
# ---------------------------------------------------------------------------

class Session:
    """One FreeDOS boot.  Lay C:'s files out in self.c (a host folder), add
    drives, then run(lines); afterwards self.c_after holds C: as DOS left
    it.  A session is a context manager that removes its scratch folder."""

    def __init__(self, prefix="dovrik-freedos-", disk_mib=64):
        self.work = tempfile.mkdtemp(prefix=prefix)
        self.c = os.path.join(self.work, "c")
        os.mkdir(self.c)
        self.c_after = os.path.join(self.work, "c-after")
        self.c_image = os.path.join(self.work, "c.img")
        self.disk_mib = disk_mib
        self.b_image = None
        self.d_image = None
        self.cpu = "486"
        self.log = None
        self.finished = None
        self.timeout = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.remove()

    def remove(self):
        shutil.rmtree(self.work, ignore_errors=True)

    def write_protected_b(self, folder):
        """Drive B: a floppy holding folder's contents, read-only in QEMU:
        a write to it raises DOS's critical error (write-protect)."""
        self.b_image = floppy(os.path.join(self.work, "b.img"), folder)

    def program(self, binary):
        """The program under test as C:\\BIN\\DOVRIK.EXE, and C:\\OUT for the
        steps' output."""
        os.makedirs(os.path.join(self.c, "BIN"))
        os.makedirs(os.path.join(self.c, "OUT"))
        shutil.copyfile(binary, os.path.join(self.c, "BIN", "DOVRIK.EXE"))

    @staticmethod
    def step(n, command):
        """The batch lines of step n: the command, its input from NUL and
        its output in C:\\OUT\\Sn.OUT, then its errorlevel saved."""
        return [r"%s <NUL >C:\OUT\S%d.OUT" % (command, n),
                save_errorlevel(r"C:\OUT\S%d.ERR" % n)]

    def outcome(self, n):
        """After the run: step n's output, its errorlevel and, where it saved
        none because FreeDOS was killed before, that problem."""
        out = self.after(r"OUT\S%d.OUT" % n) or b""
        level = read_errorlevel(self.after(r"OUT\S%d.ERR" % n))
        problems = []
        if level is None and not self.finished:
            problems.append("FreeDOS did not finish: killed after %d s" % self.timeout)
        return out, level, problems

    def drive_d(self, image):
        """Drive D: the hard-disk image given (see hard_disk)."""
        self.d_image = os.path.abspath(image)

    def run(self, lines, timeout, share=False):
        """Boots, runs the batch lines from C:\\ (SHAREFIX.COM loaded first if
        share), and shuts down; True if QEMU ended by itself within timeout
        seconds, False if it had to be killed.  C: is read back either way."""
        floppy_image = boot_floppy()
        a_image = os.path.join(self.work, "a.img")
        shutil.copyfile(floppy_image, a_image)
        with open(os.path.join(self.c, "RUN.BAT"), "wb") as f:
            f.write(batch_bytes(["@echo off"] + ([r"A:\SHAREFIX.COM >NUL"] if share else [])
                                + list(lines)))
        hard_disk(self.c_image, self.disk_mib, "DOVRIK_C")
        fill(partition(self.c_image), self.c)
        argv = [QEMU, "-accel", "tcg", "-cpu", self.cpu, "-m", "16", "-display", "none",
                "-no-reboot", "-nodefaults", "-vga", "std", "-boot", "a",
                "-device", "isa-debug-exit,iobase=0xf4,iosize=1",
                "-serial", "none", "-parallel", "none", "-monitor", "none",
                "-drive", "file=%s,if=floppy,index=0,format=raw" % a_image,
                "-drive", "file=%s,if=ide,index=0,format=raw" % self.c_image]
        if self.b_image:
            argv += ["-drive", "file=%s,if=floppy,index=1,format=raw,readonly=on" % self.b_image]
        if self.d_image:
            argv += ["-drive", "file=%s,if=ide,index=1,format=raw" % self.d_image]
        self.timeout = timeout
        log = open(os.path.join(self.work, "qemu.log"), "wb")
        proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        try:
            status = proc.wait(timeout=timeout)
            # QEXIT 0 ends QEMU with status 1 (2 N + 1).
            finished = status == 1
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
            finished = False
        finally:
            log.close()
        read_back(partition(self.c_image), self.c_after)
        self.finished = finished
        return finished

    def after(self, path):
        """A file's bytes on C: after the run (a DOS path, any case), or None."""
        full = _find_folded(self.c_after, path)
        if full is None:
            return None
        with open(full, "rb") as f:
            return f.read()


def _find_folded(root, path):
    here = root
    for part in path.replace("\\", "/").strip("/").split("/"):
        try:
            names = os.listdir(here)
        except OSError:
            return None
        match = [n for n in names if n.lower() == part.lower()]
        if not match:
            return None
        here = os.path.join(here, match[0])
    return here


def read_errorlevel(data):
    """The errorlevel that save_errorlevel's line wrote (bytes or None), or
    None."""
    try:
        return int(data.strip())
    except (AttributeError, ValueError):
        return None
