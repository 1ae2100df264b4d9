#!/usr/bin/env python3
"""A member's whole journey in headless Chromium (driven through
chromedriver's WebDriver protocol), behind a private nginx instance with
rating-site, rating-members and the visit counter's workers (on a hit queue
of the test's own), a local SMTP sink (aiosmtpd on loopback) and the
member's own site, a page server of this test on loopback: the owner fills
the join form with a password, the site's address being that page server;
the mail with the confirming link reaches the sink, and the owner confirms
there; the operator logs in and approves the request in the browser; the
approval mail reaches the sink with the counter code and no password link;
the owner logs in with the form's password, copies the counter code the
cabinet shows into a page of the site and views it; the real counter
counts the view, rating-stats --once takes it from the queue, and the
cabinet shows today's one visit and one visitor. The owner changes the
title, which is in the registry at once and, after rating-build has
published the next generation, on the site's statistics page and in the
catalogue rating-site serves. Last the owner asks for a new address and
category, the operator accepts the change on the moderation page, the
owner is mailed, the registry holds the new values and the next build
shows them."""

import base64
import datetime
import email
import email.policy
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request
from http.server import SimpleHTTPRequestHandler, ThreadingHTTPServer

SOURCE = os.environ.get("GR_SOURCE_DIR", ".")
BIN = os.environ.get("GR_BIN_DIR", "./bin")
SCRIPT = os.path.join(SOURCE, "deploy", "local-instance.sh")
SYSTEM_PYTHON = "/usr/bin/python3"
OPERATOR_PASSWORD = "operator long secret"
# Headless Chromium says so in its agent, and the counter never counts a
# headless browser: the browser here presents a desktop Chrome's.
DESKTOP_CHROME = ("Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
                  "Chrome/124.0.0.0 Safari/537.36")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(predicate, seconds, what):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.1)
    raise AssertionError(f"{what}: not within {seconds} s")


def listening(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


def missing():
    for program in ("nginx", "spawn-fcgi", "chromium", "chromedriver", "openssl"):
        if not shutil.which(program, path=os.environ.get("PATH", "") + ":/usr/sbin"):
            return f"{program} is not installed"
    if subprocess.run([SYSTEM_PYTHON, "-c", "import aiosmtpd"], capture_output=True).returncode:
        return "no SMTP sink (Debian package python3-aiosmtpd)"
    return ""


class Browser:
    """The few WebDriver calls the journey needs."""

    def __init__(self, port, profile):
        self.base = f"http://127.0.0.1:{port}"
        args = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                f"--user-agent={DESKTOP_CHROME}", f"--user-data-dir={profile}"]
        caps = {"capabilities": {"alwaysMatch": {
            "browserName": "chrome",
            "goog:chromeOptions": {"binary": shutil.which("chromium"), "args": args}}}}
        self.session = self.call("POST", "/session", caps)["sessionId"]
        # An element of the next page is waited for, as a person would.
        self.call("POST", self.s("/timeouts"), {"implicit": 10000, "pageLoad": 30000})

    def call(self, method, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=60) as r:
                return json.loads(r.read() or b"{}").get("value", {})
        except urllib.error.HTTPError as e:
            # The driver's own account of the failure, and the page it was on.
            raise AssertionError(f"{method} {path}: {e.read()[:300]!r}; page:\n"
                                 f"{self.source()[-800:] if 'source' not in path else ''}") from None

    def s(self, path):
        return f"/session/{self.session}{path}"

    def open(self, url):
        self.call("POST", self.s("/url"), {"url": url})

    def find(self, css):
        found = self.call("POST", self.s("/element"), {"using": "css selector", "value": css})
        return next(iter(found.values()))

    def type(self, css, text):
        self.call("POST", self.s(f"/element/{self.find(css)}/value"), {"text": text})

    def clear(self, css):
        self.call("POST", self.s(f"/element/{self.find(css)}/clear"), {})

    def click(self, css):
        self.call("POST", self.s(f"/element/{self.find(css)}/click"), {})

    def source(self):
        return self.call("GET", self.s("/source"))

    def wait(self, pattern, seconds=10):
        """The first match of `pattern` in the page, once it shows."""
        return wait_for(lambda: re.search(pattern, self.source()), seconds, pattern)

    def text(self, css):
        return self.call("GET", self.s(f"/element/{self.find(css)}/text"))

    def script(self, code):
        """What the javascript `code` returns on the page shown."""
        return self.call("POST", self.s("/execute/sync"), {"script": code, "args": []})

    def forget_cache(self):
        """Drops the pages the browser keeps: a build's pages are kept until
        the next build is due, minutes away, and this test builds seconds apart."""
        self.call("POST", self.s("/goog/cdp/execute"),
                  {"cmd": "Network.clearBrowserCache", "params": {}})

    def quit(self):
        try:
            self.call("DELETE", self.s(""))
        except OSError:
            pass


