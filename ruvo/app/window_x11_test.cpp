// The X11 driver on a display of its own (Xvfb, no window manager, llvmpipe):
// windows open with their title and size hints, draw, take input sent with
// XTest, share the clipboard with xclip and close.
#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <clocale>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "ruvo/app/program_testing.h"
#include "ruvo/app/window.h"
#include "ruvo/gpu/internal/reference/reference.h"
#include "ruvo/io/clipboard/clipboard.h"
#include "ruvo/io/event/event.h"
#include "ruvo/io/transfer/transfer.h"
#include "ruvo/op/clip/clip.h"
#include "ruvo/op/op.h"
#include "ruvo/op/paint/paint.h"
#include "tests/xvfb/x11_testing.h"

// clang-format off
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
// clang-format on
#undef InputHint

namespace ruvo::app {
namespace {

// Evdev key codes plus 8.
constexpr unsigned kKeyA = 38, kKeyShift = 50, kKeyEqual = 21, kKeyReturn = 36, kKeyF5 = 71;

using program = testing::program<X11ViewEvent>;
using testing::kBackground;
using testing::kBox;
using testing::kBoxRect;
using testing::opts;
using testing::waitUntil;

// The test's own connection to the display.
using display = kavrin::testing::x11Display;

bool near(const uint8_t* px, image::NRGBA c) {
  auto close = [](int a, int b) { return std::abs(a - b) <= 2; };
  return close(px[0], c.R) && close(px[1], c.G) && close(px[2], c.B);
}

// Waits until the window shows its first frame; returns the pixels.
// The first pixel of a w x h RGBA read-back that is not (near) what `want`
// says for its place, as "x,y"; empty when every pixel is.
std::string firstWrongPixel(const std::vector<uint8_t>& px, int w, int h,
                            const std::function<image::NRGBA(image::Point)>& want) {
  for (int y = 0; y < h; y++) {
    for (int x = 0; x < w; x++) {
      if (!near(&px[(size_t(y) * w + x) * 4], want({x, y}))) return std::to_string(x) + "," + std::to_string(y);
    }
  }
  return {};
}

// Taps F5 and waits for its release to reach the program: what the keys
// before it did has arrived by then.
bool markTheEnd(display& d, program& p) {
  d.key(kKeyF5, true);
  d.key(kKeyF5, false);
  return p.waitFor([&] {
    return !p.keys_.empty() && p.keys_.back().Name == "F5" && p.keys_.back().State == key::State::Release;
  });
}

std::vector<uint8_t> firstFrame(display& d, program& p, int w, int h) {
  EXPECT_TRUE(p.waitForFrames(1));
  const ::Window win = p.view().Window;
  const int cx = (kBoxRect.Min.X + kBoxRect.Max.X) / 2, cy = (kBoxRect.Min.Y + kBoxRect.Max.Y) / 2;
  std::vector<uint8_t> px;
  const bool shown = waitUntil([&] {
    px = d.pixels(win, w, h);
    return !px.empty() && near(&px[(size_t(cy) * w + cx) * 4], kBox) &&
           near(&px[(size_t(h - 5) * w + w - 5) * 4], kBackground);
  });
  EXPECT_TRUE(shown) << "the first frame never showed";
  return px;
}

::Window windowOf(program& p) { return p.view().Window; }

// Moves a window off the others (there is no window manager to place it).
void place(display& d, program& p, int x, int y) {
  ASSERT_TRUE(p.waitFor([&] { return p.view_.Valid(); }));
  XMoveWindow(d.dpy, windowOf(p), x, y);
  XFlush(d.dpy);
}

// Gives the highest key code that has no symbol the one symbol sym, as a
// keymap change while the windows are open; 0 when every key code has one.
unsigned mapSpareKey(display& d, KeySym sym) {
  int lo = 0, hi = 0;
  XDisplayKeycodes(d.dpy, &lo, &hi);
  for (int c = hi; c >= lo; c--) {
    int per = 0;
    KeySym* syms = XGetKeyboardMapping(d.dpy, static_cast<KeyCode>(c), 1, &per);
    bool empty = true;
    for (int i = 0; i < per; i++) empty = empty && syms[i] == NoSymbol;
    if (syms != nullptr) XFree(syms);
    if (!empty) continue;
    XChangeKeyboardMapping(d.dpy, c, 1, &sym, 1);
    XSync(d.dpy, False);
    return static_cast<unsigned>(c);
  }
  return 0;
}

TEST(X11Window, OpensWithTitleSizeHintsAndDrawsItsFirstFrame) {
  display d;
  ASSERT_NE(d.dpy, nullptr);
  auto o = opts("Ruvo — test window", 320, 240);
  o.push_back(MinSize(unit::Dp(200), unit::Dp(150)));
  o.push_back(MaxSize(unit::Dp(640), unit::Dp(480)));
  program p(std::move(o));
  auto px = firstFrame(d, p, 320, 240);
  if (const char* out = std::getenv("RUVO_X11_TEST_PNG")) {
    gpu::internal::reference::WritePNG(out, px, 320, 240);
  }
  const ::Window w = windowOf(p);
  ASSERT_NE(w, 0u);
  EXPECT_EQ(d.property(w, "_NET_WM_NAME"), "Ruvo — test window");
  XWindowAttributes attrs{};
  ASSERT_TRUE(XGetWindowAttributes(d.dpy, w, &attrs));
  EXPECT_EQ(attrs.width, 320);
  EXPECT_EQ(attrs.height, 240);
  XSizeHints hints{};
  long supplied = 0;
  ASSERT_TRUE(XGetWMNormalHints(d.dpy, w, &hints, &supplied));
  ASSERT_TRUE(hints.flags & PMinSize);
  ASSERT_TRUE(hints.flags & PMaxSize);
  EXPECT_EQ(hints.min_width, 200);
  EXPECT_EQ(hints.min_height, 150);
  EXPECT_EQ(hints.max_width, 640);
  EXPECT_EQ(hints.max_height, 480);
  // The window manager's frame: reported as decorated.
  std::lock_guard lk(p.mu_);
  ASSERT_TRUE(p.config_);
  EXPECT_TRUE(p.config_->Decorated);
  EXPECT_EQ(p.config_->Size, (image::Point{320, 240}));
  EXPECT_EQ(p.config_->Title, "Ruvo — test window");
}

// A frame that changes a part of the window redraws that part over the last
// frame: a square moving along leaves no trace behind it, and the box that
// stays where it is shows whole in every frame. Also after a resize, which
// draws the whole window again.
TEST(X11Window, FramesRedrawWhatChangedAndKeepTheRest) {
  display d;
  ASSERT_NE(d.dpy, nullptr);
  constexpr image::NRGBA kMark{240, 220, 30, 255};
  program p(opts("damage", 200, 160));
  firstFrame(d, p, 200, 160);
  std::atomic<int> at{-1};
  p.everyFrame([&](layout::Context& gtx) {
    const int x = at.load();
    if (x >= 0) op::paint::FillShape(*gtx.Ops, kMark, op::clip::Rect{{x, 110}, {x + 12, 122}}.Op());
  });
  auto expect = [&](int w, int h, int x) {
    std::vector<uint8_t> px;
    std::string bad;
    const bool shown = waitUntil([&] {
      px = d.pixels(windowOf(p), w, h);
      if (px.empty()) return false;
      bad = firstWrongPixel(px, w, h, [&](image::Point q) {
        if (image::Rect(x, 110, x + 12, 122).Contains(q)) return kMark;
        return kBoxRect.Contains(q) ? kBox : kBackground;
      });
      return bad.empty();
    });
    EXPECT_TRUE(shown) << "square at " << x << " in " << w << "x" << h << ": first wrong pixel at " << bad;
  };
  for (int step = 0; step < 6; step++) {
    at = 10 + 25 * step;
    p.window().Invalidate();
    expect(200, 160, at);
  }
  XResizeWindow(d.dpy, windowOf(p), 180, 150);
  XFlush(d.dpy);
  expect(180, 150, at);
  for (int step = 0; step < 3; step++) {
    at = 60 - 20 * step;
    p.window().Invalidate();
    expect(180, 150, at);
  }
}

// A window that grows, shrinks and grows again shows each frame whole at its
// new size: the part it gained on the right and at the bottom, and the top
// rows, hold what the frame drew there, not what an earlier frame or nothing
// left. Marks at the top right and bottom right corners follow the size; a
// frame after the resize that changes one small part in the gained area
// shows that change and keeps the rest.
TEST(X11Window, ResizedWindowsShowTheirWholeFrameAtTheNewSize) {
  display d;
  ASSERT_NE(d.dpy, nullptr);
  constexpr image::NRGBA kCorner{240, 220, 30, 255}, kMark{0, 200, 0, 255};
  constexpr int kC = 16;
  program p(opts("resize", 200, 160));
  firstFrame(d, p, 200, 160);
  std::atomic<int> markX{-1};
  p.everyFrame([&](layout::Context& gtx) {
    const image::Point m = gtx.Constraints.Max;
    op::paint::FillShape(*gtx.Ops, kCorner, op::clip::Rect{{m.X - kC, 0}, {m.X, kC}}.Op());
    op::paint::FillShape(*gtx.Ops, kCorner, op::clip::Rect{{m.X - kC, m.Y - kC}, m}.Op());
    if (const int x = markX.load(); x >= 0) {
      op::paint::FillShape(*gtx.Ops, kMark, op::clip::Rect{{x, 100}, {x + 12, 112}}.Op());
    }
  });
  auto expect = [&](int w, int h, const char* what) {
    std::vector<uint8_t> px;
    std::string bad;
    const int x = markX.load();
    const bool shown = waitUntil([&] {
      px = d.pixels(windowOf(p), w, h);
      if (px.empty()) return false;
      bad = firstWrongPixel(px, w, h, [&](image::Point q) {
        if (x >= 0 && image::Rect(x, 100, x + 12, 112).Contains(q)) return kMark;
        if (image::Rect(w - kC, 0, w, kC).Contains(q) || image::Rect(w - kC, h - kC, w, h).Contains(q)) return kCorner;
        return kBoxRect.Contains(q) ? kBox : kBackground;
      });
      return bad.empty();
    });
    EXPECT_TRUE(shown) << what << " " << w << "x" << h << ": first wrong pixel at " << bad;
    if (const char* dir = std::getenv("RUVO_X11_TEST_PNG_DIR"); dir != nullptr && !px.empty()) {
      gpu::internal::reference::WritePNG(
          (std::string(dir) + "/resize-" + std::to_string(w) + "x" + std::to_string(h) + ".png").c_str(), px, w,
          h);
    }
  };
  expect(200, 160, "before resizing");
  struct step {
    int w, h;
    const char* what;
  };
  for (const step s : {step{320, 260, "grown"}, step{420, 300, "grown again"}, step{150, 120, "shrunk"},
                       step{150, 200, "grown in height only"}, step{380, 280, "grown after shrinking"}}) {
    XResizeWindow(d.dpy, windowOf(p), unsigned(s.w), unsigned(s.h));
    XFlush(d.dpy);
    expect(s.w, s.h, s.what);
    // A frame that changes a small part, in the gained area where there is
    // one.
    markX = s.w - 40;
    p.window().Invalidate();
    expect(s.w, s.h, (std::string(s.what) + ", then a partial frame").c_str());
  }
}

// A frame that changes a small part of the window sends the X server that
// part alone: what another client painted elsewhere on the window stays
// until the window is exposed, which brings the whole frame back. After
// several such frames the window shows exactly the last one.
TEST(X11Window, APartialPresentLeavesTheRestOfTheWindowAsItWas) {
  display d;
  ASSERT_NE(d.dpy, nullptr);
  constexpr int W = 200, H = 160;
  constexpr image::NRGBA kMark{240, 220, 30, 255}, kForeign{0, 200, 0, 255};
  const image::Rectangle foreign{{150, 10}, {190, 30}};
  program p(opts("partial", W, H));
  firstFrame(d, p, W, H);
  std::atomic<int> at{-1};
  p.everyFrame([&](layout::Context& gtx) {
    const int x = at.load();
    if (x >= 0) op::paint::FillShape(*gtx.Ops, kMark, op::clip::Rect{{x, 110}, {x + 12, 122}}.Op());
  });
  // Waits until the window shows the frame with the mark at x, with or
  // without the other client's paint; the pixels it saw last.
  auto expect = [&](int x, bool withForeign) {
    std::vector<uint8_t> px;
    std::string bad;
    const bool shown = waitUntil([&] {
      px = d.pixels(windowOf(p), W, H);
      if (px.empty()) return false;
      bad = firstWrongPixel(px, W, H, [&](image::Point q) {
        if (withForeign && foreign.Contains(q)) return kForeign;
        if (image::Rect(x, 110, x + 12, 122).Contains(q)) return kMark;
        return kBoxRect.Contains(q) ? kBox : kBackground;
      });
      return bad.empty();
    });
    EXPECT_TRUE(shown) << "mark at " << x << (withForeign ? " beside the other client's paint" : "")
                       << ": first wrong pixel at " << bad;
    return px;
  };
  at = 10;
  p.window().Invalidate();
  expect(10, false);
  // Another client paints over the window; no exposure comes of it.
  GC gc = XCreateGC(d.dpy, windowOf(p), 0, nullptr);
  XSetForeground(d.dpy, gc, 0x00c800);
  XFillRectangle(d.dpy, windowOf(p), gc, foreign.Min.X, foreign.Min.Y, unsigned(foreign.Dx()),
                 unsigned(foreign.Dy()));
  XFreeGC(d.dpy, gc);
  XSync(d.dpy, False);
  std::vector<uint8_t> px;
  for (int step = 1; step <= 5; step++) {
    at = 10 + 25 * step;
    p.window().Invalidate();
    px = expect(at, true);
  }
  if (const char* dir = std::getenv("RUVO_X11_TEST_PNG_DIR")) {
    gpu::internal::reference::WritePNG((std::string(dir) + "/partial-presents.png").c_str(), px, W, H);
  }
  // Cleared to its background pixel and exposed: the window shows its frame
  // whole again, without waiting for a change.
  XClearArea(d.dpy, windowOf(p), 0, 0, 0, 0, True);
  XSync(d.dpy, False);
  px = expect(at, false);
  if (const char* dir = std::getenv("RUVO_X11_TEST_PNG_DIR")) {
    gpu::internal::reference::WritePNG((std::string(dir) + "/partial-exposed.png").c_str(), px, W, H);
  }
}

// Two changes far apart are sent as two parts: what another client painted
// between them stays, where sending the rectangle around both would paint
// the window's own pixels over it. Table: which marks change each frame.
TEST(X11Window, ChangesFarApartArePresentedApart) {
  display d;
  ASSERT_NE(d.dpy, nullptr);
  constexpr int W = 200, H = 160;
  constexpr image::NRGBA kForeign{0, 200, 0, 255};
  constexpr image::NRGBA kShades[2] = {{240, 220, 30, 255}, {30, 60, 240, 255}};
  const image::Rectangle left{{8, 136}, {20, 148}}, right{{176, 8}, {188, 20}};
  // Inside the rectangle around both marks, outside each, and outside the
  // box the program draws.
  const image::Rectangle foreign{{40, 100}, {70, 125}};
  ASSERT_TRUE(left.Union(right).Intersect(foreign) == foreign);
  ASSERT_TRUE(foreign.Intersect(kBoxRect).Empty());
  program p(opts("apart", W, H));
  firstFrame(d, p, W, H);
  std::atomic<int> shadeLeft{0}, shadeRight{0};
  p.everyFrame([&](layout::Context& gtx) {
    op::paint::FillShape(*gtx.Ops, kShades[shadeLeft.load()], op::clip::Rect{left.Min, left.Max}.Op());
    op::paint::FillShape(*gtx.Ops, kShades[shadeRight.load()], op::clip::Rect{right.Min, right.Max}.Op());
  });
  auto expect = [&](const char* what, bool withForeign) {
    std::vector<uint8_t> px;
    std::string bad;
    const bool shown = waitUntil([&] {
      px = d.pixels(windowOf(p), W, H);
      if (px.empty()) return false;
      bad = firstWrongPixel(px, W, H, [&](image::Point q) {
        if (withForeign && foreign.Contains(q)) return kForeign;
        if (left.Contains(q)) return kShades[shadeLeft.load()];
        if (right.Contains(q)) return kShades[shadeRight.load()];
        return kBoxRect.Contains(q) ? kBox : kBackground;
      });
      return bad.empty();
    });
    EXPECT_TRUE(shown) << what << ": first wrong pixel at " << bad;
  };
  p.window().Invalidate();
  expect("the marks drawn", false);
  GC gc = XCreateGC(d.dpy, windowOf(p), 0, nullptr);
  XSetForeground(d.dpy, gc, 0x00c800);
  XFillRectangle(d.dpy, windowOf(p), gc, foreign.Min.X, foreign.Min.Y, unsigned(foreign.Dx()),
                 unsigned(foreign.Dy()));
  XFreeGC(d.dpy, gc);
  XSync(d.dpy, False);
  struct step {
    const char* what;
    int left, right;
  };
  for (const step& s : {step{"both change", 1, 1}, step{"the left one changes", 0, 1}, step{"the right one changes", 0, 0},
                        step{"both change back", 1, 1}}) {
    shadeLeft = s.left;
    shadeRight = s.right;
    p.window().Invalidate();
    expect(s.what, true);
  }
}

TEST(X11Window, SizesFollowXftDPI) {
  display d;
  // As a desktop's settings daemon or xrdb leaves it on the root window.
  const std::string resources = "Xft.antialias:\t1\nXft.dpi:\t192\n";
  XChangeProperty(d.dpy, DefaultRootWindow(d.dpy), XA_RESOURCE_MANAGER, XA_STRING, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(resources.data()),
                  static_cast<int>(resources.size()));
  XSync(d.dpy, False);
  program p(opts("hidpi", 160, 120));
  firstFrame(d, p, 320, 240);
  XWindowAttributes attrs{};
  ASSERT_TRUE(XGetWindowAttributes(d.dpy, windowOf(p), &attrs));
  EXPECT_EQ(attrs.width, 320);
  EXPECT_EQ(attrs.height, 240);
  // Windows opened later on this display are back at 96 DPI.
  XDeleteProperty(d.dpy, DefaultRootWindow(d.dpy), XA_RESOURCE_MANAGER);
  XSync(d.dpy, False);
}

// An open window follows a change of Xft.dpi: it takes the size its content
// has at the new scale, and back.
TEST(X11Window, OpenWindowsFollowAnXftDPIChange) {
  display d;
  program p(opts("rescaled", 160, 120));
  firstFrame(d, p, 160, 120);
  auto setResources = [&](const std::string& r) {
    if (r.empty()) {
      XDeleteProperty(d.dpy, DefaultRootWindow(d.dpy), XA_RESOURCE_MANAGER);
    } else {
      XChangeProperty(d.dpy, DefaultRootWindow(d.dpy), XA_RESOURCE_MANAGER, XA_STRING, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(r.data()), static_cast<int>(r.size()));
    }
    XSync(d.dpy, False);
  };
  auto sized = [&](int w, int h) {
    return waitUntil([&] {
      const XWindowAttributes a = d.attrs(windowOf(p));
      return a.width == w && a.height == h;
    });
  };
  setResources("Xft.antialias:\t1\nXft.dpi:\t192\n");
  EXPECT_TRUE(sized(320, 240)) << "the open window kept its size at the new scale";
  setResources("");
  EXPECT_TRUE(sized(160, 120)) << "not back at 96 DPI";
}

TEST(X11Window, ClickAndWheelReachTheRouter) {
  display d;
  program p(opts("input", 300, 200));
  firstFrame(d, p, 300, 200);
  // No window manager: the window sits at the root's origin.
  d.clickRoot(40, 50, 1);
  ASSERT_TRUE(p.waitFor([&] {
    int presses = 0, releases = 0;
    for (const auto& e : p.pointers_) {
      presses += e.Kind == pointer::Press;
      releases += e.Kind == pointer::Release;
    }
    return presses == 1 && releases == 1;
  }));
  {
    std::lock_guard lk(p.mu_);
    const pointer::Event* press = nullptr;
    const pointer::Event* release = nullptr;
    for (const auto& e : p.pointers_) {
      if (e.Kind == pointer::Press) press = &e;
      if (e.Kind == pointer::Release) release = &e;
    }
    EXPECT_EQ(press->Position, (f32::Point{40, 50}));
    EXPECT_EQ(press->Buttons, pointer::ButtonPrimary);
    EXPECT_EQ(press->Source, pointer::Source::Mouse);
    EXPECT_EQ(release->Buttons, pointer::Buttons{});
    p.pointers_.clear();
  }
  // The right button, then one wheel notch away from the user.
  d.clickRoot(60, 70, 3);
  d.clickRoot(60, 70, 4);
  ASSERT_TRUE(p.waitFor([&] {
    for (const auto& e : p.pointers_) {
      if (e.Kind == pointer::Scroll) return true;
    }
    return false;
  }));
  std::lock_guard lk(p.mu_);
  int scrolls = 0;
  bool secondary = false;
  for (const auto& e : p.pointers_) {
    if (e.Kind == pointer::Press) secondary = e.Buttons == pointer::ButtonSecondary;
    if (e.Kind != pointer::Scroll) continue;
    scrolls++;
    EXPECT_EQ(e.Scroll, (f32::Point{0, -120}));
    EXPECT_EQ(e.Position, (f32::Point{60, 70}));
  }
  EXPECT_EQ(scrolls, 1);
  EXPECT_TRUE(secondary);
}

TEST(X11Window, PointerLeavingTheWindowLeavesItsAreas) {
  display d;
  program p(opts("leave", 300, 200));
  firstFrame(d, p, 300, 200);
  p.recordHover();
  ASSERT_TRUE(p.waitForFrames(2));
  // No window manager: the window sits at the root's origin.
  d.moveRoot(100, 100);
  ASSERT_TRUE(p.waitFor([&] { return p.hover_ == std::vector<pointer::Kind>{pointer::Enter}; }));
  d.moveRoot(500, 400);
  EXPECT_TRUE(p.waitFor([&] { return p.hover_.size() == 2; }));
  std::lock_guard lk(p.mu_);
  EXPECT_EQ(p.hover_, (std::vector<pointer::Kind>{pointer::Enter, pointer::Leave}));
}

TEST(X11Window, KeysAndTextReachTheRouter) {
  display d;
  program p(opts("keys", 300, 200));
  firstFrame(d, p, 300, 200);
  // Keys go where the pointer is: no window manager gives focus.
  XTestFakeMotionEvent(d.dpy, DefaultScreen(d.dpy), 100, 100, CurrentTime);
  // Focus the tag so that typed text reaches it as edits.
  p.onNextFrame([&](layout::Context& gtx) { gtx.Source.Execute(key::FocusCmd{p.tag()}); });
  ASSERT_TRUE(p.waitForFrames(3));
  d.key(kKeyShift, true);
  d.key(kKeyA, true);
  d.key(kKeyA, false);
  d.key(kKeyShift, false);
  d.key(kKeyEqual, true);
  d.key(kKeyEqual, false);
  d.key(kKeyF5, true);
  d.key(kKeyF5, false);
  d.key(kKeyReturn, true);
  d.key(kKeyReturn, false);
  ASSERT_TRUE(p.waitFor([&] { return p.keys_.size() >= 10; }));
  std::lock_guard lk(p.mu_);
  struct want {
    const char* name;
    key::State state;
    key::Modifiers mods;
  } wants[] = {
      {"Shift", key::State::Press, key::ModShift},
      {"A", key::State::Press, key::ModShift},
      {"A", key::State::Release, key::ModShift},
      {"Shift", key::State::Release, {}},
      {"+", key::State::Press, {}},
      {"+", key::State::Release, {}},
      {"F5", key::State::Press, {}},
      {"F5", key::State::Release, {}},
      {"⏎", key::State::Press, {}},
      {"⏎", key::State::Release, {}},
  };
  ASSERT_EQ(p.keys_.size(), std::size(wants));
  for (size_t i = 0; i < std::size(wants); i++) {
    EXPECT_EQ(p.keys_[i].Name, wants[i].name) << i;
    EXPECT_EQ(p.keys_[i].State, wants[i].state) << i;
    EXPECT_EQ(p.keys_[i].Modifiers, wants[i].mods) << i;
  }
  // Text as the layout types it; Return inserts nothing.
  EXPECT_EQ(p.edits_, (std::vector<std::string>{"A", "="}));
}

TEST(X11Window, ShortcutChordsTypeNoText) {
  // Evdev key codes plus 8.
  constexpr unsigned kCtrl = 37, kAlt = 64, kSuper = 133, k1 = 10, k0 = 19, kMinus = 20, kDot = 60, kB = 56;
  display d;
  program p(opts("chords", 300, 200));
  firstFrame(d, p, 300, 200);
  XTestFakeMotionEvent(d.dpy, DefaultScreen(d.dpy), 100, 100, CurrentTime);
  p.onNextFrame([&](layout::Context& gtx) { gtx.Source.Execute(key::FocusCmd{p.tag()}); });
  ASSERT_TRUE(p.waitForFrames(3));
  struct chord {
    std::vector<unsigned> held;
    unsigned code;
    const char* text;  // typed text, empty for none
  } chords[] = {
      {{kCtrl}, k1, ""},          {{kCtrl}, kKeyEqual, ""}, {{kCtrl}, kMinus, ""}, {{kCtrl}, k0, ""},
      {{kCtrl}, kDot, ""},        {{kSuper}, kB, ""},       {{kSuper}, k1, ""},    {{kAlt}, k1, ""},
      {{kCtrl, kAlt}, k1, "1"},   {{}, kDot, "."},
  };
  std::string want;
  for (const auto& c : chords) {
    for (unsigned h : c.held) d.key(h, true);
    d.key(c.code, true);
    d.key(c.code, false);
    for (auto it = c.held.rbegin(); it != c.held.rend(); ++it) d.key(*it, false);
    want += c.text;
  }
  ASSERT_TRUE(markTheEnd(d, p));
  std::lock_guard lk(p.mu_);
  std::string got;
  for (const auto& e : p.edits_) got += e;
  EXPECT_EQ(got, want);
  // The chords still reach the router as keys, with their modifiers.
  int ctrlEquals = 0;
  for (const auto& k : p.keys_) {
    ctrlEquals += k.Name == "+" && k.State == key::State::Press && k.Modifiers == key::ModCtrl;
  }
  EXPECT_EQ(ctrlEquals, 1);
}

TEST(X11Window, TextFollowsKeymapChangesWhileOpen) {
  display d;
  program p(opts("keymap", 300, 200));
  firstFrame(d, p, 300, 200);
  XTestFakeMotionEvent(d.dpy, DefaultScreen(d.dpy), 100, 100, CurrentTime);
  p.onNextFrame([&](layout::Context& gtx) { gtx.Source.Execute(key::FocusCmd{p.tag()}); });
  ASSERT_TRUE(p.waitForFrames(2));
  d.key(kKeyA, true);
  d.key(kKeyA, false);
  ASSERT_TRUE(p.waitFor([&] { return p.edits_.size() == 1; }));
  // A spare key code given a character while the window is open.
  const unsigned spare = mapSpareKey(d, XK_eacute);
  ASSERT_NE(spare, 0u);
  d.key(spare, true);
  d.key(spare, false);
  ASSERT_TRUE(p.waitFor([&] { return p.edits_.size() == 2; }));
  {
    std::lock_guard lk(p.mu_);
    EXPECT_EQ(p.edits_.back(), "é");
  }
  // A layout switch: the key right of T types "z" in a German layout.
  if (std::system("command -v setxkbmap >/dev/null") != 0) GTEST_SKIP() << "needs setxkbmap";
  ASSERT_EQ(std::system("setxkbmap de"), 0);
  constexpr unsigned kKeyY = 29;
  d.key(kKeyY, true);
  d.key(kKeyY, false);
  ASSERT_TRUE(p.waitFor([&] { return p.edits_.size() == 3; }));
  std::lock_guard lk(p.mu_);
  EXPECT_EQ(p.edits_.back(), "z");
}

// A letter key is named by the letter the layout puts on it, as Windows names
// it by its virtual key: Ctrl+Z undoes on the key marked Z of a German or a
// French keyboard. A key without a Latin letter in the layout (Cyrillic) keeps
// the name of its place on a US keyboard, so shortcuts still work there.
TEST(X11Window, LetterKeysAreNamedByTheLayoutsLetter) {
  if (std::system("command -v setxkbmap >/dev/null") != 0) GTEST_SKIP() << "needs setxkbmap";
  constexpr unsigned kCtrl = 37;
  // Evdev key codes plus 8, by US place.
  constexpr unsigned kQ = 24, kW = 25, kY = 29, kA = 38, kZ = 52, kX = 53, kC = 54, kM = 58, kSemicolon = 47;
  display d;
  program p(opts("layouts", 300, 200));
  firstFrame(d, p, 300, 200);
  XTestFakeMotionEvent(d.dpy, DefaultScreen(d.dpy), 100, 100, CurrentTime);
  p.onNextFrame([&](layout::Context& gtx) { gtx.Source.Execute(key::FocusCmd{p.tag()}); });
  ASSERT_TRUE(p.waitForFrames(2));
  struct {
    const char* layout;
    unsigned code;
    const char* name;
  } cases[] = {
      {"us", kZ, "Z"}, {"de", kY, "Z"}, {"de", kZ, "Y"}, {"fr", kQ, "A"}, {"fr", kA, "Q"},
      {"fr", kW, "Z"}, {"ru", kC, "C"}, {"de", kSemicolon, ";"},
      // A letter's US place that carries a symbol key's symbol goes by that
      // key, as on Windows: the key marked "," on a French keyboard is not a
      // second M, nor the Dvorak key marked "'" a second Q.
      {"fr", kSemicolon, "M"}, {"fr", kM, ","}, {"us -variant dvorak", kX, "Q"},
      {"us -variant dvorak", kQ, "'"}, {"us -variant dvorak", kW, ","}, {"us -variant dvorak", kZ, ";"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(std::system((std::string("setxkbmap ") + c.layout).c_str()), 0) << c.layout;
    {
      std::lock_guard lk(p.mu_);
      p.keys_.clear();
    }
    d.key(kCtrl, true);
    d.key(c.code, true);
    d.key(c.code, false);
    d.key(kCtrl, false);
    ASSERT_TRUE(p.waitFor([&] { return p.keys_.size() >= 4; })) << c.layout << " " << c.code;
    std::lock_guard lk(p.mu_);
    EXPECT_EQ(p.keys_[1].Name, c.name) << c.layout << " " << c.code;
    EXPECT_EQ(p.keys_[1].Modifiers, key::ModCtrl) << c.layout << " " << c.code;
  }
}

// Without an input-method server, a dead key and the letter after it type
// one accented letter, as the system's compose table says; a dead key that
// the next key does not complete types nothing, and the keys after it type
// as before.
TEST(X11Window, DeadKeysCompose) {
  display d;
  program p(opts("dead keys", 300, 200));
  firstFrame(d, p, 300, 200);
  XTestFakeMotionEvent(d.dpy, DefaultScreen(d.dpy), 100, 100, CurrentTime);
  p.onNextFrame([&](layout::Context& gtx) { gtx.Source.Execute(key::FocusCmd{p.tag()}); });
  ASSERT_TRUE(p.waitForFrames(2));
  // A spare key code made a dead acute accent.
  const unsigned spare = mapSpareKey(d, XK_dead_acute);
  ASSERT_NE(spare, 0u);
  constexpr unsigned kKeyE = 26, kKeyF1 = 67;
  auto tap = [&](unsigned code) {
    d.key(code, true);
    d.key(code, false);
  };
  tap(spare);
  tap(kKeyE);
  tap(spare);
  tap(kKeyF1);  // ends no sequence: nothing
  tap(kKeyA);
  ASSERT_TRUE(p.waitFor([&] { return p.edits_.size() >= 2; }));
  ASSERT_TRUE(markTheEnd(d, p));
  std::lock_guard lk(p.mu_);
  EXPECT_EQ(p.edits_, (std::vector<std::string>{"\u00e9", "a"}));
}

// A window that looks for an input method puts the environment's character
// type in force first (Xlib's input methods compose in it), and only that:
// numbers keep their format. No input-method server runs here.
TEST(X11Window, InputMethodTakesTheEnvironmentsCharacterTypeOnly) {
  ASSERT_STREQ(std::setlocale(LC_CTYPE, nullptr), "C");
  unsetenv("LC_ALL");
  setenv("LC_CTYPE", "C.UTF-8", 1);
  setenv("LC_NUMERIC", "C.UTF-8", 1);
  setenv("XMODIFIERS", "@im=ruvo-test-absent", 1);
  display d;
  program p(opts("locale", 200, 100));
  firstFrame(d, p, 200, 100);
  unsetenv("XMODIFIERS");
  EXPECT_STREQ(std::setlocale(LC_CTYPE, nullptr), "C.UTF-8");
  EXPECT_STREQ(std::setlocale(LC_NUMERIC, nullptr), "C");
}

// A real input-method server, uim's XIM bridge with its pinyin engine in an
// English UTF-8 locale (scripts/setup installs both), composes the window's
// text; its composition shows over the spot where the editor's caret is.
// Starts uim's XIM bridge with its pinyin engine on the test's display and
// waits until it offers itself; returns its process id.
pid_t startInputMethodServer(display& d) {
  const std::string disp = DisplayString(d.dpy);
  FILE* started = popen(
      ("LC_ALL=en_US.UTF-8 DISPLAY=" + disp + " exec uim-xim --engine=py >/dev/null 2>&1 & echo $!").c_str(),
      "r");
  if (started == nullptr) return 0;
  pid_t server = 0;
  if (fscanf(started, "%d", &server) != 1) server = 0;
  pclose(started);
  const Atom servers = XInternAtom(d.dpy, "XIM_SERVERS", False);
  const bool offered = waitUntil([&] {
    Atom type = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(d.dpy, DefaultRootWindow(d.dpy), servers, 0, 64, False, XA_ATOM, &type, &format, &n,
                       &after, &data);
    if (data != nullptr) XFree(data);
    return n > 0;
  });
  return offered ? server : 0;
}

// Windows opened in a test of this suite take uim's XIM bridge as their input
// method; the bridge runs from SetUp on.
// The window manager's close button (defined below).
void sendDelete(display& d, ::Window w);

class X11InputMethodServer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("command -v uim-xim >/dev/null") != 0) GTEST_SKIP() << "no uim-xim";
    if (std::setlocale(LC_CTYPE, "en_US.UTF-8") == nullptr) GTEST_SKIP() << "no en_US.UTF-8 locale";
    std::setlocale(LC_CTYPE, "C");
    server = startInputMethodServer(d);
    ASSERT_NE(server, 0) << "uim-xim did not start";
    unsetenv("LC_ALL");
    setenv("LC_CTYPE", "en_US.UTF-8", 1);
    setenv("XMODIFIERS", "@im=uim", 1);
  }

