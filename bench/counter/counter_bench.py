#!/usr/bin/env python3
"""Throughput of the counter behind nginx with TLS, measured with wrk on
loopback in one run against the transport's ceiling: fcgi-ceiling, a
FastCGI responder that answers every request with the counter's own
response (its headers and the 43-byte GIF) from memory, behind the same
nginx server and TLS port. At 1 worker over 1 connection and at 4 workers
over 16 connections the counter must reach 0.8 of the ceiling.

The requests are the snippet's, for 1,000 sites, with a realistic mix of
distinct user agents (agents.py, 1,500 by default, one in twelve a
crawler), four in five carrying the visitor cookie, so that the agent
cache does not hide the matching; a reader (hitq drain) takes the hits as
they come. Also printed: classifying an agent with and without the cache
(counter-agent-bench).

  counter_bench.py --build BUILD_DIR [--seconds S] [--rounds R] [--agents N] [--smoke]
--smoke: tiny durations, every figure printed and none judged.
"""

import argparse
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
INSTANCE = os.path.join(SOURCE, "deploy", "local-instance.sh")
LIMIT = 0.8

LUA = r"""
local agents = {}
for line in io.lines("%(agents)s") do agents[#agents + 1] = line end
local n = 0
request = function()
  n = n + 1
  -- A stride prime to the list's length walks every agent in turn.
  local agent = agents[(n * 7919) %% #agents + 1]
  local id = (n * 31) %% 1000 + 1
  local headers = { ["User-Agent"] = agent, ["Referer"] = "https://member" .. id .. ".example/" }
  if n %% 5 ~= 0 then headers["Cookie"] = "visitor=" .. (n %% 100000 + 1) end
  local path = "/c/" .. id .. ".gif?u=https%%3A%%2F%%2Fmember" .. id .. ".example%%2Fpage%%2F" .. (n %% 50) ..
               "&r=https%%3A%%2F%%2Fsearch.example%%2F&s=1920x1080&d=24&j=1"
  return wrk.format("GET", path, headers)
end
"""


def fail(why):
    print("counter bench: " + why, file=sys.stderr)
    sys.exit(1)


