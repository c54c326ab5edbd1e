#!/usr/bin/env python3
"""One post at a time with a pause between posts: what a durable
POST /support/send costs a caller when the server is otherwise idle (every
post finds its threads asleep), against one or more servers, in rounds that
alternate between them so that a noisy moment of the machine falls on all.

  JWT_SECRET=... isolated_posts.py --url http://127.0.0.1:P1 [--url ...]
      [--posts 400] [--gap-ms 20] [--rounds 3]

Prints, per server (in the order given), the median and 99th percentile of
the answer times over all rounds. Each server gets a ticket of its own, and
each post must answer 200. Needs PyJWT; uses bench/support/support_bench.py.
"""
import argparse
import json
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import support_bench  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--url", action="append", required=True)
    ap.add_argument("--label", action="append")
    ap.add_argument("--posts", type=int, default=400)
    ap.add_argument("--gap-ms", type=float, default=20)
    ap.add_argument("--rounds", type=int, default=3)
    a = ap.parse_args()
    labels = a.label or a.url
    if len(labels) != len(a.url):
        sys.exit("isolated_posts.py: one --label per --url")
    targets = []
    for url in a.url:
        token = support_bench.make_token()
        c = support_bench.Client(url)
        status, body = c.post("/support/create", token, {"Title": "t", "Message": "first"})
        if status != 200:
            sys.exit(f"{url}: create answered {status}: {body}")
        targets.append((c, token, json.loads(body)["Ticket"], []))
    for _ in range(a.rounds):
        for c, token, ticket, took in targets:
            for _ in range(a.posts):
                time.sleep(a.gap_ms / 1000)
                t0 = time.perf_counter()
                status, body = c.post("/support/send", token, {"message": "an isolated post", "ticket": ticket})
                elapsed = time.perf_counter() - t0
                if status != 200:
                    sys.exit(f"send answered {status}: {body}")
                took.append(elapsed * 1000)
    print(f"{a.rounds} rounds x {a.posts} posts, {a.gap_ms:g} ms apart, one connection each")
    print(f"{'':24} {'p50 ms':>8} {'p90 ms':>8} {'p99 ms':>8}")
    for label, (_, _, _, took) in zip(labels, targets):
        took.sort()
        p90 = took[int(len(took) * 0.90) - 1]
        p99 = took[int(len(took) * 0.99) - 1]
        print(f"{label:24} {statistics.median(took):8.3f} {p90:8.3f} {p99:8.3f}")


if __name__ == "__main__":
    main()
