#!/usr/bin/env python3
"""Draws the room window's pictures: member list heads, microphone icons, level and role
badges of the demo site, lord's and lady's heads, hidden and muted marks, and the room's
welcome, notice and advertisement pictures.

Everything is drawn here from simple shapes (Python standard library only: BMP and PNG
written with struct and zlib, GIF with an uncompressed LZW stream), so the pictures carry
no outside rights. Usage: gen_room_pictures.py [application folder], default: data/ beside
this tool's folder.
"""
import os
import struct
import sys
import zlib

# ---- image helpers: an image is (width, height, rows of (r, g, b)) ----


def canvas(w, h, colour):
    return [w, h, [[colour] * w for _ in range(h)]]


def put(img, x, y, c):
    if 0 <= x < img[0] and 0 <= y < img[1]:
        img[2][y][x] = c


def rect(img, x0, y0, x1, y1, c):
    for y in range(y0, y1):
        for x in range(x0, x1):
            put(img, x, y, c)


def disc(img, cx, cy, r, c):
    for y in range(int(cy - r - 1), int(cy + r + 2)):
        for x in range(int(cx - r - 1), int(cx + r + 2)):
            if (x + 0.5 - cx) ** 2 + (y + 0.5 - cy) ** 2 <= r * r:
                put(img, x, y, c)


def blit(dst, src, ox, oy):
    for y in range(src[1]):
        for x in range(src[0]):
            put(dst, ox + x, oy + y, src[2][y][x])


def write_bmp(path, img):
    w, h, rows = img
    stride = (w * 3 + 3) & ~3
    data = bytearray()
    for row in reversed(rows):
        line = bytearray()
        for r, g, b in row:
            line += bytes((b, g, r))
        line += b"\0" * (stride - len(line))
        data += line
    header = struct.pack("<2sIHHI", b"BM", 54 + len(data), 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, w, h, 1, 24, 0, len(data), 2835, 2835, 0, 0)
    save(path, header + info + bytes(data))


def write_png(path, img):
    w, h, rows = img
    raw = b"".join(b"\0" + bytes(v for px in row for v in px) for row in rows)

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)

    save(path, b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0))
         + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def write_gif(path, img):
    """GIF87a with a palette of the image's colours and an LZW stream of literal codes
    (a clear code every 254 pixels keeps the code width at 9 bits)."""
    w, h, rows = img
    palette = []
    index = {}
    pixels = []
    for row in rows:
        for c in row:
            if c not in index:
                index[c] = len(palette)
                palette.append(c)
            pixels.append(index[c])
    if len(palette) > 256:
        raise ValueError("too many colours for a GIF")
    palette += [(0, 0, 0)] * (256 - len(palette))
    codes = []
    for i, p in enumerate(pixels):
        if i % 254 == 0:
            codes.append(256)
        codes.append(p)
    codes.append(257)
    bits = 0
    nbits = 0
    stream = bytearray()
    for c in codes:
        bits |= c << nbits
        nbits += 9
        while nbits >= 8:
            stream.append(bits & 0xFF)
            bits >>= 8
            nbits -= 8
    if nbits:
        stream.append(bits & 0xFF)
    blocks = bytearray()
    for i in range(0, len(stream), 255):
        part = stream[i:i + 255]
        blocks += bytes((len(part),)) + part
    out = b"GIF87a" + struct.pack("<HHBBB", w, h, 0xF7, 0, 0)
    out += bytes(v for c in palette for v in c)
    out += b"," + struct.pack("<HHHHB", 0, 0, w, h, 0) + b"\x08" + bytes(blocks) + b"\0;"
    save(path, out)


