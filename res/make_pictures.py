#!/usr/bin/env python3
"""Draws the resource library's pictures from code: the dialog icon and the
header pictures of the details list (blank, unchecked box, checked box on a
magenta mask colour). Usage: make_pictures.py OUT_DIR"""
import struct
import sys
from pathlib import Path


def bmp_rows_bgr(pixels, width, height):
    """24-bit rows, bottom-up, padded to 4 bytes."""
    out = bytearray()
    for y in range(height - 1, -1, -1):
        row = bytearray()
        for x in range(width):
            r, g, b = pixels[y][x][:3]
            row += bytes((b, g, r))
        while len(row) % 4:
            row += b"\0"
        out += row
    return bytes(out)


def write_bmp(path, pixels):
    height, width = len(pixels), len(pixels[0])
    data = bmp_rows_bgr(pixels, width, height)
    header = struct.pack("<2sIHHI", b"BM", 14 + 40 + len(data), 0, 0, 14 + 40)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, len(data), 2835, 2835, 0, 0)
    Path(path).write_bytes(header + info + data)


def header_strip():
    magenta = (255, 0, 255)
    size = 16
    pics = []
    for kind in ("blank", "unchecked", "checked"):
        img = [[magenta for _ in range(size)] for _ in range(size)]
        if kind != "blank":
            for y in range(2, 14):
                for x in range(2, 14):
                    edge = x in (2, 13) or y in (2, 13)
                    img[y][x] = (28, 28, 28) if edge else (255, 255, 255)
        if kind == "checked":
            # A tick from (4,8) down to (6,10) and up to (11,5), two pixels thick.
            pts = [(4, 7), (5, 8), (6, 9), (7, 8), (8, 7), (9, 6), (10, 5), (11, 4)]
            for x, y in pts:
                for dy in (0, 1):
                    img[y + dy][x] = (0, 0, 0)
        pics.append(img)
    return [sum((p[y] for p in pics), []) for y in range(size)]


def icon_image(size):
    """A report sheet with a red warning badge, RGBA."""
    px = [[(0, 0, 0, 0) for _ in range(size)] for _ in range(size)]
    s = size / 32.0
    for y in range(size):
        for x in range(size):
            fx, fy = x / s, y / s
            if 5 <= fx < 24 and 2 <= fy < 29:
                edge = fx < 6 or fx >= 23 or fy < 3 or fy >= 28
                line = (not edge) and 8 <= fx < 20 and int(fy) in (8, 12, 16, 20)
                px[y][x] = (40, 60, 110, 255) if edge else ((120, 140, 180, 255) if line else (250, 250, 255, 255))
            dx, dy = fx - 23.5, fy - 23.5
            if dx * dx + dy * dy <= 7.5 * 7.5:
                mark = (abs(dx) < 1.3 and -4.5 <= dy <= 1.0) or (abs(dx) < 1.3 and 2.5 <= dy <= 4.5)
                px[y][x] = (255, 255, 255, 255) if mark else (205, 35, 35, 255)
    return px


def ico_entry(px):
    """One icon image from RGBA rows (top-down): header, bottom-up BGRA rows, AND mask."""
    size = len(px)
    xor = bytearray()
    for y in range(size - 1, -1, -1):
        for x in range(size):
            r, g, b, a = px[y][x]
            xor += bytes((b, g, r, a))
    mask_row = ((size + 31) // 32) * 4
    andmask = bytearray()
    for y in range(size - 1, -1, -1):
        row = bytearray(mask_row)
        for x in range(size):
            if px[y][x][3] == 0:
                row[x // 8] |= 0x80 >> (x % 8)
        andmask += row
    info = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, len(xor) + len(andmask), 0, 0, 0, 0)
    return info + bytes(xor) + bytes(andmask)


def ico_bytes(images):
    """An .ico file from square RGBA images (rows of (r, g, b, a), top-down)."""
    entries = [ico_entry(px) for px in images]
    out = bytearray(struct.pack("<HHH", 0, 1, len(entries)))
    offset = 6 + 16 * len(entries)
    for px, entry in zip(images, entries):
        size = len(px)
        out += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(entry), offset)
        offset += len(entry)
    for entry in entries:
        out += entry
    return bytes(out)


if __name__ == "__main__":
    out = Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    write_bmp(out / "header.bmp", header_strip())
    (out / "report.ico").write_bytes(ico_bytes([icon_image(size) for size in (16, 32, 48)]))
