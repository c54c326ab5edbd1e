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


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def storm(host, port, path, count):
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
            raise SystemExit(f"storm.py: stream refused: {got[:200]!r}")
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
