#!/usr/bin/env python3
"""Draws the 64 x 64, 24-bit pictures the plug-ins show in the host.

Each is a stage light on a dark background throwing a cone of coloured light
onto a row of level bars; the colour tells the plug-ins apart. The output is
committed; run this again only to change a picture.
    tools/draw_bitmaps.py integration/lumivane.bmp amber
"""
import math
import struct
import sys

SIZE = 64
COLOURS = {"amber": (255, 170, 40), "cyan": (40, 200, 255), "magenta": (230, 60, 220)}


def pixel(x, y, colour):
    """RGB of the pixel at (x, y), y counted from the top."""
    background = (14, 14, 26)
    lamp = (32, 8)
    # The lamp housing.
    if abs(x - lamp[0]) <= 6 and 3 <= y <= 9:
        return (90, 90, 100)
    # The cone widens from the lamp toward the floor.
    dy = y - lamp[1]
    if 0 < dy and abs(x - lamp[0]) <= dy * 0.55 and y < 50:
        fade = 1.0 - 0.6 * dy / 42.0
        edge = 1.0 - abs(x - lamp[0]) / (dy * 0.55 + 1e-9)
        glow = fade * (0.45 + 0.55 * edge)
        return tuple(int(b + (c - b) * glow) for b, c in zip(background, colour))
    # Level bars on the floor, like a beat meter.
    if y >= 52 and y <= 60 and 6 <= x < 58 and (x - 6) % 6 < 4:
        bar = (x - 6) // 6
        height = 3 + int(6 * abs(math.sin(bar * 0.9)))
        if 60 - y < height:
            return colour
    return background


def write_bmp(path, colour):
    row_bytes = SIZE * 3  # 192: already a multiple of 4, no padding
    image = bytearray()
    for y in range(SIZE - 1, -1, -1):  # bottom-up rows
        for x in range(SIZE):
            r, g, b = pixel(x, y, colour)
            image += bytes((b, g, r))
    header = struct.pack("<2sIHHI", b"BM", 54 + len(image), 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, SIZE, SIZE, 1, 24, 0, len(image), 2835, 2835, 0, 0)
    assert len(image) == row_bytes * SIZE
    with open(path, "wb") as out:
        out.write(header + info + image)


if __name__ == "__main__":
    write_bmp(sys.argv[1], COLOURS[sys.argv[2]])
