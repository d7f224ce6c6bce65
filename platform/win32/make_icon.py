#!/usr/bin/env python3
"""Draws the programs' window icon, facescan.ico: one 16 x 16 image with a
256-colour palette, a grey face in a red detection box on black."""
import struct
import sys

SIZE = 16
PALETTE = [(0, 0, 0), (220, 30, 30), (150, 150, 150), (40, 40, 40)]  # black, red, face grey, features


def pixel(x, y):
    """Palette index of the pixel at column x, row y (row 0 on top)."""
    if x in (1, 14) and 1 <= y <= 14 or y in (1, 14) and 1 <= x <= 14:
        return 1
    dx, dy = (x - 7.5) / 4.5, (y - 7.5) / 5.5
    if dx * dx + dy * dy > 1.0:
        return 0
    if y == 6 and x in (5, 10) or y == 10 and 6 <= x <= 9:
        return 3
    return 2


def icon():
    header = struct.pack('<IiiHHIIiiII', 40, SIZE, 2 * SIZE, 1, 8, 0, SIZE * SIZE, 0, 0, 256, 0)
    palette = b''.join(struct.pack('<BBBB', b, g, r, 0) for r, g, b in PALETTE + [(0, 0, 0)] * (256 - len(PALETTE)))
    # Bitmaps in icons run bottom-up; the mask is all zero: every pixel opaque.
    colours = bytes(pixel(x, y) for y in reversed(range(SIZE)) for x in range(SIZE))
    mask = bytes(4 * SIZE)
    image = header + palette + colours + mask
    directory = struct.pack('<HHH', 0, 1, 1)
    entry = struct.pack('<BBBBHHII', SIZE, SIZE, 0, 0, 1, 8, len(image), 6 + 16)
    return directory + entry + image


if __name__ == '__main__':
    with open(sys.argv[1] if len(sys.argv) > 1 else 'facescan.ico', 'wb') as out:
        out.write(icon())
