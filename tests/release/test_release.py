#!/usr/bin/env python3
"""The release packages of tools/release.sh, each as its users get it:

    test_release.py deb VERSION       the .deb installed into a scratch root
                                      with dpkg, run on the sample BBS, purged
    test_release.py lintian VERSION   lintian on the .deb: no tag left
    test_release.py dos VERSION       DOVRIKnn.ZIP: its names and texts as
                                      DOS wants them, unpacked onto a FAT image
                                      and NIGHTLY.BAT run under DOSBox
    test_release.py windows VERSION   the Windows archive's exe and nightly.cmd
                                      under wine
    test_release.py freedos VERSION   DOVRIK.ZIP, the FreeDOS package: its
                                      layout and LSM, installed with FDINST on
                                      FreeDOS in QEMU and run on the sample BBS

deb, dos and windows build their packages twice and first check that both
builds are byte-identical (dos makes DOVRIKnn.ZIP and DOVRIK.ZIP).  Exit 77
(skipped) when a tool is missing.
"""

import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(REPO, "tests", "dos"))
sys.path.insert(0, os.path.join(REPO, "tests", "support"))
import report_sites  # noqa: E402
sys.path.insert(0, os.path.join(REPO, "tests", "blackbox"))
import test_nightly_job  # noqa: E402
sys.dont_write_bytecode = True

SKIP = 77
SAMPLE = os.path.join(REPO, "examples", "bbs")

PROGRESS = (b"Now loading PHONES.DAT\r\nNow loading phones from USERS.DAT\r\n"
            b"Now removing duplicate phone numbers\r\nNow removing null values\r\n"
            b"Now writing out new PHONES.DAT\r\n")

# The sample BBS's PHONES.DAT after a run at level 20: the users at 20 and
# above merged in order, the duplicates, the blank line and the 12 blanks
# gone, the guests and the banned (negative levels) left out.
MERGED = b"".join(p + b"\r\n" for p in [
    b"206-555-0133", b"212-555-0160", b"303-555-0101", b"303-555-0102",
    b"303-555-0147", b"303-555-0191", b"312-555-0107", b"404-555-0150",
    b"415-555-0123", b"503-555-0172", b"512-555-0130", b"555-0100    ",
    b"602-555-0138", b"617-555-0119", b"702-555-0125", b"719-555-0188",
    b"801-555-0144", b"808-555-0199"])


class Skip(Exception):
    pass


def need(*programs):
    for p in programs:
        if shutil.which(p) is None and not os.path.exists(p):
            raise Skip("%s is not installed" % p)


def release(version, part, dist):
    """Runs tools/release.sh for one part into dist; the path of its
    package (dos: of each, DOVRIKnn.ZIP first)."""
    proc = subprocess.run([os.path.join(REPO, "tools", "release.sh"), version, part],
                          cwd=REPO, env=dict(os.environ, DIST_DIR=dist),
                          capture_output=True, text=True)
    if proc.returncode != 0:
        raise AssertionError("tools/release.sh %s %s failed (%d):\n%s"
                             % (version, part, proc.returncode, proc.stderr[-3000:]))
    made = proc.stdout.split()
    count = 2 if part == "dos" else 1
    if len(made) != count or not all(os.path.isfile(m) for m in made):
        raise AssertionError("tools/release.sh printed %r, not %d package path(s)" % (made, count))
    return made if part == "dos" else made[0]


def reproducible(version, part, work):
    """Builds the part twice; fails unless each package is byte-identical
    in both builds."""
    firsts = release(version, part, os.path.join(work, "a"))
    seconds = release(version, part, os.path.join(work, "b"))
    pairs = zip(firsts, seconds) if part == "dos" else [(firsts, seconds)]
    for first, second in pairs:
        hashes = [hashlib.sha256(open(p, "rb").read()).hexdigest() for p in (first, second)]
        if os.path.basename(first) != os.path.basename(second) or hashes[0] != hashes[1]:
            raise AssertionError("two builds differ: %s %s, %s %s"
                                 % (first, hashes[0], second, hashes[1]))
        print("ok   reproducible: %s sha256 %s, twice" % (os.path.basename(first), hashes[0]))
    return firsts


def check(condition, what, got=None):
    if not condition:
        raise AssertionError(what + ("" if got is None else ": got %r" % (got,)))
    print("ok   " + what)