  display d;
  pid_t server = 0;
};

TEST_F(X11InputMethodServer, ComposesAtTheCaret) {
  {
    program p(opts("composer", 300, 200));
    const auto before = firstFrame(d, p, 300, 200);
    unsetenv("XMODIFIERS");
    XTestFakeMotionEvent(d.dpy, DefaultScreen(d.dpy), 100, 100, CurrentTime);
    // The caret's foot at (160, 124).
    p.onNextFrame([&](layout::Context& gtx) {
      gtx.Source.Execute(key::FocusCmd{p.tag()});
      gtx.Source.Execute(key::SelectionCmd{p.tag(), {0, 0}, {{160, 120}, 12, 4}});
    });
    ASSERT_TRUE(p.waitForFrames(3));
    // Shift+Space turns the engine on; "nihao" is composed, Space commits.
    constexpr unsigned kSpace = 65, kN = 57, kI = 31, kH = 43, kO = 32;
    d.key(kKeyShift, true);
    d.key(kSpace, true);
    d.key(kSpace, false);
    d.key(kKeyShift, false);
    for (unsigned k : {kN, kI, kH, kKeyA, kO}) {
      d.key(k, true);
      d.key(k, false);
    }
    // The composition is drawn by the server just right of the caret's foot,
    // and nowhere else.
    auto drawn = [&](const std::vector<uint8_t>& px, int x0, int y0, int x1, int y1) {
      int n = 0;
      for (int y = y0; y < y1; y++) {
        for (int x = x0; x < x1; x++) {
          const size_t i = (size_t(y) * 300 + x) * 4;
          n += px[i] != before[i] || px[i + 1] != before[i + 1] || px[i + 2] != before[i + 2];
        }
      }
      return n;
    };
    std::vector<uint8_t> px;
    EXPECT_TRUE(waitUntil([&] {
      px = d.pixels(windowOf(p), 300, 200);
      return !px.empty() && drawn(px, 150, 104, 300, 134) > 20;
    })) << "no composition at the caret";
    if (const char* out = std::getenv("RUVO_X11_TEST_PNG")) {
      gpu::internal::reference::WritePNG(out, px, 300, 200);
    }
    if (!px.empty()) {
      EXPECT_EQ(drawn(px, 0, 0, 300, 100), 0);
      EXPECT_EQ(drawn(px, 0, 140, 300, 200), 0);
    }
    d.key(kSpace, true);
    d.key(kSpace, false);
    EXPECT_TRUE(p.waitFor([&] { return !p.edits_.empty(); }));
    std::lock_guard lk(p.mu_);
    std::string got;
    for (const auto& e : p.edits_) got += e;
    EXPECT_EQ(got.substr(0, 3), "你") << got;
  }
  kill(server, SIGTERM);
}

