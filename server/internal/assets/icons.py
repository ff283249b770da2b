#!/usr/bin/env python3
"""Draws the program's mark and writes the embedded icon files.

The mark is a white "k" whose strokes end in round caps, like pen strokes,
on a blue rounded square. Everything is drawn here from the shapes below
with 8x8 supersampling; the output is deterministic.

    icons.py <out.cpp> [<folder for the files, to look at>]
    icons.py --app-ico <out.ico>

Writes, as byte arrays in namespace kavrin::assets::data: the application
icon as RGBA PNG at 128 and 48 pixels, the tray icon as an ICO with PNG
images of 16, 32 and 48 pixels, and the tray's pixels as straight RGBA
(for the Linux tray, which takes pixel data).

With --app-ico, writes the application icon as an ICO file with the sizes
Windows shows a program's icon at (APP_ICO_SIZES), for the Windows
program's icon resource.
"""
import math
import os
import struct
import sys
import zlib

# The blue of the mark, top to bottom, and its white.
TOP = (0x3B, 0x82, 0xF6)
BOTTOM = (0x1D, 0x4E, 0xD8)
WHITE = (0xFF, 0xFF, 0xFF)

# Shapes in the unit square (y down).
CORNER = 0.22
STROKE = 0.055  # half-width of a stroke
STROKES = [
    ((0.36, 0.25), (0.36, 0.75)),  # stem
    ((0.42, 0.53), (0.66, 0.28)),  # arm
    ((0.47, 0.48), (0.68, 0.75)),  # leg
]

# The Windows program's icon: from the small icons of lists and title bars
# to the large ones of Explorer's views, at 100 % to 200 % scale.
APP_ICO_SIZES = (16, 20, 24, 32, 40, 48, 64, 96, 128, 256)


def rounded_square(x, y, inset):
    """Signed distance to a rounded square filling the unit square less `inset`."""
    r = CORNER - inset
    qx = abs(x - 0.5) - (0.5 - inset - r)
    qy = abs(y - 0.5) - (0.5 - inset - r)
    outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
    return outside + min(max(qx, qy), 0.0) - r


def capsule(x, y, a, b):
    ax, ay = a
    bx, by = b
    dx, dy = bx - ax, by - ay
    t = ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy)
    t = min(max(t, 0.0), 1.0)
    return math.hypot(x - ax - t * dx, y - ay - t * dy) - STROKE


def draw(size, inset):
    """Straight-alpha RGBA bytes of the mark at `size` pixels."""
    n = 8 if size <= 64 else 4
    out = bytearray()
    total = n * n
    # A pixel whose centre lies farther than half its diagonal from every
    # edge is wholly inside or outside each shape (the distances are exact):
    # all its samples would agree, so they are not taken.
    margin = math.sqrt(0.5) / size + 1e-9
    for py in range(size):
        for px in range(size):
            cx, cy = (px + 0.5) / size, (py + 0.5) / size
            sq = rounded_square(cx, cy, inset)
            if sq > margin:
                out += bytes(4)
                continue
            mark = min(capsule(cx, cy, a, b) for a, b in STROKES)
            if sq < -margin and abs(mark) > margin:
                bg = total
                fg = total if mark < 0 else 0
                out += shade(py, size, bg, fg, total)
                continue
            bg = 0
            fg = 0
            for sy in range(n):
                y = (py + (sy + 0.5) / n) / size
                for sx in range(n):
                    x = (px + (sx + 0.5) / n) / size
                    if rounded_square(x, y, inset) > 0:
                        continue
                    bg += 1
                    if min(capsule(x, y, a, b) for a, b in STROKES) <= 0:
                        fg += 1
            if bg == 0:
                out += bytes(4)
                continue
            out += shade(py, size, bg, fg, total)
    return bytes(out)


def shade(py, size, bg, fg, total):
    """The RGBA of a pixel of row `py` that `bg` of `total` samples put in
    the square and `fg` of those in the mark."""
    t = py / max(size - 1, 1)
    blue = [TOP[i] + (BOTTOM[i] - TOP[i]) * t for i in range(3)]
    # White over blue in the part the square covers; alpha is that cover.
    w = fg / bg
    rgb = [blue[i] * (1 - w) + WHITE[i] * w for i in range(3)]
    return bytes([round(c) for c in rgb] + [round(255 * bg / total)])


def png(size, rgba):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    stride = size * 4
    raw = b"".join(b"\x00" + rgba[y * stride:(y + 1) * stride] for y in range(size))
    ihdr = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(raw, 9)) +
            chunk(b"IEND", b""))


def ico(images):
    """An ICO whose images are PNG files; `images` is [(size, png bytes)]."""
    head = struct.pack("<HHH", 0, 1, len(images))
    offset = len(head) + 16 * len(images)
    entries = b""
    body = b""
    for size, data in images:
        entries += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(data), offset + len(body))
        body += data
    return head + entries + body


def array(name, data):
    lines = []
    for i in range(0, len(data), 20):
        lines.append("    " + ", ".join(str(b) for b in data[i:i + 20]) + ",")
    return ("extern const unsigned char {0}[] = {{\n{1}\n}};\nextern const size_t {0}Size = {2};\n".format(
        name, "\n".join(lines), len(data)))


def write_app_ico(path):
    data = ico([(s, png(s, draw(s, 0.0))) for s in APP_ICO_SIZES])
    with open(path + ".tmp", "wb") as f:
        f.write(data)
    os.replace(path + ".tmp", path)


def main():
    if sys.argv[1] == "--app-ico":
        write_app_ico(sys.argv[2])
        return
    out_cpp = sys.argv[1]
    folder = sys.argv[2] if len(sys.argv) > 2 else None
    files = {}
    app = {s: draw(s, 0.0) for s in (128, 48)}
    files["app_blue_128.png"] = png(128, app[128])
    files["app_blue_48.png"] = png(48, app[48])
    # The tray's small sizes get a pixel of room so the corners stay round.
    tray = {s: draw(s, 1.0 / s) for s in (16, 32, 48)}
    files["tray.ico"] = ico([(s, png(s, tray[s])) for s in (16, 32, 48)])

    src = ["// Generated by icons.py; do not edit.", "#include <cstddef>", "",
           "namespace kavrin::assets::data {", ""]
    src.append(array("appBlue128", files["app_blue_128.png"]))
    src.append(array("appBlue48", files["app_blue_48.png"]))
    src.append(array("trayICO", files["tray.ico"]))
    for s in (16, 32, 48):
        src.append(array("trayRGBA{}".format(s), tray[s]))
    src.append("}  // namespace kavrin::assets::data")
    with open(out_cpp + ".tmp", "w") as f:
        f.write("\n".join(src) + "\n")
    os.replace(out_cpp + ".tmp", out_cpp)
    if folder:
        os.makedirs(folder, exist_ok=True)
        for name, data in files.items():
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