def run(argv, **kw):
    proc = subprocess.run(argv, capture_output=True, **kw)
    if proc.returncode != 0:
        raise AssertionError("%s failed (%d): %s" % (" ".join(argv), proc.returncode,
                                                      proc.stderr.decode(errors="replace")))
    return proc.stdout


def sample_copy(dest):
    shutil.copytree(SAMPLE, dest)
    os.remove(os.path.join(dest, "users.txt"))
    return dest


def check_sample_run(status, out, phones, who):
    check(status == 0, "%s: exit code 0 on the sample BBS" % who, status)
    check(out == PROGRESS, "%s: the five progress lines" % who, out)
    check(phones == MERGED, "%s: PHONES.DAT is the merged list" % who, phones)


# ---- the Debian package -------------------------------------------------

SBIN = ["/usr/local/sbin", "/usr/sbin", "/sbin"]
DEB_FILES = ["./usr/bin/dovrik", "./usr/bin/dovrik-nightly", "./usr/share/doc/dovrik/README.Debian",
             "./usr/share/doc/dovrik/README.md.gz", "./usr/share/doc/dovrik/changelog.gz",
             "./usr/share/doc/dovrik/copyright", "./usr/share/lintian/overrides/dovrik",
             "./usr/share/man/man1/dovrik-nightly.1.gz", "./usr/share/man/man1/dovrik.1.gz"]


def test_deb(version, work):
    need("dpkg", "dpkg-deb", "dpkg-shlibdeps")
    dpkg = ["dpkg"]
    if os.geteuid() != 0:
        need("fakeroot")
        dpkg = ["fakeroot", "dpkg", "--force-not-root"]
    deb = reproducible(version, "deb", work)
    check(os.path.basename(deb) == "dovrik_%s_amd64.deb" % version, "named " + os.path.basename(deb))

    control = run(["dpkg-deb", "--ctrl-tarfile", deb])
    members = sorted(run(["tar", "-t"], input=control).decode().split())
    check(members == ["./", "./control", "./md5sums"],
          "no maintainer scripts: the control archive holds %s" % members)
    fields = run(["dpkg-deb", "-f", deb, "Package", "Version", "Architecture", "Depends"]).decode()
    check(re.search(r"^Version: %s$" % re.escape(version), fields, re.M)
          and re.search(r"^Depends: .*libc6 \(>= [0-9.]+\)", fields, re.M),
          "control: version %s and computed Depends" % version)
    listing = run(["dpkg-deb", "-c", deb]).decode().splitlines()
    files = sorted(l.split()[-1] for l in listing if not l.startswith("d"))
    check(files == DEB_FILES, "contents: %s" % files)
    check(all(" root/root " in l for l in listing), "every member owned by root")

    root = os.path.join(work, "root")
    admin = os.path.join(root, "var", "lib", "dpkg")
    for d in ("info", "updates", "triggers"):
        os.makedirs(os.path.join(admin, d))
    for f in ("status", "available"):
        open(os.path.join(admin, f), "w").close()
    base = dpkg + ["--root=" + root, "--log=/dev/null", "--force-script-chrootless"]
    # dpkg, as root or under fakeroot, wants ldconfig and start-stop-daemon
    # on the PATH, which an ordinary user's PATH leaves out with /usr/sbin.
    path = os.environ.get("PATH", "").split(os.pathsep)
    env = dict(os.environ, PATH=os.pathsep.join(path + [d for d in SBIN if d not in path]))
    # The scratch root has no libc6 of its own: the program runs on the host's.
    run(base + ["--force-depends", "-i", deb], env=env)
    status = run(["dpkg-query", "--admindir=" + admin, "-W", "-f=${Status} ${Version}", "dovrik"]).decode()
    check(status == "install ok installed " + version, "dpkg: %s" % status)
    man = run(["gzip", "-dc", os.path.join(root, "usr/share/man/man1/dovrik.1.gz")]).decode()
    check(man.startswith('.TH DOVRIK 1 ') and '"Dovrik %s"' % version in man.splitlines()[0],
          "the manual page names version %s" % version)
    copyright_text = open(os.path.join(root, "usr/share/doc/dovrik/copyright")).read()
    check(copyright_text.startswith("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/")
          and "\nLicense: ISC\n Permission to use" in copyright_text,
          "copyright in the machine-readable form, with the ISC text")
    job_line, command = test_nightly_job.crontab_line()
    check(job_line in open(os.path.join(root, "usr/share/doc/dovrik/README.Debian")).read(),
          "README.Debian holds the crontab line: %s" % job_line)

    bbs = sample_copy(os.path.join(work, "bbs"))
    proc = subprocess.run([os.path.join(root, "usr", "bin", "dovrik"), "node1", "tessaly", "20"],
                          cwd=bbs, stdin=subprocess.DEVNULL, capture_output=True)
    check_sample_run(proc.returncode, proc.stdout,
                     open(os.path.join(bbs, "tessaly", "phones.dat"), "rb").read(), "installed dovrik")

    # The crontab line as installed, run as cron would (unprivileged, cron's
    # PATH): a good night, then one without USERS.DAT.
    job = os.path.join(root, "usr", "bin", "dovrik-nightly")
    if os.geteuid() == 0:
        os.chmod(work, 0o755)
    nights = os.path.join(work, "nights")
    os.makedirs(os.path.join(nights, "home"))
    for case in test_nightly_job.CASES[:2]:
        problems, log = test_nightly_job.night(nights, case, job, command)
        check(not problems, "the crontab line with the installed dovrik-nightly: " + case.name, problems)
    check(re.fullmatch(b"".join(test_nightly_job.CASES[0].log) +
                       test_nightly_job.STAMP + test_nightly_job.NO_USERS + b"\n", log), "dovrik-nightly.log holds both nights' lines", log)

    run(base + ["--purge", "dovrik"], env=env)
    left = sorted(os.path.relpath(os.path.join(d, n), root)
                  for d, dirs, names in os.walk(root) for n in dirs + names
                  if not os.path.join(d, n).startswith(admin))
    check(left == ["var", "var/lib"], "purged: nothing of the package is left (%s)" % left)
    status = subprocess.run(["dpkg-query", "--admindir=" + admin, "-W", "dovrik"],
                            capture_output=True)
    check(status.returncode != 0, "dpkg no longer knows the package")


