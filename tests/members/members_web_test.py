#!/usr/bin/env python3
"""The member pages behind nginx, lighttpd and Apache, each a private
instance written by deploy/local-instance.sh on a free loopback port: the
log-in with its cookie, the cabinet with the owner's site and its counter
code, the owner's exports (closed statistics to their owner alone), a change refused without the form token and taken with it (in
conf/sites at once, in the audit log), and the log-out. Under Apache the
member worker must not run as Apache's account: it is reached through
mod_proxy_fcgi on spawn-fcgi's socket."""

import http.client
import json
import os
import pwd
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest
import urllib.parse

SOURCE = os.environ.get("GR_SOURCE_DIR", ".")
BIN = os.environ.get("GR_BIN_DIR", "./bin")
SCRIPT = os.path.join(SOURCE, "deploy", "local-instance.sh")
PASSWORD = "correct horse battery"


def read(path, mode="r"):
    with open(path, mode) as f:
        return f.read()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def request(port, method, path, body=None, cookie=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=15)
    headers = {}
    if body is not None:
        headers["Content-Type"] = "application/x-www-form-urlencoded"
    if cookie:
        headers["Cookie"] = cookie
    conn.request(method, path, body=body, headers=headers)
    r = conn.getresponse()
    data = r.read().decode("utf-8", "replace")
    out = (r.status, {k.lower(): v for k, v in r.getheaders()}, data)
    conn.close()
    return out


def missing(server):
    program = {"nginx": "nginx", "lighttpd": "lighttpd", "apache": "apache2"}[server]
    if not shutil.which(program, path=os.environ.get("PATH", "") + ":/usr/sbin:/sbin"):
        return f"{program} is not installed"
    if not shutil.which("spawn-fcgi") and server != "lighttpd":
        return "spawn-fcgi is not installed (Debian package spawn-fcgi)"
    if server == "apache" and not os.path.exists("/usr/lib/apache2/modules/mod_proxy_fcgi.so"):
        return "mod_proxy_fcgi is missing"
    return ""


