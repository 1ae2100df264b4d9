#!/usr/bin/env python3
"""Every tool answers its command line by the same rule: --help prints the
usage on standard output and exits 0; a usage error exits 2, names what is
wrong (an unknown option as unknown, a bad value with its option and what it
takes) and shows the tool's usage line on standard error; a failure of the
work exits 1. One table of cases over all the tools, each run in a scratch
home with a small tree (nothing here needs a queue or a server)."""

import os
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.environ.get("GR_SOURCE_DIR", ".")
BIN = os.environ.get("GR_BIN_DIR", "./bin")

# tool, arguments ({home} is the scratch home), exit status, text the
# output must hold (standard error for status 2, else either stream).
CASES = [
    ("rating-build", ["--bogus"], 2, "unknown option --bogus"),
    ("rating-build", ["--every"], 2, "--every needs a value"),
    ("rating-build", ["--every", "0"], 2, "--every takes 1 to 86400 seconds, not 0"),
    ("rating-build", ["--day", "yesterday"], 2, "--day takes a date YYYY-MM-DD, not yesterday"),
    ("rating-sample", ["--bogus", "1"], 2, "unknown option --bogus"),
    ("rating-sample", ["--home", "{home}/s", "--sites", "ten"], 2,
     "--sites takes a whole number, not ten"),
    ("rating-sample", [], 2, "--home is required"),
    ("rating-dump", ["--bogus"], 2, "unknown option --bogus"),
    ("rating-dump", ["--home", "{home}", "category", "0", "--sort", "Size"], 2,
     "--sort takes Hosts, Hits or ABC, not Size"),
    ("rating-dump", ["--home", "{home}/none", "tree"], 1, "cannot load"),
    ("rating-visitors", ["--bogus"], 2, "unknown option --bogus"),
    ("rating-visitors", ["--home", "{home}", "--port", "http"], 2,
     "--port takes a whole number from 1 to 65535, not http"),
    ("rating-visitors", ["--home", "{home}/none", "--port", "9"], 1, "holds no site"),
    ("rating-sites", ["--bogus"], 2, "unknown option --bogus"),
    ("rating-sites", ["--home", "{home}", "frobnicate"], 2, "unknown command frobnicate"),
    ("rating-sites", ["--home", "{home}", "add", "--bogus", "x"], 2, "add: unknown option --bogus"),
    ("rating-sites", ["--home", "{home}", "add", "--url"], 2, "add: --url needs a value"),
    ("rating-sites", ["--home", "{home}", "approve", "abc"], 2,
     "approve: expected a request number from 1 to 999999999, not abc"),
    ("rating-sites", ["--home", "{home}", "approve", "5"], 1, "no pending request 5"),
    ("rating-sites", ["--home", "{home}", "remove", "x"], 2,
     "remove: expected a site identifier from 1 to 699999, not x"),
    ("rating-sites", ["--home", "{home}", "add", "--url", "http://a.example/", "--title", "",
                      "--category", "news"], 1, "title: empty"),
    ("rating-sites", ["--home", "{home}", "changes", "7"], 2, "changes takes no arguments"),
    ("rating-sites", ["--home", "{home}", "change", "accept", "7"], 2,
     "change needs approve SITE or reject SITE --reason TEXT"),
    ("rating-sites", ["--home", "{home}", "change", "approve", "x"], 2,
     "change approve: expected a site identifier from 1 to 699999, not x"),
    ("rating-sites", ["--home", "{home}", "change", "approve", "7", "now"], 2,
     "change approve takes only SITE"),
    ("rating-sites", ["--home", "{home}", "change", "reject", "7"], 2,
     "change reject needs SITE --reason TEXT"),
    ("rating-sites", ["--home", "{home}", "change", "reject", "7", "--reason", " "], 2,
     "change reject: --reason needs a text, mailed to the owner"),
    ("rating-sites", ["--home", "{home}", "change", "approve", "7"], 1,
     "no change request for site 7"),
    ("rating-stats", ["--bogus"], 2, "unknown option --bogus"),
    ("rating-stats", ["--once", "--now", "abc"], 2,
     "--now takes seconds since 1970, a whole number above 0, not abc"),
    ("rating-stats", ["show", "--day", "someday"], 2,
     "show: --day takes a date YYYY-MM-DD, not someday"),
    ("rating-publish", ["--bogus"], 2, "unknown option --bogus"),
    ("rating-publish", ["--hosts"], 2, "--hosts needs a value"),
    ("rating-publish", ["--hosts", "{home}/hosts", "--tries", "x"], 2,
     "--tries takes a whole number above 0, not 'x'"),
    ("hitq", ["frobnicate"], 2, "unknown command frobnicate"),
    ("hitq", ["drain", "--max", "x"], 2, "drain: --max needs a whole number of 0 or more, not 'x'"),
]

TOOLS = sorted({c[0] for c in CASES})


def program(tool):
    if tool == "rating-publish":
        return ["bash", os.path.join(SOURCE, "publish", "rating-publish")]
    return [os.path.join(BIN, tool)]


class ToolsAnswerAlike(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory(prefix="gr-usage-")
        cls.home = cls.scratch.name
        os.makedirs(os.path.join(cls.home, "conf"))
        os.makedirs(os.path.join(cls.home, "logs"))
        os.makedirs(os.path.join(cls.home, "stat"))
        with open(os.path.join(cls.home, "conf", "categories"), "wb") as f:
            f.write("0\t0\t0\tAll\tВсе\n10\t0\t0\tnews\tНовости\n".encode("koi8-r"))
        # Nothing of the queue the tools might touch is the machine's.
        cls.env = dict(os.environ, RATING_HOME=cls.home, HITS_SEM_KEY="0x5EED0001",
                       HITS_QUEUE_KEY="0x5EED0002", HITS_COUNTERS_KEY="0x5EED0003")

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def run_tool(self, tool, args):
        args = [a.replace("{home}", self.home) for a in args]
        return subprocess.run(program(tool) + args, capture_output=True, text=True,
                              env=self.env, timeout=60, stdin=subprocess.DEVNULL)

    def test_help_exits_0_on_standard_output(self):
        for tool in TOOLS:
            with self.subTest(tool=tool):
                r = self.run_tool(tool, ["--help"])
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn("usage: " + tool, r.stdout)
                self.assertEqual(r.stderr, "")

    def test_each_case_answers_by_the_rule(self):
        for tool, args, status, says in CASES:
            with self.subTest(tool=tool, args=args):
                r = self.run_tool(tool, args)
                self.assertEqual(r.returncode, status, r.stdout + r.stderr)
                if status == 2:
                    self.assertIn(f"{tool}: {says}\n", r.stderr)
                    # The usage line follows what was wrong.
                    self.assertIn("\nusage: " + tool, r.stderr)
                    self.assertNotIn("missing value after", r.stderr)
                else:
                    self.assertIn(says, r.stdout + r.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
