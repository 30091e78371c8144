#!/usr/bin/env python3
"""Checks the documents against the repository and the build.

    tools/check_docs.py --links              every relative link resolves
    tools/check_docs.py --limit              the limit's figures are the
                                             conformance table's
    tools/check_docs.py --dos REPORT         the DOS program's size and memory
                                             are those of the build's report
                                             (build-dos/dovrik-image.txt)

Exit status 0 when every check holds; each failure is one line."""

import glob
import os
import re
import sys

REPO = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))


def read(name):
    with open(os.path.join(REPO, name), encoding="utf-8") as f:
        return f.read()


def markdown_files():
    return ["README.md", "CONTRIBUTING.md"] + sorted(
        os.path.relpath(p, REPO) for p in glob.glob(os.path.join(REPO, "doc", "*.md")))


def prose(text):
    """The text less its code blocks and code spans, where links are none."""
    text = re.sub(r"^```.*?^```", "", text, flags=re.M | re.S)
    return re.sub(r"`[^`\n]*`", "", text)


def anchors(text):
    """The anchors of a document's headings, as GitHub makes them."""
    found = set()
    for heading in re.findall(r"^#{1,6} +(.+?) *$", re.sub(r"^```.*?^```", "", text, flags=re.M | re.S),
                              flags=re.M):
        slug = re.sub(r"[^\w\- ]", "", heading.replace("`", "").lower()).replace(" ", "-")
        n, base = 1, slug
        while slug in found:
            slug, n = "%s-%d" % (base, n), n + 1
        found.add(slug)
    return found


def check_links():
    problems = []
    for name in markdown_files():
        text = read(name)
        for target in re.findall(r"\]\(([^)\s]+)\)", prose(text)):
            if re.match(r"[a-z]+:", target):
                continue
            path, _, anchor = target.partition("#")
            where = os.path.normpath(os.path.join(os.path.dirname(name), path)) if path else name
            if not os.path.exists(os.path.join(REPO, where)):
                problems.append("%s: the link %s leads to no file" % (name, target))
            elif anchor and where.endswith(".md") and anchor not in anchors(read(where)):
                problems.append("%s: the link %s leads to no heading of %s" % (name, target, where))
    return problems


# The documents that give the limit, and the conformance cases that hold it.
LIMIT_DOCUMENTS = ["README.md", "doc/usage.md", "doc/dovrik.1", "packaging/dos/DOVRIK.DOC",
                   "packaging/windows/README.txt", "tests/support/messages.txt"]
LIMIT_CASES = {
    "short": r"case: ([\d,]+) users fit on every night$",
    "long": r"case: ([\d,]+) users fit on every night with 40-character paths$",
    "string space": r"case: ([\d,]+) users: out of string space",
}


def number(text):
    return int(text.replace(",", ""))


def check_limit():
    cases = read("tests/conformance/cases/run.txt")
    limit = {}
    for what, pattern in LIMIT_CASES.items():
        m = re.search(pattern, cases, re.M)
        if not m:
            return ["tests/conformance/cases/run.txt: no case of the %s limit (%s)" % (what, pattern)]
        limit[what] = number(m.group(1))
    # Each figure itself, the first board over it, and the round figure.
    allowed = {limit["short"], limit["short"] + 1, limit["long"], limit["long"] + 1,
               limit["string space"], round(limit["short"], -1)}
    problems = []
    for name in LIMIT_DOCUMENTS:
        text = read(name)
        given = {number(n) for n in re.findall(r"(?<![\d,.])(3,2\d\d)(?![\d,])", text)}
        for n in sorted(given - allowed):
            problems.append("%s: gives %s users, which no conformance case holds (%s)"
                            % (name, format(n, ","), ", ".join(format(a, ",") for a in sorted(allowed))))
        for what in ("short", "long"):
            if limit[what] not in given:
                problems.append("%s: does not give the %s-path limit, %s users"
                                % (name, what, format(limit[what], ",")))
    return problems


# Where the documents give the DOS program's figures: (document, pattern
# with the bytes as its last group and, where it has one, the KB first,
# what of the report it gives).
DOS_FIGURES = [
    ("README.md", r"about (\d+) KB of free conventional\s+memory \(([\d,]+) bytes", "need"),
    ("README.md", r"about (\d+) KB, ([\d,]+) bytes, give it full speed", "full"),
    ("doc/dos.md", r"About (\d+) KB of free conventional memory to run \(([\d,]+) bytes", "need"),
    ("doc/dos.md", r"`DOVRIK.EXE` itself is ([\d,]+) bytes", "size"),
    ("doc/dos.md", r"About (\d+) KB\s+\(([\d,]+) bytes, 32 KB more\) give it full speed", "full"),
    ("packaging/dos/DOVRIK.DOC", r"About (\d+) KB of free conventional memory \(([\d,]+) bytes\)", "need"),
    ("packaging/dos/DOVRIK.DOC", r"About\s+(\d+) KB \(([\d,]+) bytes\) give it full speed", "full"),
]


def dos_report(path):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    m = re.search(r"DOVRIK\.EXE: (\d+) bytes;.*the program needs (\d+) bytes.*; (\d+) give it", text, re.S)
    if not m:
        raise ValueError("%s: not a size report of cmake/dos-image.cmake" % path)
    return {"size": int(m.group(1)), "need": int(m.group(2)), "full": int(m.group(3))}


def check_dos(report):
    figures = dos_report(report)
    problems = []
    for name, pattern, what in DOS_FIGURES:
        matches = re.findall(pattern, read(name))
        if not matches:
            problems.append("%s: no longer gives the %s figure where this check looks (%s)"
                            % (name, what, pattern))
        for m in matches:
            m = m if isinstance(m, tuple) else (m,)
            given = number(m[-1])
            if given != figures[what]:
                problems.append("%s: gives %s bytes for the %s, the build's report %s"
                                % (name, format(given, ","), what, format(figures[what], ",")))
            if len(m) == 2 and abs(int(m[0]) - given / 1024) > 1:
                problems.append("%s: about %s KB is not %s bytes" % (name, m[0], format(given, ",")))
    return problems


def main():
    args = sys.argv[1:]
    if args == ["--links"]:
        problems, what = check_links(), "every relative link of %d documents resolves" % len(markdown_files())
    elif args == ["--limit"]:
        problems, what = check_limit(), "the limit's figures are the conformance table's"
    elif len(args) == 2 and args[0] == "--dos":
        if not os.path.exists(args[1]):
            print("skipped: no size report %s (tools/build_dos.sh makes it)" % args[1])
            return 77
        problems, what = check_dos(args[1]), "the DOS program's figures are the build's"
    else:
        sys.exit(__doc__)
    for p in problems:
        print(p)
    if not problems:
        print("ok: " + what)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
