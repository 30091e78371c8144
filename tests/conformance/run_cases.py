#!/usr/bin/env python3
"""Runs the conformance table (cases/*.txt) against a built dovrik.

    run_cases.py --binary PATH [--target host] [--filter TEXT] [-v] [CASEFILE...]

Each case is laid out in a fresh directory, the binary is run there with the
case's words, standard input from /dev/null and standard output to a file,
and the output, the exit code and the whole directory tree afterwards are
checked.  One line is printed per failed case; the last line reads
"N passed, N failed".  The format of the case files is described in
README.md.
"""

import argparse
import concurrent.futures
import hashlib
import os
import re
import shutil
import stat
import resource
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(REPO, "tools"))
sys.dont_write_bytecode = True

sys.path.insert(0, os.path.join(REPO, "tests", "dos"))
sys.path.insert(0, os.path.join(REPO, "tests", "wine"))
sys.path.insert(0, os.path.join(REPO, "tests", "support"))
import report_sites  # noqa: E402
import dosbox  # noqa: E402
import freedos  # noqa: E402
import wine  # noqa: E402
import make_users_dat  # noqa: E402
from make_users_dat import ListingError, decode_escapes  # noqa: E402

CASES_DIR = os.path.join(HERE, "cases")
DEFINES_FILE = "common.txt"
INDENT = "    "


class CaseError(Exception):
    """A mistake in a case file."""


# ---------------------------------------------------------------------------
# Text with macros.
#
# Escaped text (see make_users_dat.decode_escapes) may hold {...} groups:
#   {N*TEXT}           N copies of TEXT
#   {phones N [FROM]}  N lines 555-00000001 CR LF and on, from FROM (default 1)
#   {NAME [ARG]}       a define: block; {$1} in its body stands for ARG, or
#                      where the body holds {$2}, for ARG's first word and
#                      {$2} for the rest
#   {site SITE}        the fatal report's address at that call site, from
#                      tests/support/report_sites.txt
# ---------------------------------------------------------------------------

WILDCARDS = set()


def _groups(text):
    """Yields (start, end, body) of each top-level {...} group of text."""
    i = 0
    while i < len(text):
        if text[i] == "\\":
            i += 2
            continue
        if text[i] == "{":
            try:
                j = make_users_dat.closing_brace(text, i)
            except ListingError as e:
                raise CaseError(str(e))
            yield i, j + 1, text[i + 1:j]
            i = j + 1
            continue
        i += 1


def expand_defines(text, defines, depth=0):
    if depth > 20:
        raise CaseError("defines nest too deeply")
    out, last = [], 0
    for start, end, body in _groups(text):
        name, _, arg = body.partition(" ")
        if name == "site":
            out.append(text[last:start])
            try:
                out.append(report_sites.address(arg).decode())
            except KeyError as e:
                raise CaseError(e.args[0]) from None
            last = end
        elif name in defines:
            block = defines[name]
            if "{$2}" in block:
                first, _, rest = arg.partition(" ")
                if not rest:
                    raise CaseError("{%s} wants two arguments: {%s %s}" % (body, name, "SITE MESSAGE"
                                    if name == "report" else "FIRST REST"))
                block = block.replace("{$2}", rest).replace("{$1}", first)
            out.append(text[last:start])
            out.append(expand_defines(block.replace("{$1}", arg), defines, depth + 1))
            last = end
    out.append(text[last:])
    return "".join(out)


def _generator(body):
    m = re.fullmatch(r"phones (\d+)(?: (\d+))?", body)
    if not m:
        raise CaseError("unknown {%s}" % body)
    first = int(m.group(2) or 1)
    return b"".join(make_users_dat.generated_phone(k) + b"\r\n"
                    for k in range(first, first + int(m.group(1))))


def to_bytes(text, defines):
    text = expand_defines(text, defines)
    try:
        return decode_escapes(text, _generator)
    except ListingError as e:
        raise CaseError(str(e)) from None


def to_pattern(text, defines):
    """A list of pieces: bytes, or the name of a wildcard."""
    text = expand_defines(text, defines)
    pieces, last = [], 0
    for start, end, body in _groups(text):
        if body in WILDCARDS:
            pieces.append(to_bytes(text[last:start], {}))
            pieces.append(body)
            last = end
    pieces.append(to_bytes(text[last:], {}))
    return [p for p in pieces if p != b""]


def pattern_text(pattern):
    return "".join("{%s}" % p if isinstance(p, str) else show(p) for p in pattern)


def show(data, limit=None):
    """Bytes in the escaped notation of the case files."""
    if limit is not None and len(data) > limit:
        return show(data[:limit]) + "..."
    out = []
    for b in data:
        c = chr(b)
        if c == "\r":
            out.append("\\r")
        elif c == "\n":
            out.append("\\n")
        elif c == "\t":
            out.append("\\t")
        elif c in "\\{}":
            out.append("\\" + c)
        elif 0x20 <= b < 0x7F:
            out.append(c)
        else:
            out.append("\\x%02X" % b)
    return "".join(out)


def match_pattern(pattern, data):
    """None if data matches; else (offset, what was expected there)."""
    pos = 0
    for i, piece in enumerate(pattern):
        if data[pos:pos + len(piece)] != piece:
            k = 0
            while k < len(piece) and pos + k < len(data) and data[pos + k] == piece[k]:
                k += 1
            return pos + k, pattern_text([piece[k:]] + pattern[i + 1:])
        pos += len(piece)
    if pos != len(data):
        return pos, ""
    return None


# ---------------------------------------------------------------------------
# Case files.
# ---------------------------------------------------------------------------

class Case:
    def __init__(self, name, where):
        self.name = name
        self.where = where
        self.args = None          # list of bytes
        self.layout = []          # (op, ...) in order
        self.stdout = None        # pattern
        self.exit = None
        self.expects = {}         # path -> content source
        self.same_files = []
        self.skip_on = {}         # target name -> reason
        self.open_files = None    # the host's limit on open descriptors
        self.nights = 1           # runs in a row on the same files
        self.holds = []           # (path, access, share) held by another process

    def skip_reason(self, target):
        return self.skip_on.get(target)


