#!/usr/bin/env python3
"""Draws the pictures of the client's shell (logo, caption background, tab images, login
background, sign-out picture) and writes them as PNG files under an application folder.

Only Python's standard library: every picture is a function of the pixel position, sampled
2 x 2 per pixel for smooth edges, and written with zlib and struct.

    gen_hall_pictures.py APP_DIR      writes APP_DIR/Picture/...
"""
import math
import os
import struct
import sys
import zlib


def write_png(path, width, height, pixel):
    """pixel(x, y) -> (r, g, b, a) floats 0..1 at a sample point; 2 x 2 samples per pixel."""
    rows = bytearray()
    offs = ((0.25, 0.25), (0.75, 0.25), (0.25, 0.75), (0.75, 0.75))
    for y in range(height):
        rows.append(0)
        for x in range(width):
            r = g = b = a = 0.0
            for dx, dy in offs:
                pr, pg, pb, pa = pixel(x + dx, y + dy)
                r += pr * pa
                g += pg * pa
                b += pb * pa
                a += pa
            if a > 0:
                r, g, b = r / a, g / a, b / a
            a /= 4
            rows += bytes(max(0, min(255, int(round(c * 255)))) for c in (r, g, b, a))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(bytes(rows), 9))
    png += chunk(b"IEND", b"")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(png)


def rgb(hexText, a=1.0):
    v = int(hexText, 16)
    return ((v >> 16 & 255) / 255, (v >> 8 & 255) / 255, (v & 255) / 255, a)


def mix(c1, c2, t):
    t = max(0.0, min(1.0, t))
    return tuple(c1[i] + (c2[i] - c1[i]) * t for i in range(4))


def over(top, bottom):
    """Top colour over bottom colour (straight alpha)."""
    ta, ba = top[3], bottom[3]
    a = ta + ba * (1 - ta)
    if a <= 0:
        return (0.0, 0.0, 0.0, 0.0)
    return tuple((top[i] * ta + bottom[i] * ba * (1 - ta)) / a for i in range(3)) + (a,)


def in_round_rect(x, y, x0, y0, x1, y1, r):
    if x < x0 or x > x1 or y < y0 or y > y1:
        return False
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def note_shape(x, y, ox, oy, s):
    """A quaver: head, stem and flag, scaled by s, head centred near (ox, oy)."""
    u, v = (x - ox) / s, (y - oy) / s
    # tilted elliptic head
    c, si = math.cos(-0.45), math.sin(-0.45)
    hu, hv = u * c - v * si, u * si + v * c
    if (hu / 1.25) ** 2 + (hv / 0.85) ** 2 <= 1:
        return True
    if 0.85 <= u <= 1.2 and -4.2 <= v <= 0.2:   # stem
        return True
    if 1.0 <= u <= 2.6 and -4.2 <= v <= -4.2 + 1.2 + (u - 1.0) * 0.9 and v >= -4.2 + (u - 1.0) * 0.9:  # flag
        return True
    return False


def logo(x, y):
    w, h = 160, 44
    cx, cy, rad = 22, 22, 19
    d = math.hypot(x - cx, y - cy)
    col = (0, 0, 0, 0)
    if d <= rad:
        t = (y - (cy - rad)) / (2 * rad)
        col = mix(rgb("FFD34D"), rgb("FF7A2F"), t)
        if d >= rad - 1.6:
            col = rgb("FFFFFF", 0.9)
        if note_shape(x, y, cx - 3, cy + 6, 4.2):
            col = rgb("FFFFFF")
    else:
        # sound waves to the right of the emblem
        for i, r in enumerate((26, 33, 40)):
            dd = math.hypot(x - cx, y - cy)
            ang = math.atan2(y - cy, x - cx)
            if abs(dd - r) <= 1.4 and abs(ang) <= 0.75:
                col = rgb("FFFFFF", 0.85 - i * 0.2)
        # equaliser bars
        bars = (10, 18, 26, 14, 22, 30, 16, 24, 12, 20)
        for i, bh in enumerate(bars):
            bx = 70 + i * 9
            if bx <= x <= bx + 5 and h - 7 - bh <= y <= h - 7:
                col = over(rgb("FFFFFF", 0.55 + 0.4 * (i % 2)), col)
    return col


