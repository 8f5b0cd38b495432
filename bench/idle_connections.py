#!/usr/bin/env python3
"""Resident memory per idle keep-alive connection.

Usage: idle_connections.py PORT PID COUNT [PATH]

Opens COUNT connections to 127.0.0.1:PORT, sends one GET on each, reads each reply's header
and leaves the connection open and idle. Prints one line:
    <KiB per connection> <RSS before KiB> <RSS after KiB> <connections held> <errors>
RSS is summed over PID and every process below it. Bounded: every socket operation has a
time-out, the whole run stops after 120 s.
"""
import os
import resource
import selectors
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import proc  # noqa: E402


def rss(pid):
    return sum(proc.status_kib(p, "VmRSS") for p in proc.tree(pid))


def main():
    port, pid, count = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
    path = sys.argv[4] if len(sys.argv) > 4 else "/"
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < count + 100:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, count + 100), hard))
    deadline = time.monotonic() + 120
    request = f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode()

    # Warm up the server (per-thread buffers, file caches) before the baseline.
    for _ in range(8):
        with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
            s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n".encode())
            while s.recv(65536):
                pass
    time.sleep(0.5)
    before = rss(pid)

    conns, errors = [], 0
    sel = selectors.DefaultSelector()
    pending = {}
    for i in range(count):
        if time.monotonic() > deadline:
            break
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=5)
            s.sendall(request)
        except OSError:
            errors += 1
            continue
        s.setblocking(False)
        conns.append(s)
        pending[s] = b""
        sel.register(s, selectors.EVENT_READ)
        # Read replies as they come, so that the server never blocks on a full socket.
        if i % 256 == 255:
            drain(sel, pending, 0)
    while pending and time.monotonic() < deadline:
        if not drain(sel, pending, 1.0):
            break
    errors += len(pending)
    time.sleep(1.0)
    after = rss(pid)
    held = len(conns) - len(pending)
    per = (after - before) / held if held else float("nan")
    print(f"{per:.2f} {before} {after} {held} {errors}")
    for s in conns:
        s.close()


def drain(sel, pending, timeout):
    """Reads ready replies until each has its header; returns False when nothing came."""
    events = sel.select(timeout)
    for key, _ in events:
        s = key.fileobj
        try:
            data = s.recv(65536)
        except BlockingIOError:
            continue
        except OSError:
            data = b""
        if not data:
            sel.unregister(s)
            continue  # closed by the server: stays counted in pending as an error
        pending[s] += data
        if b"\r\n\r\n" in pending[s]:
            sel.unregister(s)
            del pending[s]
    return bool(events)


if __name__ == "__main__":
    main()
