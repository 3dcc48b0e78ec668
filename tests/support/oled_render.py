#!/usr/bin/python3
"""Renders a dump of the display's RAM (8 pages of 132 columns, bit 0 the top row) to a PNG.

    oled_render.py DUMP PNG [SCALE]

Only the panel's visible columns 2 to 129 are drawn; each pixel becomes SCALE x SCALE
(default 4) pixels, lit white on black.
"""
import sys

from PIL import Image

PAGES, COLUMNS, FIRST, WIDTH = 8, 132, 2, 128


def render(dump, png, scale=4):
    ram = open(dump, "rb").read()
    if len(ram) != PAGES * COLUMNS:
        sys.exit(f"{dump}: {len(ram)} bytes, not {PAGES * COLUMNS}")
    image = Image.new("L", (WIDTH, PAGES * 8), 0)
    for page in range(PAGES):
        for x in range(WIDTH):
            byte = ram[page * COLUMNS + FIRST + x]
            for bit in range(8):
                if byte >> bit & 1:
                    image.putpixel((x, page * 8 + bit), 255)
    image.resize((WIDTH * scale, PAGES * 8 * scale), Image.NEAREST).save(png)


def main():
    render(sys.argv[1], sys.argv[2], int(sys.argv[3]) if len(sys.argv) > 3 else 4)


if __name__ == "__main__":
    main()
