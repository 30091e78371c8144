#!/usr/bin/env python3
"""What a ctest JUnit report (ctest --output-junit) says went wrong, for
tools/test.sh and tools/test_as_user.sh: one line a test that failed,
"failed<TAB>NAME", and two a test that was skipped, "left<TAB>NAME:" and
"left<TAB>  skipped: REASON", the reason being the line of its output that
starts "skipped" (a test that exits 77) or GoogleTest's GTEST_SKIP message.

    ctest_report.py REPORT
"""

import sys
import xml.etree.ElementTree as ET


def main():
    for case in ET.parse(sys.argv[1]).getroot().iter("testcase"):
        if case.get("status") == "fail" or case.find("failure") is not None:
            print("failed\t%s" % case.get("name"))
            continue
        if case.get("status") != "notrun" and case.find("skipped") is None:
            continue
        out = (case.findtext("system-out") or "").splitlines()
        why = "skipped"
        for i, line in enumerate(out):
            if line.lower().startswith("skipped"):
                why = line
            elif line.endswith(": Skipped") and i + 1 < len(out):  # GoogleTest's GTEST_SKIP
                why = "skipped: " + out[i + 1]
        print("left\t%s:" % case.get("name"))
        print("left\t  " + why)


if __name__ == "__main__":
    main()
