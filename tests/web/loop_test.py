#!/usr/bin/env python3
"""The counting loop end to end, with real programs: page views of a fixture
registry go through nginx to the counter's workers, each from a source
address of its own in 127.0.0.0/8; rating-stats counts them from the queue,
one rating-build publishes, and gen_rating's catalogue page must list the
sites in the order of the views sent, by visitors and by visits, with the
counts sent. Robots and HEAD requests are sent too and must count nothing.
Where the site pages are built, one site's statistics page must show today's
numbers."""

import http.client
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

SOURCE = os.environ.get("GR_SOURCE_DIR", ".")
BIN = os.environ.get("GR_BIN_DIR", "./bin")
BROWSER = ("Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
           "Chrome/124.0.0.0 Safari/537.36")
ROBOT = "Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)"

# The fixture: site id -> (address, title, visitors, views of each visitor,
# distinct pages). By visitors the order is 3, 1, 4, 2; by visits 1, 2, 3, 4.
SITES = {
    1: ("http://alpha.example/", "Alpha site", 12, 9, 3),
    2: ("https://beta.example/", "Beta site", 5, 16, 2),
    3: ("http://gamma.example/", "Gamma site", 30, 2, 4),
    4: ("http://delta.example/", "Delta site", 7, 1, 1),
}
# Registered but never viewed: out of the lists.
IDLE = (5, "http://idle.example/", "Idle site")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run(args, env=None, timeout=60):
    done = subprocess.run(args, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          timeout=timeout)
    if done.returncode != 0:
        raise AssertionError(f"{args[0]} failed ({done.returncode}): {done.stdout.decode(errors='replace')}")
    return done.stdout.decode(errors="replace")


def fetch(url):
    try:
        with urllib.request.urlopen(url, timeout=10) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()


def view(port, site, visitor, page, robot=False, head=False):
    """One view of `page` of `site` by visitor number `visitor`, from the
    visitor's own address, as the snippet's script asks for the image."""
    address = f"127.{10 + site}.{visitor // 250}.{1 + visitor % 250}"
    url = SITES[site][0] + page
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10, source_address=(address, 0))
    try:
        query = "u=" + urllib.parse.quote(url, safe="") + "&s=1920x1080&d=24&j=1"
        conn.request("HEAD" if head else "GET", f"/c/{site}.gif?{query}",
                     headers={"User-Agent": ROBOT if robot else BROWSER,
                              "Referer": SITES[site][0], "Accept": "image/*"})
        answer = conn.getresponse()
        answer.read()
        return answer.status
    finally:
        conn.close()


def rows(page):
    """(site id, visitors, visits) of each row of a catalogue page, in order."""
    text = page.decode("koi8-r")
    return [(int(m.group(4)), int(m.group(1)), int(m.group(2))) for m in re.finditer(
        r'<td class=n>(\d+)</td><td class=n>(\d+)</td><td class=n>(\d+)</td>'
        r'<td><a href="/stat/(\d+)\.html"', text)]