def test_lintian(version, work):
    need("lintian", "dpkg-deb", "dpkg-shlibdeps")
    deb = release(version, "deb", os.path.join(work, "a"))
    # Every tag, pedantic and informational ones too; overrides shipped in
    # the package say why each is there.
    proc = subprocess.run(["lintian", "--display-info", "--pedantic", "--display-experimental",
                           "--fail-on", "error,warning,info,pedantic,experimental", deb],
                          capture_output=True, text=True)
    tags = [l for l in proc.stdout.splitlines() if re.match(r"^[EWIPX]: ", l)]
    print(proc.stdout, end="")
    check(proc.returncode == 0 and not tags, "lintian reports no tag (exit %d)" % proc.returncode)


# ---- the DOS archive ----------------------------------------------------

DOS_NAME = re.compile(r"^[A-Z0-9_~!#$%&'()@^{}-]{1,8}(\.[A-Z0-9_~!#$%&'()@^{}-]{1,3})?$")


def dos_text(name, data, columns, max_lines=None):
    """Checks a text for DOS: ASCII, CR LF after every line, short lines."""
    check(data.endswith(b"\r\n") and b"\r\n".join(data.split(b"\r\n")) == data
          and b"\n" not in data.replace(b"\r\n", b"") and b"\r" not in data.replace(b"\r\n", b""),
          "%s: every line ends in CR LF, and only there" % name)
    lines = data[:-2].split(b"\r\n")
    check(all(0x20 <= b < 0x7F for line in lines for b in line),
          "%s: printable ASCII only" % name)
    longest = max(len(l) for l in lines)
    check(longest <= columns, "%s: no line over %d columns (longest %d)" % (name, columns, longest))
    if max_lines is not None:
        check(len(lines) <= max_lines, "%s: %d lines, at most %d" % (name, len(lines), max_lines))
    return lines


