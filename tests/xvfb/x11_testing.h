// For the window tests on an X server: a connection of the test's own that
// finds windows by title, reads their properties and pixels back, and clicks
// and types into them through XTest. Errors about windows that vanish
// meanwhile are counted, not fatal; calls into the XTest extension hold the
// process's extension lock.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/xconn/xconn_x11.h"

// clang-format off
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
// clang-format on

namespace kavrin::testing {

// Only a guard against a hang: the X server answers long before it.
inline constexpr auto kX11Hang = std::chrono::seconds(60);

inline bool eventually(const std::function<bool()>& pred) {
  const auto deadline = std::chrono::steady_clock::now() + kX11Hang;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

struct x11Display {
  Display* dpy = nullptr;
  std::atomic<bool> lost{false};

  // The display `name` (":N"), or DISPLAY's when empty.
  explicit x11Display(const std::string& name = "") {
    dpy = XOpenDisplay(name.empty() ? nullptr : name.c_str());
    if (dpy == nullptr) return;
    base::xconn::Guard(dpy, &lost);
    base::xconn::TolerateErrors(dpy);
  }
  ~x11Display() {
    if (dpy != nullptr) base::xconn::Close(dpy);
  }

  // The property's bytes as they are stored; empty when it is not set.
  std::string property(::Window w, const char* name) {
    Atom a = XInternAtom(dpy, name, False);
    Atom type = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    std::string out;
    if (XGetWindowProperty(dpy, w, a, 0, 1 << 16, False, AnyPropertyType, &type, &format, &n, &after,
                           &data) == Success &&
        data != nullptr) {
      out.assign(reinterpret_cast<const char*>(data), n);
    }
    if (data != nullptr) XFree(data);
    return out;
  }
  std::string title(::Window w) { return property(w, "_NET_WM_NAME"); }
  // Every window of the root, mapped or not.
  std::vector<::Window> children() {
    ::Window root = 0, parent = 0, *kids = nullptr;
    unsigned n = 0;
    std::vector<::Window> out;
    if (XQueryTree(dpy, DefaultRootWindow(dpy), &root, &parent, &kids, &n)) out.assign(kids, kids + n);
    if (kids != nullptr) XFree(kids);
    return out;
  }
  std::vector<::Window> mapped() {
    std::vector<::Window> out;
    XSync(dpy, False);
    for (::Window w : children()) {
      XWindowAttributes a{};
      if (XGetWindowAttributes(dpy, w, &a) && a.map_state == IsViewable) out.push_back(w);
    }
    return out;
  }
  // Whether the window is still among the root's children, mapped or not.
  bool exists(::Window w) {
    const std::vector<::Window> all = children();
    return std::find(all.begin(), all.end(), w) != all.end();
  }
  // Waits until no window of the root has this title, mapped or not.
  bool gone(const std::string& t) {
    return eventually([&] {
      for (::Window w : children())
        if (title(w) == t) return false;
      return true;
    });
  }
  int count(const std::string& t) {
    int n = 0;
    for (::Window w : mapped()) n += title(w) == t;
    return n;
  }
  // The mapped window with this title (the newest), waiting for it.
  ::Window find(const std::string& t) {
    ::Window found = 0;
    eventually([&] {
      for (::Window w : mapped())
        if (title(w) == t) found = w;
      return found != 0;
    });
    return found;
  }
  XWindowAttributes attrs(::Window w) {
    XWindowAttributes a{};
    XGetWindowAttributes(dpy, w, &a);
    return a;
  }
  // RGBA, row 0 at the top; empty when the window cannot be read.
  std::vector<uint8_t> pixels(::Window w, int width, int height) { return read(w, 0, 0, width, height); }
  // The same of a rectangle of the screen, whichever windows show there.
  std::vector<uint8_t> screenPixels(int x, int y, int width, int height) {
    return read(DefaultRootWindow(dpy), x, y, width, height);
  }
  // Where the window's top left corner is on the screen.
  std::pair<int, int> origin(::Window w) {
    int x = 0, y = 0;
    ::Window child = 0;
    XTranslateCoordinates(dpy, w, DefaultRootWindow(dpy), 0, 0, &x, &y, &child);
    return {x, y};
  }
  // 0xRRGGBB at (x, y) of the window; ~0 when it cannot be read.
  unsigned long pixel(::Window w, int x, int y) {
    XImage* img = XGetImage(dpy, w, x, y, 1, 1, AllPlanes, ZPixmap);
    if (img == nullptr) return ~0ul;
    const unsigned long p = XGetPixel(img, 0, 0) & 0xffffff;
    XDestroyImage(img);
    return p;
  }
  // A primary click at (x, y) of the window.
  void click(::Window w, int x, int y) {
    auto [ox, oy] = origin(w);
    clickRoot(ox + x, oy + y, 1);
  }
  // A press and release of `button` at (x, y) of the screen.
  void clickRoot(int x, int y, unsigned button) {
    auto lk = base::xconn::UseExtensions();
    XTestFakeMotionEvent(dpy, DefaultScreen(dpy), x, y, CurrentTime);
    XTestFakeButtonEvent(dpy, button, True, CurrentTime);
    XTestFakeButtonEvent(dpy, button, False, CurrentTime);
    XFlush(dpy);
  }
  // The pointer to (x, y) of the screen.
  void moveRoot(int x, int y) {
    auto lk = base::xconn::UseExtensions();
    XTestFakeMotionEvent(dpy, DefaultScreen(dpy), x, y, CurrentTime);
    XFlush(dpy);
  }
  // A key's press or release by its X key code.
  void key(unsigned code, bool press) {
    auto lk = base::xconn::UseExtensions();
    XTestFakeKeyEvent(dpy, code, press ? True : False, CurrentTime);
    XFlush(dpy);
  }

 private:
  std::vector<uint8_t> read(Drawable d, int x, int y, int width, int height) {
    std::vector<uint8_t> out;
    XImage* img = XGetImage(dpy, d, x, y, unsigned(width), unsigned(height), AllPlanes, ZPixmap);
    if (img == nullptr) return out;
    out.resize(size_t(width) * height * 4);
    for (int j = 0; j < height; j++) {
      for (int i = 0; i < width; i++) {
        const unsigned long p = XGetPixel(img, i, j);
        uint8_t* o = &out[(size_t(j) * width + i) * 4];
        o[0] = uint8_t(p >> 16), o[1] = uint8_t(p >> 8), o[2] = uint8_t(p), o[3] = 255;
      }
    }
    XDestroyImage(img);
    return out;
  }
};

}  // namespace kavrin::testing
