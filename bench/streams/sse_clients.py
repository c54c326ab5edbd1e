"""What the stream benchmark's Python clients share: a process's resident
memory and opening event streams that have sent their headers."""
import socket
import time


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def open_streams(host, port, path, count, who):
    """COUNT connected sockets, each past a 200 answer's headers; `who` names
    the caller in the message that ends the run when a stream is refused."""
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
            raise SystemExit(f"{who}: stream refused: {got[:200]!r}")
    return socks