def caption_bg(x, y):
    w, h = 300, 66
    a = 0.0
    for k, (amp, ph, base) in enumerate(((9, 0.0, 24), (7, 1.7, 36), (11, 3.1, 48))):
        cy = base + amp * math.sin(x / 38.0 + ph)
        d = abs(y - cy)
        if d < 1.6:
            a = max(a, 0.28 - 0.06 * k)
    # fade at both ends
    fade = min(1.0, x / 60.0, (w - x) / 60.0)
    return rgb("FFFFFF", a * fade)


def hall_icon(x, y):
    # a house: roof triangle and body with a door
    col = (0, 0, 0, 0)
    if 3 <= y <= 8.5 and abs(x - 8) <= (y - 2.5) * 1.25:
        col = rgb("E2553B")
    if 8 <= y <= 14 and 3.5 <= x <= 12.5:
        col = rgb("F6C453")
        if 6.8 <= x <= 9.2 and 10 <= y:
            col = rgb("8A4B1F")
    return col


def room_icon(x, y):
    col = (0, 0, 0, 0)
    if in_round_rect(x, y, 1, 1, 15, 15, 3.5):
        col = mix(rgb("5AA9F5"), rgb("2566C0"), y / 16)
        if note_shape(x, y, 6.3, 11.2, 1.6):
            col = rgb("FFFFFF")
    return col


def login_bg(x, y):
    w, h = 380, 290
    if not in_round_rect(x, y, 0, 0, w, h, 5):
        return (0, 0, 0, 0)
    if x < 1 or y < 1 or x > w - 1 or y > h - 1:
        return rgb("2566C0")
    if y < 92:
        col = mix(rgb("3C8CE7"), rgb("2566C0"), y / 92)
        # soft circles in the banner
        for cx, cy, r, a in ((320, 20, 48, 0.10), (355, 70, 30, 0.08), (260, 88, 22, 0.07)):
            if math.hypot(x - cx, y - cy) <= r:
                col = over(rgb("FFFFFF", a), col)
        if note_shape(x, y, 300, 62, 5.5):
            col = over(rgb("FFFFFF", 0.55), col)
        return col
    col = mix(rgb("FFFFFF"), rgb("E4EEF9"), (y - 92) / (h - 92))
    if 92 <= y < 95:
        col = rgb("FFD34D")
    return col


def logout_pic(x, y):
    w, h = 351, 150
    col = mix(rgb("F7FBFF"), rgb("D9E8F8"), y / h)
    for k in range(4):
        cy = 95 + 10 * k + 14 * math.sin(x / 45.0 + k)
        if abs(y - cy) < 1.3:
            col = over(rgb("2F7BD8", 0.35 - 0.07 * k), col)
    for nx, ny, s, a in ((70, 70, 6, 0.85), (120, 52, 4.5, 0.6), (250, 66, 5.5, 0.75), (295, 44, 4, 0.5)):
        if note_shape(x, y, nx, ny, s):
            col = over(rgb("2566C0", a), col)
    if x < 1 or y < 1 or x > w - 1:
        col = rgb("9DB7D5")
    return col


PICTURES = (
    ("Picture/Logo.png", 160, 44, logo),
    ("Picture/Hall/CaptionBG.png", 300, 66, caption_bg),
    ("Picture/Hall/Hall.png", 16, 16, hall_icon),
    ("Picture/Hall/Room.png", 16, 16, room_icon),
    ("Picture/Login.png", 380, 290, login_bg),
    ("Picture/AD/Logout.png", 351, 150, logout_pic),
)


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    root = sys.argv[1]
    for rel, w, h, fn in PICTURES:
        write_png(os.path.join(root, rel), w, h, fn)
    return 0


if __name__ == "__main__":
    sys.exit(main())