def save(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


# ---- the pictures ----

WHITE = (255, 255, 255)
MAGENTA = (255, 0, 255)  # transparent colour of the microphone strip (its top-left pixel)

HEAD_COLOURS = [(150, 150, 150), (230, 120, 60), (80, 150, 220), (90, 180, 90), (200, 90, 160),
                (230, 190, 60), (120, 100, 200), (60, 170, 170)]


def head(colour, hair=(60, 40, 30)):
    img = canvas(32, 32, (235, 240, 248))
    disc(img, 16, 34, 13, colour)            # shoulders
    disc(img, 16, 13, 8, (250, 220, 190))    # face
    rect(img, 8, 4, 24, 9, hair)             # hair
    put(img, 13, 13, (30, 30, 30))
    put(img, 19, 13, (30, 30, 30))
    rect(img, 14, 17, 19, 18, (200, 80, 80))
    return img


def crown_head(colour, jewel):
    img = head(colour, hair=(90, 60, 20))
    rect(img, 8, 1, 24, 6, (240, 200, 40))
    for x in (8, 15, 22):
        rect(img, x, 0, x + 2, 2, (240, 200, 40))
    disc(img, 16, 3.5, 1.5, jewel)
    return img


def mic_icon(colour):
    img = canvas(16, 16, MAGENTA)
    rect(img, 6, 2, 10, 10, colour)
    rect(img, 7, 1, 9, 2, colour)
    rect(img, 4, 8, 5, 11, (80, 80, 80))
    rect(img, 11, 8, 12, 11, (80, 80, 80))
    rect(img, 5, 11, 11, 12, (80, 80, 80))
    rect(img, 7, 12, 9, 14, (80, 80, 80))
    rect(img, 5, 14, 11, 15, (80, 80, 80))
    return img


def badge(colour, mark):
    img = canvas(16, 16, WHITE)
    disc(img, 8, 8, 7.5, colour)
    disc(img, 8, 8, 5, WHITE)
    disc(img, 8, 8, 3.5 if mark else 2, colour)
    return img


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    app = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "data")
    user = os.path.join(app, "Picture", "User")
    room = os.path.join(app, "Picture", "Room")

    heads = canvas(32 * len(HEAD_COLOURS), 32, WHITE)
    for i, c in enumerate(HEAD_COLOURS):
        blit(heads, head(c), 32 * i, 0)
    write_bmp(os.path.join(user, "UserHead_32.bmp"), heads)

    # Microphone icons: 0 idle, 1 spare, then kinds 1..6 (icon = kind + 1).
    mic_colours = [(170, 170, 170), (120, 120, 120), (40, 170, 60), (60, 120, 220), (60, 180, 200),
                   (150, 90, 210), (230, 150, 30), (220, 60, 60)]
    mics = canvas(16 * len(mic_colours), 16, MAGENTA)
    for i, c in enumerate(mic_colours):
        blit(mics, mic_icon(c), 16 * i, 0)
    write_bmp(os.path.join(user, "MicType.bmp"), mics)

    # Level and role badges of the demo site (file names are the level and role names).
    for name, colour, mark in [("站长", (220, 40, 40), True), ("注册用户", (70, 130, 200), False),
                               ("游客", (150, 150, 150), False), ("VIP会员", (230, 170, 20), True),
                               ("房主", (200, 30, 30), True), ("副房主", (240, 120, 30), True),
                               ("管理员", (30, 150, 60), True), ("临时管理员", (100, 170, 120), False)]:
        write_bmp(os.path.join(user, name + ".bmp"), badge(colour, mark))

    write_bmp(os.path.join(user, "H_King.bmp"), crown_head((40, 70, 160), (220, 30, 30)))
    write_bmp(os.path.join(user, "H_Queen.bmp"), crown_head((200, 60, 140), (60, 120, 230)))

    stealth = canvas(10, 10, (90, 90, 90))
    disc(stealth, 5, 5, 3, (200, 200, 200))
    disc(stealth, 5, 5, 1.5, (90, 90, 90))
    write_bmp(os.path.join(user, "Stealth.bmp"), stealth)
    banned = canvas(10, 10, (200, 30, 30))
    rect(banned, 2, 4, 8, 6, WHITE)
    write_bmp(os.path.join(user, "Banned.bmp"), banned)

    welcome = canvas(16, 16, WHITE)
    disc(welcome, 8, 8, 7, (240, 160, 30))
    put(welcome, 5, 6, (0, 0, 0)); put(welcome, 10, 6, (0, 0, 0))
    rect(welcome, 5, 10, 11, 11, (160, 60, 20))
    write_gif(os.path.join(room, "Welcome.gif"), welcome)
    node = canvas(16, 16, WHITE)
    rect(node, 2, 2, 14, 14, (60, 120, 200))
    for y in (5, 8, 11):
        rect(node, 4, y, 12, y + 1, WHITE)
    write_gif(os.path.join(room, "Node.gif"), node)
    notify = canvas(16, 16, WHITE)
    disc(notify, 8, 8, 7, (220, 60, 60))
    rect(notify, 7, 3, 9, 10, WHITE)
    rect(notify, 7, 11, 9, 13, WHITE)
    write_gif(os.path.join(room, "RoomNotify.gif"), notify)

    ad = canvas(230, 60, (255, 240, 210))
    for y in range(60):
        for x in range(230):
            if (x + y) % 40 < 20:
                put(ad, x, y, (255, 225, 180))
    rect(ad, 0, 0, 230, 2, (220, 120, 30)); rect(ad, 0, 58, 230, 60, (220, 120, 30))
    for i in range(5):  # coins
        disc(ad, 30 + 40 * i, 30, 12, (240, 190, 40))
        disc(ad, 30 + 40 * i, 30, 8, (250, 215, 90))
    write_png(os.path.join(room, "AD.png"), ad)


if __name__ == "__main__":
    main()
