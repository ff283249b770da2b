// The window runtime with real toolkit windows on an Xvfb of the test's own
// (no window manager): registration, fitted heights, the theme following
// the hub's look, callbacks, and the placement.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ruvo/op/paint/paint.h"
#include "server/cmd/zemblar-server/windows.h"
#include "tests/xvfb/x11_testing.h"

// clang-format off
#include <X11/Xlib.h>
#include <X11/Xutil.h>
// clang-format on

namespace kavrin {
namespace {

using namespace std::chrono_literals;

using testing::eventually;
using display = testing::x11Display;

unsigned long rgb(ui::Color c) { return (unsigned long)c.R << 16 | (unsigned long)c.G << 8 | c.B; }

// What the test's windows did, seen from the test's thread.
struct journal {
  std::mutex mu;
  std::vector<std::string> calls;
  std::atomic<int> frames{0};
  std::atomic<int> contentHeight{150};
  std::atomic<float> pxPerSp{0};
  std::atomic<bool> close{false};  // the window closes itself in its next frame
  void add(std::string s) {
    std::lock_guard lk(mu);
    calls.push_back(std::move(s));
  }
  std::vector<std::string> get() {
    std::lock_guard lk(mu);
    return calls;
  }
};

// A body that fills its window with the theme's surface and reports a
// content of the journal's height.
windowBody body(journal& j, ruvo::app::Window& w) {
  windowBody b;
  b.frame = [&j, &w](ruvo::layout::Context gtx, const ui::Theme& th) {
    if (j.close) (void)w.Perform(ruvo::system::ActionClose);
    ruvo::op::paint::Fill(*gtx.Ops, th.Palette.Surface);
    j.pxPerSp = gtx.Metric.PxPerSp;
    j.frames++;
    return ruvo::layout::Dimensions{{gtx.Constraints.Max.X, j.contentHeight.load()}};
  };
  b.shown = [&j] { j.add("shown"); };
  b.onDestroy = [&j] { j.add("destroyed"); };
  return b;
}

struct hub {
  ui::WindowRegistry registry;
  std::atomic<ui::ThemeMode> mode{ui::ThemeDark};
  windowRuntime rt{registry, [this] { return mode.load(); }};
};

TEST(WindowSpec, OptionsInOrder) {
  // Applied to a configuration at 2 px per dp, the options give the sizes.
  auto apply = [](const windowSpec& s) {
    ruvo::app::Config c;
    ruvo::unit::Metric m{2, 2};
    for (auto& o : s.options()) o(m, c);
    return c;
  };
  windowSpec fixed{ui::WindowRenameDevice, "Rename Device", fixedSize(380, 186), false, true};
  auto c = apply(fixed);
  EXPECT_EQ(c.Title, "Rename Device");
  EXPECT_EQ(c.Size, (ruvo::image::Point{760, 372}));
  EXPECT_EQ(c.MinSize, c.Size);
  EXPECT_EQ(c.MaxSize, c.Size);
  EXPECT_EQ(fixed.options().size(), 4u);

  windowSpec config{ui::WindowConfig, "kavrin", growableSize(520, 600, 400), true, false};
  c = apply(config);
  EXPECT_EQ(c.Size, (ruvo::image::Point{1040, 1200}));
  EXPECT_EQ(c.MinSize, (ruvo::image::Point{1040, 800}));
  EXPECT_EQ(c.MaxSize, (ruvo::image::Point{0, 0}));
  EXPECT_EQ(config.options().size(), 3u);
}

TEST(WindowRuntime, FittedDialogTakesItsContentsHeightAndEndsInOrder) {
  display d;
  ASSERT_NE(d.dpy, nullptr);
  // Before the hub: its windows report to the journal until the hub is gone.
  journal j;
  hub h;
  h.rt.openWindow(ui::WindowRenameServer, [&] {
    h.rt.runWindow({ui::WindowRenameServer, "Rename Server", fixedSize(380, 210), false, true},
                   [&](ruvo::app::Window& w) { return body(j, w); });
  });
  const ::Window w = d.find("Rename Server");
  ASSERT_NE(w, 0u);
  EXPECT_TRUE(h.registry.IsOpen(ui::WindowRenameServer));
  // From the 210 it opens at to the content's 150, with the limits following.
  ASSERT_TRUE(eventually([&] { return d.attrs(w).height == 150; }));
  EXPECT_EQ(d.attrs(w).width, 380);
  XSizeHints hints{};
  long supplied = 0;
  ASSERT_TRUE(XGetWMNormalHints(d.dpy, w, &hints, &supplied));
  EXPECT_EQ(hints.min_height, 150);
  EXPECT_EQ(hints.max_height, 150);
  EXPECT_EQ(hints.max_width, 380);
  // A content that grows (an error line) grows the window; one of height 0
  // keeps it.
  j.contentHeight = 190;
  ASSERT_TRUE(h.rt.refreshIfOpen(ui::WindowRenameServer));
  ASSERT_TRUE(eventually([&] { return d.attrs(w).height == 190; }));
  j.contentHeight = 0;
  const int before = j.frames;
  ASSERT_TRUE(h.rt.refreshIfOpen(ui::WindowRenameServer));
  ASSERT_TRUE(eventually([&] { return j.frames > before; }));
  EXPECT_EQ(d.attrs(w).height, 190);

  j.close = true;
  ASSERT_TRUE(h.rt.refreshIfOpen(ui::WindowRenameServer));
  ASSERT_TRUE(eventually([&] { return j.get().size() == 2; }));
  EXPECT_EQ(j.get(), (std::vector<std::string>{"shown", "destroyed"}));
  EXPECT_FALSE(h.registry.IsOpen(ui::WindowRenameServer));
}

// A 32-bit property's values (window ids, atoms, cardinals).
std::vector<unsigned long> longs(display& d, ::Window w, const char* name) {
  Atom type = 0;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned long> out;
  if (XGetWindowProperty(d.dpy, w, XInternAtom(d.dpy, name, False), 0, 1 << 20, False, AnyPropertyType, &type,
                         &format, &n, &after, &data) == Success &&
      data != nullptr && format == 32) {
    const auto* v = reinterpret_cast<const unsigned long*>(data);
    out.assign(v, v + n);
  }
  if (data != nullptr) XFree(data);
  return out;
}

TEST(WindowRuntime, WindowsNameTheProgramAndDialogsBelongToTheirWindow) {
  display d;
  ASSERT_NE(d.dpy, nullptr);
  journal main, dialog;
  hub h;
  h.rt.openWindow(ui::WindowConfig, [&] {
    h.rt.runWindow({ui::WindowConfig, "kavrin", fixedSize(600, 400), false, false},
                   [&](ruvo::app::Window& w) { return body(main, w); });
  });
  const ::Window m = d.find("kavrin");
  ASSERT_NE(m, 0u);
  ASSERT_TRUE(eventually([&] { return main.frames > 0; }));
  h.rt.openWindow(ui::WindowRenameServer, [&] {
    h.rt.runWindow({ui::WindowRenameServer, "Rename Server", fixedSize(200, 100), false, false, ui::WindowConfig},
                   [&](ruvo::app::Window& w) { return body(dialog, w); });
  });
  const ::Window r = d.find("Rename Server");
  ASSERT_NE(r, 0u);
  // The desktop matches both to the program by their class, and shows its icon.
  for (::Window w : {m, r}) {
    EXPECT_EQ(d.property(w, "WM_CLASS"), std::string("zemblar-server\0kavrin\0", 22));
    const std::vector<unsigned long> icon = longs(d, w, "_NET_WM_ICON");
    ASSERT_GE(icon.size(), 2u + 48 * 48);
    EXPECT_EQ(icon[0], 48u);
    EXPECT_EQ(icon[1], 48u);
    EXPECT_TRUE(std::any_of(icon.begin() + 2, icon.begin() + 2 + 48 * 48, [](unsigned long px) {
      return ((px & 0xffffffff) >> 24) == 0xff;  // Xlib hands 32-bit items as signed longs
    })) << "opaque pixels";
  }
  const unsigned long normal = XInternAtom(d.dpy, "_NET_WM_WINDOW_TYPE_NORMAL", False);
  const unsigned long dialogType = XInternAtom(d.dpy, "_NET_WM_WINDOW_TYPE_DIALOG", False);
  EXPECT_EQ(longs(d, m, "_NET_WM_WINDOW_TYPE"), std::vector<unsigned long>{normal});
  EXPECT_EQ(longs(d, r, "_NET_WM_WINDOW_TYPE"), std::vector<unsigned long>{dialogType});
  ::Window owner = 0;
  EXPECT_FALSE(XGetTransientForHint(d.dpy, m, &owner));
  ASSERT_TRUE(XGetTransientForHint(d.dpy, r, &owner));
  EXPECT_EQ(owner, m);
  // Opened centred on its window (no window manager: the main window is at
  // the screen's top left).
  const auto [mx, my] = d.origin(m);
  EXPECT_EQ(d.origin(r), std::make_pair(mx + 200, my + 150));
}

TEST(WindowRuntime, OpeningAnOpenKindRaisesItAndStartsNoTask) {
  display d;
  ASSERT_NE(d.dpy, nullptr);
  // Before the hub: its windows report to the journal until the hub is gone.
  journal j;
  std::atomic<int> runs{0};
  hub h;
  auto run = [&] {
    runs++;
    h.rt.runWindow({ui::WindowAbout, "About kavrin", growableSize(420, 460, 460), false, false},
                   [&](ruvo::app::Window& w) { return body(j, w); });
  };
  h.rt.openWindow(ui::WindowAbout, run);
  const ::Window w = d.find("About kavrin");
  ASSERT_NE(w, 0u);
  // Another window over it, then the kind again: raised, no second runner.
  h.rt.openWindow(ui::WindowSettings, [&] {
    h.rt.runWindow({ui::WindowSettings, "Settings", growableSize(420, 300, 300), true, false},
                   [&](ruvo::app::Window& w) { return body(j, w); });
  });
  ASSERT_NE(d.find("Settings"), 0u);
  ASSERT_TRUE(eventually([&] { return d.mapped().back() != w; }));
  EXPECT_TRUE(h.rt.raiseIfOpen(ui::WindowAbout));
  h.rt.openWindow(ui::WindowAbout, run);
  EXPECT_TRUE(eventually([&] { return d.mapped().back() == w; }));
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(d.count("About kavrin"), 1);
  EXPECT_FALSE(h.rt.raiseIfOpen(ui::WindowTesting));
  EXPECT_FALSE(h.rt.refreshIfOpen(ui::WindowTesting));

  // A runner started directly while its kind is open ends at once without
  // a native window.
  journal other;
  bool built = false;
  h.rt.runWindow({ui::WindowAbout, "About kavrin again", growableSize(420, 460, 460), false, false},
                 [&](ruvo::app::Window& w) {
                   built = true;
                   return body(other, w);
                 });
  EXPECT_FALSE(built);
  EXPECT_EQ(d.count("About kavrin again"), 0);
  EXPECT_TRUE(other.get().empty());
  // The runtime closes its windows when it goes.
}

// A task that found a window in the registry may still hold it when the
// window's runner ends: the window stays a valid, closed window until that
// task lets it go (the last holder destroys it).
TEST(WindowRuntime, AWindowHeldByAnotherTaskOutlivesItsRunner) {
  display d;
  ASSERT_NE(d.dpy, nullptr);
  journal j;
  hub h;
  h.rt.openWindow(ui::WindowTesting, [&] {
    h.rt.runWindow({ui::WindowTesting, "Input Testing", fixedSize(780, 660), true, false},
                   [&](ruvo::app::Window& w) { return body(j, w); });
  });
  ASSERT_NE(d.find("Input Testing"), 0u);
  std::shared_ptr<ruvo::app::Window> held = h.registry.Get(ui::WindowTesting);
  ASSERT_NE(held, nullptr);
  j.close = true;
  h.rt.invalidateTesting();
  ASSERT_TRUE(eventually([&] { return j.get().size() == 2; }));
  EXPECT_FALSE(h.registry.IsOpen(ui::WindowTesting));
  EXPECT_FALSE(h.rt.raiseIfOpen(ui::WindowTesting));
  // Every call on the ended window is answered and changes nothing.
  held->Invalidate();
  EXPECT_TRUE(held->Perform(ruvo::system::ActionRaise));
  EXPECT_TRUE(held->Option({ruvo::app::Title("gone")}));
  EXPECT_TRUE(eventually([&] { return d.count("Input Testing") == 0; }));
  held.reset();
  // The kind opens again with a new window.
  j.close = false;
  h.rt.openWindow(ui::WindowTesting, [&] {
    h.rt.runWindow({ui::WindowTesting, "Input Testing", fixedSize(780, 660), true, false},
                   [&](ruvo::app::Window& w) { return body(j, w); });
  });
  EXPECT_NE(d.find("Input Testing"), 0u);
}

TEST(WindowRuntime, ThemeFollowsTheHubsLookAndResetsTheZoom) {
  display d;
  ASSERT_NE(d.dpy, nullptr);
  // Before the hub: its windows report to the journal until the hub is gone.
  journal j;
  hub h;
  h.rt.openWindow(ui::WindowConfig, [&] {
    h.rt.runWindow({ui::WindowConfig, "kavrin", growableSize(520, 600, 400), true, false},
                   [&](ruvo::app::Window& w) { return body(j, w); });
  });
  const ::Window w = d.find("kavrin");
  ASSERT_NE(w, 0u);
  ASSERT_TRUE(eventually([&] { return d.pixel(w, 10, 10) == rgb(ui::DarkPalette().Surface); }));
  const float base = j.pxPerSp;
  EXPECT_GT(base, 0);

  h.mode = ui::ThemeLight;
  ASSERT_TRUE(h.rt.refreshIfOpen(ui::WindowConfig));
  EXPECT_TRUE(eventually([&] { return d.pixel(w, 10, 10) == rgb(ui::LightPalette().Surface); }));
  EXPECT_EQ(j.pxPerSp.load(), base);
}

TEST(WindowRuntime, KeepOnScreenMovesAWindowBackOntoItsMonitor) {
  display d;
  ASSERT_NE(d.dpy, nullptr);
  ruvo::app::Window w;
  (void)w.Option({ruvo::app::Title("placed"), ruvo::app::Size(ruvo::unit::Dp(400), ruvo::unit::Dp(300))});
  std::jthread task([&] {
    ruvo::op::Ops ops;
    for (;;) {
      ruvo::app::Event e = w.Event();
      if (std::holds_alternative<ruvo::app::DestroyEvent>(e)) return;
      if (auto* v = std::get_if<ruvo::app::ViewEvent>(&e); v != nullptr && ruvo::app::Valid(*v)) {
        // Off the bottom-right corner, as a window left on a monitor that
        // went away would be.
        auto* x = std::get_if<ruvo::app::X11ViewEvent>(v);
        ASSERT_NE(x, nullptr);
        (void)w.Run([&] {
          XMoveWindow(static_cast<Display*>(x->Display), x->Window, 1700, 900);
          XSync(static_cast<Display*>(x->Display), False);
        });
        EXPECT_TRUE(keepOnScreen(w, *v));
        EXPECT_FALSE(keepOnScreen(w, ruvo::app::X11ViewEvent{}));
        EXPECT_FALSE(keepOnScreen(w, ruvo::app::Win32ViewEvent{}));
      }
      if (auto* fe = std::get_if<ruvo::app::FrameEvent>(&e)) {
        ruvo::app::NewContext(ops, *fe);
        fe->Frame(ops);
      }
    }
  });
  struct closer {
    ruvo::app::Window& w;
    ~closer() { (void)w.Perform(ruvo::system::ActionClose); }
  } close{w};
  const ::Window x = d.find("placed");
  ASSERT_NE(x, 0u);
  EXPECT_TRUE(eventually([&] {
    int rx = 0, ry = 0;
    ::Window child = 0;
    XTranslateCoordinates(d.dpy, x, DefaultRootWindow(d.dpy), 0, 0, &rx, &ry, &child);
    return rx == 1920 - 400 && ry == 1080 - 300;
  }));
}

}  // namespace
}  // namespace kavrin
