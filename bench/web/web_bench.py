#!/usr/bin/env python3
"""Throughput of the catalogue behind nginx, measured with wrk on loopback
in one run, every figure against a baseline of the same run:

  1. a 150-row category page from gen_rating at 1 worker/1 connection,
     4 workers/16 connections and 15 workers/60 connections, against
     (a) the same bytes served by nginx as a static file, (b) libfcgi's
     ceiling, a responder (fcgi-ceiling) that sends the same bytes from
     memory through libfcgi's stdio layer, and (c) the transport's limit, a
     responder without libfcgi (fcgi-writev) that sends them with one writev
     and closes without lingering. nginx runs several workers, so that its
     own worker is not the limit. Judged: gen_rating >= 0.7 of (b) at 1/1
     and 4/16; >= 0.5 of (a) at 4/16, and at 15/60 on 8 cores or more;
     >= 0.9 of (c) at 1/1. The front page, the whole catalogue (about
     96 KB at full scale), is measured at the same three sizes against its
     static copy (printed, not judged). With 8 cores or more, nginx and the
     workers run on cores 0-5 and wrk on 6-7.
  2. the cost of page 1 of the big leaf against that of a 150-site leaf at
     the same level of the tree (at most 1.2);
  3. memory: the total proportional set size of 15 workers against one
     worker's resident size (at most 1.5);
  4. latency under a publish: 4 workers/16 connections with one reload of
     every worker in the middle of the run, against the same run without
     one (p99 at most 2x; the maximum is printed);
  5. the time from a worker's start to its first answered request, against
     one read of the pages file into fresh memory; a second worker's
     start-up against the first's (at most 1/10);
  6. rendering every page of the catalogue into static files, against one
     load of the site records from the pages file (web-publish-bench).

Nothing is written into HOME: the benchmark serves an overlay home whose
conf/ and stat/ are links to HOME's and whose templates and icons are its
own copy (HOME's, or the sample ones when HOME has none).

  web_bench.py --build BUILD_DIR --home HOME [--seconds S] [--rounds R] [--smoke]
--smoke: tiny durations, every figure printed and none judged.
"""

import argparse
import http.client
import os
import re
import shutil
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
INSTANCE = os.path.join(SOURCE, "deploy", "local-instance.sh")
# With 8 cores or more, the servers (nginx and the workers) run on cores
# 0-5 and wrk on 6-7, so that neither takes the other's cores; set in main.
SERVER_CORES = None
CLIENT_CORES = None


def pinned(cores, argv):
    return ["taskset", "-c", cores] + argv if cores else argv


def fail(why):
    print("web bench: " + why, file=sys.stderr)
    sys.exit(1)


def run(argv, timeout=120, env=None, check=True):
    r = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       timeout=timeout, env=env)
    if check and r.returncode != 0:
        fail(" ".join(argv) + " failed:\n" + r.stdout.decode(errors="replace"))
    return r.stdout.decode(errors="replace")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# ---- the home's tree and rankings -------------------------------------------

def categories(home):
    """(id, level, nick_path, has_children, sites) for every line of conf/categories."""
    out = []
    last = {-1: "All"}
    with open(os.path.join(home, "conf/categories"), "rb") as f:
        for line in f.read().split(b"\n"):
            fields = [x for x in line.split(b"\t") if x]
            if len(fields) < 3:
                continue
            cid, level, nick = int(fields[0]), int(fields[1]), fields[2][:79].decode("latin-1")
            path = nick if level <= 0 else (last.get(level - 1, "") + "-" + nick)[:79]
            last[level] = path
            out.append([cid, level, path, False, ranked_sites(home, cid)])
    for i, c in enumerate(out):
        c[3] = i + 1 < len(out) and out[i + 1][1] > c[1]
    return out


def ranked_sites(home, cid):
    try:
        with open(os.path.join(home, "stat/rating/category-%d" % cid), "rb") as f:
            return struct.unpack("<i", f.read(4))[0]
    except (OSError, struct.error):
        return 0