def _content(kind, text, ref, defines):
    """A content source, rendered only when the case runs."""
    if ref is not None:
        if text:
            raise CaseError("both '<' and a block")
        return (kind, "ref", ref)
    return (kind, "text", text, defines)


def render(source):
    kind, how = source[0], source[1]
    if how == "ref":
        with open(os.path.join(REPO, source[2]), "rb") as f:
            raw = f.read()
        if kind == "users":
            return make_users_dat.render_listing(raw.decode("latin-1"))
        return raw
    text, defines = source[2], source[3]
    if kind == "users":
        return make_users_dat.render_listing(expand_defines(text, defines))
    return to_bytes(text, defines)


def _check_path(path):
    if not path or path.startswith("/") or ".." in path.split("/"):
        raise CaseError("path %r must be relative and stay inside the case" % path)
    return path


# In args: the case directory as the target names it (a drive letter under
# wine), so that a case can give absolute names.
ROOT = b"{root}"


def _split_args(value):
    words = []
    for w in value.split():
        pieces = w.split(ROOT.decode())
        words.append(b"" if w == '""' else ROOT.join(decode_escapes(p) for p in pieces))
    return words


def with_root(args, root):
    return [a.replace(ROOT, root) for a in args]


def cannot_hold(case, target):
    if case.holds:
        return "%s cannot hold a file open against the program (hold:)" % target
    return None


def parse_file(path, defines):
    """Reads one case file; returns its cases and adds its defines."""
    with open(path, encoding="latin-1") as f:
        lines = f.read().splitlines()
    entries = []   # [key, value, block_lines, line_number]
    for number, line in enumerate(lines, 1):
        if line.startswith("#") or not line.strip():
            continue
        if line.startswith(INDENT):
            if not entries:
                raise CaseError("%s:%d: block line outside a field" % (path, number))
            entries[-1][2].append(line[len(INDENT):].rstrip())
            continue
        key, sep, value = line.partition(":")
        if not sep or " " in key:
            raise CaseError("%s:%d: expected 'field: value'" % (path, number))
        entries.append([key, value.strip(), [], number])

    cases, case, table = [], None, None
    cut_names = {}   # a cut row name -> how many rows took it
    for key, value, block, number in entries:
        where = "%s:%d" % (os.path.relpath(path, HERE), number)
        try:
            if key == "define":
                defines[value] = "".join(block)
                case = table = None
                continue
            if key == "case":
                case, table = Case(value, where), None
                cases.append(case)
                continue
            if key == "table":
                case, table = None, Table(value)
                continue
            if table is not None:
                if key == "columns":
                    table.set_columns(value, defines)
                elif key == "row":
                    cases.append(table.row(value, block, where, cut_names, defines))
                elif table.rows:
                    raise CaseError("the table's fields go above its rows")
                else:
                    table.fields.append((key, value, block))
                continue
            if case is None:
                raise CaseError("field %r outside a case" % key)
            _parse_field(case, key, value, _join(key, block), defines)
        except (CaseError, ListingError, ValueError) as e:
            raise CaseError("%s: %s" % (where, e)) from None
    for c in cases:
        if c.args is None or c.exit is None or c.stdout is None:
            raise CaseError("%s: case %r needs args:, stdout: and exit:" % (c.where, c.name))
    return cases


def _join(key, block):
    # A users listing keeps its line breaks; other blocks are joined without
    # them, so that every byte is written out.
    return ("\n" if key in ("users", "expect-users") else "").join(block)


# A table: the fields its cases share, with {COLUMN} standing for a row's
# value (and {COLUMN+N}, {COLUMN-N} for a number's neighbours), then one
# row: line a case.
PLACEHOLDER = re.compile(r"\{([a-z]+)([+-]\d+)?\}")
NAME_LIMIT = 47
BUILT_IN_GROUPS = ("site", "phones", "root")


class Table:
    def __init__(self, name):
        self.name = name
        self.columns = None
        self.fields = []     # (key, value, block lines) with placeholders
        self.rows = 0

    def set_columns(self, value, defines):
        if self.columns is not None or self.fields:
            raise CaseError("columns: goes once, right below table:")
        self.columns = value.split()
        for c in self.columns:
            if not re.fullmatch(r"[a-z]+", c):
                raise CaseError("column %r: lower-case letters only" % c)
            if c in defines or c in BUILT_IN_GROUPS:
                raise CaseError("column %r would hide {%s}" % (c, c))
        if len(set(self.columns)) != len(self.columns):
            raise CaseError("a column named twice")

    def row(self, value, block, where, cut_names, defines):
        if not self.columns:
            raise CaseError("a table needs columns: before its rows")
        if not self.rows:
            used = set(m.group(1) for text in self._texts()
                       for m in PLACEHOLDER.finditer(text))
            unused = [c for c in self.columns if c not in used]
            if unused:
                raise CaseError("column %s stands nowhere in the table" % unused[0])
        self.rows += 1
        # The last column takes the rest of the line, blanks and all.
        values = value.split(None, len(self.columns) - 1)
        if len(values) != len(self.columns):
            raise CaseError("row: wants %d values (%s)" % (len(self.columns),
                            " ".join(self.columns)))
        row = dict(zip(self.columns, values))

        name = self._fill(self.name, row)
        if len(name) > NAME_LIMIT:
            name = name[:NAME_LIMIT - 3] + "..."
            cut_names[name] = cut_names.get(name, 0) + 1
            if cut_names[name] > 1:
                name += " (%d)" % cut_names[name]
        case = Case(name, where)
        for key, text, lines in self.fields:
            _parse_field(case, key, self._fill(text, row),
                         _join(key, [self._fill(l, row) for l in lines]), defines)
        # The row's own block: fields of this case alone, one a line.
        for line in block:
            key, sep, text = line.partition(":")
            if not sep or " " in key:
                raise CaseError("expected 'field: value' below the row")
            _parse_field(case, key, text.strip(), "", defines)
        for needed in ("args", "stdout", "exit"):
            if getattr(case, needed) is None:
                raise CaseError("the table gives no %s:" % needed)
        return case

    def _texts(self):
        yield self.name
        for _, text, lines in self.fields:
            yield text
            yield from lines

    def _fill(self, text, row):
        def value(m):
            if m.group(1) not in row:
                return m.group(0)
            v = row[m.group(1)]
            if not m.group(2):
                return v
            try:
                return str(int(v) + int(m.group(2)))
            except ValueError:
                raise CaseError("{%s%s}: %r is not a number"
                                % (m.group(1), m.group(2), v)) from None
        return PLACEHOLDER.sub(value, text)