def mails(box):
    out = []
    new = os.path.join(box, "new")
    for name in sorted(os.listdir(new)) if os.path.isdir(new) else []:
        with open(os.path.join(new, name), "rb") as f:
            out.append(email.message_from_binary_file(f, policy=email.policy.default))
    return out


def tail(path, lines=10):
    try:
        with open(path, errors="replace") as f:
            return f"{path}:\n" + "".join(f.readlines()[-lines:])
    except OSError as e:
        return f"{path}: {e}\n"


class QuietPages(SimpleHTTPRequestHandler):
    """The member's own site: the files of one folder, no log on stderr."""

    def log_message(self, *args):
        pass


def registry_line(home, number):
    """The fields of site `number` in conf/sites (KOI8-R), or None."""
    with open(os.path.join(home, "conf", "sites"), "rb") as f:
        for line in f.read().decode("koi8-r").splitlines():
            fields = line.split("\t")
            if fields[0] == str(number):
                return fields
    return None


class MemberJourney(unittest.TestCase):
    def setUp(self):
        why = missing()
        if why:
            self.skipTest(why)
        self.scratch = tempfile.mkdtemp(prefix="members-journey-")
        self.addCleanup(shutil.rmtree, self.scratch, True)
        self.home = os.path.join(self.scratch, "home")
        subprocess.run([os.path.join(BIN, "rating-sample"), "--home", self.home, "--sites", "20",
                        "--categories", "4", "--as-service"], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
        env = dict(os.environ, RATING_HOME=self.home)
        subprocess.run([os.path.join(BIN, "rating-sites"), "operator", "add", "admin@example.org"],
                       input=OPERATOR_PASSWORD + "\n", text=True, check=True, env=env,
                       stdout=subprocess.DEVNULL, timeout=30)

    def start(self, command, log, env=None):
        out = open(os.path.join(self.scratch, log), "w")
        self.addCleanup(out.close)
        p = subprocess.Popen(command, stdout=out, stderr=subprocess.STDOUT, env=env,
                             start_new_session=True)
        self.addCleanup(lambda: (os.killpg(p.pid, signal.SIGTERM), p.wait(10)))
        return p

    def run_tool(self, command, env, timeout=60):
        done = subprocess.run(command, env=env, capture_output=True, text=True, timeout=timeout)
        self.assertEqual(done.returncode, 0, f"{command}: {done.stdout}{done.stderr}")
        return done.stdout

    def build(self, env, browser):
        """A build of the rating, as the timer runs it, seen by the browser
        as it would be once the pages it holds have expired."""
        self.run_tool([os.path.join(BIN, "rating-build")], env, 120)
        browser.forget_cache()

    def test_join_approve_count_a_view_rename_build_change(self):
        box = os.path.join(self.scratch, "mail")
        smtp, web, driver = free_port(), free_port(), free_port()
        counter_tls, counter_http = free_port(), free_port()

        # The member's site, on a loopback address of its own: the address
        # the owner registers, where the counter code goes.
        pages = os.path.join(self.scratch, "member-site")
        os.mkdir(pages)
        with open(os.path.join(pages, "index.html"), "w") as f:
            f.write("<!DOCTYPE html><html><body><p>Скоро.</p></body></html>\n")
        member = ThreadingHTTPServer(("127.0.0.1", 0),
                                     lambda *a: QuietPages(*a, directory=pages))
        threading.Thread(target=member.serve_forever, daemon=True).start()
        self.addCleanup(member.server_close)
        self.addCleanup(member.shutdown)
        member_site = f"http://127.0.0.1:{member.server_address[1]}/"

        # The counter, the reader, the cabinet and the site pages on a hit
        # queue of this test's own (keys from its free port), removed at the end.
        key = 0x5A000000 + web * 16
        hits_env = dict(os.environ, RATING_HOME=self.home, HITS_IPC_MODE="0600",
                        HITS_QUEUE_BYTES=str(1 << 20), HITS_SEM_KEY=hex(key),
                        HITS_QUEUE_KEY=hex(key + 1), HITS_COUNTERS_KEY=hex(key + 2),
                        RATING_SERVER_NAME=f"http://127.0.0.1:{web}",
                        RATING_COUNTER_NAME=f"http://127.0.0.1:{counter_http}")
        self.addCleanup(subprocess.run, [os.path.join(BIN, "hitq"), "-q", "remove"],
                        env=hits_env, capture_output=True, timeout=30)
        self.start([SYSTEM_PYTHON, "-m", "aiosmtpd", "-n", "-l", f"127.0.0.1:{smtp}", "-c",
                    "aiosmtpd.handlers.Mailbox", box], "sink.log")
        wait_for(lambda: listening(smtp), 10, "the SMTP sink")

        inst = os.path.join(self.scratch, "nginx")
        write = ["bash", SCRIPT, "write", "nginx", "--dir", inst, "--home", self.home,
                 "--bin", os.path.join(BIN, "gen_rating"), "--port", str(web),
                 "--counter-bin", os.path.join(BIN, "counter"), "--counter-port", str(counter_tls),
                 "--counter-workers", "1", "--counter-http-port", str(counter_http)]
        if os.geteuid() == 0:
            write += ["--user", "root", "--group", "root"]
        subprocess.run(write, check=True, capture_output=True, timeout=30)
        env = dict(hits_env, RATING_SMTP_URL=f"smtp://127.0.0.1:{smtp}",
                   RATING_MEMBERS_URL=f"http://127.0.0.1:{web}",
                   RATING_MAIL_FROM="rating@example.org")
        started = subprocess.run(["bash", SCRIPT, "start", "--dir", inst], env=env,
                                 capture_output=True, text=True, timeout=60)
        self.addCleanup(subprocess.run, ["bash", SCRIPT, "stop", "--dir", inst],
                        capture_output=True, timeout=60)
        self.assertEqual(started.returncode, 0, started.stderr)

        self.start(["chromedriver", f"--port={driver}"], "chromedriver.log")
        wait_for(lambda: listening(driver), 20, "chromedriver")
        b = Browser(driver, os.path.join(self.scratch, "profile"))
        self.addCleanup(b.quit)
        site = f"http://127.0.0.1:{web}"

        # The owner asks to join, with the password of the account to come.
        b.open(site + "/register.html")
        b.type("input[name=url]", member_site)
        b.type("input[name=title]", "Путешествие")
        b.click("select[name=category] option:nth-child(2)")
        b.type("input[name=email]", "journey@example.org")
        b.type("input[name=password]", "journey long secret")
        b.click("input[type=submit]")
        b.wait("ушло письмо")

        # The confirming mail, its link, the button.
        found = wait_for(lambda: [m for m in mails(box) if m["To"] == "journey@example.org"], 30,
                         "the confirming mail at the sink")
        body = found[0].get_content()
        link = re.search(r"http://127\.0\.0\.1:\d+/member/confirm\.html\?token=[0-9a-f]{64}",
                         body)
        self.assertIsNotNone(link, body)
        b.open(link.group(0))
        b.click("form[action='/member/confirm.html'] button")
        b.wait(r"Заявка № \d+ ждёт проверки")

        # The operator approves it in the browser.
        b.open(site + "/member/")
        b.type("input[name=email]", "admin@example.org")
        b.type("input[name=password]", OPERATOR_PASSWORD)
        b.click("form[action='/member/login'] button")
        b.click("a[href='/member/operator.html']")
        b.wait(re.escape(member_site))
        b.click("section.request form[action='/member/approve'] button")
        number = b.wait(r"сайт № (\d+)").group(1)
        b.click("a[href='/member/cabinet.html']")
        b.wait("Кабинет участника")
        b.click("form[action='/member/logout'] button")
        b.wait('action="/member/login"')

        # The mails: received (the number and the status page), approved
        # (the number and the code, no password link: the account has one).
        found = wait_for(lambda: [m for m in mails(box) if m["To"] == "journey@example.org"
                                  and m["Subject"] == "Сайт принят в каталог"], 30,
                         "the approval mail at the sink")
        mail = found[0]
        self.assertIsNotNone(mail["Message-ID"])
        self.assertIsNotNone(mail["Date"])
        body = mail.get_content()
        approval = body.replace("\r\n", "\n")  # as the sink keeps it, lines end in CR LF
        self.assertIn(f"под номером {number}", body)
        self.assertIn(f"/c/{number}", body)
        self.assertNotIn("/member/reset.html", body)
        received = [m for m in mails(box) if m["Subject"] == "Заявка получена"]
        self.assertEqual(len(received), 1)
        self.assertRegex(received[0].get_content(), r"/request\.html\?n=\d+&t=[0-9a-f]{32}")

        # The owner logs in with the form's password.
        b.open(site + "/member/")
        b.type("input[name=email]", "journey@example.org")
        b.type("input[name=password]", "journey long secret")
        b.click("form[action='/member/login'] button")
        b.wait(f"Сайт № {number}")
        # The owner copies the code the cabinet shows into the site's page
        # and views the page: the real counter counts the view.
        code = b.text("pre.snippet")
        self.assertIn(f"http://127.0.0.1:{counter_http}/c/{number}.gif", code)
        self.assertIn(code.strip(), approval, "the mail and the cabinet give other codes")
        with open(os.path.join(pages, "index.html"), "w") as f:
            f.write('<!DOCTYPE html>\n<html><head><meta charset="utf-8"><title>Путешествие'
                    '</title></head><body>\n<p>Страница участника.</p>\n' + code +
                    "\n</body></html>\n")
        b.open(member_site)
        image = f"/c/{number}.gif?"
        wait_for(lambda: b.script(
            "return performance.getEntriesByType('resource').some("
            f"e => e.name.includes('{image}') && e.responseEnd > 0)"), 10,
            "the counter's image on the member's page")

        # The reader takes the hit from the queue into today's day file.
        today = datetime.date.today().isoformat()
        show = [os.path.join(BIN, "rating-stats"), "show", "--day", today, "--site", number]

        def counted():
            self.run_tool([os.path.join(BIN, "rating-stats"), "--once", "-q"], hits_env)
            lines = self.run_tool(show, hits_env).splitlines()
            return [f for f in map(str.split, lines[1:]) if f[:1] == [number] and f[1] != "0"]

        try:
            counted = wait_for(counted, 15, "the view in today's day file")
        except AssertionError as e:
            # What the counter was asked and what it said of it.
            logs = [os.path.join(inst, "logs", "counter.access.log"),
                    os.path.join(self.home, "logs", "counter.log")]
            raise AssertionError(f"{e}\n" + "".join(tail(f) for f in logs)) from None
        self.assertEqual(counted[0][1:3], ["1", "1"], counted)  # one visit, one visitor

        # The cabinet, reloaded, shows today's visit.
        b.open(site + "/member/cabinet.html")
        today_line = b.text(f"section#site-{number} p.today")
        self.assertEqual(today_line, "Сегодня: посещений 1, посетителей 1")

        # A build publishes the site with its first title.
        self.build(hits_env, b)
        stat_page = f"{site}/stat/{number}.html"
        b.open(stat_page)
        b.wait("Путешествие")
        self.assertNotIn("Путешествие и возвращение", b.source())

        # The owner renames the site: in the registry at once, in the pages
        # from the next build on.
        b.open(site + "/member/cabinet.html")
        b.type(f"section#site-{number} input[name=title]", " и возвращение")
        b.click(f"section#site-{number} form[action='/member/title'] button")
        b.wait("Название сохранено")
        self.assertEqual(registry_line(self.home, number)[6], "Путешествие и возвращение")
        b.open(stat_page)
        self.assertNotIn("Путешествие и возвращение", b.source())
        published = os.path.realpath(os.path.join(self.home, "stat", "rating"))
        self.build(hits_env, b)
        self.assertNotEqual(os.path.realpath(os.path.join(self.home, "stat", "rating")),
                            published, "the build published no new generation")
        b.open(stat_page)
        b.wait("Путешествие и возвращение")
        category = registry_line(self.home, number)[1]
        b.open(f"{site}/catalog/{category}.html")
        b.wait("Путешествие и возвращение")
        # The day's rating, where the site stands by its one visitor.
        b.open(f"{site}/Rating_plain/All/Today/Hosts/1.html")
        b.wait("Путешествие и возвращение")

        # The owner asks for a new address and another category; the site
        # keeps its old ones until the operator decides.
        b.open(site + "/member/cabinet.html")
        other = b.script(
            f"return [...document.querySelectorAll('section#site-{number} select[name=category] "
            f"option')].map(o => o.value).find(v => v !== '{category}')")
        self.assertTrue(other, "no other category to choose")
        new_url = "https://journey-moved.example/"
        form = f"section#site-{number} form[action='/member/change']"
        b.clear(f"{form} input[name=url]")
        b.type(f"{form} input[name=url]", new_url)
        b.click(f"{form} select[name=category] option[value='{other}']")
        b.click(f"{form} button")
        b.wait("Заявка на изменение отправлена оператору")
        fields = registry_line(self.home, number)
        self.assertEqual([fields[1], fields[4]], [category, member_site])
        b.click("form[action='/member/logout'] button")
        b.wait('action="/member/login"')

        # The operator accepts it on the moderation page.
        b.type("input[name=email]", "admin@example.org")
        b.type("input[name=password]", OPERATOR_PASSWORD)
        b.click("form[action='/member/login'] button")
        b.click("a[href='/member/operator.html']")
        b.wait(re.escape(new_url))
        b.click(f"section#change-{number} form[action='/member/change-approve'] button")
        b.wait(f"Изменение сайта № {number} принято.")
        fields = registry_line(self.home, number)
        self.assertEqual([fields[1], fields[4]], [other, new_url])
        found = wait_for(lambda: [m for m in mails(box) if m["To"] == "journey@example.org"
                                  and m["Subject"] == "Изменение сайта принято"], 30,
                         "the mail of the accepted change at the sink")
        self.assertIn(new_url, found[0].get_content())
        # The next build lists the site under its new category and address.
        self.build(hits_env, b)
        b.open(f"{site}/catalog/{other}.html")
        b.wait("Путешествие и возвращение")
        b.open(f"{site}/catalog/{category}.html")
        self.assertNotIn("Путешествие и возвращение", b.source())
        b.open(stat_page)
        b.wait(re.escape(new_url))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
