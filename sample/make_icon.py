#!/usr/bin/env python3
"""Draws the sample product's icon from code and writes it as an .ico file
(32x32 and 16x16, 32-bit BGRA with an AND mask), so that no picture from
elsewhere enters the build. Usage: make_icon.py OUT.ico"""
import sys
from pathlib import Path

# The .ico writer of the resource library's pictures.
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "res"))
from make_pictures import ico_bytes  # noqa: E402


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
    return [[pixel(x, y, size) for x in range(size)] for y in range(size)]


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_icon.py OUT.ico")
    out = Path(sys.argv[1])
    out.parent.mkdir(parents=True, exist_ok=True)
    out.write_bytes(ico_bytes([image(32), image(16)]))


if __name__ == "__main__":
    main()
