#!/usr/bin/env python3
"""Uploads one large image to /api/services/add and watches the server's memory.

Usage: big_upload.py PORT PID MIB UPLOAD_DIR

Streams a multipart form (fields "href", "text", file "img" of MIB MiB generated on the fly)
to 127.0.0.1:PORT, samples the server's VmRSS every 10 ms while it runs, and prints one line:
    <peak KiB (VmHWM after the upload)> <VmHWM before KiB> <MB/s> <HTTP status> <stored bytes>
Bounded: socket time-outs of 60 s, the whole upload is one request.
"""
import http.client
import os
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import proc  # noqa: E402


def main():
    port, pid, mib, upload_dir = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
    boundary = "----benchBigUpload0123456789"
    name = f"big-{os.getpid()}.png"
    head = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"href\"\r\n\r\n"
            f"https://big-upload-{os.getpid()}.lan/\r\n"
            f"--{boundary}\r\nContent-Disposition: form-data; name=\"text\"\r\n\r\nBig upload\r\n"
            f"--{boundary}\r\nContent-Disposition: form-data; name=\"img\"; filename=\"{name}\"\r\n"
            f"Content-Type: image/png\r\n\r\n").encode()
    tail = f"\r\n--{boundary}--\r\n".encode()
    chunk = bytes((i * 131 + 7) & 255 for i in range(1 << 20))
    total = len(head) + mib * len(chunk) + len(tail)

    before = proc.status_kib(pid, "VmHWM")
    peak = [0]
    stop = threading.Event()

    def sample():
        while not stop.is_set():
            peak[0] = max(peak[0], proc.status_kib(pid, "VmRSS"))
            time.sleep(0.01)

    sampler = threading.Thread(target=sample, daemon=True)
    sampler.start()
    start = time.monotonic()
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    conn.putrequest("POST", "/api/services/add")
    conn.putheader("Content-Type", f"multipart/form-data; boundary={boundary}")
    conn.putheader("Content-Length", str(total))
    conn.endheaders()
    conn.send(head)
    for _ in range(mib):
        conn.send(chunk)
    conn.send(tail)
    reply = conn.getresponse()
    reply.read()
    elapsed = time.monotonic() - start
    conn.close()
    time.sleep(0.1)
    stop.set()
    sampler.join()
    hwm = proc.status_kib(pid, "VmHWM")
    try:
        stored = os.path.getsize(os.path.join(upload_dir, name))
    except OSError:
        stored = -1
    print(f"{max(hwm, peak[0])} {before} {total / elapsed / 1e6:.1f} {reply.status} {stored}")


if __name__ == "__main__":
    main()
