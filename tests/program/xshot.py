#!/usr/bin/env python3
"""Writes what the X screen shows of one window as a PNG, through Xlib alone.

    xshot.py WINDOW OUT.png

WINDOW is the X window's id (decimal or 0x hex). Prints the picture's width,
height and number of distinct colours, so that a caller can tell a drawn
window from a blank one. Exits 1 when the window or the screen cannot be
read.
"""
import array
import ctypes
import ctypes.util
import struct
import sys
import zlib


class XImage(ctypes.Structure):
    _fields_ = [
        ("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
        ("format", ctypes.c_int), ("data", ctypes.POINTER(ctypes.c_ubyte)),
        ("byte_order", ctypes.c_int), ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int),
        ("bitmap_pad", ctypes.c_int), ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int),
        ("bits_per_pixel", ctypes.c_int), ("red_mask", ctypes.c_ulong), ("green_mask", ctypes.c_ulong),
        ("blue_mask", ctypes.c_ulong),
    ]


class XWindowAttributes(ctypes.Structure):
    _fields_ = [
        ("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int), ("height", ctypes.c_int),
        ("border_width", ctypes.c_int), ("depth", ctypes.c_int), ("visual", ctypes.c_void_p),
        ("root", ctypes.c_ulong), ("cls", ctypes.c_int), ("bit_gravity", ctypes.c_int),
        ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int), ("backing_planes", ctypes.c_ulong),
        ("backing_pixel", ctypes.c_ulong), ("save_under", ctypes.c_int), ("colormap", ctypes.c_ulong),
        ("map_installed", ctypes.c_int), ("map_state", ctypes.c_int), ("all_event_masks", ctypes.c_long),
        ("your_event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
        ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p),
    ]


def shift_of(mask):
    s = 0
    while mask and not mask & 1:
        mask >>= 1
        s += 1
    return s


def png(width, height, rgb):
    def chunk(kind, data):
        c = kind + data
        return struct.pack(">I", len(data)) + c + struct.pack(">I", zlib.crc32(c) & 0xFFFFFFFF)
    rows = b"".join(b"\0" + rgb[y * width * 3:(y + 1) * width * 3] for y in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows, 6)) + chunk(b"IEND", b""))


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: xshot.py WINDOW OUT.png")
    window = int(sys.argv[1], 0)
    x = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(XWindowAttributes)]
    x.XTranslateCoordinates.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_int,
                                        ctypes.c_int, ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_int),
                                        ctypes.POINTER(ctypes.c_ulong)]
    x.XGetImage.restype = ctypes.POINTER(XImage)
    x.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                            ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
    x.XSetErrorHandler.argtypes = [ctypes.c_void_p]
    handler = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)(lambda d, e: 0)
    x.XSetErrorHandler(ctypes.cast(handler, ctypes.c_void_p))
    dpy = x.XOpenDisplay(None)
    if not dpy:
        sys.exit("xshot.py: cannot open the display")
    attrs = XWindowAttributes()
    if not x.XGetWindowAttributes(dpy, window, ctypes.byref(attrs)):
        sys.exit("xshot.py: no window %#x" % window)
    ox, oy, child = ctypes.c_int(), ctypes.c_int(), ctypes.c_ulong()
    x.XTranslateCoordinates(dpy, window, attrs.root, 0, 0, ctypes.byref(ox), ctypes.byref(oy), ctypes.byref(child))
    # The screen's pixels where the window is, as a person sees them.
    left, top = max(ox.value, 0), max(oy.value, 0)
    img = x.XGetImage(dpy, attrs.root, left, top, attrs.width, attrs.height, 0xFFFFFFFF, 2)  # ZPixmap
    if not img:
        sys.exit("xshot.py: cannot read the screen")
    im = img.contents
    if im.bits_per_pixel != 32:
        sys.exit("xshot.py: %d bits per pixel are not read" % im.bits_per_pixel)
    raw = ctypes.string_at(im.data, im.bytes_per_line * im.height)
    rs, gs, bs = shift_of(im.red_mask), shift_of(im.green_mask), shift_of(im.blue_mask)
    out = bytearray(im.width * im.height * 3)
    if (rs, gs, bs) == (16, 8, 0) and im.byte_order == 0 and sys.byteorder == "little":
        # The usual layout (blue, green, red, unused bytes) is taken apart by
        # slices: a loop over the pixels took a third of a second a window.
        row_bytes = im.width * 4
        px = bytearray(raw if im.bytes_per_line == row_bytes else
                       b"".join(raw[y * im.bytes_per_line:y * im.bytes_per_line + row_bytes]
                                for y in range(im.height)))
        px[3::4] = bytes(im.width * im.height)
        out[0::3], out[1::3], out[2::3] = px[2::4], px[1::4], px[0::4]
        colours = set(array.array("I", px))
    else:
        colours = set()
        for y in range(im.height):
            row = struct.unpack_from("<%dI" % im.width, raw, y * im.bytes_per_line)
            for i, p in enumerate(row):
                o = (y * im.width + i) * 3
                out[o] = (p >> rs) & 0xFF
                out[o + 1] = (p >> gs) & 0xFF
                out[o + 2] = (p >> bs) & 0xFF
                colours.add(p & 0xFFFFFF)
    with open(sys.argv[2], "wb") as f:
        f.write(png(im.width, im.height, bytes(out)))
    print(im.width, im.height, len(colours))


if __name__ == "__main__":
    main()
