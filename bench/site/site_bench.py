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
  4. on a home as a running service has it (rating-sample --as-service,
     SITES sites over CATEGORIES categories, with images/), 4 rating-site
     workers each on a socket of its own and each asked by a client of its
     own: from a publish by a rating-build run (a new generation with the
     records' image, the search index and the catalogue) and from a change
     of conf/sites, to each worker's first answer (the one in flight at the
     switch or the first begun after it, whichever is slower),
     against that worker's normal answer (the median of the same page in
     the second before): at most +50 ms for the slowest; and the 4
     workers' total PSS against one worker's RSS: at most 1.5 times.

Nothing is written into HOME: the benchmark serves an overlay home whose
conf/ files are links to HOME's (conf/sites a copy) and whose stat/rating
holds links to HOME's files plus the search index and catalogue a build
writes (site-files makes them, as HOME's sample tool did not), with day
files of its own for the measured site and the sample templates.

  site_bench.py --build BUILD_DIR --home HOME [--seconds S] [--rounds R]
                [--sites SITES] [--categories CATEGORIES] [--smoke]
"""

import argparse
import datetime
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
        counters = [sum(hours)] + hours + [40, 80, 120, 60, 20, 300, 20, 100, 80, 90, 60]
        counters += [40, 30, 5, 4, 3, 2, 1, 1, sum(hours), 170]
        mask = sum(1 << k for k, v in enumerate(counters) if v)
        fixed = leb(site) + leb(mask) + b"".join(leb(v) for v in counters if v)
        fixed += struct.pack("<BB", 50, 50)
        entries = b""
        for i in range(50):
            name = ("/section-%02d/a-rather-long-page-name-of-the-site.html" % i)[:52].encode()
            entries += leb(500 - i) + leb(i % 3) + struct.pack("<B", len(name)) + name
        for i in range(50):
            name = ("referring-host-number-%02d.example.org" % i).encode()
            entries += leb(200 - i) + leb(0) + struct.pack("<B", len(name)) + name
        header = struct.pack("<IIiIIIIIQQ", 0x54454452, 2, day, 1, 0 if back == 0 else 1,
                             int(time.time()), 50, 0, 0, 0)
        index = struct.pack("<IQ", site, 48 + 12)
        with open(os.path.join(days_dir, "%d.details" % day), "wb") as f:
            f.write(header + index + fixed + entries)


def leb(v):
    """An unsigned LEB128 number, as the detail file holds its counters."""
    out = b""
    while v >= 0x80:
        out += struct.pack("<B", (v & 0x7F) | 0x80)
        v >>= 7
    return out + struct.pack("<B", v)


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


class FastCgiWorker:
    """One rating-site worker on a listening socket of its own, asked
    directly in FastCGI: each worker's answers are its own, with no web
    server choosing between them."""

    def __init__(self, sock_path, bin_dir, home):
        if os.path.exists(sock_path):
            os.remove(sock_path)
        self.path = sock_path
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(sock_path)
        self.listener.listen(16)
        env = dict(os.environ, RATING_HOME=home)
        self.proc = subprocess.Popen([os.path.join(bin_dir, "rating-site")],
                                     stdin=self.listener.fileno(),
                                     stdout=subprocess.DEVNULL, env=env)

    @staticmethod
    def record(kind, content, request_id=1):
        return struct.pack(">BBHHBx", 1, kind, request_id, len(content), 0) + content

    @staticmethod
    def pair(name, value):
        def length(n):
            return struct.pack("B", n) if n < 128 else struct.pack(">I", n | 0x80000000)
        name, value = name.encode(), value.encode()
        return length(len(name)) + length(len(value)) + name + value

    def get(self, uri, timeout=60):
        """The HTTP status of the worker's answer to GET uri."""
        path, _, query = uri.partition("?")
        params = b"".join(self.pair(k, v) for k, v in (
            ("REQUEST_METHOD", "GET"), ("REQUEST_URI", uri), ("SCRIPT_NAME", path),
            ("DOCUMENT_URI", path), ("QUERY_STRING", query), ("SERVER_PROTOCOL", "HTTP/1.1"),
            ("SERVER_NAME", "127.0.0.1"), ("SERVER_PORT", "80"), ("REMOTE_ADDR", "127.0.0.1"),
            ("HTTP_HOST", "127.0.0.1")))
        out = bytearray()
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as conn:
            conn.settimeout(timeout)
            conn.connect(self.path)
            conn.sendall(self.record(1, struct.pack(">HB5x", 1, 0)) + self.record(4, params) +
                         self.record(4, b"") + self.record(5, b""))
            while True:
                header = self.read(conn, 8)
                _, kind, _, length, padding = struct.unpack(">BBHHB", header[:7])
                content = self.read(conn, length + padding)[:length]
                if kind == 6:
                    out += content
                elif kind == 3:
                    break
        head = bytes(out).split(b"\r\n\r\n", 1)[0]
        for line in head.split(b"\r\n"):
            if line.lower().startswith(b"status:"):
                return int(line.split()[1])
        return 200

    @staticmethod
    def read(conn, n):
        data = bytearray()
        while len(data) < n:
            chunk = conn.recv(n - len(data))
            if not chunk:
                raise OSError("rating-site closed the connection")
            data += chunk
        return bytes(data)

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=30)
        self.listener.close()


