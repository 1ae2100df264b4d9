#!/usr/bin/env python3
"""The README's first command at a tiny size, without its set-up and build
(GR_DEMO_BIN points it at the built programs): scripts/demo.sh must print
the front page's address, serve the catalogue rating-build made from the
sample service there through nginx with the number of gen_rating workers
asked for, run the counting loop (reader, builder, visitor simulator) and
print its status line, and on Ctrl-C (SIGINT to its whole process group, as
a terminal sends it) stop the server, every worker and every process of the
loop, remove its IPC objects and leave nothing behind."""

import os
import re
import select
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request

SOURCE = os.environ.get("GR_SOURCE_DIR", ".")
BIN = os.environ.get("GR_BIN_DIR", "./bin")
WORKERS = 3
# The programs the demo runs beside the web server, gen_rating's workers first.
LOOP = ["gen_rating", "counter", "rating-stats", "rating-build", "rating-visitors"]


def ipc_keys():
    """The keys of every System V semaphore set and shared-memory segment."""
    keys = set()
    for table in ("/proc/sysvipc/sem", "/proc/sysvipc/shm"):
        with open(table) as f:
            next(f)
            keys.update(int(line.split()[0]) & 0xFFFFFFFF for line in f)
    return keys


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def running(pid):
    """True while process pid runs (a zombie has ended)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (OSError, IndexError):
        return False


def workers_of(home, name="gen_rating"):
    """The processes of program `name` that serve `home`."""
    program = os.path.realpath(os.path.join(BIN, name))
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if os.path.realpath(f"/proc/{entry}/exe") != program:
                continue
            with open(f"/proc/{entry}/environ", "rb") as f:
                env = f.read().split(b"\0")
        except OSError:
            continue
        if ("RATING_HOME=" + home).encode() in env and running(entry):
            found.append(int(entry))
    return found


def fetch(url):
    try:
        with urllib.request.urlopen(url, timeout=10) as r:
            return r.status, dict(r.headers), r.read()
    except urllib.error.HTTPError as e:
        return e.code, dict(e.headers), e.read()


class DemoCommand(unittest.TestCase):
    def start_demo(self, home):
        """Starts the demo on a free port; (process, port, output so far,
        the printed address or None)."""
        port = free_port()
        env = dict(os.environ, PORT=str(port), SITES="2000", CATEGORIES="20",
                   WORKERS=str(WORKERS), HOME_DIR=home, GR_DEMO_BIN=BIN,
                   VIEWS_PER_SECOND="40", BUILD_EVERY="5", GR_DEMO_LINE_EVERY="2")
        demo = subprocess.Popen(
            ["bash", os.path.join(SOURCE, "scripts/demo.sh")], env=env,
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
            start_new_session=True,
            # A shell started with SIGINT ignored could never trap it.
            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))

        def kill_leftovers():
            if demo.poll() is None:
                os.killpg(demo.pid, signal.SIGKILL)
                demo.wait()
            for name in LOOP:
                for pid in workers_of(os.path.realpath(home), name) if os.path.isdir(home) else []:
                    os.kill(pid, signal.SIGKILL)
        self.addCleanup(kill_leftovers)

        # The address comes once the server answers.
        output = b""
        deadline = time.monotonic() + 90
        while time.monotonic() < deadline:
            ready, _, _ = select.select([demo.stdout], [], [], 1)
            if not ready:
                continue
            chunk = os.read(demo.stdout.fileno(), 65536)
            if not chunk:
                break
            output += chunk
            m = re.search(rb"The catalogue is at (http://\S+)", output)
            if m:
                return demo, port, output, m.group(1).decode()
        return demo, port, output, None

    def test_serves_the_catalogue_and_stops_everything_on_ctrl_c(self):
        scratch = tempfile.TemporaryDirectory(prefix="gr-demo-test-")
        self.addCleanup(scratch.cleanup)
        # Another test may take the free port first: try a new one then, in
        # a home of its own, so that the log of the attempt that lost its
        # port (its workers' stop lines) is not counted with this one's.
        for attempt in range(3):
            home = os.path.join(scratch.name, f"home{attempt}")
            demo, port, output, address = self.start_demo(home)
            if address or b"already in use" not in output:
                break
            demo.wait(timeout=30)
        self.assertEqual(address, f"http://127.0.0.1:{port}/Rating_plain/", output.decode(errors="replace"))

        status, headers, body = fetch(address)
        self.assertEqual(status, 200)
        self.assertEqual(headers.get("Content-Type"), "text/html; charset=koi8-r")
        self.assertEqual(body.count(b'href="/stat/'), 150)
        self.assertIn("Рейтинг", body.decode("koi8-r"))
        status, _, icon = fetch(f"http://127.0.0.1:{port}/i/up.gif")
        self.assertEqual(status, 200)
        with open(os.path.join(home, ".www/data/i/up.gif"), "rb") as f:
            self.assertEqual(icon, f.read())
        status, headers, _ = fetch(f"http://127.0.0.1:{port}/robots.txt")
        self.assertEqual(status, 200)
        self.assertTrue(headers.get("Content-Type", "").startswith("text/plain"), headers)

        home = os.path.realpath(home)
        workers = workers_of(home)
        self.assertEqual(len(workers), WORKERS)
        loop = {name: workers_of(home, name) for name in LOOP[1:]}
        for name, pids in loop.items():
            self.assertTrue(pids, name + " is not running")
        key = 0x52000000 + (port % 65536) * 16
        self.assertIn(key, ipc_keys())
        # The first rating was made by rating-build from the sample service.
        self.assertTrue(os.path.exists(os.path.join(home, "conf/sites")))
        with open(os.path.join(home, "logs/rating-build.log")) as f:
            self.assertIn("sites rated of 2000 registered", f.read())

        # The status line, with views the simulator sent through the counter.
        deadline = time.monotonic() + 30
        line = None
        while line is None and time.monotonic() < deadline:
            ready, _, _ = select.select([demo.stdout], [], [], 1)
            if ready:
                output += os.read(demo.stdout.fileno(), 65536)
            line = re.search(rb"views sent ([1-9][0-9]*), hits counted [0-9]+, last build \d\d:\d\d:\d\d, ",
                             output)
        self.assertIsNotNone(line, output.decode(errors="replace"))

        # A visit of the member page, as its snippet sends it, shows at once
        # in today's numbers of site 1's statistics page.
        status, _, member = fetch(f"http://127.0.0.1:{port}/i/member.html")
        self.assertEqual(status, 200)
        counter = re.search(rb'img.src = "(http://127\.0\.0\.1:\d+/c/)" \+ id', member)
        self.assertIsNotNone(counter, member)
        # The invisible image alone: a button beside it would count each view twice.
        self.assertNotIn(b"button.gif", member)
        # The statistics page shows the code with the addresses the demo serves.
        status, _, stat = fetch(f"http://127.0.0.1:{port}/stat/1.html")
        self.assertIn(b"&quot;" + counter.group(1) + b"&quot; + id", stat)
        self.assertIn(f"http://127.0.0.1:{port}/stat/1.html".encode(), stat)
        page = urllib.parse.quote(f"http://127.0.0.1:{port}/i/member.html", safe="")
        request = urllib.request.Request(
            counter.group(1).decode() + f"1.gif?u={page}&s=1280x1024&d=24&j=1",
            headers={"User-Agent": "Mozilla/5.0 (X11; Linux x86_64; rv:125.0) Gecko/20100101 Firefox/125.0"})
        with urllib.request.urlopen(request, timeout=10) as r:
            self.assertEqual(r.status, 200)
        deadline = time.monotonic() + 10
        today = b""
        while time.monotonic() < deadline:
            status, _, body = fetch(f"http://127.0.0.1:{port}/stat/1.html")
            self.assertEqual(status, 200)
            today = re.search(rb'<table class="rating today">.*?</tr>\n<tr><td class=n>(\d+)</td>', body, re.S)
            if today and int(today.group(1)) >= 1:
                break
            time.sleep(0.2)
        self.assertTrue(today and int(today.group(1)) >= 1, "the member's visit is not on the statistics page")

        # Ctrl-C.
        os.killpg(demo.pid, signal.SIGINT)
        try:
            rest, _ = demo.communicate(timeout=60)
        except subprocess.TimeoutExpired as e:
            left = {name: workers_of(home, name) for name in LOOP}
            self.fail(f"the demo did not end within 60 s of Ctrl-C; still running: {left}\n"
                      + (output + (e.output or b"")).decode(errors="replace"))
        output += rest
        text = output.decode(errors="replace")
        self.assertEqual(demo.returncode, 0, text)
        self.assertIn("demo: stopped", text)
        self.assertEqual([pid for pid in workers if running(pid)], [])
        for name, pids in loop.items():
            self.assertEqual([pid for pid in pids if running(pid)], [], name + " still runs")
        self.assertNotIn(key, ipc_keys(), "the demo's semaphore set is left")
        self.assertNotIn(key + 1, ipc_keys(), "the demo's queue segment is left")
        self.assertNotIn(key + 2, ipc_keys(), "the demo's counters segment is left")
        with socket.socket() as s:
            self.assertNotEqual(s.connect_ex(("127.0.0.1", port)), 0, "nginx still listens")
        # No instance directory of this home is left in /tmp.
        for entry in os.listdir("/tmp"):
            try:
                with open(os.path.join("/tmp", entry, "instance.env")) as f:
                    self.assertNotIn("home=" + home + "\n", f.read(), entry + " left behind")
            except OSError:
                pass
        with open(os.path.join(home, "logs/gen_rating.log")) as f:
            log = f.read()
        self.assertEqual(log.count("shutting down on signal"), WORKERS, log[-4000:])


if __name__ == "__main__":
    sys.exit(unittest.main())