def _path_and_source(kind, value, block, defines):
    ref = None
    text = block
    if " < " in value:
        value, ref = value.split(" < ", 1)
    elif " = " in value or value.endswith(" ="):
        value, text = (value + " ").split(" = ", 1)
        text = text.rstrip()
        if block:
            raise CaseError("both '=' and a block")
    return _check_path(value.strip()), _content(kind, text, ref, defines)


def _parse_field(case, key, value, block, defines):
    if key == "args":
        case.args = _split_args(value)
    elif key == "dir":
        case.layout.append(("dir", _check_path(value)))
    elif key == "file":
        case.layout.append(("file",) + _path_and_source("bytes", value, block, defines))
    elif key == "users":
        case.layout.append(("file",) + _path_and_source("users", value, block, defines))
    elif key == "tree":
        case.layout.append(("tree", value))
    elif key == "symlink":
        link, _, target = value.partition(" -> ")
        case.layout.append(("symlink", _check_path(link), target))
    elif key == "hardlink":
        link, _, existing = value.partition(" -> ")
        case.layout.append(("hardlink", _check_path(link), _check_path(existing)))
    elif key == "readonly":
        case.layout.append(("readonly", _check_path(value)))
    elif key == "chmod":
        path, mode = value.split()
        case.layout.append(("chmod", _check_path(path), int(mode, 8)))
    elif key == "stdout":
        if value and block:
            raise CaseError("stdout: both inline and a block")
        case.stdout = to_pattern(value or block, defines)
    elif key == "exit":
        case.exit = int(value)
    elif key == "expect":
        path, source = _path_and_source("bytes", value, block, defines)
        case.expects[path] = source
    elif key == "expect-users":
        path, source = _path_and_source("users", value, block, defines)
        case.expects[path] = source
    elif key == "same-file":
        a, b = value.split()
        case.same_files.append((_check_path(a), _check_path(b)))
    elif key == "open-files":
        case.open_files = int(value)
    elif key == "nights":
        case.nights = int(value)
        if case.nights < 1:
            raise CaseError("nights: at least 1")
    elif key == "hold":
        path, access, share = value.split()
        case.holds.append((_check_path(path), access, share))
    elif key == "skip-on":
        m = re.fullmatch(r"(\S+)\s*\((.+)\)", value)
        if not m:
            raise CaseError("skip-on: TARGET (reason)")
        case.skip_on[m.group(1)] = m.group(2)
    else:
        raise CaseError("unknown field %r" % key)


# ---------------------------------------------------------------------------
# Laying a case out and looking at the result.
# ---------------------------------------------------------------------------

def lay_out(case, root):
    """Creates the case's files and directories under root."""
    for op in case.layout:
        kind = op[0]
        if kind == "tree":
            shutil.copytree(os.path.join(REPO, op[1]), root, symlinks=True,
                            dirs_exist_ok=True)
            continue
        path = os.path.join(root, op[1])
        if kind == "dir":
            os.makedirs(path, exist_ok=True)
        elif kind == "file":
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(render(op[2]))
        elif kind == "symlink":
            os.makedirs(os.path.dirname(path), exist_ok=True)
            os.symlink(op[2], path)
        elif kind == "hardlink":
            os.makedirs(os.path.dirname(path), exist_ok=True)
            os.link(os.path.join(root, op[2]), path)
        elif kind == "readonly":
            mode = os.lstat(path).st_mode
            os.chmod(path, stat.S_IMODE(mode) & ~0o222)
        elif kind == "chmod":
            os.chmod(path, op[2])


class Entry:
    """One thing found in a case directory."""

    def __init__(self, kind, mode=None, data=None, size=None, digest=None,
                 ino=None, target=None):
        self.kind, self.mode, self.data = kind, mode, data
        self.size, self.digest, self.ino, self.target = size, digest, ino, target

    def same_content(self, other):
        return self.size == other.size and self.digest == other.digest


KEEP_BYTES = 1 << 16


def file_entry(data, mode=None, ino=None):
    return Entry("file", mode, data if len(data) <= KEEP_BYTES else None,
                 len(data), hashlib.sha256(data).digest(), ino)


def snapshot(root):
    entries = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            full = os.path.join(dirpath, name)
            rel = os.path.relpath(full, root).replace(os.sep, "/")
            st = os.lstat(full)
            mode = stat.S_IMODE(st.st_mode)
            if stat.S_ISLNK(st.st_mode):
                entries[rel] = Entry("symlink", target=os.readlink(full))
            elif stat.S_ISDIR(st.st_mode):
                entries[rel] = Entry("dir", mode)
            elif stat.S_ISREG(st.st_mode):
                with open(full, "rb") as f:
                    entries[rel] = file_entry(f.read(), mode, st.st_ino)
            else:
                entries[rel] = Entry("other", mode)
    return entries


class Observation:
    def __init__(self, stdout=b"", stderr=None, exit=None, before=None,
                 after=None, problem=None, console=None, fold_case=False):
        self.stdout, self.stderr, self.exit = stdout, stderr, exit
        self.before, self.after, self.problem = before, after, problem
        # What a DOS program put on the screen while its output went to a
        # file; and whether names are compared without regard to case.
        self.console, self.fold_case = console, fold_case
        # With nights: N, the observations of nights 2 to N, each checked
        # as the first is.
        self.later = []


# ---------------------------------------------------------------------------
# Targets.  A target runs a batch of cases and hands back one Observation per
# case.  The host target runs each case as a process of its own; a target
# that starts an emulator can lay every case of the batch out in one mounted
# folder and run them all in one start.
# ---------------------------------------------------------------------------

class Target:
    name = None

    def run(self, cases):
        """Yields (case, Observation) for every case, in any order."""
        raise NotImplementedError