// With an input method up, the caret of one window moves every frame (each
// move tells the input method its spot) while other windows open and close
// (each close ends its input context and its connection): the thread
// sanitizer's run sees whether the input method's calls and a closing
// connection ever meet.
TEST_F(X11InputMethodServer, CaretMovesWhileOtherWindowsClose) {
  {
    program p(opts("caret", 300, 200));
    firstFrame(d, p, 300, 200);
    std::atomic<int> step{0};
    p.everyFrame([&](layout::Context& gtx) {
      const int i = step.fetch_add(1) % 100;
      gtx.Source.Execute(key::FocusCmd{p.tag()});
      gtx.Source.Execute(key::SelectionCmd{p.tag(), {0, 0}, {{float(20 + i), 120}, 12, 4}});
      gtx.Source.Execute(op::InvalidateCmd{});
    });
    for (int i = 0; i < 8; i++) {
      program q(opts("comes and goes", 120, 80));
      ASSERT_TRUE(q.waitForFrames(1));
      sendDelete(d, windowOf(q));
      ASSERT_TRUE(q.waitFor([&] { return q.ended_; }));
    }
    const int now = step.load();
    EXPECT_TRUE(p.waitFor([&] { return step.load() >= now + 3; })) << "the caret's window stopped";
  }
  kill(server, SIGTERM);
}