def page_url(nick_path, page=1):
    return "/Rating_plain/%s/Today/Hosts/%d.html" % (nick_path, page)


# ---- the instance -----------------------------------------------------------

class Instance:
    def __init__(self, work, home, bin_dir, port, web_workers=1):
        self.dir = os.path.join(work, "instance")
        self.home = home
        self.bin = bin_dir
        self.port = port
        os.makedirs(self.dir)
        account = ["--user", "root", "--group", "root"] if os.geteuid() == 0 else []
        run(["bash", INSTANCE, "write", "nginx", "--dir", self.dir, "--home", home,
             "--bin", os.path.join(bin_dir, "gen_rating"), "--port", str(port),
             "--workers", "1", "--web-workers", str(web_workers)] + account)
        run(["bash", INSTANCE, "check", "--dir", self.dir])
        run(pinned(SERVER_CORES, ["bash", INSTANCE, "start", "--dir", self.dir]), timeout=60)
        self.response = None  # the ceiling's answer, a file of gen_rating's page

    def workers(self, program, count, env_extra=None):
        env = dict(os.environ, **(env_extra or {}))
        run(pinned(SERVER_CORES, ["bash", INSTANCE, "workers", "--dir", self.dir,
                                  "--workers", str(count), "--bin", os.path.join(self.bin, program)]),
            env=env, timeout=60)

    def worker_pids(self):
        with open(os.path.join(self.dir, "workers.pid")) as f:
            return [int(p) for p in f.read().split()]

    def stop(self):
        run(["bash", INSTANCE, "stop", "--dir", self.dir], timeout=60, check=False)

    def get(self, path, timeout=30):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            c.request("GET", path)
            r = c.getresponse()
            return r.status, r.read()
        finally:
            c.close()

    def wait_page(self, path, seconds=60):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            try:
                status, _ = self.get(path, timeout=seconds)
                if status == 200:
                    return
            except OSError:
                pass
            time.sleep(0.002)
        fail("no 200 for %s within %d s" % (path, seconds))