class HostTarget(Target):
    name = "host"

    def __init__(self, binary, jobs, timeout):
        self.binary = os.path.abspath(binary)
        self.jobs = jobs
        self.timeout = timeout

    def run(self, cases):
        with concurrent.futures.ThreadPoolExecutor(self.jobs) as pool:
            futures = {pool.submit(self._run_one, c): c for c in cases}
            for f in concurrent.futures.as_completed(futures):
                yield futures[f], f.result()

    def _run_one(self, case):
        scratch = tempfile.mkdtemp(prefix="dovrik-case-")
        try:
            root = os.path.join(scratch, "run")
            os.mkdir(root)
            try:
                lay_out(case, root)
            except (OSError, CaseError, ListingError) as e:
                return Observation(problem="cannot lay the case out: %s" % e)
            before = snapshot(root)
            if cannot_hold(case, self.name):
                return Observation(problem=cannot_hold(case, self.name))
            nights = [self._run_night(case, root, scratch, before)
                      for _ in range(case.nights)]
            first = nights[0]
            first.later = nights[1:]
            return first
        finally:
            _remove_tree(scratch)


    def _run_night(self, case, root, scratch, before):
        out_path = os.path.join(scratch, "stdout")
        err_path = os.path.join(scratch, "stderr")
        args = with_root(case.args, os.fsencode(root))
        argv = [self.binary] + [os.fsdecode(a) for a in args]
        try:
            with open(out_path, "wb") as out, open(err_path, "wb") as err, \
                    open(os.devnull, "rb") as null:
                proc = subprocess.run(argv, cwd=root, stdin=null, stdout=out,
                                      stderr=err, timeout=self.timeout,
                                      env=dict(os.environ, LC_ALL="C"),
                                      preexec_fn=_limit_open_files(_host_descriptors(case.open_files)))
            exit_code = proc.returncode
        except subprocess.TimeoutExpired:
            return Observation(problem="timed out after %d s" % self.timeout)
        except OSError as e:
            return Observation(problem="cannot run %s: %s" % (self.binary, e))
        with open(out_path, "rb") as f:
            stdout = f.read()
        with open(err_path, "rb") as f:
            stderr = f.read()
        return Observation(stdout, stderr, exit_code, before, snapshot(root))


def _host_descriptors(open_files):
    """The descriptor limit that leaves the Linux program as many free
    handles as `open-files` says: every file it holds keeps its directory's
    descriptor too, so each handle beyond the standard three takes two."""
    return None if open_files is None else 3 + 2 * (open_files - 3)


def _limit_open_files(limit):
    if limit is None:
        return None

    def limit_in_child():
        resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))
    return limit_in_child


def _remove_tree(path):
    def make_writable(func, p, _):
        os.chmod(os.path.dirname(p), 0o700)
        if os.path.isdir(p) and not os.path.islink(p):
            os.chmod(p, 0o700)
        func(p)
    shutil.rmtree(path, onerror=make_writable)