def test_dos(version, work):
    import dosbox
    need("dosbox", "mformat", "mcopy", "mmd", "mtype", "mattrib")
    archive, package = reproducible(version, "dos", work)
    check(os.path.basename(package) == "DOVRIK.ZIP", "and the FreeDOS package, DOVRIK.ZIP")
    major, minor = version.split(".")[:2]
    check(os.path.basename(archive) == "DOVRIK%s%s.ZIP" % (major, minor),
          "named " + os.path.basename(archive))
    with zipfile.ZipFile(archive) as z:
        names = z.namelist()
        contents = {n: z.read(n) for n in names}
        check(z.testzip() is None, "the archive's CRCs hold")
    check(sorted(names) == ["DOVLOG.EXE", "DOVRIK.DOC", "DOVRIK.EXE", "FILE_ID.DIZ", "NIGHTLY.BAT"],
          "members: %s" % names)
    check(all(DOS_NAME.match(n) for n in names), "every name is 8.3, upper case")
    check(contents["DOVRIK.EXE"][:2] == b"MZ" and contents["DOVLOG.EXE"][:2] == b"MZ",
          "DOVRIK.EXE and DOVLOG.EXE are MZ programs")
    check(len(contents["DOVLOG.EXE"]) < 8192, "DOVLOG.EXE is a few KB: %d bytes" % len(contents["DOVLOG.EXE"]))
    diz = dos_text("FILE_ID.DIZ", contents["FILE_ID.DIZ"], 45, 10)
    check(diz[0].startswith(b"DOVRIK %s " % version.encode()),
          "FILE_ID.DIZ's first line names the program and version: %r" % diz[0])
    doc = dos_text("DOVRIK.DOC", contents["DOVRIK.DOC"], 79)
    bat = dos_text("NIGHTLY.BAT", contents["NIGHTLY.BAT"], 79)
    text = b"\r\n".join(doc)
    check(all(w in text for w in (b"ERRORLEVELS", b"MACHINE REQUIREMENTS", b"LIMITS", b"USAGE"))
          and b"\r\n".join(b"  " + l if l else l for l in bat) in text,
          "DOVRIK.DOC has its sections and shows NIGHTLY.BAT as shipped")

    problems = []
    for scenario in DOS_SCENARIOS:
        result = dos_scenario(dosbox, contents, work, *scenario)
        print(("ok   " if not result else "FAIL ") + "NIGHTLY.BAT: " + scenario[0]
              + (": " + "; ".join(result) if result else ""))
        problems += result
    if problems:
        raise AssertionError("NIGHTLY.BAT under DOSBox: " + "; ".join(problems))


# A read-only PHONES.DAT, refused at the open for writing.
FATAL_REPORT = re.escape(b"\r\nPath/File access error" + report_sites.LEAD +
                         report_sites.address("phones.open-write") + b"\r\n")

# A line of EVENT.LOG: DOS's date and time, then what NIGHTLY.BAT says.
STAMP = rb"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d "
REBUILT_LINE = STAMP + re.escape(b"Dovrik: PHONES.DAT rebuilt; 18 phones\r\n")


def fatal_line(phones):
    return STAMP + re.escape(b"Dovrik FAILED: see DOVRIK.LOG, old list PHONES.BAK; %d phones\r\n" % phones)



NO_USERS_LINE = STAMP + re.escape(b"Dovrik FAILED: no USERS.DAT, Dovrik not run; 18 phones\r\n")

# name, the drive C: (a FAT image, or a host folder, where a read-only
# PHONES.DAT is refused: DOSBox's FAT driver lets a read-only file be
# written), whether PHONES.DAT is read-only, the errorlevel NIGHTLY.BAT must
# end with, DOVRIK.LOG and EVENT.LOG (patterns), the list after the run
# (None: as it was).
DOS_SCENARIOS = [
    ("the sample BBS on a FAT image merged, errorlevel 0", "image", False, 0,
     re.escape(PROGRESS), REBUILT_LINE, MERGED),
    ("a read-only PHONES.DAT: errorlevel 255 passed on", "folder", True, 255,
     re.escape(PROGRESS) + FATAL_REPORT, fatal_line(10), None),
]

# Where NIGHTLY.BAT expects each file, and where it comes from.
DOS_LAYOUT = [("BBS/NODE1/MWORK/USERS.DAT", os.path.join(SAMPLE, "node1", "mwork", "users.dat")),
              ("TESSALY/PHONES.DAT", os.path.join(SAMPLE, "tessaly", "phones.dat"))]


def mtools(*argv):
    return run(list(argv))