def wrk_argv(port, path, connections, seconds):
    threads = 1 if connections == 1 else min(4, max(2, connections // 16))
    # wrk takes whole seconds only.
    seconds = max(1, int(round(seconds)))
    return pinned(CLIENT_CORES, ["wrk", "-t%d" % threads, "-c%d" % connections, "-d%ds" % seconds,
            "--timeout", "10s", "--latency", "http://127.0.0.1:%d%s" % (port, path)])


def wrk_result(out, path):
    """(requests per second, p99 s, max s) of wrk's output; fails on any error answer."""
    if "Non-2xx" in out or "Socket errors" in out:
        fail("wrk saw failed requests for %s:\n%s" % (path, out))
    m = re.search(r"Requests/sec:\s+([0-9.]+)", out)
    if not m:
        fail("no Requests/sec in wrk's output:\n" + out)
    return float(m.group(1)), wrk_time(out, r"\s99%\s+([0-9.]+\w+)"), \
        wrk_time(out, r"Latency\s+\S+\s+\S+\s+([0-9.]+\w+)")


def wrk_time(out, pattern):
    m = re.search(pattern, out)
    if not m:
        return float("nan")
    v = re.match(r"([0-9.]+)(\w+)", m.group(1))
    return float(v.group(1)) * {"us": 1e-6, "ms": 1e-3, "s": 1.0, "m": 60.0}.get(v.group(2), 1.0)


def wrk(port, path, connections, seconds):
    """Requests per second of wrk against path; fails on any error answer."""
    out = run(wrk_argv(port, path, connections, seconds), timeout=int(seconds) + 60)
    return wrk_result(out, path)[0]


def memory_kb(pid, field):
    """A field of /proc/PID/smaps_rollup (Pss, Rss) in kB."""
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


# ---- start-up -----------------------------------------------------------------

def read_file_seconds(path):
    """One read of the whole file into memory allocated for it (fresh pages,
    as a starting worker has), not into a reused buffer."""
    start = time.monotonic()
    with open(path, "rb", buffering=0) as f:
        buf = bytearray(os.fstat(f.fileno()).st_size)
        view = memoryview(buf)
        at = 0
        while at < len(buf):
            n = f.readinto(view[at:])
            if not n:
                break
            at += n
    return time.monotonic() - start


def start_to_first_answer(inst, path):
    """Seconds from exec of a fresh gen_rating on the instance's socket to
    nginx's first 200 from it."""
    # Leave one ceiling worker, then take it away: the socket is free.
    inst.workers("fcgi-ceiling", 1, {"GR_CEILING_RESPONSE": inst.response})
    with open(os.path.join(inst.dir, "workers.pid")) as f:
        for pid in f.read().split():
            os.kill(int(pid), 15)
    os.remove(os.path.join(inst.dir, "workers.pid"))
    sock_path = os.path.join(inst.dir, "gen_rating.sock")
    time.sleep(0.2)
    if os.path.exists(sock_path):
        os.remove(sock_path)
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(sock_path)
    listener.listen(128)
    env = dict(os.environ, RATING_HOME=inst.home)
    start = time.monotonic()
    worker = subprocess.Popen([os.path.join(inst.bin, "gen_rating")], stdin=listener.fileno(),
                              stdout=subprocess.DEVNULL, env=env)
    try:
        inst.wait_page(path)
        elapsed = time.monotonic() - start
    finally:
        worker.terminate()
        worker.wait(timeout=10)
        listener.close()
    return elapsed


# ---- main ---------------------------------------------------------------------

def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--home", required=True)
    ap.add_argument("--seconds", type=int, default=5)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--smoke", action="store_true")
    args = ap.parse_args()
    bin_dir = os.path.join(os.path.abspath(args.build), "bin")
    source_home = os.path.abspath(args.home)
    for tool in ("gen_rating", "rating-sample", "fcgi-ceiling", "fcgi-writev",
                 "web-publish-bench"):
        if not os.access(os.path.join(bin_dir, tool), os.X_OK):
            fail("no %s in %s" % (tool, bin_dir))
    if shutil.which("wrk") is None:
        fail("wrk is not installed")

    work = tempfile.mkdtemp(prefix="gr-web-bench-")
    inst = None
    try:
        # The overlay home.
        home = os.path.join(work, "home")
        os.makedirs(os.path.join(home, "logs"))
        os.symlink(os.path.join(source_home, "conf"), os.path.join(home, "conf"))
        # The shared image of the site records: a directory only this
        # account writes.
        images = os.path.join(home, "images")
        os.makedirs(images)
        os.chmod(images, 0o750)
        # stat/rating holds links to HOME's files but its own copies of the
        # stamps, which the publish of the latency figure touches.
        source_rating = os.path.join(source_home, "stat/rating")
        os.makedirs(os.path.join(home, "stat/rating"))
        for name in os.listdir(os.path.join(source_home, "stat")):
            if name != "rating":
                os.symlink(os.path.join(source_home, "stat", name), os.path.join(home, "stat", name))
        stamps = []
        for name in os.listdir(source_rating):
            target = os.path.join(home, "stat/rating", name)
            if name.startswith("hits-"):
                shutil.copy2(os.path.join(source_rating, name), target)
                stamps.append(target)
            else:
                os.symlink(os.path.join(source_rating, name), target)
        www = os.path.join(source_home, ".www")
        if not os.path.isfile(os.path.join(www, "cgi-bin/templates/rating/page_plain.html")):
            skeleton = os.path.join(work, "skeleton")
            run([os.path.join(bin_dir, "rating-sample"), "--home", skeleton, "--sites", "10",
                 "--categories", "4"])
            www = os.path.join(skeleton, ".www")
        shutil.copytree(www, os.path.join(home, ".www"))

        # The page: a top-level category with more than one page of sites.
        tree = categories(home)
        top = [c for c in tree if c[1] == 0 and c[4] > 150 and not c[2].startswith("BK")]
        if not top:
            fail("the home has no top-level category of more than 150 sites")
        page = page_url(top[0][2])
        leaves = [c for c in tree if not c[3]]
        big = max(leaves, key=lambda c: c[4]) if leaves else None
        small = [c for c in leaves if big and c[1] == big[1] and c[4] == 150 and c is not big]
        leaf_pages = (page_url(big[2]), page_url(small[0][2])) \
            if big and small and big[4] > 150 else None

        # The page as gen_rating writes it: the ceiling's answer and the
        # static file's content.
        cgi = subprocess.run([os.path.join(bin_dir, "gen_rating")], stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, timeout=120,
                             env=dict(os.environ, RATING_HOME=home, REQUEST_URI=page,
                                      REQUEST_METHOD="GET", HTTP_USER_AGENT="bench"))
        response = cgi.stdout
        head, _, body = response.partition(b"\r\n\r\n")
        if not head.startswith(b"Status: 200 OK") or body.count(b'href="/stat/') != 150:
            fail("gen_rating did not write a page of 150 rows for " + page)
        response_file = os.path.join(work, "response.cgi")
        with open(response_file, "wb") as f:
            f.write(response)
        with open(os.path.join(home, ".www/data/i/bench-page.html"), "wb") as f:
            f.write(body)
        # The front page, the whole catalogue (about 96 KB at full scale),
        # and its static copy.
        catalogue = page_url("All")
        cgi = subprocess.run([os.path.join(bin_dir, "gen_rating")], stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, timeout=120,
                             env=dict(os.environ, RATING_HOME=home, REQUEST_URI=catalogue,
                                      REQUEST_METHOD="GET", HTTP_USER_AGENT="bench"))
        catalogue_head, _, catalogue_body = cgi.stdout.partition(b"\r\n\r\n")
        if not catalogue_head.startswith(b"Status: 200 OK"):
            fail("gen_rating did not write the page " + catalogue)
        with open(os.path.join(home, ".www/data/i/bench-catalogue.html"), "wb") as f:
            f.write(catalogue_body)
        static_catalogue = "/i/bench-catalogue.html"

        cores = os.cpu_count() or 1
        global SERVER_CORES, CLIENT_CORES
        if cores >= 8:
            SERVER_CORES, CLIENT_CORES = "0-5", "6-7"
        web_workers = max(1, min(4, cores // 2))
        inst = Instance(work, home, bin_dir, free_port(), web_workers)
        inst.response = response_file
        inst.wait_page(page)
        status, served = inst.get(page)
        if status != 200 or served.count(b'href="/stat/') != 150 or len(served) != len(body):
            fail("nginx did not pass the page whole")
        static = "/i/bench-page.html"
        status, served = inst.get(static)
        if status != 200 or served != body:
            fail("nginx did not serve the static copy")

        d = args.seconds
        warm = 1
        best = {}

        def measure(name, path, connections):
            if not args.smoke:
                wrk(inst.port, path, connections, warm)
            rps = wrk(inst.port, path, connections, d)
            best[name] = max(best.get(name, 0.0), rps)

        # The machine is shared and others' load comes in bursts: each judged
        # group is measured back to back in every round, and the best of the
        # rounds is kept for each.
        ceiling_env = {"GR_CEILING_RESPONSE": response_file}
        memory = {}
        for _ in range(args.rounds):
            inst.workers("gen_rating", 1)
            inst.wait_page(page)
            if leaf_pages:
                measure("big leaf", leaf_pages[0], 1)
                measure("small leaf", leaf_pages[1], 1)
            measure("gen_rating 1 worker, 1 connection", page, 1)
            measure("catalogue gen_rating 1 worker, 1 connection", catalogue, 1)
            memory["rss 1"] = memory_kb(inst.worker_pids()[0], "Rss")
            inst.workers("fcgi-writev", 1, ceiling_env)
            inst.wait_page(page)
            measure("writev limit 1 process, 1 connection", page, 1)
            inst.workers("fcgi-ceiling", 1, ceiling_env)
            inst.wait_page(page)
            measure("ceiling 1 process, 1 connection", page, 1)
            measure("static file, 1 connection", static, 1)
            measure("catalogue static file, 1 connection", static_catalogue, 1)
            for workers, connections in ((4, 16), (15, 60)):
                label = "%d workers, %d connections" % (workers, connections)
                inst.workers("fcgi-ceiling", workers, ceiling_env)
                inst.wait_page(page)
                measure("ceiling " + label, page, connections)
                inst.workers("fcgi-writev", workers, ceiling_env)
                inst.wait_page(page)
                measure("writev limit " + label, page, connections)
                measure("static file, %d connections" % connections, static, connections)
                inst.workers("gen_rating", workers)
                inst.wait_page(page)
                measure("gen_rating " + label, page, connections)
                measure("catalogue gen_rating " + label, catalogue, connections)
                measure("catalogue static file, %d connections" % connections, static_catalogue,
                        connections)
            memory["pss 15"] = sum(memory_kb(p, "Pss") for p in inst.worker_pids())

        # Latency of 4 workers over 16 connections, without and with one
        # publish (the stamps moved on) a third of the way into the run.
        latency = {}
        inst.workers("gen_rating", 4)
        inst.wait_page(page)
        wrk(inst.port, page, 16, warm)
        run_s = max(2, d)
        log_path = os.path.join(home, "logs/gen_rating.log")

        def log_count(what):
            try:
                with open(log_path, "rb") as f:
                    return f.read().count(what)
            except OSError:
                return 0

        for name, publish_at in (("without a publish", None), ("with a publish", run_s / 3.0)):
            loads, maps = log_count(b"preloading"), log_count(b"mapped")
            proc = subprocess.Popen(wrk_argv(inst.port, page, 16, run_s),
                                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            if publish_at is not None:
                time.sleep(publish_at)
                later = time.time() + 60
                for stamp in stamps:
                    os.utime(stamp, (later, later))
            out = proc.communicate(timeout=run_s + 60)[0].decode(errors="replace")
            latency[name] = wrk_result(out, page) + (log_count(b"preloading") - loads,
                                                     log_count(b"mapped") - maps)

        # The first start-up finds no image and writes it; the next ones map it.
        for name in os.listdir(images):
            os.remove(os.path.join(images, name))
        startups = [start_to_first_answer(inst, page) for _ in range(max(2, args.rounds))]
        reads = [read_file_seconds(os.path.join(home, "stat/rating/pages"))
                 for _ in range(max(1, args.rounds))]
        inst.stop()
        inst = None

        # The reload of the publishing figure is a load of the pages file,
        # not a mapping of the image.
        shutil.rmtree(images)
        pages_out = os.path.join(work, "pages")
        os.makedirs(pages_out)
        publish = {}
        for line in run([os.path.join(bin_dir, "web-publish-bench"), "--home", home,
                         "--out", pages_out], timeout=3600).splitlines():
            key, _, value = line.partition(" ")
            publish[key] = float(value)

        # ---- figures
        judged = not args.smoke
        ok = True
        print("page %s: %d bytes; pages file of %d slots"
              % (page, len(body), (publish["pages_file_bytes"] - 4) // 403))
        print("catalogue page %s: %d bytes" % (catalogue, len(catalogue_body)))
        print("machine: %d cores; nginx with %d workers; %s" % (
            cores, web_workers, "servers on cores 0-5, wrk on 6-7" if SERVER_CORES
            else "not pinned (fewer than 8 cores)"))
        print("requests per second, best of %d round(s) of %d s:" % (args.rounds, d))
        for name, rps in best.items():
            print("  %-40s %10.0f" % (name, rps))

        def ratio(label, value, limit, at_least):
            nonlocal ok
            verdict = ""
            if judged and limit is not None:
                good = value >= limit if at_least else value <= limit
                ok = ok and good
                verdict = "ok" if good else "FAILED"
            bound = "" if limit is None else (" (limit %s %.2f)" % (">=" if at_least else "<=", limit))
            print("  %-58s %7.3f%s %s" % (label, value, bound, verdict))

        print("ratios:")
        g1 = best["gen_rating 1 worker, 1 connection"]
        ratio("gen_rating / static file, 1 connection", g1 / best["static file, 1 connection"],
              None, True)
        ratio("gen_rating / ceiling, 1 worker, 1 connection",
              g1 / best["ceiling 1 process, 1 connection"], 0.7, True)
        ratio("gen_rating / writev limit, 1 worker, 1 connection",
              g1 / best["writev limit 1 process, 1 connection"], 0.9, True)
        ratio("ceiling / writev limit, 1 process, 1 connection",
              best["ceiling 1 process, 1 connection"]
              / best["writev limit 1 process, 1 connection"], None, True)
        for workers, connections in ((4, 16), (15, 60)):
            label = "%d workers, %d connections" % (workers, connections)
            g = best["gen_rating " + label]
            ratio("gen_rating / ceiling, " + label, g / best["ceiling " + label],
                  0.7 if workers == 4 else None, True)
            judged_here = workers == 4 or cores >= 8
            ratio("gen_rating / static file, " + label,
                  g / best["static file, %d connections" % connections],
                  0.5 if judged_here else None, True)
            ratio("gen_rating / writev limit, " + label, g / best["writev limit " + label],
                  None, True)
        for label in ("1 worker, 1 connection", "4 workers, 16 connections",
                      "15 workers, 60 connections"):
            connections = label.split(", ")[1]
            ratio("catalogue page: gen_rating / static file, " + label,
                  best["catalogue gen_rating " + label]
                  / best["catalogue static file, " + connections], None, True)
        print("memory: 15 workers' total PSS %.0f MB; one worker's RSS %.0f MB"
              % (memory["pss 15"] / 1024.0, memory["rss 1"] / 1024.0))
        ratio("15 workers' total PSS / one worker's RSS", memory["pss 15"] / memory["rss 1"],
              1.5, False)
        print("latency, 4 workers, 16 connections, %d s:" % run_s)
        for name, (rps, p99, top, loads, maps) in latency.items():
            print("  %-20s %8.0f req/s  p99 %7.1f ms  max %7.1f ms  (%d loads, %d mappings)"
                  % (name, rps, p99 * 1e3, top * 1e3, loads, maps))
        if latency["with a publish"][3] + latency["with a publish"][4] < 4:
            print("  (the publish did not reach every worker within the run)")
        ratio("p99 with a publish / p99 without", latency["with a publish"][1]
              / latency["without a publish"][1], 2.0, False)
        if leaf_pages:
            print("  big leaf: %d sites (%s); small leaf: 150 sites (%s)"
                  % (big[4], leaf_pages[0], leaf_pages[1]))
            ratio("cost per request, big leaf page 1 / small leaf page 1",
                  best["small leaf"] / best["big leaf"], 1.2, False)
        else:
            print("  (no big leaf with a 150-site leaf at its level in this home: not measured)")
        startup, read = statistics.median(startups), statistics.median(reads)
        print("start-up: first answered request %.3f s after exec; reading the pages file "
              "into fresh memory %.3f s" % (startup, read))
        ratio("start to first answer / reading the pages file", startup / read, None, True)
        if len(startups) > 1:
            print("  first worker %.3f s, the next ones %s s"
                  % (startups[0], ", ".join("%.3f" % x for x in startups[1:])))
            ratio("second worker's start-up / the first's",
                  statistics.median(startups[1:]) / startups[0], 0.1, False)
        print("publishing: rendering all %d pages (%.1f GB) into static files %.2f s; one reload %.3f s"
              % (publish["rendered_pages"], publish["rendered_bytes"] / 1e9,
                 publish["render_all_s"], publish["reload_s"]))
        ratio("rendering every page / one reload", publish["render_all_s"] / publish["reload_s"],
              None, True)
        if publish["rendered_pages"]:
            print("  one page read, built and written to its file: %.0f us on average"
                  % (publish["render_all_s"] / publish["rendered_pages"] * 1e6))
        if publish["pages_not_built"]:
            print("  %d pages could not be built" % publish["pages_not_built"])
        if not judged:
            print("(smoke run: figures not judged at this size)")
        return 0 if ok else 1
    finally:
        if inst:
            inst.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
