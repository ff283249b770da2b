// The native move on an Xvfb of the test's own (no window manager, so the
// window is where it was created and moves where it is told).
#include <gtest/gtest.h>
// After GoogleTest: Xlib's macros (None, Bool) would break its headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include "server/cmd/zemblar-server/placement.h"

namespace kavrin {
namespace {

// Runs moveIntoWorkArea against a live X display and reads the resulting position back from the
// server. Each test gets its own connection from SetUp, creates mapped windows on the root and may
// set a work area before the move. Without a display the tests are skipped.
class PlacementX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    dpy_ = XOpenDisplay(nullptr);
    if (dpy_ == nullptr) GTEST_SKIP() << "no X display";
    root_ = DefaultRootWindow(dpy_);
    // The property belongs to the root window, not to this connection, so a value set by an
    // earlier test could still be there.
    XDeleteProperty(dpy_, root_, XInternAtom(dpy_, "_NET_WORKAREA", False));
    XSync(dpy_, False);
  }
  void TearDown() override {
    // TearDown also runs after a skip in SetUp, when dpy_ is still null.
    if (dpy_ != nullptr) XCloseDisplay(dpy_);
  }

  Window create(int x, int y, unsigned w, unsigned h) {
    XSetWindowAttributes a{};
    a.override_redirect = False;
    Window win =
        XCreateWindow(dpy_, root_, x, y, w, h, 0, CopyFromParent, InputOutput, CopyFromParent, 0, &a);
    XMapWindow(dpy_, win);
    XSync(dpy_, False);
    return win;
  }

  screenPoint position(Window w) {
    int x = 0, y = 0;
    Window child = 0;
    XSync(dpy_, False);
    XTranslateCoordinates(dpy_, w, root_, 0, 0, &x, &y, &child);
    return {x, y};
  }

  void setWorkArea(long x, long y, long w, long h) {
    // Xlib takes format 32 data as an array of long, even where long has 64 bits.
    long v[4] = {x, y, w, h};
    XChangeProperty(dpy_, root_, XInternAtom(dpy_, "_NET_WORKAREA", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(v), 4);
    XSync(dpy_, False);
  }

  Display* dpy_ = nullptr;
  Window root_ = 0;
};

TEST_F(PlacementX11, WindowInsideTheScreenStays) {
  Window w = create(100, 100, 400, 300);
  ASSERT_TRUE(moveIntoWorkArea(dpy_, w).has_value());
  EXPECT_EQ(position(w), (screenPoint{100, 100}));
}

TEST_F(PlacementX11, WindowPastTheEdgesMovesIntoTheWorkArea) {
  setWorkArea(0, 0, 1920, 1040);
  Window w = create(1800, 1000, 400, 300);
  ASSERT_TRUE(moveIntoWorkArea(dpy_, w).has_value());
  // The overhangs are 2200 - 1920 = 280 and 1300 - 1040 = 260.
  EXPECT_EQ(position(w), (screenPoint{1520, 740}));

  Window big = create(200, 50, 2400, 300);
  ASSERT_TRUE(moveIntoWorkArea(dpy_, big).has_value());
  // Pulled back by 680 to -480, then aligned to 0; the height fits, so y stays.
  EXPECT_EQ(position(big), (screenPoint{0, 50}));
}

TEST_F(PlacementX11, GoneWindowIsAnError) {
  // Both calls fail the argument check before Xlib is reached.
  EXPECT_FALSE(moveIntoWorkArea(dpy_, 0).has_value());
  EXPECT_FALSE(moveIntoWorkArea(nullptr, 1).has_value());
}

}  // namespace
}  // namespace kavrin