// An input-method server that goes away while a window uses it (it is
// restarted, or it crashed) leaves the window typing as without one.
TEST_F(X11InputMethodServer, TypingGoesOnWhenItGoes) {
  const Atom uim = XInternAtom(d.dpy, "@server=uim", False);
  ASSERT_NE(XGetSelectionOwner(d.dpy, uim), static_cast<::Window>(None));
  program p(opts("server gone", 300, 200));
  firstFrame(d, p, 300, 200);
  unsetenv("XMODIFIERS");
  XTestFakeMotionEvent(d.dpy, DefaultScreen(d.dpy), 100, 100, CurrentTime);
  p.onNextFrame([&](layout::Context& gtx) { gtx.Source.Execute(key::FocusCmd{p.tag()}); });
  ASSERT_TRUE(p.waitForFrames(3));
  d.key(kKeyA, true);
  d.key(kKeyA, false);
  ASSERT_TRUE(p.waitFor([&] { return p.edits_.size() == 1; }));
  kill(server, SIGKILL);
  // Its window went with it: the window hears of that before the keys.
  ASSERT_TRUE(waitUntil([&] { return XGetSelectionOwner(d.dpy, uim) == None; }));
  constexpr unsigned kKeyE = 26;
  d.key(kKeyE, true);
  d.key(kKeyE, false);
  d.key(kKeyA, true);
  d.key(kKeyA, false);
  ASSERT_TRUE(p.waitFor([&] { return p.edits_.size() >= 2; }));
  ASSERT_TRUE(markTheEnd(d, p));
  std::lock_guard lk(p.mu_);
  std::string got;
  for (const auto& e : p.edits_) got += e;
  EXPECT_EQ(got, "aea");
}

