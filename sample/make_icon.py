#!/usr/bin/env python3
"""Draws the sample product's icon from code and writes it as an .ico file
(32x32 and 16x16, 32-bit BGRA with an AND mask), so that no picture from
elsewhere enters the build. Usage: make_icon.py OUT.ico"""
import struct
import sys
from pathlib import Path


def pixel(x, y, size):
    """A blue rounded tile with a white ring open to the right (a "C")."""
    s = size / 32.0
    cx = cy = (size - 1) / 2.0
    corner = 6 * s
    inside = True
    for ex, ey in ((corner, corner), (size - 1 - corner, corner),
                   (corner, size - 1 - corner), (size - 1 - corner, size - 1 - corner)):
        if (x < corner or x > size - 1 - corner) and (y < corner or y > size - 1 - corner):
            if (x - ex) ** 2 + (y - ey) ** 2 > corner ** 2 and \
                    abs(x - ex) <= corner + 1 and abs(y - ey) <= corner + 1:
                inside = False
    if not inside:
        return (0, 0, 0, 0)
    r2 = (x - cx) ** 2 + (y - cy) ** 2
    ring = (9 * s) ** 2 <= r2 <= (12.5 * s) ** 2
    opening = x > cx and abs(y - cy) < 4.5 * s
    if ring and not opening:
        return (255, 255, 255, 255)
    shade = int(40 * y / size)
    return (20 + shade, 90 + shade, 200, 255)


def image(size):
    """BITMAPINFOHEADER + bottom-up BGRA rows + AND mask, as an icon entry holds it."""
    xor = bytearray()
    mask = bytearray()
    row_bytes = ((size + 31) // 32) * 4
    for y in range(size - 1, -1, -1):
        row = bytearray(row_bytes)
        for x in range(size):
            r, g, b, a = pixel(x, y, size)
            xor += bytes((b, g, r, a))
            if a == 0:
                row[x // 8] |= 0x80 >> (x % 8)
        mask += row
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0,
                         len(xor) + len(mask), 0, 0, 0, 0)
    return header + bytes(xor) + bytes(mask)


def ico(sizes):
    images = [image(s) for s in sizes]
    out = bytearray(struct.pack("<HHH", 0, 1, len(images)))
    offset = 6 + 16 * len(images)
    for size, data in zip(sizes, images):
        out += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    for data in images:
        out += data
    return bytes(out)


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_icon.py OUT.ico")
    out = Path(sys.argv[1])
    out.parent.mkdir(parents=True, exist_ok=True)
    out.write_bytes(ico([32, 16]))


if __name__ == "__main__":
    main()