def run(argv, timeout=120, env=None, check=True):
    r = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=timeout, env=env)
    if check and r.returncode != 0:
        fail(" ".join(argv) + " failed:\n" + r.stdout.decode(errors="replace"))
    return r.stdout.decode(errors="replace")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wrk(port, script, connections, seconds):
    threads = 1 if connections == 1 else 2
    out = run(["wrk", "-t%d" % threads, "-c%d" % connections, "-d%ds" % max(1, int(seconds)),
               "--timeout", "10s", "-s", script, "https://127.0.0.1:%d/" % port], timeout=seconds + 60)
    if "Non-2xx" in out or "Socket errors" in out:
        fail("wrk saw failed requests:\n" + out)
    m = re.search(r"Requests/sec:\s+([0-9.]+)", out)
    if not m:
        fail("no Requests/sec in wrk's output:\n" + out)
    return float(m.group(1))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--seconds", type=int, default=3)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--agents", type=int, default=1500)
    ap.add_argument("--smoke", action="store_true")
    args = ap.parse_args()
    bin_dir = os.path.join(os.path.abspath(args.build), "bin")
    for tool in ("counter", "gen_rating", "rating-sample", "fcgi-ceiling", "hitq", "counter-agent-bench"):
        if not os.access(os.path.join(bin_dir, tool), os.X_OK):
            fail("no %s in %s" % (tool, bin_dir))
    if shutil.which("wrk") is None:
        fail("wrk is not installed")

    work = tempfile.mkdtemp(prefix="gr-counter-bench-")
    home = os.path.join(work, "home")
    # The instance starts the catalogue's workers too: a tiny catalogue
    # gives them something to serve.
    run([os.path.join(bin_dir, "rating-sample"), "--home", home, "--sites", "10", "--categories", "4"])
    for d in ("stat", "logs"):
        os.makedirs(os.path.join(home, d), exist_ok=True)
    base = 0x4B000000 | ((os.getpid() & 0xFFFF) << 4)
    env = dict(os.environ, RATING_HOME=home, HITS_SEM_KEY=hex(base), HITS_QUEUE_KEY=hex(base + 1),
               HITS_COUNTERS_KEY=hex(base + 2), HITS_QUEUE_BYTES=str(16 << 20), HITS_IPC_MODE="0600")
    inst_dir = os.path.join(work, "instance")
    os.makedirs(inst_dir)
    reader = None
    try:
        agents = os.path.join(work, "agents.txt")
        with open(agents, "w") as f:
            f.write(run([sys.executable, os.path.join(HERE, "agents.py"), str(args.agents)]))
        print(run([os.path.join(bin_dir, "counter-agent-bench"), "--agents", agents,
                   "--rounds", "1" if args.smoke else "3"]), end="")

        # The ceiling's answer: the counter's own to a returning visitor.
        cgi = subprocess.run([os.path.join(bin_dir, "counter")], stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, timeout=60,
                             env=dict(env, REQUEST_URI="/c/1.gif?j=1", REQUEST_METHOD="GET",
                                      REMOTE_ADDR="127.0.0.1", HTTP_COOKIE="visitor=5",
                                      HTTP_USER_AGENT="Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 "
                                                      "(KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36"))
        response = cgi.stdout
        if not response.startswith(b"Status: 200 OK") or not response.endswith(b"\x3b") or \
                len(response.partition(b"\r\n\r\n")[2]) != 43:
            fail("the counter did not answer a GIF of 43 bytes:\n%r" % response)
        response_file = os.path.join(work, "response.cgi")
        with open(response_file, "wb") as f:
            f.write(response)
        script = os.path.join(work, "requests.lua")
        with open(script, "w") as f:
            f.write(LUA % {"agents": agents})

        port = free_port()
        account = ["--user", "root", "--group", "root"] if os.geteuid() == 0 else []
        run(["bash", INSTANCE, "write", "nginx", "--dir", inst_dir, "--home", home,
             "--bin", os.path.join(bin_dir, "gen_rating"), "--port", str(free_port()),
             "--counter-bin", os.path.join(bin_dir, "counter"), "--counter-port", str(port),
             "--counter-workers", "1"] + account, env=env)
        run(["bash", INSTANCE, "check", "--dir", inst_dir], env=env)
        run(["bash", INSTANCE, "start", "--dir", inst_dir], env=env, timeout=60)
        reader = subprocess.Popen([os.path.join(bin_dir, "hitq"), "drain"], env=env,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def workers(program, count):
            extra = dict(env, GR_CEILING_RESPONSE=response_file)
            run(["bash", INSTANCE, "counter-workers", "--dir", inst_dir, "--counter-workers", str(count),
                 "--counter-bin", os.path.join(bin_dir, program)], env=extra, timeout=60)
            deadline = time.monotonic() + 20
            while time.monotonic() < deadline:
                r = subprocess.run(["curl", "-sk", "-o", "/dev/null", "-w", "%{http_code}",
                                    "https://127.0.0.1:%d/c/0.gif" % port], stdout=subprocess.PIPE)
                if r.stdout == b"200":
                    return
                time.sleep(0.05)
            fail("%s did not answer" % program)

        best = {}

        def measure(name, connections):
            if not args.smoke:
                wrk(port, script, connections, 1)
            best[name] = max(best.get(name, 0.0), wrk(port, script, connections, args.seconds))

        # Each judged pair back to back in every round, the best round kept:
        # the machine is shared and others' load comes in bursts.
        for _ in range(args.rounds):
            workers("counter", 1)
            measure("counter 1 worker, 1 connection", 1)
            workers("fcgi-ceiling", 1)
            measure("ceiling 1 process, 1 connection", 1)
            workers("fcgi-ceiling", 4)
            measure("ceiling 4 processes, 16 connections", 16)
            workers("counter", 4)
            measure("counter 4 workers, 16 connections", 16)

        status = 0
        for name in sorted(best):
            print("%-40s %10.0f requests/s" % (name, best[name]))
        for counter, ceiling in (("counter 1 worker, 1 connection", "ceiling 1 process, 1 connection"),
                                 ("counter 4 workers, 16 connections", "ceiling 4 processes, 16 connections")):
            ratio = best[counter] / best[ceiling]
            ok = ratio >= LIMIT
            print("%-40s %10.2f x the ceiling (at least %.1f)%s" % (
                counter, ratio, LIMIT, "" if ok or args.smoke else "  MISSED"))
            if not ok and not args.smoke:
                status = 1
        log = open(os.path.join(home, "logs", "counter.log"), errors="replace").read()
        if "dropped" in log:
            fail("the counter dropped hits:\n" + log[-2000:])
        return status
    finally:
        if reader:
            reader.send_signal(signal.SIGTERM)
            try:
                reader.wait(5)
            except subprocess.TimeoutExpired:
                reader.kill()
        run(["bash", INSTANCE, "stop", "--dir", inst_dir], env=env, timeout=60, check=False)
        run([os.path.join(bin_dir, "hitq"), "remove"], env=env, check=False)
        shutil.rmtree(work, ignore_errors=True)


sys.exit(main())
