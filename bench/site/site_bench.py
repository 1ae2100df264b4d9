#!/usr/bin/env python3
"""Cost of rating-site's pages behind nginx, measured with wrk on loopback in
one run against a catalogue page from gen_rating in the same instance (one
worker each, one connection):

  1. a site's statistics page (/stat/ID.html: 30 day files, the chart and
     the table, and every section of details: 30 detail files with full
     lists of 50 pages and 50 referrers, 12 month files) against the
     catalogue's 150-row page: at most 2 times its cost;
  2. the first page of search results for a 1, 2 and 3 word query over the
     whole home, and for 3 words that never occur together, against the
     same catalogue page: at most 1.0 times its cost;
  3. the time from a rating-site worker's start (site records, search index
     and catalogue) to its first answer, printed, not judged;
  4. with 4 rating-site workers on the socket and 4 clients: from a publish
     (the builder's search index and catalogue replaced, the stamps moved),
     and from a change of conf/sites, to the answers that follow, against
     a normal answer (the median of the same page before): at most +50 ms
     for the slowest; and the 4 workers' total PSS against one worker's RSS:
     at most 1.5 times.

Nothing is written into HOME: the benchmark serves an overlay home whose
conf/ files are links to HOME's (conf/sites a copy) and whose stat/rating
holds links to HOME's files plus the search index and catalogue a build
writes (site-files makes them, as HOME's sample tool did not), with day
files of its own for the measured site and the sample templates.

  site_bench.py --build BUILD_DIR --home HOME [--seconds S] [--rounds R] [--smoke]
"""

import argparse
import datetime
import http.client
import os
import shutil
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "web"))
import web_bench  # noqa: E402  (its instance, wrk and helpers)

SOURCE = os.path.dirname(os.path.dirname(HERE))
SLOT, SLOT_FLAGS = 403, 8


def open_site(pages_path):
    """The first site of the pages file with open statistics."""
    with open(pages_path, "rb") as f:
        f.seek(4)
        for i in range(0, 5000):
            slot = f.read(SLOT)
            if len(slot) < SLOT:
                break
            sid = struct.unpack_from("<i", slot, 0)[0]
            if sid != 0 and slot[SLOT_FLAGS] & 1:
                return sid
    web_bench.fail("no site with open statistics among the first slots")


def write_day_files(days_dir, site):
    """30 day files up to today with counts for `site` (entries up to it only)."""
    os.makedirs(days_dir)
    today = datetime.date.today()
    for back in range(30):
        d = today - datetime.timedelta(days=back)
        day = d.year * 10000 + d.month * 100 + d.day
        n = site + 1
        header = struct.pack("<IIiiII8x", 0x59414452, 1, day, n, 0 if back == 0 else 1,
                             int(time.time()))
        body = bytearray(16 * n)
        struct.pack_into("<iiii", body, 16 * site, 1000 + back, 500 + back, 40, 300)
        with open(os.path.join(days_dir, "%d.day" % day), "wb") as f:
            f.write(header + bytes(body))


def write_detail_files(days_dir, site):
    """30 detail files (days/YYYYMMDD.details) up to today, each with the
    site's record at its largest: 50 pages and 50 referrers of long names,
    in the layout of stats/day_details.h."""
    today = datetime.date.today()
    for back in range(30):
        d = today - datetime.timedelta(days=back)
        day = d.year * 10000 + d.month * 100 + d.day
        hours = [10 + h for h in range(24)]
        fixed = struct.pack("<II", site, sum(hours)) + struct.pack("<24I", *hours)
        fixed += struct.pack("<5I", 40, 80, 120, 60, 20) + struct.pack("<2I", 300, 20)
        fixed += struct.pack("<2I", 100, 80) + struct.pack("<2I", 90, 60)
        fixed += struct.pack("<8I", 40, 30, 5, 4, 3, 2, 1, 1)
        fixed += struct.pack("<II", sum(hours), 170) + struct.pack("<BBH", 50, 50, 0)
        entries = b""
        for i in range(50):
            name = ("/section-%02d/a-rather-long-page-name-of-the-site.html" % i)[:52].encode()
            entries += struct.pack("<IIB", 500 - i, i % 3, len(name)) + name
        for i in range(50):
            name = ("referring-host-number-%02d.example.org" % i).encode()
            entries += struct.pack("<IIB", 200 - i, 0, len(name)) + name
        header = struct.pack("<IIiIIIII", 0x54454452, 1, day, 1, 0 if back == 0 else 1,
                             int(time.time()), 50, 0)
        index = struct.pack("<IQ", site, 32 + 12)
        with open(os.path.join(days_dir, "%d.details" % day), "wb") as f:
            f.write(header + index + fixed + entries)


