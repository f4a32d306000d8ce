#!/usr/bin/env python3
"""Draws the 400x400 logo: a rounded dark tile with a slanted censor bar.

Pure Python (zlib only) so it runs anywhere; the PNG it writes is committed.
"""
import math
import struct
import sys
import zlib

SIZE = 400


def coverage(px, py, inside, samples=4):
    hit = 0
    for sy in range(samples):
        for sx in range(samples):
            if inside(px + (sx + 0.5) / samples, py + (sy + 0.5) / samples):
                hit += 1
    return hit / (samples * samples)


def in_tile(x, y):
    r = 72.0
    cx = min(max(x, r), SIZE - r)
    cy = min(max(y, r), SIZE - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def in_ring(x, y):
    d = math.hypot(x - 200, y - 200)
    return 112 <= d <= 140


def in_bar(x, y):
    a = math.radians(-20)
    u = (x - 200) * math.cos(a) - (y - 200) * math.sin(a)
    v = (x - 200) * math.sin(a) + (y - 200) * math.cos(a)
    return abs(u) <= 170 and abs(v) <= 34


def main(path):
    rows = []
    for y in range(SIZE):
        row = bytearray([0])
        for x in range(SIZE):
            t = coverage(x, y, in_tile)
            ring = coverage(x, y, in_ring) if t else 0.0
            bar = coverage(x, y, in_bar) if t else 0.0
            r, g, b = 24, 26, 38
            r, g, b = [c * (1 - ring) + w * ring for c, w in zip((r, g, b), (236, 72, 110))]
            r, g, b = [c * (1 - bar) + 8 * bar for c in (r, g, b)]
            row += bytes((int(r + 0.5), int(g + 0.5), int(b + 0.5), int(t * 255 + 0.5)))
        rows.append(bytes(row))
    raw = b"".join(rows)

    def chunk(kind, data):
        c = struct.pack(">I", len(data)) + kind + data
        return c + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(raw, 9))
    png += chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(png)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "logo.png")
