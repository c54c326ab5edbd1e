#!/usr/bin/env python3
"""Holds COUNT event streams open on a server until it is told to stop
(SIGTERM or end of input): the first streams a process serves also pay for
one-time costs (its threads' allocator arenas and caches), so the streams
measured afterwards show what a stream itself costs. Prints the server's
resident memory (kB) before and after the streams opened.

usage: hold.py HOST PORT PATH PID COUNT"""
import signal
import socket
import sys
import time


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def main():
    host, port, path, pid, count = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    before = rss_kb(pid)
    socks = []
    for _ in range(count):
        s = socket.create_connection((host, port), timeout=10)
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: {host}\r\nAccept: text/event-stream\r\n\r\n".encode())
        socks.append(s)
    for s in socks:
        got = b""
        deadline = time.time() + 10
        while b"\r\n\r\n" not in got and time.time() < deadline:
            chunk = s.recv(4096)
            if not chunk:
                break
            got += chunk
        if b" 200 " not in got.split(b"\r\n", 1)[0]:
            raise SystemExit(f"hold.py: stream refused: {got[:200]!r}")
    time.sleep(2)
    after = rss_kb(pid)
    print(f"HOLD streams={count} before={before} after={after} kb_per_stream={(after - before) / count:.2f}", flush=True)
    sys.stdin.read()  # until the input closes (or SIGTERM)


if __name__ == "__main__":
    main()