class DosBoxTarget(Target):
    """The DOS program under DOSBox.

    A batch of cases is laid out side by side in one folder mounted as C:,
    each case in a directory K000, K001, ... of its own, and run from one
    batch file in one DOSBox start: starting DOSBox takes most of a second,
    a case a few tens of milliseconds.  Each case runs with its directory
    current, standard input from NUL and standard output to a file on D:;
    its errorlevel and the text screen are written to files after it.  A
    batch that DOSBox does not finish is killed; the case it hung in fails
    and the cases after it run again in a new start.
    """
    name = "dosbox"

    def __init__(self, binary, jobs, timeout):
        if dosbox.find_dosbox() is None:
            raise dosbox.DosBoxError("dosbox is not installed")
        self.binary = os.path.abspath(binary)
        self.program = "DOVRIK" + os.path.splitext(binary)[1].upper()
        self.jobs = jobs
        self.timeout = timeout

    def run(self, cases):
        # Spread the cases over the DOSBox starts, big ones too.
        # A start costs as much as a dozen small cases: no fewer than 8 a start.
        cases = sorted(cases, key=_rough_size, reverse=True)
        starts = max(1, min(self.jobs, len(cases) // 8))
        batches = [cases[i::starts] for i in range(starts)]
        with concurrent.futures.ThreadPoolExecutor(starts) as pool:
            futures = [pool.submit(self._run_batch, b) for b in batches if b]
            for f in concurrent.futures.as_completed(futures):
                yield from f.result()

    def _run_batch(self, cases):
        results = []
        while cases:
            done, cases = self._start(cases)
            results += done
        return results

    def _start(self, cases):
        """Runs the cases in one DOSBox start; returns the observations and
        the cases still to run."""
        session = dosbox.Session(prefix="dovrik-case-")
        try:
            drive_c = session.folder("c", "c")
            shutil.copyfile(self.binary, os.path.join(session.tools_dir, self.program))
            out = os.path.join(session.tools_dir, "OUT")
            os.mkdir(out)
            done, running, lines = [], [], []
            for i, case in enumerate(cases):
                key = "K%03d" % i
                root = os.path.join(drive_c, key)
                os.mkdir(root)
                try:
                    lay_out(case, root)
                    before = snapshot(root)
                    problem = (_not_for_dos(case, before, "\\%s\\" % key)
                               or cannot_hold(case, self.name))
                    tail = dosbox.command_tail(with_root(case.args, b"C:\\" + key.encode()))
                except (OSError, CaseError, ListingError, ValueError) as e:
                    problem = "cannot lay the case out for DOS: %s" % e
                if problem:
                    done.append((case, Observation(problem=problem)))
                    continue
                running.append((case, key, root, before))
                program = b"D:\\" + self.program.encode()
                if case.open_files is not None:
                    program = b"D:\\HOLD.COM %d %s" % (_handles_to_hold(case), program)
                for night in range(1, case.nights + 1):
                    name = _night_file(key, night).encode()
                    lines += [b"cls", b"c:", b"cd \\" + key.encode(),
                              b"%s %s <NUL >D:\\OUT\\%s.OUT" % (program, tail, name),
                              b"call D:\\ERRLVL.BAT D:\\OUT\\%s.ERR" % name,
                              b"D:\\SCRDUMP.COM >D:\\OUT\\%s.SCR" % name]
            if not running:
                return done, []
            # A hang guard, not a measure: a case takes well under a
            # second, a multi-megabyte one a few.
            seconds = 30 + sum(c.nights * (self.timeout if _bytes(laid_out) > 1 << 20 else 5)
                               for c, _, _, laid_out in running)
            finished = session.run(lines, seconds)
            for n, (case, key, root, before) in enumerate(running):
                nights = []
                for night in range(1, case.nights + 1):
                    name = _night_file(key, night)
                    exit_code = dosbox.read_errorlevel(os.path.join(out, name + ".ERR"))
                    if exit_code is None:
                        break
                    with open(os.path.join(out, name + ".OUT"), "rb") as f:
                        stdout = f.read()
                    with open(os.path.join(out, name + ".SCR"), "rb") as f:
                        console = b"\n".join(r for r in dosbox.screen_rows(f.read()) if r)
                    # The tree is seen after the last night only.
                    last = night == case.nights
                    nights.append(Observation(stdout, None, exit_code, before if last else None,
                                              snapshot(root) if last else None,
                                              console=console, fold_case=True))
                if len(nights) < case.nights:
                    if finished:
                        done.append((case, Observation(problem="no errorlevel came back")))
                        continue
                    done.append((case, Observation(
                        problem="DOSBox did not finish this case: killed after %d s"
                        % seconds)))
                    return done, [c for c, _, _, _ in running[n + 1:]]
                nights[0].later = nights[1:]
                done.append((case, nights[0]))
            return done, []
        finally:
            session.remove()


def _night_file(key, night):
    """The name of a night's output files: KEY, then KEYNn from night 2 on."""
    return key if night == 1 else "%sN%d" % (key, night)


def _rough_size(case):
    """About how many bytes the case lays out, from its text alone."""
    size = 0
    for op in case.layout:
        if op[0] == "file" and op[2][1] == "text":
            text = op[2][2]
            size += len(text)
            size += 256 * sum(int(n) for n in re.findall(r"%generate (\d+)", text))
            size += 14 * sum(int(n) for n in re.findall(r"\{phones (\d+)", text))
    return size


def _bytes(entries):
    return sum(e.size for e in entries.values() if e.kind == "file")


def _handles_to_hold(case):
    """How many of the 20 handles of a DOS program's table HOLD.COM takes,
    so that as many are free beyond DOS's five standard handles as the
    host's limit leaves beyond its three."""
    return 20 - 5 - (case.open_files - 3)


DOS_NAME = re.compile(r"[^.\\/:*?\"<>|+=;,\[\] ]{1,8}(\.[^.\\/:*?\"<>|+=;,\[\] ]{1,3})?")


def _not_for_dos(case, entries, where):
    """Why the laid-out case has no DOS counterpart, or None."""
    if case.open_files is not None and not 0 <= _handles_to_hold(case) <= 15:
        return "open-files: %d leaves DOS no handle table to speak of" % case.open_files
    if any(op[0] == "hardlink" for op in case.layout):
        return "a DOS drive has no hard links"
    seen = {}
    for path, entry in entries.items():
        if entry.kind == "symlink":
            return "%s: a DOS drive has no symbolic links" % path
        for part in path.split("/"):
            if not DOS_NAME.fullmatch(part):
                return "%s is no DOS name (8.3)" % part
        if path.lower() in seen:
            return "%s and %s differ only in case" % (seen[path.lower()], path)
        seen[path.lower()] = path
        parent = path if entry.kind == "dir" else os.path.dirname(path)
        if len((where + parent.replace("/", "\\")).rstrip("\\")) > 64:
            return "%s: a DOS path holds at most 64 characters" % path
    return None


# hold: on DOS: the access (3Dh's low bits) and what the holder lets others
# do (its sharing mode).  DOS has no delete sharing: "d" adds nothing.
DOS_ACCESS = {"r": 0x00, "w": 0x01, "rw": 0x02}
DOS_SHARING = {"none": 0x10, "r": 0x20, "w": 0x30, "rw": 0x40}


def _dos_open_mode(access, share):
    return DOS_ACCESS[access] | DOS_SHARING[share.replace("d", "") or "none"]


class FreeDosTarget(Target):
    r"""The DOS program under a real DOS kernel: FreeDOS in QEMU.

    As under DOSBox, a batch of cases is laid out side by side, each in a
    directory K000, K001, ... of its own, here on a FAT16 hard disk C: made
    with mtools, and run in one boot, with SHARE (SHAREFIX.COM, see
    tests/dos/freedos.py) loaded as on a multi-node BBS; afterwards the disk
    is read back.  The program is C:\BIN\DOVRIK.EXE; each case runs in its
    directory with standard input from NUL and standard output to
    C:\OUT\K000.OUT, then its errorlevel and the text screen are saved.  A
    hold: file is held open by LOCKRUN.COM with the DOS sharing mode of the
    same meaning, around the program.  A boot that does not finish in time
    is killed; the case it hung in fails and the cases after it run again.
    """
    name = "freedos"
    # A boot costs about as much as a dozen small cases.
    per_boot = 12

    def __init__(self, binary, jobs, timeout):
        why = freedos.missing()
        if why:
            raise freedos.FreeDosError(why)
        freedos.boot_floppy()
        self.binary = os.path.abspath(binary)
        self.program = "DOVRIK" + os.path.splitext(binary)[1].upper()
        self.jobs = jobs
        self.timeout = timeout

    def selects(self, case):
        return True

    def wrap(self, program):
        """The batch text that starts the program (a subclass adds a loader)."""
        return program

    def prelude(self):
        """Batch lines run before the cases."""
        return []

    def check_prelude(self, out):
        """What went wrong in the prelude, or None."""
        return None

    def run(self, cases):
        cases = sorted(cases, key=_rough_size, reverse=True)
        boots = max(1, min(self.jobs, len(cases) // self.per_boot))
        batches = [cases[i::boots] for i in range(boots)]
        with concurrent.futures.ThreadPoolExecutor(boots) as pool:
            futures = [pool.submit(self._run_batch, b) for b in batches if b]
            for f in concurrent.futures.as_completed(futures):
                yield from f.result()

    def _run_batch(self, cases):
        results = []
        while cases:
            done, cases = self._boot(cases)
            results += done
        return results

    def _boot(self, cases):
        with freedos.Session(prefix="dovrik-case-") as session:
            os.mkdir(os.path.join(session.c, "BIN"))
            os.mkdir(os.path.join(session.c, "OUT"))
            shutil.copyfile(self.binary, os.path.join(session.c, "BIN", self.program))
            done, running, lines = [], [], []
            for i, case in enumerate(cases):
                key = "K%03d" % i
                root = os.path.join(session.c, key)
                os.mkdir(root)
                try:
                    lay_out(case, root)
                    before = _dos_modes(snapshot(root))
                    problem = _not_for_dos(case, before, "\\%s\\" % key)
                    tail = freedos.command_tail(with_root(case.args, b"C:\\" + key.encode()))
                except (OSError, CaseError, ListingError, ValueError) as e:
                    problem = "cannot lay the case out for DOS: %s" % e
                if problem:
                    _remove_tree(root)
                    done.append((case, Observation(problem=problem)))
                    continue
                running.append((case, key, before))
                program = self.wrap(b"C:\\BIN\\" + self.program.encode())
                if case.open_files is not None:
                    # FreeCOM keeps the shell's own standard input and
                    # output in two more handles while it redirects them,
                    # and the program inherits those too.
                    program = b"A:\\HOLD.COM %d %s" % (_handles_to_hold(case) - 2, program)
                for path, access, share in case.holds:
                    program = b"A:\\LOCKRUN.COM C:\\%s\\%s %02X 0 0 %s" % (
                        key.encode(), path.replace("/", "\\").encode(),
                        _dos_open_mode(access, share), program)
                case_lines = []
                for night in range(1, case.nights + 1):
                    name = _night_file(key, night).encode()
                    case_lines += [b"cls", b"cd \\" + key.encode(),
                                   b"%s %s <NUL >C:\\OUT\\%s.OUT" % (program, tail, name),
                                   b"echo %%ERRORLEVEL%% >C:\\OUT\\%s.ERR" % name,
                                   b"A:\\SCRDUMP.COM >C:\\OUT\\%s.SCR" % name]
                lines.append(case_lines)
            if not running:
                return done, []
            # A batch file of its own for each case, each handing on to the
            # next: FreeCOM takes longer over each line of a long batch file
            # the further down it is.
            os.mkdir(os.path.join(session.c, "B"))
            for n, case_lines in enumerate(lines):
                follow = [b"C:\\B\\%d.BAT" % (n + 1)] if n + 1 < len(lines) else []
                with open(os.path.join(session.c, "B", "%d.BAT" % n), "wb") as f:
                    f.write(freedos.batch_bytes([b"@echo off"] + case_lines + follow))
            lines = [b"C:\\B\\0.BAT"]
            seconds = 30 + sum(c.nights * (self.timeout if _bytes(laid_out) > 1 << 20 else 5)
                               for c, _, laid_out in running)
            finished = session.run([b"c:"] + self.prelude() + lines, seconds, share=True)
            out = os.path.join(session.c_after, "OUT")
            wrong = self.check_prelude(out)
            if wrong:
                return done + [(c, Observation(problem=wrong)) for c, _, _ in running], []
            for n, (case, key, before) in enumerate(running):
                nights = []
                for night in range(1, case.nights + 1):
                    name = _night_file(key, night)
                    exit_code = freedos.read_errorlevel(_read(os.path.join(out, name + ".ERR")))
                    if exit_code is None:
                        break
                    stdout = _read(os.path.join(out, name + ".OUT")) or b""
                    screen = _read(os.path.join(out, name + ".SCR")) or b""
                    console = b"\n".join(r for r in dosbox.screen_rows(screen) if r)
                    last = night == case.nights
                    after = os.path.join(session.c_after, key)
                    nights.append(Observation(stdout, None, exit_code, before if last else None,
                                              _dos_modes(snapshot(after)) if last else None,
                                              console=console, fold_case=True))
                if len(nights) < case.nights:
                    if finished:
                        done.append((case, Observation(problem="no errorlevel came back")))
                        continue
                    done.append((case, Observation(
                        problem="FreeDOS did not finish this case: killed after %d s" % seconds)))
                    return done, [c for c, _, _ in running[n + 1:]]
                nights[0].later = nights[1:]
                done.append((case, nights[0]))
            return done, []


class FreeDosNoFpuTarget(FreeDosTarget):
    """The completed runs of the table (exit code 0) under FreeDOS with
    CR0.EM set by EMLOAD.COM: every x87 instruction the program executes
    traps, and the run ends with EMLOAD's report and errorlevel 247."""
    name = "freedos"

    def selects(self, case):
        return case.exit == 0

    def wrap(self, program):
        return b"A:\\EMLOAD.COM " + program

    # First, in every boot, the proof that the trap works: one x87
    # instruction under EMLOAD.COM must end with its errorlevel 247.
    def prelude(self):
        return [b"A:\\EMLOAD.COM A:\\X87PROBE.COM >C:\\OUT\\PROBE.OUT",
                b"echo %ERRORLEVEL% >C:\\OUT\\PROBE.ERR"]

    def check_prelude(self, out):
        level = freedos.read_errorlevel(_read(os.path.join(out, "PROBE.ERR")))
        said = _read(os.path.join(out, "PROBE.OUT")) or b""
        if level != 247 or not said.startswith(b"EMLOAD: x87 instruction at "):
            return ("EMLOAD.COM did not catch X87PROBE.COM's x87 instruction "
                    "(errorlevel %s, '%s'): CR0.EM proves nothing here" % (level, show(said)))
        return None


def _read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return None


def _dos_modes(entries):
    """The entries with a DOS file's one permission: the read-only
    attribute (0444) or none (0644); directories carry no mode."""
    for e in entries.values():
        if e.kind == "file":
            e.mode = 0o444 if not e.mode & 0o222 else 0o644
        else:
            e.mode = None
    return entries


class WineTarget(Target):
    """The Windows program under wine.

    One wine prefix and one wineserver serve the whole table (tests/wine/
    wine.py), and each case runs as a process of its own, several at a time,
    as on the host: with the server running, a run takes a few tens of
    milliseconds.  A case's hold: files are held open by hold.exe, built
    beside the program, in the same wineserver, which alone enforces the
    sharing modes.  wine runs as the user running the tests; the program
    itself refuses a write open of a file with the read-only attribute,
    which wine gives a file without write permission, root or not.
    """
    name = "wine"

    def __init__(self, binary, jobs, timeout):
        if wine.find_wine() is None:
            raise wine.WineError("wine64 is not installed")
        self.binary = os.path.abspath(binary)
        self.hold = wine.helper(binary, "hold.exe")
        self.jobs = jobs
        self.timeout = timeout

    def run(self, cases):
        with wine.Session() as session:
            with concurrent.futures.ThreadPoolExecutor(self.jobs) as pool:
                futures = {pool.submit(self._run_one, session, c): c for c in cases}
                for f in concurrent.futures.as_completed(futures):
                    yield futures[f], f.result()

    def _run_one(self, session, case):
        # A run that wine failed to start (the program never ran: wine.py's
        # started(), told by the modules wine maps for it) is no result: the
        # case is laid out afresh and all its nights run again, at most three
        # times.  A run of the program itself always counts, whatever its end.
        for _attempt in range(3):
            observation = self._try_one(session, case)
            if observation is not None:
                return observation
        return Observation(problem="wine did not start %s in three attempts" % self.binary)

    def _try_one(self, session, case):
        scratch = tempfile.mkdtemp(prefix="dovrik-case-")
        holder = None
        try:
            root = os.path.join(scratch, "run")
            os.mkdir(root)
            try:
                lay_out(case, root)
            except (OSError, CaseError, ListingError) as e:
                return Observation(problem="cannot lay the case out: %s" % e)
            before = snapshot(root)
            if case.open_files is not None:
                return Observation(problem="a descriptor limit starves wine itself, "
                                           "not the program's handle table")
            args = [os.fsdecode(a) for a in with_root(case.args, wine.windows_path(root).encode())]
            try:
                if case.holds:
                    if not self.hold:
                        return Observation(problem="no hold.exe beside %s" % self.binary)
                    holder = wine.Holder(session, self.hold, [
                        (wine.windows_path(os.path.join(root, p)), a, s)
                        for p, a, s in case.holds])
                nights = []
                for _ in range(case.nights):
                    with open(os.devnull, "rb") as null:
                        proc, began = session.run_traced(self.binary, args, cwd=root, stdin=null,
                                                         timeout=self.timeout)
                    if not began:
                        return None
                    nights.append(Observation(proc.stdout, proc.stderr, proc.returncode,
                                              before, snapshot(root)))
            except subprocess.TimeoutExpired:
                return Observation(problem="timed out after %d s" % self.timeout)
            except (OSError, wine.WineError) as e:
                return Observation(problem="cannot run %s: %s" % (self.binary, e))
            finally:
                if holder:
                    holder.release()
            nights[0].later = nights[1:]
            return nights[0]
        finally:
            _remove_tree(scratch)


TARGETS = {"host": HostTarget, "dosbox": DosBoxTarget, "wine": WineTarget,
           "freedos": FreeDosTarget, "freedos-no-fpu": FreeDosNoFpuTarget}


# ---------------------------------------------------------------------------
# Checking.
# ---------------------------------------------------------------------------

def first_difference(expected, actual):
    k = 0
    n = min(len(expected), len(actual))
    while k < n and expected[k] == actual[k]:
        k += 1
    return k


def describe_bytes_diff(expected, actual):
    k = first_difference(expected, actual)
    start = max(0, k - 16)
    lead = "..." if start else ""
    return ("%d bytes expected, %d found, first difference at byte %d: "
            "expected '%s%s', found '%s%s'"
            % (len(expected), len(actual), k, lead, show(expected[start:], k - start + 60),
               lead, show(actual[start:], k - start + 60)))


def check(case, obs, verbose=False):
    """The list of problems; empty when the case passed."""
    problems = check_night(case, obs, verbose)
    for night, later in enumerate(obs.later, 2):
        problems += ["night %d: %s" % (night, p) for p in check_night(case, later, verbose)]
    return problems


# The reports that concern a file: after each, a host program names on
# standard error the file and the host's reason, on one line.
FILE_REPORT_MESSAGES = {
    b"Path not found", b"Too many files", b"File not found", b"Permission denied",
    b"Path/File access error", b"Disk full", b"Device unavailable", b"Device fault",
    b"Disk not ready", b"Disk-media error", b"Device I/O error",
}
TROUBLE_LINE = re.compile(rb"dovrik: [^\r\n]+: [^\r\n]+\r?\n")


def concerns_a_file(stdout):
    if b" is not available.  Returning to system.\r\n" in stdout:
        return True
    report = re.search(rb"\r\n([^\r\n]*) in line No line number in module ", stdout)
    return report is not None and report.group(1) in FILE_REPORT_MESSAGES


def check_stderr(obs):
    """A target whose standard error is seen (the host and wine): after a
    report that concerns a file, one line naming it and why; else nothing."""
    if obs.stderr is None:
        return []
    if concerns_a_file(obs.stdout):
        if TROUBLE_LINE.fullmatch(obs.stderr):
            return []
        return ["stderr not one line 'dovrik: FILE: REASON' after a report on a file: '%s'"
                % show(obs.stderr, 100)]
    if obs.stderr:
        return ["stderr not empty: '%s'" % show(obs.stderr, 100)]
    return []


def check_night(case, obs, verbose):
    if obs.problem:
        return [obs.problem]
    problems = []
    if obs.exit != case.exit:
        problems.append("exit code %s, expected %d" % (obs.exit, case.exit))
    mismatch = match_pattern(case.stdout, obs.stdout)
    if mismatch is not None:
        at, wanted = mismatch
        start = max(0, at - 20)
        if verbose:
            problems.append("stdout:\n  expected '%s'\n  found    '%s'"
                            % (pattern_text(case.stdout), show(obs.stdout)))
        else:
            lead = ("after '%s%s' " % ("..." if start else "", show(obs.stdout[start:at]))
                    if at else "")
            problems.append("stdout differs at byte %d: %sexpected '%s', found '%s'"
                            % (at, lead, wanted[:70] + ("..." if len(wanted) > 70 else ""),
                               show(obs.stdout[at:], 70)))
    problems += check_stderr(obs)
    if obs.console:
        problems.append("the console shows '%s'" % show(obs.console, 100))
    if obs.after is None:
        return problems
    expects, same_files = case.expects, case.same_files
    before, after = obs.before, obs.after
    if obs.fold_case:
        expects = {p.lower(): s for p, s in expects.items()}
        same_files = [(a.lower(), b.lower()) for a, b in same_files]
        before, clashes = fold_names(before)
        after, more = fold_names(after)
        problems += clashes + more
    problems += check_tree(expects, before, after, verbose)
    for a, b in same_files:
        ea, eb = after.get(a), after.get(b)
        if not (ea and eb and ea.kind == eb.kind == "file" and ea.ino == eb.ino):
            problems.append("%s and %s are no longer the same file" % (a, b))
    return problems


def fold_names(entries):
    """The entries keyed by lower-case names, and the clashes that folding
    found."""
    folded, clashes = {}, []
    for path in sorted(entries):
        key = path.lower()
        if key in folded:
            clashes.append("%s and %s differ only in case" % (folded[key][0], path))
        folded[key] = (path, entries[path])
    return {k: e for k, (_, e) in folded.items()}, clashes


def check_tree(expects, before, after, verbose):
    expected = dict(before)
    for path, source in expects.items():
        old = before.get(path)
        mode = old.mode if old is not None and old.kind == "file" else None
        expected[path] = file_entry(render(source), mode)

    problems = []
    for path in sorted(set(expected) | set(after)):
        want, got = expected.get(path), after.get(path)
        if got is None:
            problems.append("%s is missing" % path)
        elif want is None:
            what = ("'%s'" % show(got.data, 40)) if got.data is not None else ""
            problems.append("%s appeared (%s%s)" % (path, got.kind,
                            ", %d bytes %s" % (got.size, what) if got.kind == "file" else ""))
        elif want.kind != got.kind:
            problems.append("%s is a %s, expected a %s" % (path, got.kind, want.kind))
        elif want.kind == "symlink" and want.target != got.target:
            problems.append("%s points to %s, expected %s" % (path, got.target, want.target))
        elif want.kind == "file" and not want.same_content(got):
            if path in expects:
                what = "differs"
            else:
                what = "changed, expected unchanged"
            if want.data is not None and got.data is not None:
                if verbose:
                    detail = "expected '%s', found '%s'" % (show(want.data), show(got.data))
                else:
                    detail = describe_bytes_diff(want.data, got.data)
            else:
                detail = "%d bytes expected, %d found" % (want.size, got.size)
            problems.append("%s %s: %s" % (path, what, detail))
        elif want.mode is not None and got.mode is not None and want.mode != got.mode:
            problems.append("%s has mode %04o, expected %04o" % (path, got.mode, want.mode))
    return problems


# ---------------------------------------------------------------------------

def load_cases(files):
    defines = {}
    defines_path = os.path.join(CASES_DIR, DEFINES_FILE)
    if os.path.exists(defines_path):
        parse_file(defines_path, defines)
    cases = []
    for path in files:
        if os.path.abspath(path) != os.path.abspath(defines_path):
            cases += parse_file(path, defines)
    names = set()
    for c in cases:
        if c.name in names:
            raise CaseError("%s: case name %r used twice" % (c.where, c.name))
        names.add(c.name)
    return cases


def main(argv=None):
    p = argparse.ArgumentParser(description="Run the conformance table.")
    p.add_argument("--binary", required=True, help="the dovrik binary to test")
    p.add_argument("--target", choices=sorted(TARGETS), default="host")
    p.add_argument("--filter", action="append", default=[], metavar="TEXT",
                   help="run only the cases whose name holds TEXT (repeatable)")
    p.add_argument("--jobs", type=int, default=min(8, os.cpu_count() or 1))
    p.add_argument("--timeout", type=int, default=60, help="seconds per case")
    p.add_argument("-v", "--verbose", action="store_true",
                   help="show whole outputs and files in failures")
    p.add_argument("--list", action="store_true", help="list the cases and stop")
    p.add_argument("files", nargs="*", metavar="CASEFILE")
    a = p.parse_args(argv)

    files = a.files or sorted(os.path.join(CASES_DIR, f)
                              for f in os.listdir(CASES_DIR) if f.endswith(".txt"))
    try:
        cases = load_cases(files)
    except (CaseError, ListingError, OSError) as e:
        print("run_cases: %s" % e, file=sys.stderr)
        return 2
    if a.filter:
        cases = [c for c in cases
                 if any(f.lower() in c.name.lower() for f in a.filter)]
    if a.list:
        for c in cases:
            print("%-50s %s" % (c.name, c.where))
        return 0

    if not os.path.isfile(a.binary):
        print("run_cases: no binary at %s (not built yet?)" % a.binary, file=sys.stderr)
        print("0 passed, %d failed" % len(cases))
        return 1
    try:
        target = TARGETS[a.target](a.binary, a.jobs, a.timeout)
    except freedos.FreeDosError as e:
        print("skipped: %s" % e)
        return 77
    except (dosbox.DosBoxError, wine.WineError) as e:
        print("run_cases: %s" % e, file=sys.stderr)
        return 2

    # A target may run only some of the table (freedos-no-fpu: the
    # completed runs).
    if hasattr(target, "selects"):
        cases = [c for c in cases if target.selects(c)]
    skipped = [c for c in cases if c.skip_reason(target.name)]
    to_run = [c for c in cases if not c.skip_reason(target.name)]
    failures = []
    for case, obs in target.run(to_run):
        problems = check(case, obs, a.verbose)
        if problems:
            failures.append((case, problems))
    order = {c.name: i for i, c in enumerate(cases)}
    for case, problems in sorted(failures, key=lambda f: order[f[0].name]):
        sep = "\n    " if a.verbose else "; "
        print("FAIL %s (%s): %s" % (case.name, case.where, sep.join(problems)))
    for c in skipped:
        print("SKIP %s: %s" % (c.name, c.skip_reason(target.name)))
    summary = "%d passed, %d failed" % (len(to_run) - len(failures), len(failures))
    if skipped:
        summary += ", %d skipped" % len(skipped)
    print(summary)
    return 0 if not failures else 1


if __name__ == "__main__":
    sys.exit(main())
