#!/usr/bin/env python3
"""Draws the pictures of the microphone panels and the room's control bar: the panel's
default picture, its tool bar icons (take a picture, record, audio and video, sound,
close, return) and the control bar's switches and buttons (microphone, mute, video,
audio, manage).

Drawn from simple shapes with the helpers of gen_room_pictures.py (Python standard library
only), so the pictures carry no outside rights. Usage: gen_av_pictures.py [application
folder], default: data/ beside this tool's folder.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gen_room_pictures import canvas, disc, put, rect, write_bmp, write_png  # noqa: E402

TOOL_BG = (48, 48, 48)      # the panel's tool bar
BAR_BG = (236, 240, 246)    # the control bar
ON = (90, 210, 110)
OFF = (220, 70, 60)
LIGHT = (230, 230, 230)


def line(img, x0, y0, x1, y1, c, width=1):
    steps = max(abs(x1 - x0), abs(y1 - y0), 1)
    for i in range(steps + 1):
        x = x0 + (x1 - x0) * i / steps
        y = y0 + (y1 - y0) * i / steps
        rect(img, int(round(x)), int(round(y)), int(round(x)) + width, int(round(y)) + width, c)


def cross(img, c):
    line(img, 3, 3, 12, 12, c, 2)
    line(img, 12, 3, 3, 12, c, 2)


def camera(img, ox, oy, c):
    rect(img, ox + 1, oy + 4, ox + 10, oy + 12, c)
    for i in range(4):  # lens cone
        rect(img, ox + 10, oy + 6 - i // 2, ox + 11 + i, oy + 10 + i // 2, c)


def speaker(img, c):
    rect(img, 2, 6, 5, 10, c)
    for i in range(4):
        rect(img, 5 + i, 6 - i, 6 + i, 10 + i, c)


def microphone(img, c, stand=(90, 90, 90)):
    rect(img, 6, 1, 10, 9, c)
    rect(img, 7, 0, 9, 1, c)
    rect(img, 4, 7, 5, 11, stand)
    rect(img, 11, 7, 12, 11, stand)
    rect(img, 5, 11, 11, 12, stand)
    rect(img, 7, 12, 9, 14, stand)
    rect(img, 5, 14, 11, 15, stand)


def tool_icons():
    icons = {}
    capture = canvas(16, 16, TOOL_BG)
    rect(capture, 1, 4, 15, 13, LIGHT)
    rect(capture, 5, 2, 10, 4, LIGHT)
    disc(capture, 8, 8.5, 3, TOOL_BG)
    disc(capture, 8, 8.5, 1.8, (120, 170, 230))
    icons["Capture.png"] = capture
    for state, colour in (("1", OFF), ("0", LIGHT)):
        rec = canvas(16, 16, TOOL_BG)
        disc(rec, 8, 8, 6, colour)
        disc(rec, 8, 8, 3, TOOL_BG if state == "0" else (255, 170, 160))
        icons["Record_%s.png" % state] = rec
    for state, colour in (("1", ON), ("0", LIGHT)):
        video = canvas(16, 16, TOOL_BG)
        camera(video, 0, 0, colour)
        if state == "0":
            line(video, 1, 14, 14, 1, OFF, 2)
        icons["Video_%s.png" % state] = video
        audio = canvas(16, 16, TOOL_BG)
        speaker(audio, colour)
        if state == "1":
            for y in range(5, 12):
                put(audio, 12, y, colour)
            for y in range(3, 14):
                put(audio, 14, y, colour)
        else:
            line(audio, 10, 5, 14, 10, OFF, 2)
            line(audio, 14, 5, 10, 10, OFF, 2)
        icons["Audio_%s.png" % state] = audio
    close = canvas(16, 16, TOOL_BG)
    cross(close, LIGHT)
    icons["Close.png"] = close
    ret = canvas(16, 16, TOOL_BG)
    line(ret, 3, 8, 13, 8, LIGHT, 2)
    line(ret, 3, 8, 7, 4, LIGHT, 2)
    line(ret, 3, 8, 7, 12, LIGHT, 2)
    rect(ret, 12, 4, 14, 9, LIGHT)
    icons["Return.png"] = ret
    return icons


def video_back():
    """The panel's picture while nobody is on the microphone: a dark field, a camera."""
    w, h = 220, 180
    img = canvas(w, h, (0, 0, 0))
    for y in range(h):
        shade = 24 + 26 * y // h
        rect(img, 0, y, w, y + 1, (shade, shade, shade + 10))
    cx, cy = w // 2, h // 2
    rect(img, cx - 30, cy - 18, cx + 14, cy + 18, (90, 90, 100))
    for i in range(14):
        rect(img, cx + 14, cy - 8 - i, cx + 16 + i, cy + 8 + i, (90, 90, 100))
    disc(img, cx - 8, cy, 10, (60, 60, 70))
    disc(img, cx - 8, cy, 6, (110, 140, 190))
    return img


def bar_icons():
    icons = {}
    for name, colour, crossed in (("Mic_Open.png", ON, False), ("Mic_Close.png", (150, 150, 150), True)):
        img = canvas(16, 16, BAR_BG)
        microphone(img, colour)
        if crossed:
            line(img, 1, 14, 14, 1, OFF, 2)
        icons[name] = img
    for name, crossed in (("Vol_Open.png", False), ("Vol_Close.png", True)):
        img = canvas(16, 16, BAR_BG)
        speaker(img, (70, 110, 180))
        if crossed:
            line(img, 10, 5, 14, 10, OFF, 2)
            line(img, 14, 5, 10, 10, OFF, 2)
        else:
            for y in range(5, 12):
                put(img, 12, y, (70, 110, 180))
            for y in range(3, 14):
                put(img, 14, y, (70, 110, 180))
        icons[name] = img
    video = canvas(16, 16, BAR_BG)
    camera(video, 0, 0, (70, 110, 180))
    icons["Video.png"] = video
    audio = canvas(16, 16, BAR_BG)
    for i, hgt in enumerate((6, 10, 4, 12, 8)):
        rect(audio, 2 + 2 * i + i // 2, 14 - hgt, 3 + 2 * i + i // 2, 14, (70, 110, 180))
    icons["Audio.png"] = audio
    manage = canvas(16, 16, BAR_BG)
    disc(manage, 8, 8, 6.5, (70, 110, 180))
    disc(manage, 8, 8, 2.5, BAR_BG)
    for (x, y) in ((8, 1), (8, 15), (1, 8), (15, 8)):
        rect(manage, x - 1, y - 1, x + 1, y + 1, (70, 110, 180))
    icons["Manage.png"] = manage
    return icons


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    app = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "data")
    av = os.path.join(app, "Picture", "AV")
    room = os.path.join(app, "Picture", "Room")
    write_bmp(os.path.join(av, "VideoBack.bmp"), video_back())
    for name, img in tool_icons().items():
        write_png(os.path.join(av, name), img)
    for name, img in bar_icons().items():
        write_png(os.path.join(room, name), img)


if __name__ == "__main__":
    main()
