#!/usr/bin/env python3
"""Draws the dashboard's web-app icons and splash pictures (PNG, standard library only).

The pictures are committed; run this again only to change them:
    python3 web/tools/make_images.py
"""
import math
import os
import random
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.dirname(HERE)

BG = (10, 16, 23)


def png(path, w, h, rows):
    raw = b"".join(b"\x00" + bytes(r) for r in rows)

    def chunk(kind, data):
        c = struct.pack(">I", len(data)) + kind + data
        return c + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    data = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0))
    data += chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(data)


def mix(a, b, t):
    return tuple(round(x + (y - x) * t) for x, y in zip(a, b))


def cover(d, aa):
    """Coverage of a pixel whose centre lies `d` inside an edge (negative: outside)."""
    return max(0.0, min(1.0, 0.5 + d / aa))


def mark(u, v, accent, dot):
    """The wave mark in unit coordinates: a sensor dot with three signal arcs above it.
    Returns (colour, coverage) of the topmost shape at (u, v), or None."""
    cx, cy = 0.5, 0.64
    dx, dy = u - cx, v - cy
    r = math.hypot(dx, dy)
    best = None
    aa = 0.006
    c = cover(0.075 - r, aa)
    if c > 0:
        best = (dot, c)
    ang = math.degrees(math.atan2(dx, -dy))  # 0 = straight up
    if abs(ang) < 52 and dy < 0.02:
        for rad in (0.19, 0.31, 0.43):
            c = cover(0.028 - abs(r - rad), aa) * cover(52 - abs(ang), 1.5)
            if c > 0 and (best is None or c > best[1]):
                best = (accent, c)
    return best


def draw_icon(size, scale, rounded, path):
    rows = []
    for y in range(size):
        row = []
        for x in range(size):
            u, v = (x + 0.5) / size, (y + 0.5) / size
            col = BG
            if rounded:
                # rounded square; outside it the corners stay the page background
                q = 0.5 - 0.09
                ex, ey = max(abs(u - 0.5) - q, 0), max(abs(v - 0.5) - q, 0)
                inside = cover(0.09 - math.hypot(ex, ey), 1.5 / size)
                col = mix(BG, (18, 36, 54), inside)
            else:
                col = (18, 36, 54)
            mu, mv = 0.5 + (u - 0.5) / scale, 0.5 + (v - 0.5) / scale
            m = mark(mu, mv, (58, 160, 255), (47, 191, 113))
            if m:
                col = mix(col, m[0], m[1])
            row.extend(col)
        rows.append(row)
    png(path, size, size, rows)


def draw_splash(n, path, w=540, h=960):
    rnd = random.Random(n)
    accents = [(58, 160, 255), (47, 191, 113), (240, 180, 41), (77, 163, 255), (160, 120, 255)]
    accent = accents[n - 1]
    top, bottom = BG, mix(BG, accent, 0.18)
    dots = [(rnd.random() * w, rnd.random() * h, 1.5 + rnd.random() * 2.5) for _ in range(70)]
    size = w * 0.55
    ox, oy = (w - size) / 2, h * 0.30
    rows = []
    for y in range(h):
        base = mix(top, bottom, y / h)
        row = []
        near = [d for d in dots if abs(d[1] - y) < 6]
        for x in range(w):
            col = base
            for dx, dy, r in near:
                c = cover(r - math.hypot(x - dx, y - dy), 1.0)
                if c > 0:
                    col = mix(col, mix(base, accent, 0.5), c)
            u, v = (x - ox) / size, (y - oy) / size
            if 0 <= u <= 1 and 0 <= v <= 1:
                m = mark(u, v, accent, (47, 191, 113))
                if m:
                    col = mix(col, m[0], m[1])
            row.extend(col)
        rows.append(row)
    png(path, w, h, rows)


def main():
    draw_icon(192, 1.0, True, os.path.join(OUT, "icon-192.png"))
    draw_icon(512, 1.0, True, os.path.join(OUT, "icon-512.png"))
    draw_icon(512, 0.72, False, os.path.join(OUT, "icon-maskable.png"))  # inside the safe zone
    draw_icon(180, 0.9, False, os.path.join(OUT, "apple-touch-icon.png"))
    for n in range(1, 6):
        draw_splash(n, os.path.join(OUT, f"splash{n}_nologo.png"))


if __name__ == "__main__":
    main()
