#!/usr/bin/env python3
"""Draws the program's placeholder artwork as PNG files (plain Python, no imaging library).

    tools/make-icons.py [--out resources] [--fixtures tests/data/icons]

Every picture is a set of shapes described by signed distance functions and rendered with
analytic anti-aliasing: single-colour pictograms on a transparent canvas, with margins around
the drawing (appIcon crops them away). Run it after changing a shape and commit the PNGs.
"""

import argparse
import math
import os
import struct
import zlib
from array import array

# ---- signed distances (negative inside), in design units -----------------------------------


def circle(cx, cy, r):
    return lambda x, y: math.hypot(x - cx, y - cy) - r, (cx - r, cy - r, cx + r, cy + r)


def capsule(ax, ay, bx, by, r):
    dx, dy = bx - ax, by - ay
    dd = dx * dx + dy * dy or 1e-9

    def d(x, y):
        t = max(0.0, min(1.0, ((x - ax) * dx + (y - ay) * dy) / dd))
        return math.hypot(x - ax - t * dx, y - ay - t * dy) - r

    return d, (min(ax, bx) - r, min(ay, by) - r, max(ax, bx) + r, max(ay, by) + r)


def polyline(points, r):
    return [capsule(*points[i], *points[i + 1], r) for i in range(len(points) - 1)]


def rbox(x0, y0, x1, y1, radius, angle=0.0):
    cx, cy = (x0 + x1) / 2, (y0 + y1) / 2
    hw, hh = (x1 - x0) / 2 - radius, (y1 - y0) / 2 - radius
    c, s = math.cos(math.radians(angle)), math.sin(math.radians(angle))

    def d(x, y):
        px, py = x - cx, y - cy
        lx, ly = abs(c * px + s * py) - hw, abs(-s * px + c * py) - hh
        outside = math.hypot(max(lx, 0.0), max(ly, 0.0))
        return outside + min(max(lx, ly), 0.0) - radius

    reach = math.hypot(hw + radius, hh + radius)
    return d, (cx - reach, cy - reach, cx + reach, cy + reach)


def ring(cx, cy, r, width):
    return lambda x, y: abs(math.hypot(x - cx, y - cy) - r) - width / 2, (
        cx - r - width, cy - r - width, cx + r + width, cy + r + width)


def arc(cx, cy, r, width, start, end):
    """Stroke along a circle from angle start to end (degrees, counter-clockwise, 0 = right,
    90 = up on screen), with round caps."""
    a0, a1 = math.radians(start), math.radians(end)
    ends = [(cx + r * math.cos(a), cy - r * math.sin(a)) for a in (a0, a1)]
    span = (a1 - a0) % (2 * math.pi)

    def d(x, y):
        angle = (math.atan2(-(y - cy), x - cx) - a0) % (2 * math.pi)
        if angle <= span:
            return abs(math.hypot(x - cx, y - cy) - r) - width / 2
        return min(math.hypot(x - ex, y - ey) for ex, ey in ends) - width / 2

    return d, (cx - r - width, cy - r - width, cx + r + width, cy + r + width)


def outline(shape, width):
    """The stroke along the edge of a filled shape (a primitive or a union of primitives)."""
    parts = shape if isinstance(shape, list) else [shape]
    fns = [p[0] for p in parts]
    box = union_box(parts)
    return lambda x, y: abs(min(f(x, y) for f in fns)) - width / 2, (
        box[0] - width, box[1] - width, box[2] + width, box[3] + width)


def union_box(parts):
    return (min(p[1][0] for p in parts), min(p[1][1] for p in parts),
            max(p[1][2] for p in parts), max(p[1][3] for p in parts))


# ---- rendering ---------------------------------------------------------------------------


