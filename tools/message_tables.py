#!/usr/bin/env python3
"""Writes the message tables of the manuals from tests/support/messages.txt.

    tools/message_tables.py            rewrite each document's table in place
    tools/message_tables.py --check    exit 1 when a table differs from it

Each document holds its table between a line containing @MESSAGES@ and one
containing @END MESSAGES@ (in an HTML or roff comment where the format has
one; release.sh drops the bare marker lines from the plain-text manuals).
Every document gets the rows of its own platform, doc/messages.md those of
all three, a row a platform where they differ."""

import os
import re
import sys
import textwrap

REPO = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
DATA = os.path.join(REPO, "tests", "support", "messages.txt")
PLATFORMS = ("linux", "dos", "windows")
NAMES = {"linux": "Linux", "dos": "DOS", "windows": "Windows"}
BEGIN, END = "@MESSAGES@", "@END MESSAGES@"


def joined(text, line):
    """Text and its continuation line, two blanks after a sentence's end."""
    return text + ("  " if text.endswith(".") else " ") + line.strip()


def load(path=DATA):
    """[(message, exit, [(platforms, cause)])], in the file's order."""
    entries, entry, key = [], None, None
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip("\n")
            where = "%s:%d" % (path, number)
            if line.startswith("#"):
                continue
            if not line.strip():
                key = None
                continue
            if line.startswith(" "):
                if key is None:
                    raise ValueError(where + ": a continuation with nothing to continue")
                if key == "causes":
                    platforms, cause = entry["causes"][-1]
                    entry["causes"][-1] = (platforms, joined(cause, line))
                else:
                    entry[key] = joined(entry[key], line)
                continue
            field, sep, value = line.partition(": ")
            if not sep:
                raise ValueError(where + ": not a field: %r" % line)
            if field == "message":
                entry = {"message": value, "exit": None, "causes": []}
                entries.append(entry)
                key = "message"
            elif entry is None:
                raise ValueError(where + ": %s before any message" % field)
            elif field == "exit":
                entry["exit"], key = value, "exit"
            else:
                platforms = PLATFORMS if field == "all" else tuple(field.split())
                taken = [p for _, ps in entry["causes"] for p in ps]
                if any(p not in PLATFORMS for p in platforms) or set(platforms) & set(taken):
                    raise ValueError(where + ": unknown or repeated platform in %r" % field)
                entry["causes"].append((platforms, value))
                key = "causes"
    for e in entries:
        if e["exit"] is None or not e["causes"]:
            raise ValueError("%s: %r needs an exit: and a cause" % (path, e["message"]))
    return [(e["message"], e["exit"], e["causes"]) for e in entries]


def for_platform(entries, platform):
    """[(message, exit, cause)] of the messages that platform gives."""
    return [(m, x, c) for m, x, causes in entries for ps, c in causes if platform in ps]


def markdown(entries):
    rows = ["| message | exit code | platform | cause |", "|---|---|---|---|"]
    for message, code, causes in entries:
        shown = message if message.startswith("(") else "`%s`" % message
        for platforms, cause in causes:
            where = "all" if platforms == PLATFORMS else ", ".join(NAMES[p] for p in platforms)
            rows.append("| %s | %s | %s | %s |" % (shown, code, where, cause))
    return rows


def plain(entries, platform, word):
    """The 79-column text of DOVRIK.DOC and README.txt."""
    lines = []
    for message, code, cause in for_platform(entries, platform):
        head = message if message.startswith("(") else '"%s"' % message
        code = "%s %s" % (word, code) if code[0].isdigit() or code[0] == "-" else code
        label = "  %s  [%s]" % (head, code)
        lines += [label] if len(label) <= 79 else textwrap.wrap(
            head, 79, initial_indent="  ", subsequent_indent="  ", break_on_hyphens=False) + ["    [%s]" % code]
        lines += textwrap.wrap(cause, 79, initial_indent="      ", subsequent_indent="      ",
                               break_on_hyphens=False)
        lines.append("")
    return lines[:-1]


def roff_text(text):
    text = text.replace("\\", "\\e")
    text = re.sub(r"(^|[\s(])-(?=\d)", r"\1\\-", text)
    return "\\&" + text if text[:1] in ".'" else text


def roff(entries):
    lines = []
    for message, code, cause in for_platform(entries, "linux"):
        lines.append(".TP")
        if message.startswith("("):
            lines.append(roff_text(message))
        else:
            lines.append('.B "%s"' % roff_text(message).replace('"', '""'))
        status = "exit status %s" % code if code[0].isdigit() else "exit status: " + code
        lines.append(roff_text("(%s) %s" % (status, cause)))
    return lines


DOCUMENTS = [
    ("doc/messages.md", lambda e: markdown(e)),
    ("packaging/dos/DOVRIK.DOC", lambda e: plain(e, "dos", "errorlevel")),
    ("packaging/windows/README.txt", lambda e: plain(e, "windows", "exit code")),
    ("doc/dovrik.1", lambda e: roff(e)),
]


def rewritten(path, table):
    """The document's text with its table replaced, or None without markers."""
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    begins = [i for i, l in enumerate(lines) if BEGIN in l and END not in l]
    ends = [i for i, l in enumerate(lines) if END in l]
    if len(begins) != 1 or len(ends) != 1 or ends[0] < begins[0]:
        return None
    return "\n".join(lines[:begins[0] + 1] + table + lines[ends[0]:])


def main():
    check = sys.argv[1:] == ["--check"]
    if sys.argv[1:] not in ([], ["--check"]):
        sys.exit(__doc__)
    entries = load()
    status = 0
    for name, render in DOCUMENTS:
        path = os.path.join(REPO, name)
        text = rewritten(path, render(entries))
        if text is None:
            print("%s: needs one line with %s and, after it, one with %s" % (name, BEGIN, END))
            status = 1
            continue
        with open(path, encoding="utf-8") as f:
            current = f.read()
        if text == current:
            print("ok: %s" % name)
        elif check:
            print("%s: its message table is not the one tests/support/messages.txt gives; "
                  "run tools/message_tables.py" % name)
            status = 1
        else:
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
            print("wrote %s" % name)
    return status


if __name__ == "__main__":
    sys.exit(main())
