// The message window on an Xvfb of the test's own (no window manager, so a
// raise is the plain X stacking order): its title, size, look, OK and raise.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "ruvo/gpu/internal/reference/reference.h"
#include "server/cmd/zemblar-server/app.h"
#include "server/cmd/zemblar-server/msgdialog.h"
#include "server/internal/notify/notify.h"
#include "server/internal/ui/kit/dialog.h"
#include "tests/xvfb/x11_testing.h"

// clang-format off
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <X11/extensions/XTest.h>
// clang-format on

namespace kavrin {
namespace {

using namespace std::chrono_literals;

// Only a guard against a hang: the X server answers long before it.
constexpr auto kHang = 60s;

struct display : testing::x11Display {
  // The root's mapped children, bottom to top.
  std::vector<::Window> stack() { return mapped(); }
  bool gone(::Window w) {
    return testing::eventually([&] {
      auto s = stack();
      return std::find(s.begin(), s.end(), w) == s.end();
    });
  }
};

bool near(const uint8_t* px, ui::Color c) {
  auto close = [](int a, int b) { return std::abs(a - b) <= 2; };
  return close(px[0], c.R) && close(px[1], c.G) && close(px[2], c.B);
}

const uint8_t* at(const std::vector<uint8_t>& px, int w, int x, int y) {
  return &px[(size_t(y) * w + x) * 4];
}

// Waits until the window's corner shows `bg`; returns its pixels.
std::vector<uint8_t> drawn(display& d, ::Window w, ui::Color bg) {
  const auto deadline = std::chrono::steady_clock::now() + kHang;
  std::vector<uint8_t> px;
  while (std::chrono::steady_clock::now() < deadline) {
    px = d.pixels(w, 400, 200);
    if (!px.empty() && near(at(px, 400, 3, 3), bg) && near(at(px, 400, 396, 3), bg)) return px;
    std::this_thread::sleep_for(10ms);
  }
  ADD_FAILURE() << "the dialog was never drawn";
  return px;
}

// A dialog on a task of its own, as the shell shows one.
struct running {
  std::atomic<bool> done{false};
  std::jthread t;
  running(ui::ThemeMode mode, std::string title, std::string message, bool danger = false) {
    t = std::jthread([this, mode, title, message, danger] {
      auto th = ui::NewThemeMode(mode);
      showDialog(*th, title, message, danger ? th->Palette.DangerText : th->Palette.TextPrimary);
      done = true;
    });
  }
};

bool waitDone(running& r) {
  const auto deadline = std::chrono::steady_clock::now() + kHang;
  while (!r.done && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  return r.done;
}

TEST(MessageDialog, OpensWithTitleTextAndSizeAndOKClosesIt) {
  display d;
  ASSERT_NE(d.dpy, nullptr);
  running r(ui::ThemeDark, "kavrin", "kavrin is already running. Look for its icon in the system tray.");
  const ::Window w = d.find("kavrin");
  ASSERT_NE(w, 0u);

  XWindowAttributes attrs{};
  ASSERT_TRUE(XGetWindowAttributes(d.dpy, w, &attrs));
  EXPECT_EQ(attrs.width, 400);
  EXPECT_EQ(attrs.height, 200);
  XSizeHints hints{};
  long supplied = 0;
  ASSERT_TRUE(XGetWMNormalHints(d.dpy, w, &hints, &supplied));
  ASSERT_TRUE(hints.flags & PMinSize);
  EXPECT_EQ(hints.min_width, 400);
  EXPECT_EQ(hints.min_height, 100);

  const ui::Palette dark = ui::DarkPalette();
  ASSERT_EQ(dark.Surface, (ui::Color{28, 28, 30, 255}));
  auto px = drawn(d, w, dark.Surface);
  if (const char* out = std::getenv("KAVRIN_DIALOG_PNG")) {
    ruvo::gpu::internal::reference::WritePNG(out, px, 400, 200);
  }
  // The message: light text somewhere in the upper part; the OK button: the
  // primary colour at the bottom right.
  int textPixels = 0, buttonPixels = 0;
  for (int y = 0; y < 200; y++) {
    for (int x = 0; x < 400; x++) {
      const uint8_t* p = at(px, 400, x, y);
      if (y < 120 && p[0] > 150 && p[1] > 150 && p[2] > 150) textPixels++;
      if (y > 120 && x > 250 && near(p, dark.Primary)) buttonPixels++;
    }
  }
  EXPECT_GT(textPixels, 100);
  EXPECT_GT(buttonPixels, 500);

  // OK, in the middle of the button's fill.
  int bx = 0, by = 0, n = 0;
  for (int y = 120; y < 200; y++) {
    for (int x = 250; x < 400; x++) {
      if (near(at(px, 400, x, y), dark.Primary)) bx += x, by += y, n++;
    }
  }
  ASSERT_GT(n, 0);
  d.click(w, bx / n, by / n);
  ASSERT_TRUE(waitDone(r)) << "OK did not close the dialog";
  EXPECT_TRUE(d.gone(w));
}

// A message window's only button is its default: Return and keypad Enter
// press it and Escape closes the window, with nothing focused first (a
// person reads the message and presses a key); other keys do nothing.
TEST(MessageDialog, ReturnKeypadEnterAndEscapeCloseIt) {
  display d;
  ASSERT_NE(d.dpy, nullptr);
  const struct {
    const char* name;
    KeySym sym;
  } cases[] = {{"Return", XK_Return}, {"keypad Enter", XK_KP_Enter}, {"Escape", XK_Escape}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    running r(ui::ThemeDark, "kavrin", "kavrin cannot listen on port 4444.");
    const ::Window w = d.find("kavrin");
    ASSERT_NE(w, 0u);
    (void)drawn(d, w, ui::DarkPalette().Surface);
    // The focus a window manager gives a new window.
    XSetInputFocus(d.dpy, w, RevertToParent, CurrentTime);
    const unsigned other = XKeysymToKeycode(d.dpy, XK_a);
    d.key(other, true);
    d.key(other, false);
    const unsigned code = XKeysymToKeycode(d.dpy, c.sym);
    ASSERT_NE(code, 0u);
    // The window is still there after the other key: it took no notice.
    (void)drawn(d, w, ui::DarkPalette().Surface);
    EXPECT_FALSE(r.done) << "closed by a key that means nothing to it";
    d.key(code, true);
    d.key(code, false);
    ASSERT_TRUE(waitDone(r)) << "the key did not close the message";
    EXPECT_TRUE(d.gone(w));
  }
}

// What closes the window besides the user (a stop request), whether it comes
// while the window shows or before the window exists.
TEST(MessageDialog, ClosesWhenWhatItWaitsOnIsReady) {
  display d;
  ASSERT_NE(d.dpy, nullptr);
  for (const bool before : {false, true}) {
    SCOPED_TRACE(before ? "ready before it opens" : "ready while it shows");
    base::Chan<std::string> stop(1);
    if (before) stop.TrySend("Terminated");
    std::atomic<bool> done{false};
    std::jthread t([&] {
      auto th = ui::NewThemeMode(ui::ThemeDark);
      showDialog(*th, "kavrin", "kavrin cannot listen on port 4444.", th->Palette.DangerText, {}, &stop);
      done = true;
    });
    if (!before) {
      const ::Window w = d.find("kavrin");
      ASSERT_NE(w, 0u);
      (void)drawn(d, w, ui::DarkPalette().Surface);
      EXPECT_FALSE(done) << "closed before it was asked to";
      stop.TrySend("Terminated");
      EXPECT_TRUE(d.gone(w));
    }
    ASSERT_TRUE(testing::eventually([&] { return done.load(); })) << "still open";
    EXPECT_EQ(d.count("kavrin"), 0);
    EXPECT_EQ(stop.Len(), 1u) << "the request is left for the program to act on";
  }
}

TEST(MessageDialog, LightLookAndALongMessageGrowsTheWindow) {
  display d;
  ASSERT_NE(d.dpy, nullptr);
  std::string longText;
  for (int i = 0; i < 12; i++) longText += "The input backend could not be started on this computer. ";
  running r(ui::ThemeLight, "Input Error", longText, true);
  const ::Window w = d.find("Input Error");
  ASSERT_NE(w, 0u);
  const ui::Palette light = ui::LightPalette();
  ASSERT_EQ(light.Surface, (ui::Color{255, 255, 255, 255}));
  drawn(d, w, light.Surface);
  // All of the message fits: the window grew beyond its first height.
  const auto deadline = std::chrono::steady_clock::now() + kHang;
  XWindowAttributes attrs{};
  while (std::chrono::steady_clock::now() < deadline) {
    ASSERT_TRUE(XGetWindowAttributes(d.dpy, w, &attrs));
    if (attrs.height > 200) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(attrs.width, 400);
  EXPECT_GT(attrs.height, 200);
  // The window's close button (the window manager's request) ends it too.
  Atom protocols = XInternAtom(d.dpy, "WM_PROTOCOLS", False);
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = protocols;
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = long(XInternAtom(d.dpy, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(d.dpy, w, False, NoEventMask, &ev);
  XFlush(d.dpy);
  ASSERT_TRUE(waitDone(r));
}

// The pen notice names the command that gives the pen's devices on a line
// of its own: the window grows until all of it shows.
TEST(MessageDialog, PenNoticeShowsItsCommandWhole) {
  display d;
  ASSERT_NE(d.dpy, nullptr);
  const NoticeText t = penSupportNotice(input::PenNone);
  running r(ui::ThemeDark, t.summary, t.body);
  const ::Window w = d.find(t.summary);
  ASSERT_NE(w, 0u);
  drawn(d, w, ui::DarkPalette().Surface);
  const auto deadline = std::chrono::steady_clock::now() + kHang;
  XWindowAttributes attrs{};
  while (std::chrono::steady_clock::now() < deadline) {
    ASSERT_TRUE(XGetWindowAttributes(d.dpy, w, &attrs));
    if (attrs.height > 200) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_GT(attrs.height, 200);
  if (const char* out = std::getenv("KAVRIN_PEN_NOTICE_PNG")) {
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(XGetWindowAttributes(d.dpy, w, &attrs));
    ruvo::gpu::internal::reference::WritePNG(out, d.pixels(w, attrs.width, attrs.height), attrs.width,
                                             attrs.height);
  }
  // Closed as the window manager's close button does.
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = XInternAtom(d.dpy, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = long(XInternAtom(d.dpy, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(d.dpy, w, False, NoEventMask, &ev);
  XFlush(d.dpy);
  ASSERT_TRUE(waitDone(r));
}

TEST(MessageDialog, TheSameMessageAgainRaisesTheOpenWindow) {
  display d;
  ASSERT_NE(d.dpy, nullptr);
  {
    messageDialogs dialogs([] { return ui::NewThemeMode(ui::ThemeDark); });
    EXPECT_TRUE(dialogs.show("kavrin", "First notice", ui::DarkPalette().TextPrimary));
    const ::Window first = d.find("kavrin");
    ASSERT_NE(first, 0u);
    EXPECT_TRUE(dialogs.show("Other", "Second notice", ui::DarkPalette().TextPrimary));
    const ::Window second = d.find("Other");
    ASSERT_NE(second, 0u);
    auto s = d.stack();
    ASSERT_FALSE(s.empty());
    EXPECT_EQ(s.back(), second);

    // The first again: no new window, the open one comes to the top.
    EXPECT_FALSE(dialogs.show("kavrin", "First notice", ui::DarkPalette().TextPrimary));
    EXPECT_EQ(dialogs.open(), 2u);
    const auto deadline = std::chrono::steady_clock::now() + kHang;
    while (std::chrono::steady_clock::now() < deadline && d.stack().back() != first) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(d.stack().back(), first);
    int titled = 0;
    for (::Window w : d.stack()) titled += d.title(w) == "kavrin";
    EXPECT_EQ(titled, 1);
  }
  // Closing the set closed both windows.
  for (::Window w : d.stack()) EXPECT_NE(d.title(w), "kavrin");
}

// Where the system has no message box the shell's notices are message
// windows: notify::Send through the program's shower opens one titled with
// the notice's summary, in the hub's look when it opens, and the caller
// never waits for it.
// Waits until the window shows the palette's surface with some text in the
// palette's text colour above the button row.
bool showsText(display& d, ::Window w, const ui::Palette& p) {
  const auto deadline = std::chrono::steady_clock::now() + kHang;
  while (std::chrono::steady_clock::now() < deadline) {
    auto px = d.pixels(w, 400, 200);
    int text = 0;
    if (!px.empty() && near(at(px, 400, 3, 3), p.Surface)) {
      for (int y = 0; y < 120; y++) {
        for (int x = 0; x < 400; x++) text += near(at(px, 400, x, y), p.TextPrimary);
      }
    }
    if (text > 20) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(MessageDialog, NoticesShowAsMessageWindowsInTheHubsLook) {
  display d;
  ASSERT_NE(d.dpy, nullptr);
  std::atomic<ui::ThemeMode> look{ui::ThemeDark};
  {
    messageDialogs dialogs([&] { return ui::NewThemeMode(look.load()); });
    notify::setShower(noticeShower(dialogs, [&] { return look.load(); }));
    notify::Send("kavrin could not type that", "The text was not typed: the window does not take input.");
    const ::Window dark = d.find("kavrin could not type that");
    ASSERT_NE(dark, 0u);
    EXPECT_TRUE(showsText(d, dark, ui::DarkPalette())) << "the body in the dark look";

    look = ui::ThemeLight;
    notify::Send("kavrin", "Your choice will be forgotten at the next start.");
    const ::Window light = d.find("kavrin");
    ASSERT_NE(light, 0u);
    EXPECT_TRUE(showsText(d, light, ui::LightPalette())) << "the body in the light look";
    EXPECT_EQ(dialogs.open(), 2u);
    notify::setShower({});
  }
  // The set closed its windows when it went.
  for (::Window w : d.stack()) EXPECT_EQ(d.title(w).rfind("kavrin", 0), std::string::npos);
}


// A notice names its summary in a heading inside the window as well (a
// window manager may cut a long title), breaks its lines only at spaces, and
// opens centred on the window its set names as owner, or on the screen when
// there is none.
TEST(MessageDialog, NoticesHaveAHeadingAndOpenCentred) {
  display d;
  ASSERT_NE(d.dpy, nullptr);
  const ::Window owner = XCreateSimpleWindow(d.dpy, DefaultRootWindow(d.dpy), 300, 150, 700, 600, 0, 0, 0);
  XMapWindow(d.dpy, owner);
  XSync(d.dpy, False);
  ASSERT_TRUE(testing::eventually([&] { return d.attrs(owner).map_state == IsViewable; }));
  const std::string summary = "kavrin cannot send pen input on this computer";
  const std::string body =
      "To draw with the pen, give your user access to /dev/uinput and /dev/uhid, then start kavrin again.";
  const ui::Palette pal = ui::DarkPalette();
  for (const bool withOwner : {true, false}) {
    SCOPED_TRACE(withOwner ? "owner" : "no owner");
    messageDialogs dialogs([] { return ui::NewThemeMode(ui::ThemeDark); }, {},
                           [&]() -> std::optional<ruvo::app::ViewEvent> {
                             if (!withOwner) return std::nullopt;
                             return ruvo::app::ViewEvent(ruvo::app::X11ViewEvent{d.dpy, owner});
                           });
    notify::setShower(noticeShower(dialogs, [] { return ui::ThemeDark; }));
    notify::Send(summary, body);
    const ::Window w = d.find(summary);
    ASSERT_NE(w, 0u);
    std::vector<uint8_t> px = drawn(d, w, pal.Surface);
    ASSERT_FALSE(px.empty());
    // Placed once drawn: the centre of the owner, or of the 1920 x 1080 screen.
    const int cx = withOwner ? 300 + 350 : 960, cy = withOwner ? 150 + 300 : 540;
    ASSERT_TRUE(testing::eventually([&] {
      const auto [x, y] = d.origin(w);
      const XWindowAttributes a = d.attrs(w);
      return std::abs(x + a.width / 2 - cx) <= 1 && std::abs(y + a.height / 2 - cy) <= 1;
    })) << d.origin(w).first << "," << d.origin(w).second;
    const XWindowAttributes a = d.attrs(w);
    px = d.pixels(w, a.width, a.height);
    if (const char* out = std::getenv("KAVRIN_NOTICE_PNG")) {
      ruvo::gpu::internal::reference::WritePNG(out, px, a.width, a.height);
    }
    // The heading's bold text: more text-coloured pixels in the first text
    // rows than a body line of the same width has.
    int text = 0;
    for (int y = 0; y < a.height / 2; y++) {
      for (int x = 0; x < a.width; x++) text += near(at(px, a.width, x, y), pal.TextPrimary);
    }
    EXPECT_GT(text, 300) << "no heading and body above the button";
    notify::setShower({});
  }
  XDestroyWindow(d.dpy, owner);
  XSync(d.dpy, False);
}

}  // namespace
}  // namespace kavrin