def builder_loads(home):
    """rating-site's log lines of its moves: the records and the builder's files."""
    log = os.path.join(home, "logs", "rating-site.log")
    try:
        text = open(log, errors="replace").read()
    except OSError:
        return []
    return [line for line in text.splitlines()
            if "search index of" in line or "mapped " in line or "loaded" in line]


def service_home(work, bin_dir, www, sites, categories):
    """A home as a running service has it (registry, 30 day files), its
    first generation published by rating-build, with images/ so that the
    builder writes the records' image into each generation."""
    home = os.path.join(work, "service-home")
    web_bench.run([os.path.join(bin_dir, "rating-sample"), "--home", home, "--as-service",
                   "--sites", str(sites), "--categories", str(categories), "--skeleton", ""],
                  timeout=1200)
    shutil.copytree(www, os.path.join(home, ".www"), dirs_exist_ok=True)
    os.makedirs(os.path.join(home, "images"), mode=0o750, exist_ok=True)
    os.chmod(os.path.join(home, "images"), 0o750)
    return home


def build(bin_dir, home):
    """One rating-build run (a publish); its wall time in seconds."""
    start = time.monotonic()
    web_bench.run([os.path.join(bin_dir, "rating-build"), "--home", home], timeout=1800)
    return time.monotonic() - start