// The clipboard's owner, as the test's connection sees it.
::Window clipboardOwner(display& d) {
  return XGetSelectionOwner(d.dpy, XInternAtom(d.dpy, "CLIPBOARD", False));
}

// Runs a shell command and returns its output.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (f == nullptr) return out;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  pclose(f);
  return out;
}

// Returns once the window holds the text: a window that owned the clipboard
// already would otherwise still hand out its earlier text for a while.
void writeClipboard(program& p, std::string text) {
  ASSERT_TRUE(p.runSettled([text = std::move(text)](layout::Context& gtx) {
    gtx.Source.Execute(clipboard::WriteCmd{clipboard::kTextMime, transfer::StringReader(text)});
  }));
}

void readClipboard(program& p) {
  p.onNextFrame([&p](layout::Context& gtx) { gtx.Source.Execute(clipboard::ReadCmd{p.tag()}); });
}

// Text large enough to go in pieces, with multi-byte characters across the
// pieces' borders.
std::string largeText() {
  std::string s;
  for (int i = 0; s.size() < 300000; i++) s += "line " + std::to_string(i) + " — ünïcödé\n";
  return s;
}

TEST(X11Window, ClipboardRoundTripsWithXclip) {
  display d;
  program p(opts("clipboard", 200, 100));
  firstFrame(d, p, 200, 100);
  const ::Window w = windowOf(p);
  for (const std::string& text : {std::string("héllo from the toolkit ✓"), largeText()}) {
    writeClipboard(p, text);
    ASSERT_TRUE(waitUntil([&] { return clipboardOwner(d) == w; }));
    EXPECT_EQ(run("xclip -selection clipboard -o -target UTF8_STRING"), text) << text.size() << " bytes";
  }
  // Another program's text comes in.
  run("printf 'from xclip: %s' '✓' | xclip -selection clipboard -i -loops 1 >/dev/null 2>&1 &");
  ASSERT_TRUE(waitUntil([&] { return clipboardOwner(d) != w && clipboardOwner(d) != None; }));
  readClipboard(p);
  ASSERT_TRUE(p.waitFor([&] { return !p.clipboard_.empty(); }));
  std::lock_guard lk(p.mu_);
  EXPECT_EQ(p.clipboard_.front(), "from xclip: ✓");
}

