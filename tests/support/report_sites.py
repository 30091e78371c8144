#!/usr/bin/env python3
"""The fatal report's call sites, from report_sites.txt beside this file.

    report_sites.py --check doc/messages.md

checks that the document's table of addresses lists exactly these sites, in
this order, with these descriptions; exit status 0 when it does."""

import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
FILE = os.path.join(HERE, "report_sites.txt")
LEAD = b" in line No line number in module DOVRIK   at address "


def load(path=FILE):
    """{site: (address, what fails there)}, in the file's order."""
    sites = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            if not line.strip() or line.startswith("#"):
                continue
            m = re.fullmatch(r"(\S+) +([0-9A-F]{4}:[0-9A-F]{4})  (.+)", line.rstrip("\n"))
            if not m or m.group(1) in sites:
                raise ValueError("%s: bad or repeated line %r" % (path, line))
            sites[m.group(1)] = (m.group(2), m.group(3))
    return sites


SITES = load()


def address(site):
    """The address, as bytes, that a report from that site shows."""
    try:
        return SITES[site][0].encode()
    except KeyError:
        raise KeyError("no report site %r in %s" % (site, FILE)) from None


def report(message, site):
    """The whole report line with its CR LF, as bytes."""
    if isinstance(message, str):
        message = message.encode("latin-1")
    return message + LEAD + address(site) + b"\r\n"


def readme_rows(path):
    """The rows (address, what fails there) of a document's table of sites."""
    rows = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            m = re.fullmatch(r"\| `([0-9A-F]{4}:[0-9A-F]{4})` \| (.+) \|", line.rstrip("\n"))
            if m:
                rows.append((m.group(1), m.group(2)))
    return rows


def main():
    if len(sys.argv) != 3 or sys.argv[1] != "--check":
        sys.exit(__doc__)
    want = list(SITES.values())
    got = readme_rows(sys.argv[2])
    if got == want:
        print("ok: %s lists the %d report sites" % (sys.argv[2], len(want)))
        return 0
    for row in [r for r in want if r not in got]:
        print("missing from %s: | `%s` | %s |" % ((sys.argv[2],) + row))
    for row in [r for r in got if r not in want]:
        print("not in %s: | `%s` | %s |" % ((FILE,) + row))
    if sorted(got) == sorted(want):
        print("the rows are out of order")
    return 1


if __name__ == "__main__":
    sys.exit(main())