class Canvas:
    def __init__(self, width, height):
        self.width, self.height = width, height
        self.rgba = array("f", bytes(4 * 4 * width * height))  # premultiplied

    def fill(self, colour, shapes, cut=(), scale=1.0, offset=(0.0, 0.0), rotate=0.0, pivot=(0.0, 0.0)):
        """Paints the union of shapes minus the union of cut, mapped from design units to
        pixels by rotation about pivot, then scale and offset."""
        red, green, blue = (int(colour[i:i + 2], 16) / 255 for i in (1, 3, 5))
        fns = [s[0] for s in shapes]
        cuts = [s[0] for s in cut]
        c, s = math.cos(math.radians(rotate)), math.sin(math.radians(rotate))
        px0, py0 = pivot

        def design(x, y):  # pixel centre -> design point
            dx, dy = (x - offset[0]) / scale - px0, (y - offset[1]) / scale - py0
            return px0 + c * dx + s * dy, py0 - s * dx + c * dy

        corners = []
        box = union_box(shapes)
        for bx in (box[0], box[2]):
            for by in (box[1], box[3]):
                dx, dy = bx - px0, by - py0
                corners.append((px0 + c * dx - s * dy, py0 + s * dx + c * dy))
        x0 = max(0, int(min(p[0] for p in corners) * scale + offset[0]) - 2)
        x1 = min(self.width, int(max(p[0] for p in corners) * scale + offset[0]) + 3)
        y0 = max(0, int(min(p[1] for p in corners) * scale + offset[1]) - 2)
        y1 = min(self.height, int(max(p[1] for p in corners) * scale + offset[1]) + 3)

        data = self.rgba
        for y in range(y0, y1):
            row = y * self.width
            for x in range(x0, x1):
                u, v = design(x + 0.5, y + 0.5)
                d = min(f(u, v) for f in fns)
                if cuts:
                    d = max(d, -min(f(u, v) for f in cuts))
                cover = 0.5 - d * scale
                if cover <= 0.0:
                    continue
                a = 1.0 if cover >= 1.0 else cover
                i = 4 * (row + x)
                keep = 1.0 - a
                data[i] = red * a + data[i] * keep
                data[i + 1] = green * a + data[i + 1] * keep
                data[i + 2] = blue * a + data[i + 2] * keep
                data[i + 3] = a + data[i + 3] * keep

    def save(self, path):
        raw = bytearray()
        data = self.rgba
        for y in range(self.height):
            raw.append(0)
            for x in range(self.width):
                i = 4 * (y * self.width + x)
                a = data[i + 3]
                if a <= 0.0:
                    raw += b"\0\0\0\0"
                    continue
                raw += bytes(min(255, round(data[i + k] / a * 255)) for k in range(3))
                raw.append(min(255, round(a * 255)))
        write_png(path, self.width, self.height, 6, bytes(raw))


def write_png(path, width, height, colour_type, raw):
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    header = struct.pack(">IIBBBBB", width, height, 8, colour_type, 0, 0, 0)
    with open(path, "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9))
                  + chunk(b"IEND", b""))


# ---- the pictures ------------------------------------------------------------------------

WHITE, GREEN, BLACK = "#FFFFFF", "#1FA855", "#1E1E1E"
DARK, ORANGE = "#3A3F47", "#F26B1F"


def handset():
    """A telephone handset on a 64-unit grid: a curved grip with ear and mouth pieces."""
    grip = arc(48, 16, 30, 10, 180, 270)
    ear = rbox(11, 9, 31, 23, 5)
    mouth = rbox(41, 33, 55, 53, 5)
    return [grip, ear, mouth]


def call_controls():
    mic = [capsule(32, 16, 32, 30, 8), arc(32, 31, 15, 4, 195, 345), capsule(32, 46, 32, 52, 2),
           capsule(24, 52, 40, 52, 2)]
    pause = [rbox(18, 14, 28, 50, 3), rbox(36, 14, 46, 50, 3)]
    transfer = (polyline([(14, 24), (48, 24)], 2.5) + polyline([(40, 16), (48, 24), (40, 32)], 2.5)
                + polyline([(50, 42), (16, 42)], 2.5) + polyline([(24, 34), (16, 42), (24, 50)], 2.5))
    return {
        "call-white": (WHITE, handset(), 0),
        "call-green": (GREEN, handset(), 0),
        "hangup-white": (WHITE, handset(), 135),
        "mic-black": (BLACK, mic, 0),
        "pause-black": (BLACK, pause, 0),
        "transfer-black": (BLACK, transfer, 0),
    }


STROKE = 2.0  # navigation icons: outline pictograms on a 24-unit grid


def navigation():
    half = STROKE / 2
    # The gear: a disc with eight teeth around it, drawn as the outline of their union.
    gear = [circle(12, 12, 6.8)] + [
        rbox(*(lambda cx, cy: (cx - 1.7, cy - 1.9, cx + 1.7, cy + 1.9))(
            12 + 7.6 * math.cos(math.radians(a)), 12 - 7.6 * math.sin(math.radians(a))), 0.6, angle=90 - a)
        for a in range(0, 360, 45)]
    return {
        "figma-grid-3x3": [outline(rbox(3, 3, 21, 21, 2), STROKE)]
        + polyline([(9, 3), (9, 21)], half) + polyline([(15, 3), (15, 21)], half)
        + polyline([(3, 9), (21, 9)], half) + polyline([(3, 15), (21, 15)], half),
        "figma-clock": [ring(12, 12, 10, STROKE)] + polyline([(12, 6), (12, 12), (16, 14)], half),
        "figma-users": [ring(9, 7, 4, STROKE), arc(9, 21, 6, STROKE, 0, 180), arc(16, 7, 4, STROKE, -90, 90),
                        arc(17, 21, 5, STROKE, 0, 80)],
        "figma-message-square": [outline(rbox(3, 3, 21, 16, 2), STROKE)]
        + polyline([(7.5, 16), (3, 20.5), (3, 14)], half),
        "figma-headphones": [arc(12, 13, 9, STROKE, 0, 180), outline(rbox(3, 14, 8, 21, 2), STROKE),
                             outline(rbox(16, 14, 21, 21, 2), STROKE)],
        "figma-settings": [outline(gear, STROKE * 0.9), ring(12, 12, 3, STROKE)],
        "figma-log-out": polyline([(9, 3), (5, 3), (3.5, 4.5), (3.5, 19.5), (5, 21), (9, 21)], half)
        + polyline([(16, 17), (21, 12), (16, 7)], half) + polyline([(21, 12), (9, 12)], half),
    }