TEST(X11Window, LargeClipboardTextBetweenTwoWindows) {
  display d;
  program a(opts("writer", 200, 100)), b(opts("reader", 200, 100));
  place(d, b, 300, 0);
  firstFrame(d, a, 200, 100);
  firstFrame(d, b, 200, 100);
  const std::string text = largeText();
  writeClipboard(a, text);
  ASSERT_TRUE(waitUntil([&] { return clipboardOwner(d) == windowOf(a); }));
  readClipboard(b);
  ASSERT_TRUE(b.waitFor([&] { return !b.clipboard_.empty(); }));
  std::lock_guard lk(b.mu_);
  EXPECT_EQ(b.clipboard_.front().size(), text.size());
  EXPECT_TRUE(b.clipboard_.front() == text);
}

TEST(X11Window, ReadingAnEmptyClipboardGivesNothingAndKeepsWorking) {
  display d;
  program p(opts("empty", 200, 100));
  firstFrame(d, p, 200, 100);
  ASSERT_EQ(clipboardOwner(d), static_cast<::Window>(None));
  readClipboard(p);
  // The window goes on: its next frames come, and no data.
  std::atomic<int> steps{0};
  for (int i = 1; i <= 2; i++) {
    p.onNextFrame([&](layout::Context&) {
      steps++;
      p.cv_.notify_all();
    });
    ASSERT_TRUE(p.waitFor([&] { return steps == i; }));
  }
  writeClipboard(p, "after");
  ASSERT_TRUE(waitUntil([&] { return clipboardOwner(d) == windowOf(p); }));
  EXPECT_EQ(run("xclip -selection clipboard -o"), "after");
  std::lock_guard lk(p.mu_);
  EXPECT_TRUE(p.clipboard_.empty());
}

// A window of the test's connection, for owning or requesting selections.
::Window testWindow(display& d) {
  const ::Window w = XCreateSimpleWindow(d.dpy, DefaultRootWindow(d.dpy), 0, 0, 1, 1, 0, 0, 0);
  XSync(d.dpy, False);
  return w;
}

// The selection event of `type` for the test's window `w`, once it came.
bool selectionEvent(display& d, ::Window w, int type, XEvent* ev) {
  return waitUntil([&] { return XCheckTypedWindowEvent(d.dpy, w, type, ev) == True; });
}

// Past the time a selection owner or requestor has to answer.
constexpr auto kPastSelectionTimeout = std::chrono::seconds(6);

TEST(X11Window, ClipboardReadGivesUpOnAnOwnerThatNeverAnswers) {
  display d;
  base::FakeClock clock;
  Platform plat = Platform::Default();
  plat.clock = &clock;
  program p(plat, opts("silent owner", 200, 100));
  firstFrame(d, p, 200, 100);
  const ::Window mute = testWindow(d);
  XSetSelectionOwner(d.dpy, XInternAtom(d.dpy, "CLIPBOARD", False), mute, CurrentTime);
  XSync(d.dpy, False);
  readClipboard(p);
  XEvent ev{};
  ASSERT_TRUE(selectionEvent(d, mute, SelectionRequest, &ev));
  clock.Advance(kPastSelectionTimeout);
  // The next owner answers; the window asks again and gets its text.
  run("printf 'after the silence' | xclip -selection clipboard -i -loops 1 >/dev/null 2>&1 &");
  ASSERT_TRUE(waitUntil([&] { return clipboardOwner(d) != mute && clipboardOwner(d) != None; }));
  readClipboard(p);
  ASSERT_TRUE(p.waitFor([&] { return !p.clipboard_.empty(); }));
  std::lock_guard lk(p.mu_);
  EXPECT_EQ(p.clipboard_, (std::vector<std::string>{"after the silence"}));
}

TEST(X11Window, ClipboardReadsLatin1TextAsUTF8) {
  display d;
  program p(opts("latin-1", 200, 100));
  firstFrame(d, p, 200, 100);
  // An owner that offers only STRING: "café" in ISO 8859-1.
  run("printf 'caf\\351' | xclip -selection clipboard -i -target STRING -loops 1 >/dev/null 2>&1 &");
  ASSERT_TRUE(waitUntil([&] { return clipboardOwner(d) != None; }));
  readClipboard(p);
  ASSERT_TRUE(p.waitFor([&] { return !p.clipboard_.empty(); }));
  std::lock_guard lk(p.mu_);
  EXPECT_EQ(p.clipboard_.front(), "café");
}

TEST(X11Window, ClipboardGivesLatin1TextToARequestorOfSTRING) {
  display d;
  program p(opts("to latin-1", 200, 100));
  firstFrame(d, p, 200, 100);
  // A client from before UTF-8 asks for STRING, ISO 8859-1: what it cannot
  // show comes as a question mark, and the text in pieces alike.
  std::string large, largeLatin1;
  while (large.size() < 300000) {
    large += "déjà ✓ ";
    largeLatin1 += "d\xe9j\xe0 ? ";
  }
  struct {
    std::string utf8, latin1;
  } cases[] = {{"café ✓ 日本", "caf\xe9 ? ??"}, {large, largeLatin1}};
  for (const auto& c : cases) {
    writeClipboard(p, c.utf8);
    ASSERT_TRUE(waitUntil([&] { return clipboardOwner(d) == windowOf(p); }));
    const std::string got = run("xclip -selection clipboard -o -target STRING");
    EXPECT_EQ(got.size(), c.latin1.size());
    EXPECT_TRUE(got == c.latin1) << got.substr(0, 40);
    EXPECT_EQ(run("xclip -selection clipboard -o -target UTF8_STRING"), c.utf8);
  }
}

