#!/usr/bin/env python3
"""Draws the launcher's icon images and writes them as raw resource data.

  make_icons.py OUTPUT_DIR

writes icon32.bin (RT_ICON 1: 32x32, 32 bits per pixel with alpha), icon16.bin (RT_ICON 2: 16x16,
16 colours), icon48.bin (RT_ICON 3: 48x48, 256 colours) and icon_group.bin (RT_GROUP_ICON 1, which
lists RT_ICON 1 only). Each image is a DIB as icon resources hold it: a BITMAPINFOHEADER with the
doubled height, the palette (for 4 and 8 bits), the colour rows and the 1-bit transparency mask,
rows bottom-up and padded to 4 bytes. The picture, a down arrow over a tray on a blue tile, is
computed here; the output is the same on every run.
"""
import struct
import sys
from pathlib import Path

SAMPLES = 4  # per axis, for smooth edges

# The 16 colours of the standard VGA palette, as (r, g, b).
VGA16 = [(0, 0, 0), (128, 0, 0), (0, 128, 0), (128, 128, 0), (0, 0, 128), (128, 0, 128),
         (0, 128, 128), (192, 192, 192), (128, 128, 128), (255, 0, 0), (0, 255, 0),
         (255, 255, 0), (0, 0, 255), (255, 0, 255), (0, 255, 255), (255, 255, 255)]


def palette256():
    """The VGA colours, then a 6x6x6 colour cube, then greys up to 256 entries."""
    colours = list(VGA16)
    steps = [0, 51, 102, 153, 204, 255]
    colours += [(r, g, b) for r in steps for g in steps for b in steps]
    while len(colours) < 256:
        v = 8 + (len(colours) - 232) * 10
        colours.append((v, v, v))
    return colours


def inside_tile(u, v):
    margin, radius = 0.06, 0.2
    lo, hi = margin + radius, 1 - margin - radius
    du = max(lo - u, 0, u - hi)
    dv = max(lo - v, 0, v - hi)
    return du * du + dv * dv <= radius * radius and margin <= u <= 1 - margin and margin <= v <= 1 - margin


def inside_arrow(u, v):
    if 0.42 <= u <= 0.58 and 0.18 <= v <= 0.5:
        return True
    if 0.45 <= v <= 0.74:
        half = 0.26 * (0.74 - v) / 0.29
        return abs(u - 0.5) <= half
    return 0.22 <= u <= 0.78 and 0.8 <= v <= 0.86


def sample(u, v):
    """Colour (r, g, b) and coverage of one point; v grows downwards."""
    if not inside_tile(u, v):
        return (0, 0, 0), 0.0
    if inside_arrow(u, v):
        return (255, 255, 255), 1.0
    t = v
    return (int(56 - 30 * t), int(132 - 60 * t), int(222 - 80 * t)), 1.0


def render(size):
    """Rows top-down of (r, g, b, alpha 0..255)."""
    rows = []
    for y in range(size):
        row = []
        for x in range(size):
            r = g = b = cover = 0.0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    (cr, cg, cb), c = sample((x + (sx + 0.5) / SAMPLES) / size,
                                             (y + (sy + 0.5) / SAMPLES) / size)
                    r, g, b, cover = r + cr * c, g + cg * c, b + cb * c, cover + c
            if cover == 0:
                row.append((0, 0, 0, 0))
            else:
                n = SAMPLES * SAMPLES
                row.append((round(r / cover), round(g / cover), round(b / cover), round(255 * cover / n)))
        rows.append(row)
    return rows


def nearest(palette, rgb):
    return min(range(len(palette)),
               key=lambda i: sum((palette[i][k] - rgb[k]) ** 2 for k in range(3)))


def dib(size, bits):
    pixels = render(size)
    palette = VGA16 if bits == 4 else palette256() if bits == 8 else []
    stride = (size * bits + 31) // 32 * 4
    mask_stride = (size + 31) // 32 * 4
    colour = bytearray()
    mask = bytearray()
    for row in reversed(pixels):  # bottom-up
        line = bytearray(stride)
        mline = bytearray(mask_stride)
        for x, (r, g, b, a) in enumerate(row):
            opaque = a >= 128
            transparent = a == 0 if bits == 32 else not opaque
            if transparent:
                mline[x // 8] |= 0x80 >> (x % 8)
            if bits == 32:
                line[4 * x:4 * x + 4] = bytes((b, g, r, a))
            else:
                index = nearest(palette, (r, g, b)) if opaque else 0
                if bits == 8:
                    line[x] = index
                else:
                    line[x // 2] |= index << (4 if x % 2 == 0 else 0)
        colour += line
        mask += mline
    header = struct.pack('<IiiHHIIiiII', 40, size, 2 * size, 1, bits, 0, len(colour) + len(mask),
                         0, 0, len(palette), 0)
    quads = b''.join(bytes((b, g, r, 0)) for (r, g, b) in palette)
    return header + quads + bytes(colour) + bytes(mask)


def main():
    out = Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    images = {'icon32.bin': dib(32, 32), 'icon16.bin': dib(16, 4), 'icon48.bin': dib(48, 8)}
    for name, data in images.items():
        (out / name).write_bytes(data)
    # GRPICONDIR with one GRPICONDIRENTRY: 32x32, no palette, 1 plane, 32 bits, RT_ICON id 1.
    group = struct.pack('<HHH', 0, 1, 1) + struct.pack('<BBBBHHIH', 32, 32, 0, 0, 1, 32,
                                                       len(images['icon32.bin']), 1)
    (out / 'icon_group.bin').write_bytes(group)


if __name__ == '__main__':
    main()