def letters():
    """The word mark "kalto" in rounded strokes; 10 units from ascender to baseline."""
    r = 0.75
    glyphs = [
        (4.6, [capsule(0.8, 0, 0.8, 10, r), capsule(0.8, 7.2, 4.2, 3.8, r), capsule(2.3, 5.8, 4.4, 10, r)]),
        (6.2, [ring(3.2, 7.1, 2.6, 2 * r), capsule(5.8, 4.5, 5.8, 10, r)]),
        (1.6, [capsule(0.8, 0, 0.8, 10, r)]),
        (3.8, [capsule(1.6, 1.2, 1.6, 8.6, r), arc(3.0, 8.6, 1.4, 2 * r, 180, 300), capsule(0, 4.5, 3.4, 4.5, r)]),
        (6.0, [ring(3.0, 7.1, 2.6, 2 * r)]),
    ]
    shapes, x = [], 0.0
    for width, parts in glyphs:
        shapes.append([shifted(p, x) for p in parts])
        x += width + 1.4
    return shapes, x - 1.4


def shifted(primitive, dx):
    f, box = primitive
    return (lambda x, y: f(x - dx, y)), (box[0] + dx, box[1], box[2] + dx, box[3])


def app_icon(canvas, left, top, size):
    """The orange tile with the white handset: the window icon and the logo's mark."""
    unit = size / 64
    canvas.fill(ORANGE, [rbox(2, 2, 62, 62, 14)], scale=unit, offset=(left, top))
    canvas.fill(WHITE, handset(), scale=unit * 0.8, offset=(left + 6.4 * unit, top + 6.4 * unit),
                rotate=0, pivot=(32, 32))


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", default=os.path.join(root, "resources"))
    parser.add_argument("--fixtures", default=os.path.join(root, "tests", "data", "icons"))
    args = parser.parse_args()
    icons_dir = os.path.join(args.out, "icons")
    os.makedirs(icons_dir, exist_ok=True)
    os.makedirs(args.fixtures, exist_ok=True)

    for name, (colour, shapes, rotation) in call_controls().items():
        canvas = Canvas(64, 64)
        # Turned sideways the handset is wider: drawn smaller to keep its margins.
        scale = 0.8 if rotation else 1.0
        canvas.fill(colour, shapes, scale=scale, offset=(32 * (1 - scale),) * 2, rotate=rotation, pivot=(32, 32))
        canvas.save(os.path.join(icons_dir, name + ".png"))

    # 24-unit grid drawn 2x on a 68 x 68 canvas: 10 px of margin on every side.
    for name, shapes in navigation().items():
        for variant, colour in (("dark", DARK), ("orange", ORANGE)):
            if name == "figma-log-out" and variant == "orange":
                continue
            canvas = Canvas(68, 68)
            canvas.fill(colour, shapes, scale=2.0, offset=(10.0, 10.0))
            canvas.save(os.path.join(icons_dir, f"{name}-{variant}.png"))

    icon = Canvas(1024, 1024)
    app_icon(icon, 64, 64, 896)
    icon.save(os.path.join(args.out, "icon.png"))

    logo = Canvas(3402, 710)
    glyphs, word_width = letters()
    unit = 52.0
    mark = 540
    total = mark + 120 + word_width * unit
    left = (3402 - total) / 2
    app_icon(logo, left, (710 - mark) / 2, mark)
    for parts in glyphs:
        logo.fill(DARK, parts, scale=unit, offset=(left + mark + 120, (710 - 10 * unit) / 2 - 0.5 * unit))
    logo.save(os.path.join(args.out, "logo.png"))

    # Test fixture: an icon without an alpha channel, which appIcon must leave uncropped.
    opaque = bytearray()
    for y in range(20):
        opaque.append(0)
        for x in range(20):
            opaque += b"\xff\xff\xff" if 4 <= x < 16 and 4 <= y < 16 else b"\x20\x40\x80"
    write_png(os.path.join(args.fixtures, "opaque.png"), 20, 20, 2, bytes(opaque))


if __name__ == "__main__":
    main()
