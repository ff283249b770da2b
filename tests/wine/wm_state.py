#!/usr/bin/env python3
"""Keeps ICCCM's WM_STATE on the X display's top-level windows, as a window
manager would, for wine's windows on a bare Xvfb. Xlib alone, through ctypes.

    wm_state.py

Wine hides a shown window only once the window manager has taken it in
(WM_STATE set), and waits for that up to 2 s; on a display without a window
manager nobody sets it, so every window closed or hidden cost its program
those 2 s. Here a window mapped gets WM_STATE NormalState and one unmapped
WithdrawnState, which is all that wine waits for; nothing else of a window
manager is done (no frames, no focus, no stacking). Wine takes a window's
first state out of WithdrawnState as the manager's answer, not as a request
to restore or minimise it.

One process serves a display: it holds the selection _KAVRIN_WM_STATE, and
a second one waits until that selection is free (its holder ended) and then
takes over, first marking the windows already shown. On a display with a
window manager (the selection WM_S0 held) it does nothing and ends. It ends
when the display does.
"""
import ctypes
import ctypes.util
import struct
import sys
import time

MAP_NOTIFY, UNMAP_NOTIFY = 19, 18
SUBSTRUCTURE_NOTIFY_MASK = 1 << 19
IS_VIEWABLE = 2
NORMAL_STATE, WITHDRAWN_STATE = 1, 0
PROP_MODE_REPLACE = 0


class XWindowAttributes(ctypes.Structure):
    _fields_ = [
        ("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int), ("height", ctypes.c_int),
        ("border_width", ctypes.c_int), ("depth", ctypes.c_int), ("visual", ctypes.c_void_p),
        ("root", ctypes.c_ulong), ("class_", ctypes.c_int), ("bit_gravity", ctypes.c_int),
        ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int), ("backing_planes", ctypes.c_ulong),
        ("backing_pixel", ctypes.c_ulong), ("save_under", ctypes.c_int), ("colormap", ctypes.c_ulong),
        ("map_installed", ctypes.c_int), ("map_state", ctypes.c_int), ("all_event_masks", ctypes.c_long),
        ("your_event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
        ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p),
    ]


def main():
    x = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XDefaultRootWindow.restype = ctypes.c_ulong
    x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x.XInternAtom.restype = ctypes.c_ulong
    x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x.XGetSelectionOwner.restype = ctypes.c_ulong
    x.XGetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    x.XSetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong]
    x.XCreateSimpleWindow.restype = ctypes.c_ulong
    x.XCreateSimpleWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong] + [ctypes.c_int] * 2 + \
        [ctypes.c_uint] * 3 + [ctypes.c_ulong] * 2
    x.XSelectInput.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_long]
    x.XChangeProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_int,
                                  ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
    x.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                             ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)),
                             ctypes.POINTER(ctypes.c_uint)]
    x.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(XWindowAttributes)]
    x.XFree.argtypes = [ctypes.c_void_p]
    x.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
    x.XFlush.argtypes = [ctypes.c_void_p]
    x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]

    d = x.XOpenDisplay(None)
    if not d:
        print("wm_state: no X display", file=sys.stderr)
        return 1
    # A window gone between its event and the property's change is no fault.
    handler_type = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)
    ignore = handler_type(lambda display, error: 0)
    x.XSetErrorHandler(ignore)
    root = x.XDefaultRootWindow(d)
    wm_s0 = x.XInternAtom(d, b"WM_S0", 0)
    ours = x.XInternAtom(d, b"_KAVRIN_WM_STATE", 0)
    wm_state = x.XInternAtom(d, b"WM_STATE", 0)
    me = x.XCreateSimpleWindow(d, root, 0, 0, 1, 1, 0, 0, 0)

    shown = set()  # the windows marked NormalState

    def mark(window, state):
        if state == NORMAL_STATE:
            shown.add(window)
        else:
            shown.discard(window)
        data = (ctypes.c_long * 2)(state, 0)
        x.XChangeProperty(d, window, wm_state, wm_state, 32, PROP_MODE_REPLACE, data, 2)

    while True:
        if x.XGetSelectionOwner(d, wm_s0):
            return 0
        if not x.XGetSelectionOwner(d, ours):
            x.XSetSelectionOwner(d, ours, me, 0)
            if x.XGetSelectionOwner(d, ours) == me:
                break
        time.sleep(0.2)

    # Events first, then the windows already there: none is missed between.
    x.XSelectInput(d, root, SUBSTRUCTURE_NOTIFY_MASK)
    x.XSync(d, 0)
    r, p = ctypes.c_ulong(), ctypes.c_ulong()
    children, n = ctypes.POINTER(ctypes.c_ulong)(), ctypes.c_uint()
    if x.XQueryTree(d, root, ctypes.byref(r), ctypes.byref(p), ctypes.byref(children), ctypes.byref(n)):
        for i in range(n.value):
            a = XWindowAttributes()
            if (children[i] != me and x.XGetWindowAttributes(d, children[i], ctypes.byref(a)) and
                    not a.override_redirect and a.map_state == IS_VIEWABLE):
                mark(children[i], NORMAL_STATE)
        if children:
            x.XFree(children)
    x.XFlush(d)

    event = ctypes.create_string_buffer(192)  # XEvent
    while True:
        x.XNextEvent(d, event)
        kind = struct.unpack_from("i", event.raw, 0)[0]
        # XMapEvent and XUnmapEvent: type, serial, send_event, display,
        # event, window, then override_redirect (map) or from_configure.
        if kind not in (MAP_NOTIFY, UNMAP_NOTIFY):
            continue
        parent, window, override = struct.unpack_from("QQi", event.raw, 32)
        if parent != root:
            continue
        if kind == MAP_NOTIFY and not override:
            mark(window, NORMAL_STATE)
        elif kind == UNMAP_NOTIFY and window in shown:
            mark(window, WITHDRAWN_STATE)
        x.XFlush(d)


if __name__ == "__main__":
    sys.exit(main())
