"""Runs Windows programs under wine for the tests of dovrik.exe.

A Session is one wine prefix and one wineserver kept alive for its length:
making a prefix takes seconds, starting the server most of a second, a run
under a running server a few tens of milliseconds.  Windows' sharing modes
hold only between processes of one server, so a helper that holds a file
open must run in the same session as the program it holds the file against.

DOVRIK_WINEPREFIX names a prefix to use (made when missing, kept after);
otherwise each session makes its own and removes it at the end.
"""

import os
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


class Session:
    def __init__(self):
        self.loader = find_wine()
        if self.loader is None:
            raise WineError("wine64 is not installed")
        self.server = find_wineserver(self.loader)
        given = os.environ.get("DOVRIK_WINEPREFIX")
        self.own_prefix = not given
        self.prefix = given or tempfile.mkdtemp(prefix="dovrik-wine-")
        # Names and the command line pass between Linux and Windows in UTF-8.
        self.env = dict(os.environ, WINEPREFIX=self.prefix, WINEDEBUG="-all",
                        LANG="C.UTF-8", LC_ALL="C.UTF-8")
        self.env.pop("DISPLAY", None)
        self.env.pop("WAYLAND_DISPLAY", None)
        os.makedirs(self.prefix, exist_ok=True)
        if self.server:
            subprocess.run([self.server, "-p"], env=self.env, check=False)
        # The first run makes the prefix and prints its own lines.
        first = subprocess.run([self.loader, "cmd", "/c", "exit"], env=self.env,
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, timeout=300)
        if first.returncode != 0:
            self.close()
            raise WineError("wine cannot make its prefix in %s" % self.prefix)

    def command(self, program, args):
        return [self.loader, program] + list(args)

    def popen(self, program, args, **kwargs):
        return subprocess.Popen(self.command(program, args), env=self.env, **kwargs)

    def run(self, program, args, **kwargs):
        return subprocess.run(self.command(program, args), env=self.env, **kwargs)

    def close(self):
        if self.server:
            subprocess.run([self.server, "-k"], env=self.env, check=False,
                           stderr=subprocess.DEVNULL)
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