def dos_scenario(dosbox, contents, work, name, drive, read_only, errorlevel, log, event, merged):
    session = dosbox.Session(prefix="dovrik-release-")
    try:
        host = os.path.join(session.work, "files")
        os.mkdir(host)
        files = [("DOVRIK/" + n, os.path.join(host, n)) for n in sorted(contents)]
        for n, data in contents.items():
            with open(os.path.join(host, n), "wb") as f:
                f.write(data)
        if drive == "image":
            # A 1.44 MB floppy image as drive C:, laid out as NIGHTLY.BAT expects.
            image = os.path.join(session.work, "C.IMG")
            mtools("mformat", "-C", "-f", "1440", "-v", "BBS", "-i", image, "::")
            for d in ("DOVRIK", "BBS", "BBS/NODE1", "BBS/NODE1/MWORK", "TESSALY"):
                mtools("mmd", "-i", image, "::/" + d)
            for dest, source in files + DOS_LAYOUT:
                mtools("mcopy", "-i", image, source, "::/" + dest)
            session.image("c", image)
            read = lambda path: mtools("mtype", "-i", image, "::/" + path)
        else:
            root = session.folder("c", "c")
            for dest, source in files + DOS_LAYOUT:
                os.makedirs(os.path.dirname(os.path.join(root, dest)), exist_ok=True)
                shutil.copyfile(source, os.path.join(root, dest))
            if read_only:
                os.chmod(os.path.join(root, "TESSALY", "PHONES.DAT"), 0o444)

            def read(path):
                with open(os.path.join(root, path), "rb") as f:
                    return f.read()
        if not session.run(["C:", "call C:\\DOVRIK\\NIGHTLY.BAT",
                            "call D:\\ERRLVL.BAT D:\\ERR.TXT"], timeout=60):
            return ["DOSBox did not finish: killed after 60 s"]
        problems = []
        level = dosbox.read_errorlevel(os.path.join(session.tools_dir, "ERR.TXT"))
        if level != errorlevel:
            problems.append("errorlevel %s after NIGHTLY.BAT, expected %d" % (level, errorlevel))
        written = read("DOVRIK/DOVRIK.LOG")
        if not re.fullmatch(log, written):
            problems.append("DOVRIK.LOG holds %r" % written)
        said = read("DOVRIK/EVENT.LOG")
        if not re.fullmatch(event, said):
            problems.append("EVENT.LOG holds %r" % said)
        phones = read("TESSALY/PHONES.DAT")
        expected = merged if merged is not None else open(DOS_LAYOUT[1][1], "rb").read()
        if phones != expected:
            problems.append("PHONES.DAT holds %r" % phones)
        fsck_fat = dosbox.find_fsck_fat()
        if drive == "image" and fsck_fat:
            fsck = subprocess.run([fsck_fat, "-n", image], capture_output=True, text=True)
            if fsck.returncode != 0:
                problems.append("fsck.fat -n: " + fsck.stdout.strip().replace("\n", " | "))
        return problems
    finally:
        session.remove()


# ---- the FreeDOS package ------------------------------------------------

FREEDOS_MEMBERS = ["APPINFO/DOVRIK.LSM", "BIN/DOVLOG.EXE", "BIN/DOVRIK.EXE",
                   "DOC/DOVRIK/DOVRIK.DOC", "DOC/DOVRIK/NIGHTLY.BAT"]
# The lines of the archive's NIGHTLY.BAT the FreeDOS package's changes:
# the programs where FDINST puts them, the logs beside NIGHTLY.BAT.
FREEDOS_BAT_LINES = [(b"set DVEXE=C:\\DOVRIK", b"set DVEXE=%DOSDIR%\\BIN"),
                     (b"set DVLOG=C:\\DOVRIK", b"set DVLOG=%DOSDIR%\\DOC\\DOVRIK")]
# The fields of a FreeDOS package description, in their order.
LSM_FIELDS = ["Title", "Version", "Entered-date", "Description", "Keywords", "Author",
              "Maintained-by", "Platforms", "Copying-policy"]