TEST(X11Window, AbandonedTransferInPiecesIsDropped) {
  display d;
  base::FakeClock clock;
  Platform plat = Platform::Default();
  plat.clock = &clock;
  program p(plat, opts("pieces", 200, 100));
  firstFrame(d, p, 200, 100);
  const std::string text = largeText();
  writeClipboard(p, text);
  ASSERT_TRUE(waitUntil([&] { return clipboardOwner(d) == windowOf(p); }));
  // A requestor that takes the announcement and never a piece.
  const ::Window req = testWindow(d);
  const Atom prop = XInternAtom(d.dpy, "RUVO_TEST_SELECTION", False);
  const int idle = clock.Waiters();
  XConvertSelection(d.dpy, XInternAtom(d.dpy, "CLIPBOARD", False), XInternAtom(d.dpy, "UTF8_STRING", False), prop,
                    req, CurrentTime);
  XFlush(d.dpy);
  XEvent ev{};
  ASSERT_TRUE(selectionEvent(d, req, SelectionNotify, &ev));
  ASSERT_EQ(ev.xselection.property, prop);
  // The owner watches the requestor's properties for the pieces' turns.
  auto watched = [&] { return (d.attrs(req).all_event_masks & PropertyChangeMask) != 0; };
  ASSERT_TRUE(watched());
  // The owner sets the transfer's timer after its announcement has gone; a
  // timer set when the clock has already passed it waits for the clock to
  // move again, so the clock moves only once it is set.
  ASSERT_TRUE(waitUntil([&] { return clock.Waiters() > idle; }));
  clock.Advance(kPastSelectionTimeout);
  EXPECT_TRUE(waitUntil([&] { return !watched(); }));
  // Other requestors are served as before.
  EXPECT_TRUE(run("xclip -selection clipboard -o -target UTF8_STRING") == text);
}

