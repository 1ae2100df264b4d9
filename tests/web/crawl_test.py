#!/usr/bin/env python3
"""Not one dead link: the demo catalogue at a small size, crawled from its
front page by a real crawler (wget --spider -r), bounded in depth, pages and
time. Every internal link must answer 200: the catalogue's pages, the
statistics pages, search, joining, help, the catalogue view and the icons.
Member sites' own addresses are other hosts, which the crawler does not
follow."""

import os
import re
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from demo_test import LOOP, free_port, workers_of  # noqa: E402

SOURCE = os.environ.get("GR_SOURCE_DIR", ".")
BIN = os.environ.get("GR_BIN_DIR", "./bin")
DEPTH = 5
MAX_PAGES = 4000
SECONDS = 120


class DeadLinks(unittest.TestCase):
    def start_demo(self, home):
        """The demo on a free port with the simulator off; its port, or None."""
        port = free_port()
        env = dict(os.environ, PORT=str(port), SITES="300", CATEGORIES="8", WORKERS="2",
                   HOME_DIR=home, GR_DEMO_BIN=BIN, VIEWS_PER_SECOND="0")
        demo = subprocess.Popen(
            ["bash", os.path.join(SOURCE, "scripts/demo.sh")], env=env,
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True,
            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))

        def stop():
            if demo.poll() is None:
                os.killpg(demo.pid, signal.SIGINT)
                try:
                    demo.communicate(timeout=30)
                except subprocess.TimeoutExpired:
                    os.killpg(demo.pid, signal.SIGKILL)
                    demo.wait()
            for name in LOOP:
                for pid in workers_of(os.path.realpath(home), name) if os.path.isdir(home) else []:
                    os.kill(pid, signal.SIGKILL)
        self.addCleanup(stop)

        output = b""
        deadline = time.monotonic() + 90
        while time.monotonic() < deadline:
            line = demo.stdout.readline()
            if not line:
                break
            output += line
            if b"The catalogue is at" in line:
                return port, output
        return None, output

    def test_every_internal_link_answers_200(self):
        scratch = tempfile.TemporaryDirectory(prefix="gr-crawl-test-")
        self.addCleanup(scratch.cleanup)
        for _ in range(3):
            port, output = self.start_demo(os.path.join(scratch.name, "home"))
            if port or b"already in use" not in output:
                break
        self.assertIsNotNone(port, output.decode(errors="replace"))

        log = os.path.join(scratch.name, "wget.log")
        crawl = subprocess.run(
            ["timeout", str(SECONDS), "wget", "--spider", "--recursive", f"--level={DEPTH}",
             "--no-directories", "--execute", "robots=off", "--tries=1", "--timeout=10",
             "--output-file", log, f"http://127.0.0.1:{port}/"],
            cwd=scratch.name)
        with open(log, errors="replace") as f:
            text = f.read()
        self.assertNotEqual(crawl.returncode, 124, "the crawl took longer than %d s" % SECONDS)

        requested = set(re.findall(rf"^--[-0-9: ]+--  http://127\.0\.0\.1:{port}(\S*)$", text, re.M))
        self.assertLess(len(requested), MAX_PAGES)
        broken = re.search(r"^Found (\d+) broken links?\.\n\n(.*?)\n\n", text, re.M | re.S)
        self.assertIsNone(broken, broken and f"{broken.group(1)} broken links:\n{broken.group(2)}")
        self.assertEqual(crawl.returncode, 0, text[-3000:])

        # The crawl reached every kind of page, so a page that lost its
        # links cannot pass for one without dead ones.
        for kind in (r"/Rating_plain/All/Today/Hosts/1\.html", r"/Rating_plain/[\w-]+/Week/Hits/",
                     r"/stat/\d+\.html", r"/catalog/\d+\.html", r"/search\.html",
                     r"/register\.html", r"/help\.html", r"/i/\w+\.gif"):
            self.assertTrue(any(re.fullmatch(kind + ".*", url) for url in requested),
                            f"no link to {kind} was crawled")
        # No request left loopback: member sites are other hosts.
        self.assertNotRegex(text, r"^--[-0-9: ]+--  https?://(?!127\.0\.0\.1:%d)" % port)


if __name__ == "__main__":
    sys.exit(unittest.main())
