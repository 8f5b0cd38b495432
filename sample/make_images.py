#!/usr/bin/env python3
"""Draws the sample tile images (64x64 RGBA PNGs) with nothing but zlib and struct."""
import math
import struct
import zlib
from pathlib import Path

SIZE = 64


def png(pixels):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    raw = b"".join(b"\x00" + bytes(v for px in row for v in px) for row in pixels)
    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def inside_rounded(x, y, r=14):
    cx = min(max(x, r), SIZE - 1 - r)
    cy = min(max(y, r), SIZE - 1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def draw(background, glyph):
    rows = []
    for y in range(SIZE):
        row = []
        for x in range(SIZE):
            if not inside_rounded(x, y):
                row.append((0, 0, 0, 0))
            elif glyph(x, y):
                row.append((255, 255, 255, 255))
            else:
                row.append(background + (255,))
        rows.append(row)
    return png(rows)


def envelope(x, y):
    if not (14 <= x <= 49 and 20 <= y <= 43):
        return False
    edge = x in (14, 15, 48, 49) or y in (20, 21, 42, 43)
    flap = abs((y - 20) - abs(x - 31.5) * 0.62) < 1.4 and y <= 33
    return edge or flap


def calendar(x, y):
    if not (16 <= x <= 47 and 16 <= y <= 47):
        return False
    if y <= 23:
        return True
    border = x in (16, 17, 46, 47) or y in (46, 47)
    dots = (x - 16) % 8 in (4, 5) and (y - 24) % 8 in (4, 5)
    return border or dots


def folder(x, y):
    tab = 16 <= x <= 30 and 18 <= y <= 23
    body = 16 <= x <= 47 and 23 <= y <= 45
    return tab or body


def branch(x, y):
    def near(px, py, r):
        return (x - px) ** 2 + (y - py) ** 2 <= r * r

    trunk = 22 <= x <= 25 and 18 <= y <= 46
    dots = near(23.5, 17, 5) or near(23.5, 47, 5) or near(41, 25, 5)
    arm = abs((x - 24) - (41 - 24) * (1 - (y - 25) / 16)) < 2 and 25 <= y <= 41 and x >= 24
    return trunk or dots or arm


def gauge(x, y):
    d = math.hypot(x - 31.5, y - 36)
    ring = 14 <= d <= 18 and y <= 38
    needle = abs((x - 31.5) * 0.8 + (y - 36)) < 1.6 and 24 <= y <= 36 and x >= 31
    return ring or needle or d <= 3


IMAGES = {
    "mail.png": ((37, 99, 235), envelope),
    "calendar.png": ((220, 38, 38), calendar),
    "files.png": ((217, 119, 6), folder),
    "git.png": ((22, 163, 74), branch),
    "monitor.png": ((124, 58, 237), gauge),
}

if __name__ == "__main__":
    out = Path(__file__).resolve().parent / "img"
    out.mkdir(exist_ok=True)
    for name, (color, glyph) in IMAGES.items():
        (out / name).write_bytes(draw(color, glyph))