void sendDelete(display& d, ::Window w) {
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = XInternAtom(d.dpy, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d.dpy, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(d.dpy, w, False, NoEventMask, &ev);
  XFlush(d.dpy);
}

TEST(X11Window, DeleteWindowEndsTheWindowAndRunsItsDestroyCallback) {
  display d;
  std::atomic<int> destroyed{0};
  program p(opts("closing", 200, 100), [&] { destroyed++; });
  firstFrame(d, p, 200, 100);
  const ::Window w = windowOf(p);
  sendDelete(d, w);
  ASSERT_TRUE(p.waitFor([&] { return p.ended_; }));
  EXPECT_EQ(destroyed, 1);
  {
    std::lock_guard lk(p.mu_);
    ASSERT_TRUE(p.destroy_);
    EXPECT_FALSE(p.destroy_->Err) << p.destroy_->Err->message();
  }
  // The native window is gone.
  EXPECT_TRUE(waitUntil([&] { return !d.exists(w); }));
  // Redraw requests after the end are harmless.
  p.window().Invalidate();
}

TEST(X11Window, TwoWindowsOnTwoThreadsAtOnce) {
  display d;
  program a(opts("first", 240, 160)), b(opts("second", 160, 240));
  place(d, b, 300, 0);
  auto pa = firstFrame(d, a, 240, 160);
  auto pb = firstFrame(d, b, 160, 240);
  EXPECT_NE(windowOf(a), windowOf(b));
  // Both keep drawing on request while the other runs.
  for (int i = 0; i < 5; i++) {
    int fa, fb;
    {
      std::scoped_lock lk(a.mu_, b.mu_);
      fa = a.frames_;
      fb = b.frames_;
    }
    a.window().Invalidate();
    b.window().Invalidate();
    ASSERT_TRUE(a.waitForFrames(fa + 1));
    ASSERT_TRUE(b.waitForFrames(fb + 1));
  }
  sendDelete(d, windowOf(a));
  ASSERT_TRUE(a.waitFor([&] { return a.ended_; }));
  EXPECT_FALSE(b.ended());
  // The other window still draws.
  const int fb = [&] {
    std::lock_guard lk(b.mu_);
    return b.frames_;
  }();
  b.window().Invalidate();
  ASSERT_TRUE(b.waitForFrames(fb + 1));
}

// Another task changes the window's configuration while the program's task
// holds one frame after another (each asks for the next): the change's
// wake-up of the router waits for the frame's end, as input does. The thread
// sanitizer's run sees whether the two ever meet.
TEST(X11Window, ConfigurationChangesFromAnotherTaskWaitForTheFrame) {
  program p(opts("options", 200, 150));
  ASSERT_TRUE(p.waitForFrames(1));
  p.everyFrame([](layout::Context& gtx) { gtx.Source.Execute(op::InvalidateCmd{}); });
  std::thread other([&] {
    for (int i = 0; i < 300; i++) (void)p.window().Option({Title(i % 2 == 0 ? "options" : "options again")});
  });
  other.join();
  const int now = [&] {
    std::lock_guard lk(p.mu_);
    return p.frames_;
  }();
  EXPECT_TRUE(p.waitForFrames(now + 3)) << "the frames stopped";
  EXPECT_FALSE(p.ended());
}

TEST(X11Window, CenterUsesTheMonitorTheWindowIsOn) {
  display d;
  // Two monitors side by side on the 1920x1080 screen; the first takes the
  // output, so the screen's own monitor goes.
  const ::Window root = DefaultRootWindow(d.dpy);
  {
    auto ext = base::xconn::UseExtensions();
    XRRScreenResources* res = XRRGetScreenResources(d.dpy, root);
    ASSERT_NE(res, nullptr);
    ASSERT_GE(res->noutput, 1);
    const struct {
      const char* name;
      int x, w;
    } specs[] = {{"RUVO-LEFT", 0, 1000}, {"RUVO-RIGHT", 1000, 920}};
    for (size_t i = 0; i < std::size(specs); i++) {
      XRRMonitorInfo* m = XRRAllocateMonitor(d.dpy, i == 0 ? 1 : 0);
      m->name = XInternAtom(d.dpy, specs[i].name, False);
      m->x = specs[i].x;
      m->width = specs[i].w;
      m->height = 1080;
      m->mwidth = specs[i].w / 4;
      m->mheight = 1080 / 4;
      if (i == 0) m->outputs[0] = res->outputs[0];
      XRRSetMonitor(d.dpy, root, m);
      XRRFreeMonitors(m);
    }
    XRRFreeScreenResources(res);
    XSync(d.dpy, False);
  }
  program p(opts("centred", 200, 100));
  firstFrame(d, p, 200, 100);
  const ::Window w = windowOf(p);
  struct {
    int x, y;    // where the window is first
    int wantX;   // where centring puts it
  } cases[] = {{1100, 40, 1000 + (920 - 200) / 2}, {700, 900, (1000 - 200) / 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.x);
    XMoveWindow(d.dpy, w, c.x, c.y);
    XSync(d.dpy, False);
    ASSERT_TRUE(waitUntil([&] { return d.origin(w) == std::pair{c.x, c.y}; }));
    ASSERT_TRUE(p.window().Perform(system::ActionCenter).has_value());
    EXPECT_TRUE(waitUntil([&] { return d.origin(w) == std::pair{c.wantX, (1080 - 100) / 2}; }))
        << d.origin(w).first << "," << d.origin(w).second;
  }
}

// A cursor theme of the test's own: one cursor, a 13x7 block.
TEST(X11Window, CursorsComeFromTheCursorTheme) {
  const std::string dir = ::testing::TempDir() + "ruvo-cursors-" + std::to_string(getpid());
  std::filesystem::create_directories(dir + "/ruvotest/cursors");
  {
    // The Xcursor file: a header, one table entry, one image chunk; all
    // little-endian 32-bit words, the pixels ARGB.
    constexpr uint32_t kImage = 0xfffd0002, w = 13, h = 7, size = 13;
    std::vector<uint32_t> words = {0x72756358, 16, 0x10000, 1, kImage, size, 28,
                                   36,         kImage, size, 1, w, h, 0, 0, 0};
    words.insert(words.end(), w * h, 0xff00ff00);
    std::ofstream f(dir + "/ruvotest/cursors/text", std::ios::binary);
    f.write(reinterpret_cast<const char*>(words.data()), std::streamsize(words.size() * 4));
    ASSERT_TRUE(f.good());
  }
  setenv("XCURSOR_PATH", dir.c_str(), 1);
  setenv("XCURSOR_THEME", "ruvotest", 1);
  display d;
  program p(opts("cursors", 200, 100));
  firstFrame(d, p, 200, 100);
  XTestFakeMotionEvent(d.dpy, DefaultScreen(d.dpy), 50, 50, CurrentTime);
  XSync(d.dpy, False);
  // The size of the cursor on screen now.
  auto cursorSize = [&] {
    auto ext = base::xconn::UseExtensions();
    XFixesCursorImage* c = XFixesGetCursorImage(d.dpy);
    if (c == nullptr) return std::pair{0, 0};
    const std::pair size{int(c->width), int(c->height)};
    XFree(c);
    return size;
  };
  p.everyFrame([](layout::Context& gtx) { pointer::AddCursor(*gtx.Ops, pointer::CursorText); });
  EXPECT_TRUE(waitUntil([&] { return cursorSize() == std::pair{13, 7}; }))
      << cursorSize().first << "x" << cursorSize().second;
  // A cursor the theme lacks comes from the cursor font.
  p.everyFrame([](layout::Context& gtx) { pointer::AddCursor(*gtx.Ops, pointer::CursorPointer); });
  EXPECT_TRUE(waitUntil([&] {
    const auto size = cursorSize();
    return size != std::pair{13, 7} && size.first > 0;
  }));
  std::filesystem::remove_all(dir);
}

// Closing a connection frees its records in the extension libraries' lists,
// which every other connection's event reading walks: windows that come and
// go must not corrupt a window that is reading pointer events meanwhile.
TEST(X11Window, WindowsComeAndGoWhileAnotherTakesMotion) {
  constexpr int kRounds = 8;
  display d;
  program a(opts("steady", 200, 200));
  firstFrame(d, a, 200, 200);
  std::atomic<bool> done{false};
  std::jthread mover([&] {
    display m;
    for (int i = 0; !done; i++) {
      const size_t seen = [&] {
        std::lock_guard lk(a.mu_);
        return a.pointers_.size();
      }();
      {
        // Below and right of the passing windows, which open at the origin.
        auto lk = base::xconn::UseExtensions();
        XTestFakeMotionEvent(m.dpy, DefaultScreen(m.dpy), 130 + i % 60, 130 + (i * 7) % 60, CurrentTime);
        XFlush(m.dpy);
      }
      // One at a time: each reaches the window before the next goes.
      a.waitFor([&] { return done || a.pointers_.size() > seen; });
    }
  });
  for (int round = 0; round < kRounds; round++) {
    SCOPED_TRACE(round);
    program b(opts("passing", 120, 80));
    ASSERT_TRUE(b.waitForFrames(1));
  }
  {
    std::lock_guard lk(a.mu_);
    done = true;
    a.cv_.notify_all();
  }
  mover.join();
  const int frames = [&] {
    std::lock_guard lk(a.mu_);
    return a.frames_;
  }();
  a.window().Invalidate();
  ASSERT_TRUE(a.waitForFrames(frames + 1));
  std::lock_guard lk(a.mu_);
  EXPECT_FALSE(a.ended_);
  int moves = 0;
  for (const auto& e : a.pointers_) moves += e.Kind == pointer::Move;
  EXPECT_GT(moves, 0);
}

// The desktop's clipboard manager, played by the test's connection: asked to
// save, it takes the text as any requestor does, and answers or not.
TEST(X11Window, CopiedTextGoesToTheClipboardManagerWhenTheWindowCloses) {
  for (const bool answers : {true, false}) {
    SCOPED_TRACE(answers);
    display d;
    const Atom manager = XInternAtom(d.dpy, "CLIPBOARD_MANAGER", False);
    const ::Window m = testWindow(d);
    XSetSelectionOwner(d.dpy, manager, m, CurrentTime);
    XSync(d.dpy, False);
    base::FakeClock clock;
    Platform plat = Platform::Default();
    plat.clock = &clock;
    program p(plat, opts("copier", 200, 100));
    firstFrame(d, p, 200, 100);
    const ::Window w = windowOf(p);
    const std::string text = "kept after closing ✓";
    writeClipboard(p, text);
    ASSERT_TRUE(waitUntil([&] { return clipboardOwner(d) == w; }));
    sendDelete(d, w);
    XEvent ev{};
    ASSERT_TRUE(selectionEvent(d, m, SelectionRequest, &ev));
    const XSelectionRequestEvent save = ev.xselectionrequest;
    EXPECT_EQ(save.selection, manager);
    EXPECT_EQ(save.target, XInternAtom(d.dpy, "SAVE_TARGETS", False));
    const Atom saved = XInternAtom(d.dpy, "RUVO_TEST_SAVED", False);
    XConvertSelection(d.dpy, XInternAtom(d.dpy, "CLIPBOARD", False), XInternAtom(d.dpy, "UTF8_STRING", False),
                      saved, m, CurrentTime);
    XFlush(d.dpy);
    ASSERT_TRUE(selectionEvent(d, m, SelectionNotify, &ev));
    EXPECT_EQ(d.property(m, "RUVO_TEST_SAVED"), text);
    if (answers) {
      XSelectionEvent reply{};
      reply.type = SelectionNotify;
      reply.requestor = save.requestor;
      reply.selection = manager;
      reply.target = save.target;
      reply.property = save.property;
      reply.time = save.time;
      XSendEvent(d.dpy, save.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
      XFlush(d.dpy);
    } else {
      // A manager that never answers holds the window's end only so long.
      clock.Advance(kPastSelectionTimeout);
    }
    EXPECT_TRUE(waitUntil([&] { return !d.exists(w); }));
  }
}

// Without a clipboard manager the process keeps offering the text copied in
// a window that has closed: other programs and its other windows paste it,
// small or in pieces, until something else is copied.
TEST(X11Window, CopiedTextOutlivesItsWindowWithoutAClipboardManager) {
  display d;
  program reader(opts("reader", 200, 100));
  firstFrame(d, reader, 200, 100);
  for (const std::string& text : {std::string("kept by the process ✓"), largeText()}) {
    SCOPED_TRACE(text.size());
    ::Window w = 0;
    {
      program copier(opts("copier", 200, 100));
      place(d, copier, 300, 0);
      firstFrame(d, copier, 200, 100);
      w = windowOf(copier);
      writeClipboard(copier, text);
      ASSERT_TRUE(waitUntil([&] { return clipboardOwner(d) == w; }));
      sendDelete(d, w);
      ASSERT_TRUE(copier.waitFor([&] { return copier.ended_; }));
    }
    ASSERT_TRUE(waitUntil([&] { return !d.exists(w); }));
    EXPECT_NE(clipboardOwner(d), static_cast<::Window>(None));
    EXPECT_EQ(run("xclip -selection clipboard -o -target UTF8_STRING"), text);
    {
      std::lock_guard lk(reader.mu_);
      reader.clipboard_.clear();
    }
    readClipboard(reader);
    ASSERT_TRUE(reader.waitFor([&] { return !reader.clipboard_.empty(); }));
    std::lock_guard lk(reader.mu_);
    EXPECT_EQ(reader.clipboard_.front(), text);
  }
  // A new copy replaces the kept text.
  writeClipboard(reader, "copied later");
  ASSERT_TRUE(waitUntil([&] { return clipboardOwner(d) == windowOf(reader); }));
  EXPECT_EQ(run("xclip -selection clipboard -o -target UTF8_STRING"), "copied later");
}

// The X server this test process started (tests/xvfb/own_display.sh makes it
// a child of the test program); 0 when there is none.
pid_t ownXServer() {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // pid (comm) state ppid ...
    const size_t close = line.rfind(')');
    if (close == std::string::npos || line.find("(Xvfb)") == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == getpid()) return static_cast<pid_t>(std::stoi(name));
  }
  return 0;
}

// Last in this file: it ends the display that the cases before it share when
// the program runs on its own (under CTest every case has its own).
TEST(X11Window, LostXServerEndsTheWindowWithAnError) {
  const pid_t server = ownXServer();
  if (server == 0) GTEST_SKIP() << "the X server is not this test's own";
  program p(opts("lost", 200, 100));
  ASSERT_TRUE(p.waitForFrames(1));
  ASSERT_EQ(kill(server, SIGKILL), 0);
  ASSERT_TRUE(p.waitFor([&] { return p.ended_; }));
  std::lock_guard lk(p.mu_);
  ASSERT_TRUE(p.destroy_);
  ASSERT_TRUE(p.destroy_->Err);
  EXPECT_NE(p.destroy_->Err->message().find("X server"), std::string::npos) << p.destroy_->Err->message();
}

}  // namespace
}  // namespace ruvo::app
