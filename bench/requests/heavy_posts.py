#!/usr/bin/env python3
"""Small posts while heavy ones run: the 99th percentile of a visitor's small
POST /support/send while EIGHT other visitors post the longest messages the
server takes (TQ_MAX_MESSAGE_BYTES, default 64 KiB) made of distinct words,
which cost the full-text index the most.

  JWT_SECRET=... heavy_posts.py --url http://127.0.0.1:PORT [--seconds 10]

With STAFF_TOKEN set (a staff member's token) a staff search for a word of
the small posts runs meanwhile too, one at a time, and its latency is printed.
The heavy posters and the searcher are processes of their own, so the small
poster's timings do not include waits for the interpreter lock.

Needs PyJWT (Debian python3-jwt); uses bench/support/support_bench.py for
tokens and tickets.
"""
import argparse
import http.client
import json
import multiprocessing
import os
import random
import statistics
import string
import sys
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import support_bench  # noqa: E402


def make_ticket(url):
    token = support_bench.make_token()
    c = support_bench.Client(url)
    status, body = c.post("/support/create", token, {"Title": "t", "Message": "first"})
    if status != 200:
        sys.exit(f"create answered {status}: {body}")
    return json.loads(body)["Ticket"], token


def heavy_text(limit):
    # Random 7-letter words: one call for all the letters, so the posters'
    # text making holds the interpreter lock briefly (the small poster's
    # timings share that lock).
    n = limit // 8
    letters = "".join(random.choices(string.ascii_lowercase, k=7 * n))
    return " ".join(letters[i:i + 7] for i in range(0, 7 * n, 7))


def heavy_posters(url, n, limit, stop, done):
    """The heavy posters, threads of a process of their own (so their JSON
    and text making do not hold the small poster's interpreter lock)."""
    def heavy():
        ticket, token = make_ticket(url)
        c = support_bench.Client(url)
        while time.time() < stop:
            status, _ = c.post("/support/send", token, {"message": heavy_text(limit - 64), "ticket": ticket})
            if status == 200:
                with done.get_lock():
                    done.value += 1

    threads = [threading.Thread(target=heavy) for _ in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


def staff_searches(url, stop, out):
    """A staff search for a word of the small posts, one at a time."""
    staff = os.environ.get("STAFF_TOKEN")
    c = support_bench.Client(url)
    took = []
    while time.time() < stop:
        t0 = time.monotonic()
        status, _ = c.post("/support/getTickets", staff, {"srch": "small", "amt": 10, "page": 0, "status": ""})
        if status == 200:
            took.append((time.monotonic() - t0) * 1000)
        time.sleep(0.05)
    out.put(took)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--url", required=True)
    ap.add_argument("--seconds", type=float, default=10)
    ap.add_argument("--heavy", type=int, default=8)
    ap.add_argument("--limit", type=int, default=65536)
    a = ap.parse_args()
    stop = time.time() + a.seconds
    done = multiprocessing.Value("i", 0)
    procs = [multiprocessing.Process(target=heavy_posters, args=(a.url, a.heavy, a.limit, stop, done))]
    found = multiprocessing.Queue()
    if os.environ.get("STAFF_TOKEN"):
        procs.append(multiprocessing.Process(target=staff_searches, args=(a.url, stop, found)))
    for p in procs:
        p.start()
    time.sleep(0.5)
    ticket, token = make_ticket(a.url)
    c = support_bench.Client(a.url)
    took = []
    while time.time() < stop:
        t0 = time.monotonic()
        status, _ = c.post("/support/send", token, {"message": "a small post", "ticket": ticket})
        if status == 200:
            took.append((time.monotonic() - t0) * 1000)
        time.sleep(0.01)
    searches = found.get() if len(procs) > 1 else []
    for p in procs:
        p.join()
    took.sort()
    p99 = took[int(len(took) * 0.99) - 1] if took else float("nan")
    print(f"heavy posters {a.heavy} x {a.limit} bytes: {done.value} heavy posts stored")
    print(f"small posts: {len(took)}, median {statistics.median(took):.1f} ms, p99 {p99:.1f} ms, max {took[-1]:.1f} ms")
    if searches:
        searches.sort()
        s99 = searches[int(len(searches) * 0.99) - 1]
        print(f"staff searches: {len(searches)}, median {statistics.median(searches):.1f} ms, p99 {s99:.1f} ms")


if __name__ == "__main__":
    main()
