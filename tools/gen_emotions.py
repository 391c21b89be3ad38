#!/usr/bin/env python3
"""Generates the emotion catalogue shipped in data/Picture/Emotion/.

Writes simple drawn faces as PNG files (standard library only: zlib and struct) and the
catalogue Emotion.xml that lists them. Each emotion's code is the upper-case MD5 of its
name; its chat picture is named after the code, so the chat input can read the code back
from a picture it holds. Run from the repository root:  python3 tools/gen_emotions.py
"""
import hashlib
import math
import os
import struct
import zlib

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data", "Picture", "Emotion")

# (name, tip, face colour, mouth, eyes)
ORDINARY = [
    ("smile", "微笑", (255, 214, 64), "smile", "dot"),
    ("grin", "大笑", (255, 200, 40), "open", "dot"),
    ("sad", "难过", (120, 170, 255), "frown", "dot"),
    ("cry", "大哭", (100, 150, 240), "open_frown", "tear"),
    ("angry", "发怒", (240, 90, 70), "frown", "brow"),
    ("wink", "眨眼", (255, 214, 64), "smile", "wink"),
    ("surprise", "惊讶", (255, 230, 120), "o", "wide"),
    ("cool", "酷", (255, 190, 60), "flat", "shade"),
    ("sleepy", "困", (200, 200, 220), "flat", "line"),
    ("love", "喜欢", (255, 150, 180), "smile", "heart"),
    ("shy", "害羞", (255, 180, 160), "smile", "line"),
    ("tongue", "调皮", (255, 214, 64), "tongue", "dot"),
    ("sick", "生病", (150, 220, 120), "flat", "dot"),
    ("speechless", "无语", (220, 220, 220), "flat", "line"),
    ("laugh_tears", "笑哭", (255, 214, 64), "open", "tear"),
    ("kiss", "亲亲", (255, 170, 190), "o", "line"),
]
FUN = [
    ("rose", "玫瑰", (230, 40, 60), "smile", "dot"),
    ("applause", "掌声", (255, 200, 90), "open", "line"),
    ("chocolate", "巧克力", (140, 80, 40), "smile", "dot"),
    ("diamond", "钻石", (120, 220, 255), "o", "wide"),
]


def png(width, height, pixels):
    """pixels: list of rows of (r, g, b, a)."""
    raw = b"".join(b"\x00" + bytes(c for px in row for c in px) for row in pixels)

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    ihdr = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def face(size, colour, mouth, eyes):
    c = (size - 1) / 2.0
    r = size / 2.0 - 1
    dark = (60, 40, 20, 255)
    img = [[(0, 0, 0, 0) for _ in range(size)] for _ in range(size)]
    for y in range(size):
        for x in range(size):
            d = math.hypot(x - c, y - c)
            if d <= r:
                img[y][x] = (*colour, 255) if d < r - 1 else dark

    def put(x, y, col=dark):
        x, y = int(round(x)), int(round(y))
        if 0 <= x < size and 0 <= y < size:
            img[y][x] = col

    s = size / 20.0
    ex, ey = 6.5 * s, 7.5 * s
    for side, xx in (("l", c - (c - ex)), ("r", size - 1 - ex)):
        if eyes == "dot" or (eyes == "wink" and side == "l"):
            put(xx, ey); put(xx, ey + 1)
        elif eyes in ("line", "wink"):
            put(xx - 1, ey); put(xx, ey); put(xx + 1, ey)
        elif eyes == "wide":
            for dx, dy in ((0, -1), (-1, 0), (1, 0), (0, 1)):
                put(xx + dx, ey + dy)
        elif eyes == "tear":
            put(xx, ey); put(xx, ey + 2, (60, 140, 255, 255)); put(xx, ey + 3, (60, 140, 255, 255))
        elif eyes == "brow":
            put(xx, ey + 1); put(xx - 1, ey - 1); put(xx + 1, ey - 1 if side == "r" else ey - 2)
        elif eyes == "shade":
            for dx in range(-2, 3):
                put(xx + dx, ey); put(xx + dx, ey + 1)
        elif eyes == "heart":
            red = (220, 20, 60, 255)
            for dx, dy in ((-1, 0), (1, 0), (0, 1), (-1, -1), (1, -1)):
                put(xx + dx, ey + dy, red)
    my = 13.5 * s
    for i in range(-3, 4):
        x = c + i * s
        if mouth == "smile":
            put(x, my + (1 - abs(i) / 3.0) * 1.5 * s)
        elif mouth == "frown":
            put(x, my + 1.5 * s - (1 - abs(i) / 3.0) * 1.5 * s)
        elif mouth == "flat":
            put(x, my)
        elif mouth in ("open", "open_frown", "tongue"):
            put(x, my)
            put(x, my + 2 * s)
            if abs(i) < 3:
                put(x, my + s, (120, 20, 20, 255) if mouth != "tongue" else (240, 80, 110, 255))
    if mouth == "o":
        for dx, dy in ((0, -1), (-1, 0), (1, 0), (0, 1)):
            put(c + dx, my + dy)
    return img


def code_of(name):
    return hashlib.md5(("velchat-emotion-" + name).encode()).hexdigest().upper()


def main():
    os.makedirs(os.path.join(OUT, "Thumb"), exist_ok=True)
    groups = [("默认", ORDINARY), ("鲜花_interest", FUN)]
    lines = ['<?xml version="1.0" encoding="UTF-8"?>', "<FACESETTING>"]
    for gname, faces in groups:
        lines.append('  <CUSTOMFACEGROUP name="%s">' % gname)
        for name, tip, colour, mouth, eyes in faces:
            code = code_of(name)
            with open(os.path.join(OUT, code + ".png"), "wb") as f:
                f.write(png(24, 24, face(24, colour, mouth, eyes)))
            with open(os.path.join(OUT, "Thumb", code + ".png"), "wb") as f:
                f.write(png(20, 20, face(20, colour, mouth, eyes)))
            lines.append('    <FACE id="%s" tip="%s">' % (code, tip))
            lines.append("      <FILEORG>%s.png</FILEORG>" % code)
            lines.append("      <FILEFIXED>Thumb/%s.png</FILEFIXED>" % code)
            lines.append("    </FACE>")
        lines.append("  </CUSTOMFACEGROUP>")
    lines.append("</FACESETTING>")
    with open(os.path.join(OUT, "Emotion.xml"), "w", encoding="utf-8", newline="\r\n") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
