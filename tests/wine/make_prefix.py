#!/usr/bin/env python3
"""Makes the wine prefix DOVRIK_WINEPREFIX names, once (wine.make_prefix):
ctest's fixture for every wine test of a build tree, which share it.
Prints its size.  Exit 77 when wine is not installed."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import wine  # noqa: E402


def main():
    if wine.find_wine() is None:
        print("skipped: wine64 is not installed")
        return 77
    prefix = os.environ.get("DOVRIK_WINEPREFIX")
    if not prefix:
        print("DOVRIK_WINEPREFIX names no prefix")
        return 2
    try:
        wine.make_prefix(prefix)
    except wine.WineError as e:
        print("FAIL %s" % e)
        return 1
    print("wine prefix %s: %.0f MiB" % (prefix, wine.prefix_size(prefix) / 2**20))
    return 0


if __name__ == "__main__":
    sys.exit(main())
