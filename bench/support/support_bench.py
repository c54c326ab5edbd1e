#!/usr/bin/env python3
"""Helpers of bench/support/run.sh: session tokens, tickets and stored counts.

The session key comes from the environment variable JWT_SECRET (never from
the command line, so it does not show in the process list). Needs PyJWT
(Debian python3-jwt) and the standard library only.

  support_bench.py token [--user ID]
      prints an HS256 session token: an anonymous visitor's, or a signed-in
      user's with that profile id.
  support_bench.py tickets --url URL --count N --out FILE [--token TOKEN]
      creates N tickets on the backend at URL, each by a fresh anonymous
      visitor (or all by TOKEN), and writes one line "ticket token" per ticket.
  support_bench.py count --url URL --staff TOKEN --tickets FILE
      prints the number of messages stored in the tickets of FILE.
  support_bench.py wait --url URL --limit SECONDS
      waits until the backend answers HTTP (any status); fails after the limit.
"""

import argparse
import http.client
import json
import os
import secrets
import sys
import time
import urllib.parse

import jwt

ALPHABET = "0123456789abcdefghijklmnopqrstuv"


def new_id():
    """A 20-character time-ordered identifier: 4 bytes of seconds, 8 random."""
    raw = int(time.time()).to_bytes(4, "big") + secrets.token_bytes(8)
    bits = int.from_bytes(raw, "big") << 4  # 96 bits padded to 100
    return "".join(ALPHABET[(bits >> (5 * (19 - i))) & 31] for i in range(20))


def make_token(user=""):
    key = os.environ.get("JWT_SECRET")
    if not key:
        sys.exit("support_bench.py: JWT_SECRET is not set")
    now = int(time.time() * 1000)
    claims = {"ID": new_id(), "Session": new_id(), "User": user, "Tariff": 0, "Created": now, "LastSeen": now}
    return jwt.encode(claims, key.encode(), algorithm="HS256")


class Client:
    """One keep-alive connection to the backend."""

    def __init__(self, url):
        u = urllib.parse.urlsplit(url)
        self.conn = http.client.HTTPConnection(u.hostname, u.port, timeout=30)

    def post(self, path, token, body):
        self.conn.request("POST", path, body=json.dumps(body),
                          headers={"Authorization": "Bearer " + token, "Content-Type": "application/json"})
        r = self.conn.getresponse()
        return r.status, r.read()


def cmd_tickets(a):
    c = Client(a.url)
    with open(a.out, "w") as out:
        for i in range(a.count):
            token = a.token or make_token()
            status, body = c.post("/support/create", token, {"Title": "bench %d" % i, "Message": "opened by the bench"})
            if status != 200:
                sys.exit("support_bench.py: /support/create answered %d: %r" % (status, body[:200]))
            out.write("%s %s\n" % (json.loads(body)["Ticket"], token))


def cmd_count(a):
    c = Client(a.url)
    total = 0
    with open(a.tickets) as f:
        for line in f:
            ticket = line.split()[0]
            status, body = c.post("/support/getMessages", a.staff, {"ticket": ticket, "amt": 0})
            if status != 200:
                sys.exit("support_bench.py: /support/getMessages answered %d: %r" % (status, body[:200]))
            messages = json.loads(body)
            total += len(messages) if messages else 0
    print(total)


def cmd_wait(a):
    u = urllib.parse.urlsplit(a.url)
    until = time.monotonic() + a.limit
    while time.monotonic() < until:
        try:
            conn = http.client.HTTPConnection(u.hostname, u.port, timeout=2)
            conn.request("GET", "/support/none")
            conn.getresponse().read()
            return
        except OSError:
            time.sleep(0.1)
    sys.exit("support_bench.py: %s does not answer within %g s" % (a.url, a.limit))


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = p.add_subparsers(dest="cmd", required=True)
    t = sub.add_parser("token")
    t.add_argument("--user", default="")
    k = sub.add_parser("tickets")
    k.add_argument("--url", required=True)
    k.add_argument("--count", type=int, required=True)
    k.add_argument("--out", required=True)
    k.add_argument("--token", default="")
    c = sub.add_parser("count")
    c.add_argument("--url", required=True)
    c.add_argument("--staff", required=True)
    c.add_argument("--tickets", required=True)
    w = sub.add_parser("wait")
    w.add_argument("--url", required=True)
    w.add_argument("--limit", type=float, default=30)
    a = p.parse_args()
    if a.cmd == "token":
        print(make_token(a.user))
    elif a.cmd == "tickets":
        cmd_tickets(a)
    elif a.cmd == "count":
        cmd_count(a)
    else:
        cmd_wait(a)


if __name__ == "__main__":
    main()
