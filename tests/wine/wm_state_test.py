#!/usr/bin/env python3
"""wm_state.py on an X display of the test's own (tests/xvfb/own_display.sh):
a window shown gets WM_STATE NormalState and, hidden again, WithdrawnState;
an override-redirect window (a menu, a tooltip) gets none; a second helper
takes over when the first ends, marking a window already shown; with a
window manager on the display the helper leaves it alone and ends.

    wm_state_test.py <wm_state.py>
"""
import ctypes
import ctypes.util
import subprocess
import sys
import time

helper = sys.argv[1]
x = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
x.XOpenDisplay.restype = ctypes.c_void_p
x.XOpenDisplay.argtypes = [ctypes.c_char_p]
x.XDefaultRootWindow.restype = ctypes.c_ulong
x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x.XInternAtom.restype = ctypes.c_ulong
x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
x.XCreateWindow.restype = ctypes.c_ulong
x.XCreateWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                            ctypes.c_uint, ctypes.c_uint, ctypes.c_int, ctypes.c_uint, ctypes.c_void_p,
                            ctypes.c_ulong, ctypes.c_void_p]
x.XCreateSimpleWindow.restype = ctypes.c_ulong
x.XCreateSimpleWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong] + [ctypes.c_int] * 2 + \
    [ctypes.c_uint] * 3 + [ctypes.c_ulong] * 2
x.XMapWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
x.XUnmapWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
x.XSetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong]
x.XGetSelectionOwner.restype = ctypes.c_ulong
x.XGetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
x.XFlush.argtypes = [ctypes.c_void_p]
x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
x.XFree.argtypes = [ctypes.c_void_p]
x.XGetWindowProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_long, ctypes.c_long,
                                 ctypes.c_int, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                                 ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_ulong),
                                 ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_void_p)]


class XSetWindowAttributes(ctypes.Structure):
    _fields_ = [("background_pixmap", ctypes.c_ulong), ("background_pixel", ctypes.c_ulong),
                ("border_pixmap", ctypes.c_ulong), ("border_pixel", ctypes.c_ulong),
                ("bit_gravity", ctypes.c_int), ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int),
                ("backing_planes", ctypes.c_ulong), ("backing_pixel", ctypes.c_ulong),
                ("save_under", ctypes.c_int), ("event_mask", ctypes.c_long),
                ("do_not_propagate_mask", ctypes.c_long), ("override_redirect", ctypes.c_int),
                ("colormap", ctypes.c_ulong), ("cursor", ctypes.c_ulong)]


CW_OVERRIDE_REDIRECT = 1 << 9
d = x.XOpenDisplay(None)
if not d:
    print("FAIL: no X display")
    sys.exit(1)
root = x.XDefaultRootWindow(d)
WM_STATE = x.XInternAtom(d, b"WM_STATE", 0)
failures = []


def window(override=False):
    a = XSetWindowAttributes(override_redirect=1 if override else 0)
    w = x.XCreateWindow(d, root, 10, 10, 50, 40, 0, 0, 1, None, CW_OVERRIDE_REDIRECT, ctypes.byref(a))
    x.XSync(d, 0)
    return w


def state(w):
    """The window's WM_STATE state field, or None without the property."""
    kind, fmt, n, after = ctypes.c_ulong(), ctypes.c_int(), ctypes.c_ulong(), ctypes.c_ulong()
    data = ctypes.c_void_p()
    x.XGetWindowProperty(d, w, WM_STATE, 0, 2, 0, WM_STATE, ctypes.byref(kind), ctypes.byref(fmt),
                         ctypes.byref(n), ctypes.byref(after), ctypes.byref(data))
    value = ctypes.cast(data, ctypes.POINTER(ctypes.c_long))[0] if data.value and n.value >= 1 else None
    if data.value:
        x.XFree(data)
    return value


def expect(what, w, want, within=10.0):
    """The state turns to `want` (a guard against a hang, not a bound)."""
    end = time.monotonic() + within
    got = state(w)
    while got != want and time.monotonic() < end:
        time.sleep(0.02)
        got = state(w)
    if got != want:
        failures.append(f"{what}: WM_STATE {got}, want {want}")


def start():
    return subprocess.Popen([sys.executable, helper], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


first = start()
w = window()
x.XMapWindow(d, w)
x.XFlush(d)
expect("a window shown", w, 1)
x.XUnmapWindow(d, w)
x.XFlush(d)
expect("the window hidden", w, 0)
x.XMapWindow(d, w)
x.XFlush(d)
expect("the window shown again", w, 1)

menu = window(override=True)
x.XMapWindow(d, menu)
x.XUnmapWindow(d, menu)
x.XMapWindow(d, menu)
# A window after it: the helper has handled the menu's events by the time it
# marks this one.
after = window()
x.XMapWindow(d, after)
x.XFlush(d)
expect("a window shown after a menu", after, 1)
if state(menu) is not None:
    failures.append(f"the override-redirect window got WM_STATE {state(menu)}")

# A second helper waits while the first serves; once the first ends it takes
# over, and a window shown meanwhile gets its state too.
second = start()
time.sleep(0.5)
if second.poll() is not None:
    failures.append(f"the second helper ended beside the first with {second.returncode}")
first.terminate()
first.wait()
late = window()
x.XMapWindow(d, late)
x.XFlush(d)
expect("a window shown while the first helper ended", late, 1)
x.XUnmapWindow(d, late)
x.XFlush(d)
expect("that window hidden under the second helper", late, 0)
if second.poll() is not None:
    failures.append(f"the second helper ended with {second.returncode}: {second.stderr.read().decode()}")
second.terminate()
second.wait()

# A window manager holds WM_S0: a helper started then ends at once, marking nothing.
manager = x.XCreateSimpleWindow(d, root, 0, 0, 1, 1, 0, 0, 0)
x.XSetSelectionOwner(d, x.XInternAtom(d, b"WM_S0", 0), manager, 0)
x.XSync(d, 0)
third = start()
try:
    rc = third.wait(timeout=30)
    if rc != 0:
        failures.append(f"beside a window manager the helper ended with {rc}: {third.stderr.read().decode()}")
except subprocess.TimeoutExpired:
    third.kill()
    failures.append("beside a window manager the helper ran on")

for f in failures:
    print("FAIL:", f)
if not failures:
    print("PASS: shown windows are normal, hidden ones withdrawn; menus untouched; a second helper takes over;"
          " a window manager is left alone")
sys.exit(1 if failures else 0)
