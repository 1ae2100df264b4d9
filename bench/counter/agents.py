#!/usr/bin/env python3
"""Writes a realistic mix of distinct user agents, one a line: desktop and
mobile Chrome, Edge, Yandex Browser, Firefox, Safari and Samsung Internet
over many versions and systems, and about one in twelve a crawler or
monitoring tool. The same COUNT gives the same list.

  agents.py COUNT
"""
import random
import sys

def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 1500
    rng = random.Random(19)
    systems = ["Windows NT 10.0; Win64; x64", "Windows NT 6.1; Win64; x64", "Windows NT 10.0; WOW64",
               "Macintosh; Intel Mac OS X 10_15_7", "Macintosh; Intel Mac OS X 13_4_1", "X11; Linux x86_64",
               "X11; Ubuntu; Linux x86_64", "X11; CrOS x86_64 14541.0.0"]
    phones = ["Linux; Android 10; K", "Linux; Android 13; SM-S918B", "Linux; Android 12; Pixel 6",
              "Linux; Android 11; Redmi Note 9 Pro", "Linux; Android 14; 2201116SG", "Linux; Android 9; SM-J530F"]
    iphones = ["iPhone; CPU iPhone OS 16_6 like Mac OS X", "iPhone; CPU iPhone OS 17_1_2 like Mac OS X",
               "iPad; CPU OS 16_5 like Mac OS X"]
    bots = ["Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)",
            "Mozilla/5.0 (compatible; bingbot/2.0; +http://www.bing.com/bingbot.htm)",
            "Mozilla/5.0 (compatible; YandexBot/3.0; +http://yandex.com/bots)",
            "Mozilla/5.0 AppleWebKit/537.36 (KHTML, like Gecko; compatible; GPTBot/1.%d; +https://openai.com/gptbot)",
            "Mozilla/5.0 (compatible; AhrefsBot/7.0; +http://ahrefs.com/robot/)",
            "Mozilla/5.0+(compatible; UptimeRobot/2.0; http://www.uptimerobot.com/)",
            "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) HeadlessChrome/%d.0.0.0 Safari/537.36"]
    seen = set()
    out = []
    while len(out) < count:
        kind = rng.random()
        major = rng.randint(100, 131)
        build = rng.randint(4000, 6999)
        patch = rng.randint(0, 250)
        if kind < 0.08:
            b = rng.choice(bots)
            ua = b % rng.randint(1, 200) if "%d" in b else b
        elif kind < 0.40:
            ua = ("Mozilla/5.0 (%s) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/%d.0.%d.%d Safari/537.36"
                  % (rng.choice(systems), major, build, patch))
        elif kind < 0.48:
            ua = ("Mozilla/5.0 (%s) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/%d.0.%d.%d Safari/537.36 "
                  "Edg/%d.0.%d.%d" % (rng.choice(systems[:3]), major, build, patch, major, build, patch))
        elif kind < 0.55:
            ua = ("Mozilla/5.0 (%s) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/%d.0.0.0 YaBrowser/%d.%d.%d.%d "
                  "Yowser/2.5 Safari/537.36" % (rng.choice(systems[:4]), major, rng.randint(22, 24),
                                                rng.randint(1, 12), rng.randint(0, 9), patch))
        elif kind < 0.65:
            v = rng.randint(100, 130)
            ua = "Mozilla/5.0 (%s; rv:%d.0) Gecko/20100101 Firefox/%d.0" % (rng.choice(systems), v, v)
        elif kind < 0.85:
            ua = ("Mozilla/5.0 (%s) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/%d.0.%d.%d Mobile Safari/537.36"
                  % (rng.choice(phones), major, build, patch))
        elif kind < 0.95:
            v = rng.randint(15, 17)
            ua = ("Mozilla/5.0 (%s) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/%d.%d Mobile/15E148 "
                  "Safari/604.1" % (rng.choice(iphones), v, rng.randint(0, 6)))
        else:
            ua = ("Mozilla/5.0 (%s) AppleWebKit/537.36 (KHTML, like Gecko) SamsungBrowser/%d.0 Chrome/%d.0.0.0 "
                  "Mobile Safari/537.36" % (rng.choice(phones), rng.randint(18, 24), major))
        if ua not in seen:
            seen.add(ua)
            out.append(ua)
    sys.stdout.write("\n".join(out) + "\n")

main()