def write_month_files(stat_dir, site):
    """12 month files (months/YYYYMM.month) up to this month with the site's totals."""
    months = os.path.join(stat_dir, "months")
    os.makedirs(months)
    today = datetime.date.today()
    m = today.year * 12 + today.month - 1
    for back in range(12):
        month = ((m - back) // 12) * 100 + (m - back) % 12 + 1
        header = struct.pack("<IIiiiiII", 0x4E4F4D52, 1, month, site + 1, month * 100 + 28, 28,
                             int(time.time()), 0)
        body = bytearray(12 * (site + 1))
        struct.pack_into("<iii", body, 12 * site, 30000 + back, 15000, 9000)
        with open(os.path.join(months, "%06d.month" % month), "wb") as f:
            f.write(header + bytes(body))


def skeleton_www(work):
    """The sample templates in KOI8-R, as rating-sample copies them."""
    out = os.path.join(work, "www")
    src = os.path.join(SOURCE, "tools", "sample-home", ".www")
    for root, _, files in os.walk(src):
        for name in files:
            path = os.path.join(root, name)
            target = os.path.join(out, os.path.relpath(path, src))
            os.makedirs(os.path.dirname(target), exist_ok=True)
            data = open(path, "rb").read()
            if name.endswith(".html"):
                data = data.decode("utf-8").encode("koi8-r", errors="replace")
            open(target, "wb").write(data)
    return out


def link_or_copy_tree(source, target):
    """A directory of links to the files of `source` (copies across file
    systems): renames into it never touch `source`."""
    os.makedirs(target)
    for name in os.listdir(source):
        src = os.path.join(os.path.realpath(source), name)
        if not os.path.isfile(src):
            continue
        try:
            os.link(src, os.path.join(target, name))
        except OSError:
            shutil.copy2(src, os.path.join(target, name))


def site_files(bin_dir, home):
    """The builder's search index and catalogue, written into the home's build."""
    web_bench.run([os.path.join(bin_dir, "site-files"), "--home", home,
                   "--out", os.path.join(home, "stat", "rating")], timeout=600)


def move_stamps(home):
    rating = os.path.join(home, "stat", "rating")
    stamp = max(os.stat(os.path.join(rating, "hits-" + p)).st_mtime
                for p in ("Today", "Week", "Month", "Average")) + 1
    stamp = max(stamp, time.time())
    for p in ("Today", "Week", "Month", "Average"):
        os.utime(os.path.join(rating, "hits-" + p), (stamp, stamp))


def loads_logged(home):
    log = os.path.join(home, "logs", "rating-site.log")
    try:
        text = open(log, errors="replace").read()
    except OSError:
        return []
    return [line for line in text.splitlines() if "search index of" in line]


class SiteWorkers:
    """`count` rating-site workers on the instance's rating-site socket, in
    place of the one the instance started."""

    def __init__(self, inst, bin_dir, count):
        pid_file = os.path.join(inst.dir, "site-workers.pid")
        with open(pid_file) as f:
            for pid in f.read().split():
                os.kill(int(pid), 15)
        os.remove(pid_file)
        sock_path = os.path.join(inst.dir, "rating-site.sock")
        time.sleep(0.3)
        if os.path.exists(sock_path):
            os.remove(sock_path)
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(sock_path)
        self.listener.listen(128)
        env = dict(os.environ, RATING_HOME=inst.home)
        self.procs = [subprocess.Popen([os.path.join(bin_dir, "rating-site")],
                                       stdin=self.listener.fileno(),
                                       stdout=subprocess.DEVNULL, env=env)
                      for _ in range(count)]

    def pids(self):
        return [p.pid for p in self.procs]

    def stop(self):
        for p in self.procs:
            p.terminate()
        for p in self.procs:
            p.wait(timeout=30)
        self.listener.close()


def latencies(inst, path, seconds, clients=4):
    """(start, seconds) of every answer of `clients` clients asking for
    `path` one request after another for `seconds`."""
    out, lock = [], threading.Lock()
    deadline = time.monotonic() + seconds

    def client():
        # One kept-alive connection a client, as a browser has: no new port
        # for every request.
        c = http.client.HTTPConnection("127.0.0.1", inst.port, timeout=60)
        try:
            while time.monotonic() < deadline:
                start = time.monotonic()
                c.request("GET", path)
                r = c.getresponse()
                r.read()
                took = time.monotonic() - start
                if r.status != 200:
                    web_bench.fail("%d for %s" % (r.status, path))
                with lock:
                    out.append((start, took))
        finally:
            c.close()

    threads = [threading.Thread(target=client) for _ in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return out


def publish_figures(inst, home, bin_dir, smoke):
    """Section 4: publishes and registry changes under load, and memory."""
    status = 0
    # Counted before the workers start: one may log its load at once.
    before = len(loads_logged(home))
    workers = SiteWorkers(inst, bin_dir, 4)
    try:
        deadline = time.monotonic() + 600
        while len(loads_logged(home)) < before + 4:
            if time.monotonic() > deadline:
                web_bench.fail("the 4 rating-site workers did not load within 600 s")
            time.sleep(0.05)
        paths = [("search page", "/search.html?q=site"), ("catalogue view", "/catalog/0.html")]
        for _, path in paths:
            inst.wait_page(path, 120)
        # Every worker answers a few of each before anything is measured.
        for _, path in paths:
            latencies(inst, path, 0.5 if smoke else 2)
        normal = {path: statistics.median(t for _, t in latencies(inst, path, 1 if smoke else 3))
                  for _, path in paths}
        pss = sum(web_bench.memory_kb(pid, "Pss") for pid in workers.pids())
        rss = web_bench.memory_kb(workers.pids()[0], "Rss")
        share = pss / rss if rss else float("inf")
        limit = 1.5
        verdict = "" if smoke else ("ok" if share <= limit else "OVER")
        print("rating-site, 4 workers: total PSS %d kB, one worker's RSS %d kB: %.2f x "
              "(limit %.1f) %s" % (pss, rss, share, limit, verdict))
        if not smoke and share > limit:
            status = 1

        def after(event, change, path, name):
            loads = len(loads_logged(home))
            change()
            start = time.monotonic()
            seen = latencies(inst, path, 1.5 if smoke else 4)
            worst = max(t for _, t in seen)
            extra = (worst - normal[path]) * 1000
            verdict = "" if smoke else ("ok" if extra <= 50 else "OVER")
            print("%-22s %-15s slowest answer %.1f ms against a normal %.1f ms: +%.1f ms "
                  "(limit +50) %s" % (event, name, worst * 1000, normal[path] * 1000, extra,
                                      verdict))
            reloads = loads_logged(home)[loads:]
            for line in reloads:
                print("    rating-site: " + line)
            return 0 if smoke or extra <= 50 else 1

        def publish():
            site_files(bin_dir, home)
            move_stamps(home)

        def change_registry():
            sites = os.path.join(home, "conf", "sites")
            if os.path.exists(sites):
                shutil.copy2(sites, sites + ".new")
                with open(sites + ".new", "a") as f:
                    f.write("# changed by the benchmark\n")
                os.rename(sites + ".new", sites)

        for name, path in paths:
            status |= after("after a publish", publish, path, name)
            status |= after("after conf/sites", change_registry, path, name)
    finally:
        workers.stop()
    return status


def best_rate(port, path, seconds, rounds):
    return max(web_bench.wrk(port, path, 1, seconds) for _ in range(rounds))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--home", required=True)
    ap.add_argument("--seconds", type=int, default=3)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--smoke", action="store_true")
    args = ap.parse_args()
    bin_dir = os.path.join(os.path.abspath(args.build), "bin")
    source_home = os.path.abspath(args.home)
    for tool in ("gen_rating", "rating-site", "site-files"):
        if not os.access(os.path.join(bin_dir, tool), os.X_OK):
            web_bench.fail("no %s in %s" % (tool, bin_dir))

    work = tempfile.mkdtemp(prefix="gr-site-bench-")
    inst = None
    status = 0
    try:
        home = os.path.join(work, "home")
        os.makedirs(os.path.join(home, "logs"))
        os.makedirs(os.path.join(home, "stat"))
        os.makedirs(os.path.join(home, "conf"))
        for name in os.listdir(os.path.join(source_home, "conf")):
            src = os.path.join(source_home, "conf", name)
            if name == "sites":
                shutil.copy2(src, os.path.join(home, "conf", name))
            else:
                os.symlink(src, os.path.join(home, "conf", name))
        link_or_copy_tree(os.path.join(source_home, "stat", "rating"),
                          os.path.join(home, "stat", "rating"))
        site_files(bin_dir, home)
        # The shared image of the site records, as in production: the workers
        # map one copy of the records.
        os.makedirs(os.path.join(home, "images"), mode=0o750)
        shutil.copytree(skeleton_www(work), os.path.join(home, ".www"))
        site = open_site(os.path.join(home, "stat", "rating", "pages"))
        write_day_files(os.path.join(home, "stat", "days"), site)
        write_detail_files(os.path.join(home, "stat", "days"), site)
        write_month_files(os.path.join(home, "stat"), site)

        inst = web_bench.Instance(work, home, bin_dir, web_bench.free_port())
        catalogue = "/Rating_plain/All/Today/Hosts/1.html"
        stat = "/stat/%d.html" % site
        # The workers load the site records (and rating-site its index) first.
        inst.wait_page(catalogue, 300)
        inst.wait_page(stat, 300)
        # The details' sections are there (their files were read whole).
        if b"section-49" not in inst.get(stat)[1]:
            web_bench.fail("the statistics page lacks its details")
        # One, two and three words that match, and three words that each
        # match often but never together ("маг кино хоккей"): the search
        # then finds nothing and must not walk whole lists to learn it.
        queries = [("search, 1 word", "/search.html?q=site"),
                   ("search, 2 words", "/search.html?q=site+ru"),
                   ("search, 3 words", "/search.html?q=%F2%C1%C4%C9%CF+site+ru"),  # "радио site ru"
                   ("search, 3 words, no match",
                    "/search.html?q=%CD%C1%C7+%CB%C9%CE%CF+%C8%CF%CB%CB%C5%CA")]
        for _, q in queries:
            inst.wait_page(q, 60)

        seconds, rounds = (1, 1) if args.smoke else (args.seconds, args.rounds)
        base = best_rate(inst.port, catalogue, seconds, rounds)
        print("catalogue page (gen_rating)      %10.0f requests/s" % base)
        figures = [("statistics page", stat, 2.0)] + [(name, q, 1.0) for name, q in queries]
        for name, path, limit in figures:
            rate = best_rate(inst.port, path, seconds, rounds)
            cost = base / rate if rate else float("inf")
            verdict = "" if args.smoke else ("ok" if cost <= limit else "OVER")
            print("%-32s %10.0f requests/s  cost %.2f x a catalogue page (limit %.1f) %s"
                  % (name, rate, cost, limit, verdict))
            if not args.smoke and cost > limit:
                status = 1
        for line in loads_logged(home)[:1]:
            print("rating-site: " + line)
        status |= publish_figures(inst, home, bin_dir, args.smoke)
    finally:
        if inst:
            inst.stop()
        shutil.rmtree(work, ignore_errors=True)
    sys.exit(status)


if __name__ == "__main__":
    main()
