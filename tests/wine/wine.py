"""Runs Windows programs under wine for the tests of dovrik.exe.

A Session is one wine prefix and one wineserver kept alive for its length:
making a prefix takes seconds, starting the server most of a second, a run
under a running server a few tens of milliseconds.  Windows' sharing modes
hold only between processes of one server, so a helper that holds a file
open must run in the same session as the program it holds the file against.

DOVRIK_WINEPREFIX names a prefix to use (made when missing, kept after):
ctest makes one per build tree (the test wine.prefix, make_prefix.py) and
every wine test uses it; otherwise each session makes its own and removes
it at the end.
"""

import fcntl
import os
import re
import shutil
import subprocess
import tempfile

LOADERS = ("/usr/lib/wine/wine64", "wine64", "wine")


class WineError(Exception):
    """Wine cannot be used here."""


def find_wine():
    for name in LOADERS:
        path = shutil.which(name) if not os.path.isabs(name) else (name if os.access(name, os.X_OK) else None)
        if path:
            return path
    return None


def find_wineserver(loader):
    for candidate in (os.path.join(os.path.dirname(loader), "wineserver"), shutil.which("wineserver")):
        if candidate and os.access(candidate, os.X_OK):
            return candidate
    return None


def windows_path(path):
    """The Windows name wine gives a host path: Z: is the host's root."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


MADE = ".dovrik-made"


def wine_env(prefix):
    # Names and the command line pass between Linux and Windows in UTF-8.
    env = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all", LANG="C.UTF-8", LC_ALL="C.UTF-8")
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    return env


def make_prefix(prefix):
    """Makes the prefix once, and completely, or raises WineError.

    Once a whole test run made its prefixes on the fly, at the first run of
    each session; the first start on a fresh clone once failed there.  Now
    wineboot makes it, under an exclusive lock on PREFIX.lock, so that two
    sessions starting together never make one prefix at once (each wine
    start that finds no prefix begins to make one); then `wineserver -w`
    waits until the server has written the registry and gone, and only
    then is the prefix marked made.  A half-made prefix (a killed run) is
    made again from nothing."""
    loader = find_wine()
    if loader is None:
        raise WineError("wine64 is not installed")
    server = find_wineserver(loader)
    prefix = os.path.abspath(prefix)
    os.makedirs(os.path.dirname(prefix), exist_ok=True)
    with open(prefix + ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if os.path.exists(os.path.join(prefix, MADE)):
            return prefix
        shutil.rmtree(prefix, ignore_errors=True)
        env = wine_env(prefix)
        done = subprocess.run([loader, "wineboot", "--init"], env=env, stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=600)
        if server:
            subprocess.run([server, "-w"], env=env, timeout=600, check=False, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if done.returncode != 0 or not os.path.exists(os.path.join(prefix, "system.reg")):
            raise WineError("wineboot cannot make the prefix %s (exit %d): %s"
                            % (prefix, done.returncode, done.stderr.decode(errors="replace")[-300:]))
        open(os.path.join(prefix, MADE), "w").close()
    return prefix


def prefix_size(prefix):
    total = 0
    for directory, _, files in os.walk(prefix):
        for name in files:
            path = os.path.join(directory, name)
            if not os.path.islink(path):
                total += os.lstat(path).st_blocks * 512
    return total


# With +loaddll wine names on standard error each module it maps into the
# process: the program's own file, then the DLLs it imports.  A program that
# got so far has started; a start that wine failed (no server, no process)
# names none.  The program itself writes there only a line of its own
# ("dovrik: ...") after a report on a file.
LOADED = re.compile(rb"^[0-9a-f]+:trace:loaddll:[^\n]*\n?", re.M)


def started(stderr, program):
    """Whether the trace on stderr shows `program` and its imports mapped."""
    lines = b"".join(m.group(0) for m in LOADED.finditer(stderr)).lower()
    return os.path.basename(program).lower().encode() in lines and b"msvcrt.dll" in lines


def without_trace(stderr):
    return LOADED.sub(b"", stderr)


class Session:
    def __init__(self):
        self.loader = find_wine()
        if self.loader is None:
            raise WineError("wine64 is not installed")
        self.server = find_wineserver(self.loader)
        given = os.environ.get("DOVRIK_WINEPREFIX")
        self.own_prefix = not given
        self.prefix = os.path.abspath(given) if given else tempfile.mkdtemp(prefix="dovrik-wine-")
        self.env = wine_env(self.prefix)
        make_prefix(self.prefix)
        if self.server:
            # The server outlives this call: not on the caller's output, whose
            # end a test runner waits for.
            subprocess.run([self.server, "-p"], env=self.env, check=False, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # The first program under a new server starts wine's services, which
        # inherit its standard handles and outlive it: they get the null
        # device here, not a test's pipes, whose end would never come.
        with tempfile.TemporaryFile() as errors:
            first = subprocess.run([self.loader, "cmd", "/c", "exit"], env=self.env, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=errors, timeout=300)
            errors.seek(0)
            said = errors.read().decode(errors="replace")[-300:]
        if first.returncode != 0:
            self.close()
            raise WineError("wine cannot start a program in %s (exit %d): %s"
                            % (self.prefix, first.returncode, said))

    def command(self, program, args):
        return [self.loader, program] + list(args)

    def popen(self, program, args, **kwargs):
        return subprocess.Popen(self.command(program, args), env=self.env, **kwargs)

    def run(self, program, args, **kwargs):
        return subprocess.run(self.command(program, args), env=self.env, **kwargs)

    def run_traced(self, program, args, env=None, **kwargs):
        """Runs program with stdout and stderr captured (in the session's
        environment, or `env`, one made from it); returns the run, its
        stderr without wine's trace lines, and whether the program started
        at all (started() above)."""
        env = dict(env or self.env, WINEDEBUG="-all,+loaddll")
        done = subprocess.run(self.command(program, args), env=env, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, **kwargs)
        began = started(done.stderr, program)
        done.stderr = without_trace(done.stderr)
        return done, began

    def run_started(self, program, args, prepare, attempts=3, **kwargs):
        """run_traced after prepare(), which lays the case's tree out
        afresh.  Only a start that wine failed before the program ran is
        tried again, from a fresh tree, up to `attempts` times; any run of
        the program itself, whatever its end, is the result."""
        for _ in range(attempts):
            prepare()
            done, began = self.run_traced(program, args, **kwargs)
            if began:
                break
        return done

    def close(self):
        if self.server:
            # Gone before the next session starts one of its own for the
            # same prefix (in a mount namespace, say).
            subprocess.run([self.server, "-k"], env=self.env, check=False,
                           stderr=subprocess.DEVNULL)
            subprocess.run([self.server, "-w"], env=self.env, check=False,
                           stderr=subprocess.DEVNULL, timeout=60)
        if self.own_prefix:
            shutil.rmtree(self.prefix, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def helper(binary, name):
    """A test helper built beside the program (tools/build_windows.sh)."""
    path = os.path.join(os.path.dirname(os.path.abspath(binary)), name)
    return path if os.path.isfile(path) else None


class Holder:
    """hold.exe: opens files as a BBS node would and keeps them open until
    told to let go.  Each of the holds is (windows path, access, share)."""

    def __init__(self, session, program, holds):
        args = []
        for path, access, share in holds:
            args += [access, share, path]
        self.proc = session.popen(program, args, stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        line = self.proc.stdout.readline()
        if line.strip() != b"ready":
            self.release()
            raise WineError("hold.exe did not open its files: %r %r"
                            % (line, self.proc.stderr.read()))

    def release(self):
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        self.proc.wait(timeout=30)