def wait_answer(worker, path, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            if worker.get(path) == 200:
                return
        except OSError:
            pass
        time.sleep(0.01)
    web_bench.fail("rating-site answered no 200 for %s within %d s" % (path, seconds))


def answers_around(workers, path, event, settle):
    """Every worker asked for `path` one request after another by a client
    of its own while `event()` runs and `settle` seconds after; event
    returns when it has happened and `switch()` reports the moment it took
    effect. Answers begun in the second before the event are the normal
    ones. Returns ({worker: [(start, seconds)]}, event start, moment)."""
    seen = {w: [] for w in workers}
    stop = threading.Event()
    errors = []

    def client(w):
        try:
            while not stop.is_set():
                start = time.monotonic()
                status = w.get(path)
                took = time.monotonic() - start
                if status != 200:
                    errors.append("%d for %s" % (status, path))
                    return
                seen[w].append((start, took))
        except OSError as e:
            errors.append(str(e))

    threads = [threading.Thread(target=client, args=(w,)) for w in workers]
    for t in threads:
        t.start()
    try:
        time.sleep(1.0)
        started = time.monotonic()
        moment = event()
        time.sleep(settle)
    finally:
        stop.set()
        for t in threads:
            t.join()
    if errors:
        web_bench.fail("rating-site: " + errors[0])
    return seen, started, moment


def publish_figures(bin_dir, work, www, sites, categories, smoke):
    """Section 4: publishes by rating-build and registry changes, each
    worker's first answer after them, and memory."""
    status = 0
    home = service_home(work, bin_dir, www, sites, categories)
    took = build(bin_dir, home)
    link = os.path.join(home, "stat", "rating")
    print("service home of %d sites, %d categories: first build %.1f s (%s)"
          % (sites, categories, took, os.readlink(link) if os.path.islink(link) else "plain"))
    workers = [FastCgiWorker(os.path.join(work, "site-%d.sock" % i), bin_dir, home)
               for i in range(4)]
    try:
        paths = [("search page", "/search.html?q=site"), ("catalogue view", "/catalog/0.html")]
        for w in workers:
            for _, path in paths:
                wait_answer(w, path, 600)
        # Every worker answers a few of each before anything is measured.
        for w in workers:
            for _, path in paths:
                for _ in range(10 if smoke else 50):
                    w.get(path)

        def memory(when):
            pids = [w.proc.pid for w in workers]
            pss = sum(web_bench.memory_kb(pid, "Pss") for pid in pids)
            rss = web_bench.memory_kb(pids[0], "Rss")
            share = pss / rss if rss else float("inf")
            verdict = "" if smoke else ("ok" if share <= 1.5 else "OVER")
            print("rating-site, 4 workers %s: total PSS %d kB, one worker's RSS %d kB: %.2f x "
                  "(limit 1.5; was 0.89 x) %s"
                  % (when, pss, rss, share, verdict))
            return 0 if smoke or share <= 1.5 else 1

        status |= memory("before a publish")

        def publish():
            old = os.readlink(link)
            moment = []

            def watch():
                # The moment the link names the new generation.
                deadline = time.monotonic() + 1800
                while time.monotonic() < deadline:
                    try:
                        if os.readlink(link) != old:
                            moment.append(time.monotonic())
                            return
                    except OSError:
                        pass
                    time.sleep(0.0005)

            watcher = threading.Thread(target=watch)
            watcher.start()
            build(bin_dir, home)
            watcher.join()
            if not moment:
                web_bench.fail("rating-build did not switch stat/rating")
            return moment[0]

        def change_registry():
            sites_file = os.path.join(home, "conf", "sites")
            shutil.copy2(sites_file, sites_file + ".new")
            with open(sites_file + ".new", "a") as f:
                f.write("# changed by the benchmark\n")
            os.rename(sites_file + ".new", sites_file)
            return time.monotonic()

        for event, change in (("after a publish", publish), ("after conf/sites", change_registry)):
            for name, path in paths:
                loads = len(builder_loads(home))
                seen, started, moment = answers_around(workers, path, change,
                                                       1.0 if smoke else 2.0)
                worst_first, worst_extra = 0.0, float("-inf")
                for i, w in enumerate(workers):
                    # The worker moves before the first request it takes
                    # after the switch: the one in flight then (when it was
                    # taken just after) or the next one.
                    inflight = [(s, t) for s, t in seen[w] if s < moment < s + t]
                    after = [(s, t) for s, t in seen[w] if s >= moment]
                    if not after:
                        web_bench.fail("worker %d answered nothing after the change" % i)
                    normal = statistics.median(t for s, t in seen[w] if s < started)
                    first = max(t for _, t in inflight + after[:1])
                    extra = (first - normal) * 1000
                    slowest = max(t for _, t in after[1:] or after)
                    print("    worker %d: first answer %.1f ms (%s), normal %.1f ms; "
                          "the %d later ones at most %.1f ms"
                          % (i, first * 1000, "in flight at the switch"
                             if inflight and inflight[0][1] >= after[0][1] else "begun after it",
                             normal * 1000, len(after) - 1, slowest * 1000))
                    if extra > worst_extra:
                        worst_first, worst_extra = first, extra
                verdict = "" if smoke else ("ok" if worst_extra <= 50 else "OVER")
                print("%-18s %-15s slowest first answer of a worker %.1f ms: +%.1f ms over its "
                      "normal one (limit +50; was +630 ms) %s"
                      % (event, name, worst_first * 1000, worst_extra, verdict))
                for line in builder_loads(home)[loads:]:
                    print("    rating-site: " + line)
                if not smoke and worst_extra > 50:
                    status = 1
        status |= memory("after the publishes")
    finally:
        for w in workers:
            w.stop()
    return status


def best_rate(port, path, seconds, rounds):
    return max(web_bench.wrk(port, path, 1, seconds) for _ in range(rounds))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--home", required=True)
    ap.add_argument("--seconds", type=int, default=3)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--sites", type=int, default=2000)
    ap.add_argument("--categories", type=int, default=30)
    ap.add_argument("--smoke", action="store_true")
    args = ap.parse_args()
    bin_dir = os.path.join(os.path.abspath(args.build), "bin")
    source_home = os.path.abspath(args.home)
    for tool in ("gen_rating", "rating-site", "site-files", "rating-sample", "rating-build"):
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
        www = skeleton_www(work)
        shutil.copytree(www, os.path.join(home, ".www"))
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
        for line in builder_loads(home)[:2]:
            print("rating-site: " + line)
        inst.stop()
        inst = None
        status |= publish_figures(bin_dir, work, www, args.sites, args.categories, args.smoke)
    finally:
        if inst:
            inst.stop()
        shutil.rmtree(work, ignore_errors=True)
    sys.exit(status)


if __name__ == "__main__":
    main()