def test_freedos(version, work):
    import freedos
    why = freedos.missing()
    if why:
        raise Skip(why)
    archive, package = release(version, "dos", os.path.join(work, "dist"))
    with zipfile.ZipFile(package) as z:
        names = z.namelist()
        contents = {n: z.read(n) for n in names}
        check(z.testzip() is None, "DOVRIK.ZIP: the CRCs hold")
    with zipfile.ZipFile(archive) as z:
        plain = {n: z.read(n) for n in z.namelist()}
    check(sorted(names) == FREEDOS_MEMBERS, "DOVRIK.ZIP: members %s" % names)
    bat = plain["NIGHTLY.BAT"]
    for old, new in FREEDOS_BAT_LINES:
        bat = bat.replace(b"\r\n" + old + b"\r\n", b"\r\n" + new + b"\r\n")
    check(contents["BIN/DOVRIK.EXE"] == plain["DOVRIK.EXE"]
          and contents["BIN/DOVLOG.EXE"] == plain["DOVLOG.EXE"]
          and contents["DOC/DOVRIK/DOVRIK.DOC"] == plain["DOVRIK.DOC"],
          "DOVRIK.ZIP: the programs and manual of %s" % os.path.basename(archive))
    check(contents["DOC/DOVRIK/NIGHTLY.BAT"] == bat and bat != plain["NIGHTLY.BAT"],
          "DOVRIK.ZIP: its NIGHTLY.BAT names %DOSDIR%\\BIN and %DOSDIR%\\DOC\\DOVRIK, no other change")
    lsm = dos_text("DOVRIK.LSM", contents["APPINFO/DOVRIK.LSM"], 200)
    fields = [l.split(b":", 1)[0].decode() for l in lsm[1:-1]]
    check(lsm[0] == b"Begin3" and lsm[-1] == b"End" and fields == LSM_FIELDS,
          "DOVRIK.LSM: Begin3, the fields %s, End" % fields)
    values = {l.split(b":", 1)[0].decode(): l.split(b":", 1)[1].strip() for l in lsm[1:-1]}
    check(values["Title"] == b"Dovrik" and values["Version"] == version.encode()
          and re.fullmatch(rb"\d{4}-\d{2}-\d{2}", values["Entered-date"])
          and values["Copying-policy"] == b"ISC License",
          "DOVRIK.LSM: title, version %s, date, licence" % version, values)

    # FDINST installs under %DOSDIR%, with its configuration there and TEMP
    # set; then the installed program runs on the sample BBS.
    with freedos.Session() as session:
        shutil.copyfile(package, os.path.join(session.c, "DOVRIK.ZIP"))
        os.makedirs(os.path.join(session.c, "FDOS", "BIN"))
        os.makedirs(os.path.join(session.c, "TEMP"))
        os.makedirs(os.path.join(session.c, "OUT"))
        open(os.path.join(session.c, "FDOS", "BIN", "FDNPKG.CFG"), "wb").close()
        sample_copy(os.path.join(session.c, "BBS"))
        # The board where NIGHTLY.BAT's lines name it: C:\BBS\NODE1, C:\TESSALY.
        shutil.copytree(os.path.join(SAMPLE, "tessaly"), os.path.join(session.c, "TESSALY"))
        # The first two nights: a good one, then one without USERS.DAT.
        nightly = ["call C:\\FDOS\\DOC\\DOVRIK\\NIGHTLY.BAT", freedos.save_errorlevel("C:\\OUT\\N1.ERR"),
                   "copy C:\\FDOS\\DOC\\DOVRIK\\DOVRIK.LOG C:\\OUT\\N1.LOG >NUL",
                   "copy C:\\FDOS\\DOC\\DOVRIK\\EVENT.LOG C:\\OUT\\N1.EVT >NUL",
                   "ren C:\\BBS\\NODE1\\MWORK\\USERS.DAT USERS.OLD",
                   "call C:\\FDOS\\DOC\\DOVRIK\\NIGHTLY.BAT", freedos.save_errorlevel("C:\\OUT\\N2.ERR")]
        finished = session.run(["set DOSDIR=C:\\FDOS", "set TEMP=C:\\TEMP",
                                "A:\\FDINST.EXE INSTALL C:\\DOVRIK.ZIP >C:\\OUT\\INSTALL.OUT",
                                freedos.save_errorlevel("C:\\OUT\\INSTALL.ERR"),
                                "cd \\BBS",
                                "C:\\FDOS\\BIN\\DOVRIK.EXE NODE1 TESSALY 20 <NUL >C:\\OUT\\RUN.OUT",
                                freedos.save_errorlevel("C:\\OUT\\RUN.ERR"), "cd \\"] + nightly,
                               timeout=120)
        check(finished, "FreeDOS ran FDINST and the program and shut down")
        said = session.after("OUT\\INSTALL.OUT") or b""
        check(freedos.read_errorlevel(session.after("OUT\\INSTALL.ERR")) == 0
              and b"Package dovrik installed: 5 files extracted, 0 errors." in said,
              "FDINST INSTALL DOVRIK.ZIP: installed, errorlevel 0", said)
        for member in FREEDOS_MEMBERS:
            check(session.after("FDOS\\" + member) == contents[member],
                  "installed as C:\\FDOS\\%s" % member.replace("/", "\\"))
        listed = session.after("FDOS\\PACKAGES\\DOVRIK.LST") or b""
        check(all(m.lower().replace("/", "\\").encode() in listed.lower() for m in FREEDOS_MEMBERS),
              "FDINST's list of the package's files names all five", listed)
        check_sample_run(freedos.read_errorlevel(session.after("OUT\\RUN.ERR")),
                         session.after("OUT\\RUN.OUT"),
                         session.after("BBS\\TESSALY\\PHONES.DAT"), "the installed DOVRIK.EXE")

        night = lambda n: freedos.read_errorlevel(session.after("OUT\\N%d.ERR" % n))
        log = lambda: session.after("FDOS\\DOC\\DOVRIK\\EVENT.LOG") or b""
        first = session.after("OUT\\N1.EVT") or b""
        check(night(1) == 0 and session.after("TESSALY\\PHONES.DAT") == MERGED
              and session.after("OUT\\N1.LOG") == PROGRESS and re.fullmatch(REBUILT_LINE, first),
              "NIGHTLY.BAT as installed, a good night: errorlevel 0, the list rebuilt, "
              "DOVRIK.LOG and a dated line in %DOSDIR%\\DOC\\DOVRIK", (night(1), first))
        mwork = session.after("BBS\\NODE1\\MWORK\\USERS.DAT")
        check(night(2) == 1 and mwork is None and re.fullmatch(REBUILT_LINE + NO_USERS_LINE, log())
              and session.after("FDOS\\DOC\\DOVRIK\\DOVRIK.LOG") is None
              and session.after("TESSALY\\PHONES.DAT") == MERGED,
              "a night without USERS.DAT: errorlevel 1, a failure logged, Dovrik not run "
              "(no USERS.DAT made, no DOVRIK.LOG)", (night(2), log()))
        after = session.c_after
        # The third night, a boot later, on the disk as the second left it.
        with freedos.Session() as third:
            shutil.rmtree(third.c)
            shutil.copytree(after, third.c)
            users = freedos._find_folded(third.c, "BBS/NODE1/MWORK/USERS.OLD")
            os.rename(users, os.path.join(os.path.dirname(users), "USERS.DAT"))
            os.chmod(freedos._find_folded(third.c, "TESSALY/PHONES.DAT"), 0o444)
            finished = third.run(["set DOSDIR=C:\\FDOS", nightly[0],
                                  freedos.save_errorlevel("C:\\OUT\\N3.ERR")], timeout=60)
            check(finished, "FreeDOS ran the third night and shut down")
            level = freedos.read_errorlevel(third.after("OUT\\N3.ERR"))
            written = third.after("FDOS\\DOC\\DOVRIK\\EVENT.LOG") or b""
            dovrik_log = third.after("FDOS\\DOC\\DOVRIK\\DOVRIK.LOG") or b""
            print("     EVENT.LOG after three nights on FreeDOS:")
            for line in written.decode("latin-1").splitlines():
                print("       " + line)
            check(level == 255 and third.after("TESSALY\\PHONES.DAT") == MERGED
                  and re.fullmatch(REBUILT_LINE + NO_USERS_LINE +
                                   fatal_line(18), written)
                  and re.fullmatch(re.escape(PROGRESS) + FATAL_REPORT, dovrik_log),
                  "a night with PHONES.DAT read-only: errorlevel 255, the failure logged, "
                  "the list as it was", (level, written, dovrik_log))