class CountingLoop(unittest.TestCase):
    def setUp(self):
        scratch = tempfile.mkdtemp(prefix="gr-loop-test-")
        self.addCleanup(shutil.rmtree, scratch, True)
        self.home = os.path.join(scratch, "home")
        self.instance = os.path.join(scratch, "instance")
        os.makedirs(self.instance)
        # The tree, templates and icons of a sample home; the registry and
        # the counts are the fixture's alone.
        run([os.path.join(BIN, "rating-sample"), "--home", self.home, "--sites", "10",
             "--categories", "4"])
        with open(os.path.join(self.home, "conf/categories"), "rb") as f:
            category = f.readline().split(b"\t")[0].decode()
        imports = os.path.join(scratch, "sites.tsv")
        with open(imports, "w", encoding="utf-8") as f:
            for site, (url, title, *_) in SITES.items():
                f.write(f"{site}\t{category}\t{url}\t{title}\topen\n")
            f.write(f"{IDLE[0]}\t{category}\t{IDLE[1]}\t{IDLE[2]}\topen\n")
        self.port = free_port()
        self.counter_port = free_port()
        key = 0x53000000 + (self.port % 65536) * 16
        self.env = dict(os.environ, RATING_HOME=self.home, HITS_IPC_MODE="0600",
                        HITS_QUEUE_BYTES=str(4 << 20), HITS_SEM_KEY=hex(key),
                        HITS_QUEUE_KEY=hex(key + 1), HITS_COUNTERS_KEY=hex(key + 2))
        run([os.path.join(BIN, "rating-sites"), "--home", self.home, "import", imports], self.env)

        account = ["--user", "root", "--group", "root"] if os.getuid() == 0 else []
        script = os.path.join(SOURCE, "deploy/local-instance.sh")
        run(["bash", script, "write", "nginx", "--dir", self.instance, "--home", self.home,
             "--bin", os.path.join(BIN, "gen_rating"), "--port", str(self.port), "--workers", "2",
             "--counter-bin", os.path.join(BIN, "counter"), "--counter-port", str(free_port()),
             "--counter-workers", "2", "--counter-http-port", str(self.counter_port)] + account,
            self.env)
        self.addCleanup(lambda: subprocess.run([os.path.join(BIN, "hitq"), "-q", "remove"],
                                               env=self.env, capture_output=True))
        self.addCleanup(lambda: subprocess.run(["bash", script, "stop", "--dir", self.instance],
                                               env=self.env, capture_output=True))
        run(["bash", script, "start", "--dir", self.instance], self.env)

    def send_views(self):
        """The fixture's views, then robots and HEAD requests that must count
        nothing; the number of views that should count."""
        counted = 0
        for site, (_, _, visitors, each, pages) in SITES.items():
            for v in range(visitors):
                for k in range(each):
                    self.assertEqual(view(self.counter_port, site, v, f"p{(v + k) % pages}.html"), 200)
                    counted += 1
        for v in range(6):
            self.assertEqual(view(self.counter_port, 4, 100 + v, "p0.html", robot=True), 200)
            self.assertEqual(view(self.counter_port, 4, 200 + v, "p0.html", head=True), 200)
        return counted

    def test_views_become_the_order_of_the_catalogue(self):
        counted = self.send_views()
        # The workers hand their batches over within a second; the reader
        # takes what the queue holds each time it runs.
        today = time.strftime("%Y-%m-%d")
        stats = os.path.join(BIN, "rating-stats")
        deadline = time.monotonic() + 20
        total = 0
        while time.monotonic() < deadline:
            run([stats, "--once", "-q"], self.env)
            shown = run([stats, "show", "--day", today], self.env).splitlines()[2:]
            total = sum(int(line.split()[1]) for line in shown)
            if total >= counted:
                break
            time.sleep(0.5)
        self.assertEqual(total, counted)
        per_site = {int(line.split()[0]): [int(x) for x in line.split()[1:]] for line in shown}
        for site, (_, _, visitors, each, pages) in SITES.items():
            self.assertEqual(per_site[site][:3], [visitors * each, visitors, pages], site)

        run([os.path.join(BIN, "rating-build")], self.env)
        by_visitors = by_visits = []
        deadline = time.monotonic() + 15
        base = f"http://127.0.0.1:{self.port}/Rating_plain/All/Today"
        # A worker takes the new build after the answer that follows it, so
        # each of the two may give one answer of the build before: both
        # pages are asked until both show the sites.
        while time.monotonic() < deadline:
            status, page = fetch(base + "/Hosts/1.html")
            self.assertEqual(status, 200)
            by_visitors = rows(page)
            status, page = fetch(base + "/Hits/1.html")
            self.assertEqual(status, 200)
            by_visits = rows(page)
            if len(by_visitors) == len(SITES) and len(by_visits) == len(SITES):
                break
            time.sleep(0.2)
        expected = {site: (site, v, v * each) for site, (_, _, v, each, _) in SITES.items()}
        self.assertEqual(by_visitors, [expected[s] for s in (3, 1, 4, 2)])
        self.assertEqual(by_visits, [expected[s] for s in (1, 2, 3, 4)])

        # The statistics page of one site, where the site pages are served;
        # rating-site takes the new rating on its own reload.
        if not os.path.exists(os.path.join(BIN, "rating-site")):
            self.skipTest("no site pages in this build")
        deadline = time.monotonic() + 15
        text = ""
        while time.monotonic() < deadline and "Alpha site" not in text:
            status, page = fetch(f"http://127.0.0.1:{self.port}/stat/1.html")
            self.assertEqual(status, 200)
            text = page.decode("koi8-r")
            time.sleep(0.2)
        self.assertIn("Alpha site", text)
        # Today's visits, visitors and pages, in the table of today and in
        # today's line of the day table.
        today_row = "<td class=n>108</td><td class=n>12</td><td class=n>3</td>"
        self.assertRegex(text, r'(?s)<table class="rating today">.*?<tr>' + re.escape(today_row), text)
        self.assertIn(time.strftime("%Y-%m-%d") + '" data-value="108"', text)

    def test_the_simulators_views_count_as_many_visitors(self):
        """rating-visitors, bounded by --views: every view it sends without
        robots or HEAD requests is one hit, and its visitors' own addresses
        make many hosts of a site; with robots and HEAD requests only,
        nothing counts."""
        visitors = os.path.join(BIN, "rating-visitors")
        stats = os.path.join(BIN, "rating-stats")
        sent = run([visitors, "--home", self.home, "--port", str(self.counter_port), "--views", "400",
                    "--rate", "400", "--robots", "0", "--head", "0", "--popular", "2"], self.env)
        self.assertIn("400 views sent (0 robots, 0 HEAD), 0 failed", sent)
        run([visitors, "--home", self.home, "--port", str(self.counter_port), "--views", "100",
             "--rate", "400", "--robots", "50", "--head", "100"], self.env)
        today = time.strftime("%Y-%m-%d")
        deadline = time.monotonic() + 20
        counts = {}
        while time.monotonic() < deadline:
            run([stats, "--once", "-q"], self.env)
            shown = run([stats, "show", "--day", today], self.env).splitlines()[2:]
            counts = {int(line.split()[0]): [int(x) for x in line.split()[1:]] for line in shown}
            if sum(c[0] for c in counts.values()) >= 400:
                break
            time.sleep(0.5)
        # What a worker still holds is handed over within a second: a
        # robot's or HEAD request's hit would show in one more take.
        time.sleep(1.5)
        run([stats, "--once", "-q"], self.env)
        shown = run([stats, "show", "--day", today], self.env).splitlines()[2:]
        counts = {int(line.split()[0]): [int(x) for x in line.split()[1:]] for line in shown}
        self.assertEqual(sum(c[0] for c in counts.values()), 400)
        busiest = max(counts.values(), key=lambda c: c[1])
        self.assertGreater(busiest[1], 20, "the views came from too few addresses")
        self.assertLess(busiest[1], busiest[0], "no visitor came back")

if __name__ == "__main__":
    sys.exit(unittest.main())
