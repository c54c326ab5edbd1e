#!/usr/bin/env python3
"""Holds COUNT event streams open on a server until it is told to stop
(SIGTERM or end of input): the first streams a process serves also pay for
one-time costs (its threads' allocator arenas and caches), so the streams
measured afterwards show what a stream itself costs. Prints the server's
resident memory (kB) before and after the streams opened.

usage: hold.py HOST PORT PATH PID COUNT"""
import signal
import sys
import time

from sse_clients import open_streams, rss_kb


def main():
    host, port, path, pid, count = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    before = rss_kb(pid)
    streams = open_streams(host, port, path, count, "hold.py")  # open while this process runs
    time.sleep(2)
    after = rss_kb(pid)
    print(f"HOLD streams={count} before={before} after={after} kb_per_stream={(after - before) / count:.2f}", flush=True)
    sys.stdin.read()  # until the input closes (or SIGTERM)


if __name__ == "__main__":
    main()