# ---- the Windows archive ------------------------------------------------

def wine_loader():
    for p in ("/usr/lib/wine/wine64", shutil.which("wine64"), shutil.which("wine")):
        if p and os.path.exists(p):
            return p
    raise Skip("wine is not installed")


def test_windows(version, work):
    if not os.path.exists(os.path.join(REPO, "tools", "build_windows.sh")):
        raise Skip("tools/build_windows.sh is not in this tree: no Windows program to package")
    wine = wine_loader()
    need("x86_64-w64-mingw32-g++-posix")
    archive = reproducible(version, "windows", work)
    check(os.path.basename(archive) == "dovrik-%s-win64.zip" % version, "named " + os.path.basename(archive))
    with zipfile.ZipFile(archive) as z:
        names = z.namelist()
        contents = {n: z.read(n) for n in names}
    check(sorted(names) == ["LICENSE.txt", "README.txt", "dovrik.exe", "nightly.cmd", "schedule.cmd"],
          "members: %s" % names)
    check(contents["dovrik.exe"][:2] == b"MZ", "dovrik.exe is a Windows program")
    for n in ("README.txt", "LICENSE.txt", "nightly.cmd", "schedule.cmd"):
        data = contents[n]
        check(data.endswith(b"\r\n") and b"\n" not in data.replace(b"\r\n", b""),
              "%s: CR LF line ends" % n)

    prefix = os.path.join(work, "wineprefix")
    env = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all", LANG="C.UTF-8",
               WINEDLLOVERRIDES="mscoree,mshtml=", HOME=work)
    drive_c = os.path.join(prefix, "drive_c")

    # The exe on its own, from the unpacked archive, on a copy of the sample.
    unpacked = os.path.join(work, "unpacked")
    os.mkdir(unpacked)
    for n, data in contents.items():
        with open(os.path.join(unpacked, n), "wb") as f:
            f.write(data)
    bbs = sample_copy(os.path.join(work, "bbs"))
    proc = subprocess.run([wine, os.path.join(unpacked, "dovrik.exe"), "node1", "tessaly", "20"],
                          cwd=bbs, env=env, stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=120)
    check_sample_run(proc.returncode, proc.stdout,
                     open(os.path.join(bbs, "tessaly", "phones.dat"), "rb").read(), "dovrik.exe")

    # nightly.cmd as shipped, with the BBS where its paths say: C:\BBS\NODE1
    # and C:\TESSALY, the archive in C:\Dovrik.
    shutil.copytree(unpacked, os.path.join(drive_c, "Dovrik"))
    shutil.copytree(os.path.join(SAMPLE, "node1"), os.path.join(drive_c, "BBS", "NODE1"))
    shutil.copytree(os.path.join(SAMPLE, "tessaly"), os.path.join(drive_c, "TESSALY"))
    proc = subprocess.run([wine, "cmd", "/c", "C:\\Dovrik\\nightly.cmd"], env=env,
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
    log = os.path.join(drive_c, "Dovrik", "dovrik.log")
    phones = os.path.join(drive_c, "TESSALY", "phones.dat")
    check_sample_run(proc.returncode, open(log, "rb").read(), open(phones, "rb").read(), "nightly.cmd")

    # A read-only PHONES.DAT: the fatal error's 255 reaches Task Scheduler.
    shutil.copyfile(os.path.join(SAMPLE, "tessaly", "phones.dat"), phones)
    os.chmod(phones, 0o444)
    proc = subprocess.run([wine, "cmd", "/c", "C:\\Dovrik\\nightly.cmd"], env=env,
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
    check(proc.returncode == 255, "nightly.cmd: a read-only PHONES.DAT ends with exit code 255",
          proc.returncode)
    written = open(log, "rb").read()
    reason = re.escape(b"dovrik: C:\\TESSALY\\phones.dat: read-only (its read-only attribute is set)\r\n")
    check(re.fullmatch(re.escape(PROGRESS) + FATAL_REPORT + reason, written),
          "nightly.cmd: dovrik.log holds the night's output, the report and the line naming the file last",
          written)
    said = open(os.path.join(drive_c, "Dovrik", "nightly.log"), "rb").read()
    check(re.fullmatch(rb"[^\r\n]* Dovrik: PHONES.DAT rebuilt; 18 phones\r\n"
                       rb"[^\r\n]* Dovrik failed[^\r\n]*; 10 phones\r\n", said),
          "nightly.cmd: nightly.log holds a dated line for each night, with the count", said)
    check(open(phones, "rb").read() == open(os.path.join(SAMPLE, "tessaly", "phones.dat"), "rb").read(),
          "nightly.cmd: PHONES.DAT is as it was")


TESTS = {"deb": test_deb, "lintian": test_lintian, "dos": test_dos, "windows": test_windows,
         "freedos": test_freedos}


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in TESTS:
        print("usage: test_release.py deb|lintian|dos|windows|freedos VERSION", file=sys.stderr)
        return 2
    part, version = sys.argv[1:]
    if shutil.which("git") is None or not os.path.exists(os.path.join(REPO, ".git")):
        print("SKIPPED: not a git checkout: tools/release.sh builds from HEAD")
        return SKIP
    work = tempfile.mkdtemp(prefix="dovrik-release-test-")
    try:
        TESTS[part](version, work)
    except Skip as e:
        print("SKIPPED: %s" % e)
        return SKIP
    except AssertionError as e:
        print("FAIL %s" % e)
        return 1
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
