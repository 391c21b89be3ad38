#!/usr/bin/env python3
"""Draws the application icon in the hicolor sizes from the client's own logo emblem (the
round badge with the quaver at the left of Picture/Logo.png, tools/gen_hall_pictures.py).

    make_icons.py OUT_DIR      writes OUT_DIR/NxN/apps/roomclient.png for each size
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import gen_hall_pictures as pictures  # noqa: E402

SIZES = (16, 22, 24, 32, 48, 64, 128, 256)
EMBLEM = 44.0  # the emblem fills the logo's first 44 x 44 pixels


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    for n in SIZES:
        scale = EMBLEM / n
        pictures.write_png(os.path.join(sys.argv[1], "%dx%d" % (n, n), "apps", "roomclient.png"), n, n,
                           lambda x, y, s=scale: pictures.logo(x * s, y * s))
    return 0


if __name__ == "__main__":
    sys.exit(main())
