#!/usr/bin/env python3
"""The table form of the case files: a table's rows must read as the cases
written out one by one, and a table that cannot mean what it says must be
refused with the line that says it.

    python3 tests/conformance/test_tables.py
"""

import os
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run_cases  # noqa: E402


def fields(case):
    """Everything a case holds that the run and the checks read, with its
    contents rendered to bytes."""
    layout = [tuple(run_cases.render(x) if i == 2 and op[0] == "file" else x
                    for i, x in enumerate(op)) for op in case.layout]
    return dict(name=case.name, args=case.args, layout=layout, stdout=case.stdout,
                exit=case.exit, same_files=case.same_files, skip_on=case.skip_on,
                open_files=case.open_files, nights=case.nights, holds=case.holds,
                expects={p: run_cases.render(s) for p, s in case.expects.items()})


class TableTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.defines = {}
        run_cases.parse_file(os.path.join(run_cases.CASES_DIR, run_cases.DEFINES_FILE),
                             self.defines)

    def tearDown(self):
        self.dir.cleanup()

    def parse(self, text):
        path = os.path.join(self.dir.name, "cases.txt")
        with open(path, "w", encoding="latin-1") as f:
            f.write(text)
        return run_cases.parse_file(path, dict(self.defines))

    def refuses(self, text, message, line):
        with self.assertRaises(run_cases.CaseError) as caught:
            self.parse(text)
        self.assertIn(message, str(caught.exception))
        self.assertIn("cases.txt:%d:" % line, str(caught.exception))

    def test_rows_read_as_the_cases_written_out(self):
        table = self.parse(
            "table: number {word}\n"
            "columns: word level\n"
            "args: node1 tessaly {word}\n"
            "users: node1/mwork/users.dat\n"
            "    555-000-0001  {level-1}\n"
            "    555-000-0002  {level}\n"
            "    555-000-0003  {level+1}\n"
            "file: tessaly/phones.dat =\n"
            "stdout: {progress}\n"
            "exit: 0\n"
            "expect: tessaly/phones.dat = 555-000-0002\\r\\n555-000-0003\\r\\n\n"
            "row: 20      20\n"
            "row: -0.6    -1\n"
            "    skip-on: dosbox (a reason)\n")
        written = self.parse(
            "case: number 20\n"
            "args: node1 tessaly 20\n"
            "users: node1/mwork/users.dat\n"
            "    555-000-0001  19\n"
            "    555-000-0002  20\n"
            "    555-000-0003  21\n"
            "file: tessaly/phones.dat =\n"
            "stdout: {progress}\n"
            "exit: 0\n"
            "expect: tessaly/phones.dat = 555-000-0002\\r\\n555-000-0003\\r\\n\n"
            "\n"
            "case: number -0.6\n"
            "args: node1 tessaly -0.6\n"
            "users: node1/mwork/users.dat\n"
            "    555-000-0001  -2\n"
            "    555-000-0002  -1\n"
            "    555-000-0003  0\n"
            "file: tessaly/phones.dat =\n"
            "stdout: {progress}\n"
            "exit: 0\n"
            "expect: tessaly/phones.dat = 555-000-0002\\r\\n555-000-0003\\r\\n\n"
            "skip-on: dosbox (a reason)\n")
        self.assertEqual([fields(c) for c in table], [fields(c) for c in written])
        self.assertEqual([c.where.rsplit("/", 1)[-1] for c in table],
                         ["cases.txt:12", "cases.txt:13"])

    def test_the_last_column_takes_the_rest_and_values_feed_defines(self):
        table = self.parse(
            "table: level {word}: {message}\n"
            "columns: word at message\n"
            "args: node1 tessaly {word}\n"
            "stdout: {report {at} {message}}\n"
            "exit: 255\n"
            "row: 1.5%    level.percent    Type mismatch\n")
        written = self.parse(
            "case: level 1.5%: Type mismatch\n"
            "args: node1 tessaly 1.5%\n"
            "stdout: \\r\\nType mismatch in line No line number in module DOVRIK"
            "   at address {site level.percent}\\r\\n\n"
            "exit: 255\n")
        self.assertEqual([fields(c) for c in table], [fields(c) for c in written])

    def test_a_table_ends_where_a_case_begins(self):
        cases = self.parse(
            "table: t {w}\ncolumns: w\nargs: {w}\nstdout:\nexit: 0\nrow: a\n"
            "case: alone\nargs: b\nstdout:\nexit: 1\n")
        self.assertEqual([(c.name, c.args, c.exit) for c in cases],
                         [("t a", [b"a"], 0), ("alone", [b"b"], 1)])

    def test_long_names_are_cut_and_told_apart(self):
        long = "1.4999999999999998889776975374843459576368331909179687"
        cases = self.parse(
            "table: number {w}\ncolumns: w\nargs: {w}\nstdout:\nexit: 0\n"
            "row: %s5\nrow: %s4\nrow: 0.4999999999999999722444243843710864894\n"
            % (long, long))
        self.assertEqual([c.name for c in cases],
                         ["number 1.49999999999999988897769753748434595...",
                          "number 1.49999999999999988897769753748434595... (2)",
                          "number 0.4999999999999999722444243843710864894"])

    def test_a_repeated_row_is_refused(self):
        path = os.path.join(self.dir.name, "cases.txt")
        with open(path, "w") as f:
            f.write("table: t {w}\ncolumns: w\nargs: {w}\nstdout:\nexit: 0\nrow: a\nrow: a\n")
        with self.assertRaisesRegex(run_cases.CaseError, "used twice"):
            run_cases.load_cases([path])

    def test_mistakes_are_refused_at_their_line(self):
        head = "table: t {w}\ncolumns: w n\nargs: {w} {n}\nstdout:\nexit: 0\n"
        self.refuses(head + "row: a\n", "wants 2 values", 6)
        self.refuses(head + "row: a 1\nexit: 1\n", "above its rows", 7)
        self.refuses(head + "row: a 1\n    exit\n", "'field: value' below the row", 6)
        self.refuses("table: t {w}\ncolumns: w n\nargs: {w}\nstdout:\nexit: 0\nrow: a 1\n",
                     "column n stands nowhere", 6)
        self.refuses("table: t\ncolumns: w\nargs: {w+1}\nstdout:\nexit: 0\nrow: a\n",
                     "'a' is not a number", 6)
        self.refuses("table: t\ncolumns: w\nargs: {w}\nexit: 0\nrow: a\n",
                     "gives no stdout:", 5)
        self.refuses("table: t\nargs: a\nstdout:\nexit: 0\nrow: a\n",
                     "needs columns:", 5)
        self.refuses("table: t\nargs: a\ncolumns: w\n", "right below table:", 3)
        self.refuses("table: t\ncolumns: site\n", "would hide {site}", 2)
        self.refuses("table: t\ncolumns: progress\n", "would hide {progress}", 2)
        self.refuses("table: t\ncolumns: Word\n", "lower-case letters only", 2)


if __name__ == "__main__":
    unittest.main()
