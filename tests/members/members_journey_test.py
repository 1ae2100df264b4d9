#!/usr/bin/env python3
"""A member's journey in headless Chromium (driven through chromedriver's
WebDriver protocol), behind a private nginx instance with rating-site and
rating-members and a local SMTP sink (aiosmtpd on loopback): the owner fills
the join form with a password; the mail with the confirming link reaches the
sink, and the owner confirms there; the operator logs in and approves the
request in the browser; the approval mail reaches the sink with the counter
code and no password link; the owner logs in with the form's password,
finds the site's number and code in the cabinet and changes the title,
which is in the registry at once."""

import base64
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
import time
import unittest
import urllib.error
import urllib.request

SOURCE = os.environ.get("GR_SOURCE_DIR", ".")
BIN = os.environ.get("GR_BIN_DIR", "./bin")
SCRIPT = os.path.join(SOURCE, "deploy", "local-instance.sh")
SYSTEM_PYTHON = "/usr/bin/python3"
OPERATOR_PASSWORD = "operator long secret"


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
    for program in ("nginx", "spawn-fcgi", "chromium", "chromedriver"):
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
                f"--user-data-dir={profile}"]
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

    def click(self, css):
        self.call("POST", self.s(f"/element/{self.find(css)}/click"), {})

    def source(self):
        return self.call("GET", self.s("/source"))

    def wait(self, pattern, seconds=10):
        """The first match of `pattern` in the page, once it shows."""
        return wait_for(lambda: re.search(pattern, self.source()), seconds, pattern)

    def text(self, css):
        return self.call("GET", self.s(f"/element/{self.find(css)}/text"))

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

    def test_join_approve_mail_password_cabinet_title(self):
        box = os.path.join(self.scratch, "mail")
        smtp, web, driver = free_port(), free_port(), free_port()
        self.start([SYSTEM_PYTHON, "-m", "aiosmtpd", "-n", "-l", f"127.0.0.1:{smtp}", "-c",
                    "aiosmtpd.handlers.Mailbox", box], "sink.log")
        wait_for(lambda: listening(smtp), 10, "the SMTP sink")

        inst = os.path.join(self.scratch, "nginx")
        write = ["bash", SCRIPT, "write", "nginx", "--dir", inst, "--home", self.home,
                 "--bin", os.path.join(BIN, "gen_rating"), "--port", str(web)]
        if os.geteuid() == 0:
            write += ["--user", "root", "--group", "root"]
        subprocess.run(write, check=True, capture_output=True, timeout=30)
        env = dict(os.environ, RATING_SMTP_URL=f"smtp://127.0.0.1:{smtp}",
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
        b.type("input[name=url]", "https://journey.example/")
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
        b.wait(r"https://journey\.example/")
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
        self.assertIn(f"под номером {number}", body)
        self.assertIn(f"/c/{number}", body)
        self.assertNotIn("/member/reset.html", body)
        received = [m for m in mails(box) if m["Subject"] == "Заявка получена"]
        self.assertEqual(len(received), 1)
        self.assertRegex(received[0].get_content(), r"/request\.html\?n=\d+&t=[0-9a-f]{32}")

        # The owner logs in with the form's password, finds the code, renames the site.
        b.open(site + "/member/")
        b.type("input[name=email]", "journey@example.org")
        b.type("input[name=password]", "journey long secret")
        b.click("form[action='/member/login'] button")
        b.wait(f"Сайт № {number}")
        self.assertIn(f"/c/{number}", b.text("pre.snippet"))
        b.type(f"section#site-{number} input[name=title]", " и возвращение")
        b.click(f"section#site-{number} form[action='/member/title'] button")
        b.wait("Название сохранено")
        with open(os.path.join(self.home, "conf", "sites"), "rb") as f:
            registry = f.read().decode("koi8-r")
        self.assertRegex(registry, rf"\n{number}\t[^\n]*\tПутешествие и возвращение\n")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
