#!/usr/bin/env python3
"""Connect-and-vanish storms against an event-stream URL: COUNT clients open
the stream, wait for its headers, then half of them reset the connection
(SO_LINGER 0) and half close it; repeated STORMS times. Prints the server's
resident memory (kB) before the first storm and after each one has settled.

usage: storm.py HOST PORT PATH PID [COUNT] [STORMS] [SETTLE_SECONDS]"""
import socket
import struct
import sys
import time

from sse_clients import open_streams, rss_kb


def storm(host, port, path, count):
    socks = open_streams(host, port, path, count, "storm.py")
    for i, s in enumerate(socks):
        if i % 2 == 0:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.close()


def main():
    host, port, path, pid = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
    count = int(sys.argv[5]) if len(sys.argv) > 5 else 400
    storms = int(sys.argv[6]) if len(sys.argv) > 6 else 5
    settle = float(sys.argv[7]) if len(sys.argv) > 7 else 3
    before = rss_kb(pid)
    print(f"storm: before {before} kB")
    after = []
    for i in range(storms):
        storm(host, port, path, count)
        time.sleep(settle)
        after.append(rss_kb(pid))
        print(f"storm {i + 1}: {after[-1]} kB")
    print(f"STORM before={before} after={','.join(map(str, after))} last_growth_kb={after[-1] - before}")


if __name__ == "__main__":
    main()