class MembersBehindServers(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="members-web-")
        os.chmod(cls.scratch, 0o755)
        cls.home = os.path.join(cls.scratch, "home")
        subprocess.run([os.path.join(BIN, "rating-sample"), "--home", cls.home, "--sites", "20",
                        "--categories", "4", "--as-service"], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
        env = dict(os.environ, RATING_HOME=cls.home)
        sites = os.path.join(BIN, "rating-sites")
        subprocess.run([sites, "account", "add", "owner@example.org"], input=PASSWORD + "\n",
                       text=True, check=True, env=env, stdout=subprocess.DEVNULL, timeout=30)
        # The owner's sites: 1 with closed statistics, 2 with open ones; the
        # build makes the site pages see site 1 closed.
        for site, stats in (("1", "closed"), ("2", "open")):
            subprocess.run([sites, "set", site, "email=owner@example.org", "stats=" + stats],
                           check=True, env=env, stdout=subprocess.DEVNULL, timeout=30)
        subprocess.run([os.path.join(BIN, "rating-build")], check=True, env=env,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
        days = sorted(f[:8] for f in os.listdir(os.path.join(cls.home, "stat", "days"))
                      if f.endswith(".day"))
        cls.days = [f"{d[:4]}-{d[4:6]}-{d[6:]}" for d in (days[-3], days[-1])]
        exported = subprocess.run([os.path.join(BIN, "rating-stats"), "export", "--site", "1",
                                   "--from", cls.days[0], "--to", cls.days[1]], env=env,
                                  check=True, capture_output=True, timeout=30)
        cls.operators_csv = exported.stdout.decode("utf-8")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def journey(self, server):
        why = missing(server)
        if why:
            self.skipTest(why)
        inst = os.path.join(self.scratch, server)
        args = ["bash", SCRIPT, "write", server, "--dir", inst, "--home", self.home,
                "--bin", os.path.join(BIN, "gen_rating"), "--port", str(free_port())]
        if os.geteuid() == 0 and server != "apache":
            args += ["--user", "root", "--group", "root"]
        subprocess.run(args, check=True, capture_output=True, timeout=30)
        if server == "apache" and os.geteuid() == 0:
            # rating-site runs as www-data under mod_fcgid: as in a real home,
            # its account reads the registry and the day files by their group.
            for path in ("conf/sites", "stat", "stat/days"):
                shutil.chown(os.path.join(self.home, path), group="www-data")
        port = int(re.search(r"^port=(\d+)$", read(os.path.join(inst, "instance.env")),
                             re.M).group(1))
        started = subprocess.run(["bash", SCRIPT, "start", "--dir", inst], capture_output=True,
                                 text=True, timeout=60)
        try:
            self.assertEqual(started.returncode, 0, started.stderr)
            self.check_pages(server, port)
        finally:
            subprocess.run(["bash", SCRIPT, "stop", "--dir", inst], capture_output=True, timeout=60)

    def check_pages(self, server, port):
        status, headers, body = request(port, "GET", "/member/")
        self.assertEqual(status, 200, body)
        self.assertEqual(headers.get("cache-control"), "no-store")
        self.assertIn('action="/member/login"', body)

        login = urllib.parse.urlencode({"email": "owner@example.org", "password": PASSWORD})
        status, headers, body = request(port, "POST", "/member/login", login)
        self.assertEqual(status, 303, body)
        cookie = headers.get("set-cookie", "")
        self.assertRegex(cookie, r"^member_session=[0-9a-f]{64}; Path=/; HttpOnly; SameSite=Lax$")
        cookie = cookie.split(";")[0]

        status, headers, body = request(port, "GET", "/member/cabinet.html", cookie=cookie)
        self.assertEqual(status, 200, body)
        self.assertEqual(headers.get("cache-control"), "no-store")
        self.assertIn("Сайт № 1", body)
        self.assertIn("/c/1", body.replace("&quot;", '"').replace("&lt;", "<").replace("&gt;", ">"))
        token = re.search(r'name="form" value="([0-9a-f]{64})"', body).group(1)

        self.check_exports(port, cookie)

        retitle = {"site": "1", "title": f"Новый {server}"}
        status, _, _ = request(port, "POST", "/member/title", urllib.parse.urlencode(retitle), cookie)
        self.assertEqual(status, 403)
        retitle["form"] = token
        status, _, body = request(port, "POST", "/member/title", urllib.parse.urlencode(retitle),
                                  cookie)
        self.assertEqual(status, 200, body)
        registry = read(os.path.join(self.home, "conf", "sites"), "rb").decode("koi8-r")
        self.assertRegex(registry, rf"\n1\t[^\n]*\tНовый {server}\n")
        audit = read(os.path.join(self.home, "logs", "audit.log"))
        self.assertIn("\towner@example.org\t127.0.0.1\ttitle of site 1\n", audit)

        if server == "apache" and os.geteuid() == 0:
            # The member worker runs as the instance's account, not www-data.
            pids = read(os.path.join(self.scratch, server, "members-workers.pid")).split()
            self.assertTrue(pids)
            for pid in pids:
                uid = os.stat(f"/proc/{pid}").st_uid
                self.assertNotEqual(pwd.getpwuid(uid).pw_name, "www-data")

        status, headers, _ = request(port, "POST", "/member/logout",
                                     urllib.parse.urlencode({"form": token}), cookie)
        self.assertEqual(status, 303)
        self.assertIn("Max-Age=0", headers.get("set-cookie", ""))
        status, headers, _ = request(port, "GET", "/member/cabinet.html", cookie=cookie)
        self.assertEqual(status, 303)
        self.assertEqual(headers.get("location"), "/member/")

    def check_exports(self, port, cookie):
        """The owner's exports reach rating-members: site 1's closed
        statistics to their owner alone, in the operator's bytes; site 2's
        open ones in the public export's bytes."""
        self.assertIn('href="/member/stat/1/days.csv?from=', self.cabinet(port, cookie))
        query = f"?from={self.days[0]}&to={self.days[1]}"
        status, headers, body = request(port, "GET", "/member/stat/1/days.csv" + query,
                                        cookie=cookie)
        self.assertEqual(status, 200, body)
        self.assertEqual(headers.get("cache-control"), "no-store")
        self.assertEqual(headers.get("content-type"), "text/csv; charset=utf-8; header=present")
        self.assertIn(f"{self.days[1]},hits,", body)
        self.assertEqual(body, self.operators_csv)
        status, headers, body = request(port, "GET", "/member/stat/1/days.json" + query,
                                        cookie=cookie)
        self.assertEqual(status, 200, body)
        self.assertEqual(headers.get("content-type"), "application/json")
        self.assertEqual(len(json.loads(body)["days"]), 3)
        # No session: the cabinet's refusal; the public export of closed
        # statistics stays the catalogue's 404, of open ones the same bytes.
        for path in ("/member/stat/1/days.csv", "/member/stat/1/days.json" + query):
            status, headers, _ = request(port, "GET", path)
            self.assertEqual(status, 403, path)
            self.assertEqual(headers.get("cache-control"), "no-store")
        status, _, _ = request(port, "GET", "/stat/1/days.csv" + query)
        self.assertEqual(status, 404)
        status, _, public = request(port, "GET", "/stat/2/days.csv" + query)
        self.assertEqual(status, 200, public)
        status, _, own = request(port, "GET", "/member/stat/2/days.csv" + query, cookie=cookie)
        self.assertEqual(status, 200, own)
        self.assertEqual(own, public)

    def cabinet(self, port, cookie):
        status, _, body = request(port, "GET", "/member/cabinet.html", cookie=cookie)
        self.assertEqual(status, 200, body)
        return body

    def test_nginx(self):
        self.journey("nginx")

    def test_lighttpd(self):
        self.journey("lighttpd")

    def test_apache(self):
        self.journey("apache")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
