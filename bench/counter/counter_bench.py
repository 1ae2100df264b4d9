#!/usr/bin/env python3
"""Throughput of the counter behind nginx over plain HTTP, measured with wrk
on loopback in one run against nginx's own empty_gif location in the same
nginx (4 nginx workers, the same port, a request of the same size): what
nginx answers for a 43-byte GIF without any FastCGI behind it.

The counter's requests are the snippet's, for 1,000 sites, four in five
carrying the visitor cookie, with four mixes of user agents (agents.py,
one in twelve a crawler):
  fixed        one browser's agent, always in the workers' caches
  1,000        1,000 agents in turn
  zipf 50,000  agents drawn from 50,000 with Zipf weights (s = 1), as a
               day's visitors come
  20,000       20,000 agents in turn: every worker sees an agent again only
               after thousands of others
A reader (hitq drain) takes the hits as they come. The rows: 1 counter
worker over 1 connection with the fixed agent, 4 workers over 16
connections with each mix, and 8 workers over 16 connections with and
without FastCGI keep-alive (nginx's upstream keepalive, one kept connection
per nginx worker, so 4 kept connections for 8 workers). Targets: the
counter at least 0.6 of empty_gif at 1/1 and with the Zipf mix at 4/16, at
least 0.5 with 20,000 agents cycling. Also printed: the cost of the agent
rules (counter-agent-bench).

With 8 or more cores the servers run on cores 0-5 and wrk on 6-7, so the
two do not take each other's cores; the cores used are printed.

  counter_bench.py --build BUILD_DIR [--seconds S] [--rounds R] [--agents N] [--smoke]
--smoke: tiny durations and agent lists, every figure printed and none judged.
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
NGINX_WORKERS = 4
TARGETS = {
    "1/1 fixed": 0.6,
    "4/16 zipf 50,000": 0.6,
    "4/16 20,000": 0.5,
}

LUA = r"""
local agents = {}
for line in io.lines("%(agents)s") do agents[#agents + 1] = line end
local mode = "%(mode)s"
local path0 = "%(path)s"
local cumulative, total = {}, 0
if mode == "zipf" then
  for k = 1, #agents do total = total + 1 / k; cumulative[k] = total end
end
local n = 0
function setup(thread)
  thread:set("seed", math.random(1, 1000000))
end
local zipf
-- The Zipf draws are made before the run, each thread its own, so that
-- wrk's own work per request is the same in every mix.
local draws = {}
function init(args)
  math.randomseed(seed or 1)
  n = (seed or 0) %% 7919
  if mode == "zipf" then
    for k = 1, 65536 do draws[k] = zipf() end
  end
end
zipf = function()
  local r = math.random() * total
  local lo, hi = 1, #cumulative
  while lo < hi do
    local mid = math.floor((lo + hi) / 2)
    if cumulative[mid] < r then lo = mid + 1 else hi = mid end
  end
  return agents[lo]
end
request = function()
  n = n + 1
  local agent
  if mode == "fixed" then agent = agents[1]
  elseif mode == "zipf" then agent = draws[n %% #draws + 1]
  else agent = agents[n %% #agents + 1] end
  local id = (n * 31) %% 1000 + 1
  local headers = { ["User-Agent"] = agent, ["Referer"] = "https://member" .. id .. ".example/page/" }
  if n %% 5 ~= 0 then headers["Cookie"] = "visitor=" .. (n %% 100000 + 1) end
  local path = path0
  if path == "" then
    path = "/c/" .. id .. ".gif?u=https%%3A%%2F%%2Fmember" .. id .. ".example%%2Fpage%%2F" ..
           "&r=https%%3A%%2F%%2Fsearch.example%%2F&s=1920x1080&d=24&j=1"
  end
  return wrk.format("GET", path, headers)
end
"""

FIXED_AGENT = ("Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
               "Chrome/120.0.0.0 Safari/537.36")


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


def pinned(cores, argv):
    return ["taskset", "-c", cores] + argv if cores else argv


def wrk(port, script, connections, seconds, cores):
    threads = 1 if connections == 1 else 2
    out = run(pinned(cores, ["wrk", "-t%d" % threads, "-c%d" % connections, "-d%ds" % max(1, int(seconds)),
                             "--timeout", "10s", "-s", script, "http://127.0.0.1:%d/" % port]),
              timeout=seconds + 60)
    if "Non-2xx" in out or "Socket errors" in out:
        fail("wrk saw failed requests:\n" + out)
    m = re.search(r"Requests/sec:\s+([0-9.]+)", out)
    if not m:
        fail("no Requests/sec in wrk's output:\n" + out)
    return float(m.group(1))


def edit(path, old, new):
    with open(path) as f:
        text = f.read()
    if old not in text:
        fail("%s holds no %r" % (path, old))
    with open(path, "w") as f:
        f.write(text.replace(old, new, 1))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--seconds", type=int, default=3)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--agents", type=int, default=50000, help="the largest agent list")
    ap.add_argument("--smoke", action="store_true")
    args = ap.parse_args()
    bin_dir = os.path.join(os.path.abspath(args.build), "bin")
    for tool in ("counter", "gen_rating", "rating-sample", "hitq", "counter-agent-bench"):
        if not os.access(os.path.join(bin_dir, tool), os.X_OK):
            fail("no %s in %s" % (tool, bin_dir))
    if shutil.which("wrk") is None:
        fail("wrk is not installed")
    cores = os.cpu_count() or 1
    server_cores, client_cores = ("0-5", "6-7") if cores >= 8 else (None, None)
    print("cores: %d on the machine; %s" % (
        cores, "servers on 0-5, wrk on 6-7" if server_cores else "not pinned (fewer than 8)"))

    work = tempfile.mkdtemp(prefix="gr-counter-bench-")
    home = os.path.join(work, "home")
    run([os.path.join(bin_dir, "rating-sample"), "--home", home, "--sites", "10", "--categories", "4"])
    for d in ("stat", "logs"):
        os.makedirs(os.path.join(home, d), exist_ok=True)
    base = 0x4B000000 | ((os.getpid() & 0xFFFF) << 4)
    env = dict(os.environ, RATING_HOME=home, HITS_SEM_KEY=hex(base), HITS_QUEUE_KEY=hex(base + 1),
               HITS_COUNTERS_KEY=hex(base + 2), HITS_QUEUE_BYTES=str(64 << 20), HITS_IPC_MODE="0600")
    inst_dir = os.path.join(work, "instance")
    os.makedirs(inst_dir)
    reader = None
    started = False
    try:
        largest = max(4, args.agents)
        everyone = os.path.join(work, "agents-all.txt")
        with open(everyone, "w") as f:
            f.write(run([sys.executable, os.path.join(HERE, "agents.py"), str(largest)]))
        with open(everyone) as f:
            lines = f.read().splitlines()

        def agent_file(name, agents):
            path = os.path.join(work, "agents-%s.txt" % name)
            with open(path, "w") as f:
                f.write("\n".join(agents) + "\n")
            return path

        # The agent benchmark measures on the first half of its list after
        # the second half warmed the matchers.
        print(run([os.path.join(bin_dir, "counter-agent-bench"),
                   "--agents", agent_file("agent-bench", lines[:min(len(lines), 8000)]),
                   "--rounds", "1" if args.smoke else "3"] + ([] if args.smoke else ["--check"])), end="")

        mixes = {
            "fixed": ("fixed", agent_file("fixed", [FIXED_AGENT])),
            "1,000": ("cycle", agent_file("1000", lines[:min(len(lines), 1000)])),
            "zipf 50,000": ("zipf", agent_file("zipf", lines[:min(len(lines), 50000)])),
            "20,000": ("cycle", agent_file("20000", lines[:min(len(lines), 20000)])),
        }
        scripts = {}
        for name, (mode, agents) in mixes.items():
            scripts[name] = os.path.join(work, "requests-%d.lua" % len(scripts))
            with open(scripts[name], "w") as f:
                f.write(LUA % {"agents": agents, "mode": mode, "path": ""})
        scripts["empty_gif"] = os.path.join(work, "requests-empty.lua")
        with open(scripts["empty_gif"], "w") as f:
            f.write(LUA % {"agents": mixes["fixed"][1], "mode": "fixed", "path": "/empty.gif"})

        tls_port, port = free_port(), free_port()
        account = ["--user", "root", "--group", "root"] if os.geteuid() == 0 else []
        run(["bash", INSTANCE, "write", "nginx", "--dir", inst_dir, "--home", home,
             "--bin", os.path.join(bin_dir, "gen_rating"), "--port", str(free_port()),
             "--web-workers", str(NGINX_WORKERS),
             "--counter-bin", os.path.join(bin_dir, "counter"), "--counter-port", str(tls_port),
             "--counter-http-port", str(port), "--counter-workers", "1", "--workers", "1"] + account, env=env)
        counter_conf = os.path.join(inst_dir, "counter.conf")
        # nginx's own answer, a 43-byte GIF from memory, beside the counter.
        edit(counter_conf, "    location / {\n        return 404;",
             "    location = /empty.gif {\n        empty_gif;\n    }\n\n    location / {\n        return 404;")
        run(["bash", INSTANCE, "check", "--dir", inst_dir], env=env)

        def start():
            run(pinned(server_cores, ["bash", INSTANCE, "start", "--dir", inst_dir]), env=env, timeout=60)

        def stop():
            run(["bash", INSTANCE, "stop", "--dir", inst_dir], env=env, timeout=60, check=False)

        start()
        started = True
        reader = subprocess.Popen([os.path.join(bin_dir, "hitq"), "drain"], env=env,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def answered():
            deadline = time.monotonic() + 20
            while time.monotonic() < deadline:
                r = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                                    "http://127.0.0.1:%d/c/0.gif" % port], stdout=subprocess.PIPE)
                if r.stdout == b"200":
                    return
                time.sleep(0.05)
            fail("the counter did not answer")

        def workers(count):
            run(pinned(server_cores, ["bash", INSTANCE, "counter-workers", "--dir", inst_dir,
                                      "--counter-workers", str(count)]), env=env, timeout=60)
            answered()
            # The workers build their agent matchers in the background at
            # start: the measurement begins once they are built.
            time.sleep(0.3 if args.smoke else 3)

        best = {}

        def measure(name, script, connections):
            if not args.smoke:
                wrk(port, scripts[script], connections, 1, client_cores)
            best[name] = max(best.get(name, 0.0),
                             wrk(port, scripts[script], connections, args.seconds, client_cores))

        # Each row beside its baseline in every round, the best round kept:
        # the machine is shared and others' load comes in bursts.
        for _ in range(args.rounds):
            measure("empty_gif 1/1", "empty_gif", 1)
            measure("empty_gif 4/16", "empty_gif", 16)
            workers(1)
            measure("counter 1/1 fixed", "fixed", 1)
            workers(4)
            for mix in ("fixed", "1,000", "zipf 50,000", "20,000"):
                measure("counter 4/16 " + mix, mix, 16)
            workers(8)
            measure("counter 8/16 zipf 50,000", "zipf 50,000", 16)

        # Kept connections: one per nginx worker, fewer than the 8 workers.
        stop()
        edit(counter_conf, "upstream counter {\n", "upstream counter {\n    keepalive 1;\n")
        edit(counter_conf, "fastcgi_keep_conn off;", "fastcgi_keep_conn on;")
        start()
        for _ in range(args.rounds):
            workers(8)
            measure("counter 8/16 zipf 50,000, kept", "zipf 50,000", 16)
            measure("empty_gif 4/16", "empty_gif", 16)

        status = 0
        for name in sorted(best):
            print("%-36s %10.0f requests/s" % (name, best[name]))
        rows = [("1/1 fixed", "counter 1/1 fixed", "empty_gif 1/1")]
        rows += [("4/16 " + mix, "counter 4/16 " + mix, "empty_gif 4/16")
                 for mix in ("fixed", "1,000", "zipf 50,000", "20,000")]
        rows += [("8/16 zipf 50,000", "counter 8/16 zipf 50,000", "empty_gif 4/16"),
                 ("8/16 zipf 50,000, kept", "counter 8/16 zipf 50,000, kept", "empty_gif 4/16")]
        for key, counter, baseline in rows:
            ratio = best[counter] / best[baseline]
            target = TARGETS.get(key)
            missed = target is not None and ratio < target
            print("%-36s %6.2f x %s%s%s" % (
                counter, ratio, baseline, " (at least %.1f)" % target if target else "",
                "  MISSED" if missed and not args.smoke else ""))
            if missed and not args.smoke:
                status = 1
        kept = best["counter 8/16 zipf 50,000, kept"] / best["counter 8/16 zipf 50,000"]
        print("%-36s %6.2f x without" % ("kept connections, 8/16 zipf", kept))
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
        if started:
            run(["bash", INSTANCE, "stop", "--dir", inst_dir], env=env, timeout=60, check=False)
        run([os.path.join(bin_dir, "hitq"), "remove"], env=env, check=False)
        shutil.rmtree(work, ignore_errors=True)


sys.exit(main())
