#!/usr/bin/env python3
"""Opens N keep-alive connections to a server, sends one request on each, and reports the
server's resident memory per idle connection (from /proc/PID/status)."""
import resource
import socket
import sys
import time


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def main():
    port, pid, count = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
    path = sys.argv[4] if len(sys.argv) > 4 else "/api/services"
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, count + 100), max(hard, count + 100)))
    request = f"GET {path} HTTP/1.1\r\nHost: bench\r\n\r\n".encode()
    # Warm up: one request so that per-thread buffers exist before the baseline.
    warm = socket.create_connection(("127.0.0.1", port))
    warm.sendall(request)
    warm.recv(65536)
    warm.close()
    time.sleep(0.5)
    before = rss_kib(pid)
    conns = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(request)
        conns.append(s)
    for s in conns:
        s.settimeout(10)
        data = b""
        while b"\r\n\r\n" not in data:
            data += s.recv(65536)
    time.sleep(1.0)
    after = rss_kib(pid)
    per = (after - before) * 1024 / count
    print(f"idle connections: {count}, server RSS before {before} KiB, after {after} KiB, "
          f"{per:.0f} bytes ({per / 1024:.2f} KiB) per idle connection")
    for s in conns:
        s.close()


if __name__ == "__main__":
    main()
