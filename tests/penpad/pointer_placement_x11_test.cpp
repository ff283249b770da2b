// Absolute pointer positions from a simulated device, end to end on an X
// server of the test's own split into RandR monitors: the device server maps
// each position from the captured monitor (the real capture backend) onto
// the root window and the real input backend moves the pointer there. Every
// point of a monitor, its edge pixels included, must land on that monitor's
// own pixel, whatever the layout.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "server/internal/input/uinput/fake_devfile.h"
#include "server/internal/input/x11/backend.h"
#include "server/internal/screen/screen.h"
#include "server/internal/server/dispatch_testing.h"
#include "tests/xvfb/xvfb.h"

// clang-format off
// After every other header: Xlib's macros would clash with their names.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
// clang-format on

namespace kavrin::server {
namespace {

using namespace std::chrono_literals;

struct monitorSpec {
  const char* name;
  int x, y, w, h;
};

struct layoutCase {
  const char* name;
  std::vector<monitorSpec> monitors;
};

// On a root window of 5760 x 2400.
const layoutCase kLayouts[] = {
    {"side by side", {{"A", 0, 0, 1920, 1080}, {"B", 1920, 0, 1920, 1080}}},
    {"offset vertically", {{"A", 0, 0, 1920, 1080}, {"B", 1920, 77, 1280, 1024}}},
    {"stacked", {{"A", 0, 0, 1920, 1080}, {"B", 0, 1080, 1920, 1080}}},
    {"none at the origin", {{"A", 100, 50, 1280, 720}, {"B", 1380, 120, 1920, 1080}}},
    {"mixed sizes", {{"A", 0, 0, 3840, 2160}, {"B", 3840, 0, 1024, 768}, {"C", 4864, 100, 800, 600}}},
};

// The device's value for a pixel of an axis of `size` pixels (the first 0,
// the last 65535), as a phone computes it from the picture it shows.
uint16_t deviceValue(int pixel, int size) { return uint16_t(int64_t{pixel} * 65535 / (size - 1)); }

class PlacementX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    xserver_ = std::make_unique<testing::PrivateXServer>("5760x2400x24");
    ASSERT_FALSE(xserver_->name().empty()) << "Xvfb did not start";
    setenv("DISPLAY", xserver_->name().c_str(), 1);
    dpy_ = XOpenDisplay(xserver_->name().c_str());
    ASSERT_NE(dpy_, nullptr);
    input::x11::Options opts;
    opts.open = opener_.Opener();
    auto b = input::x11::New(base::Clock::Real(), opts);
    ASSERT_TRUE(b) << b.error().message();
    loop_.Start(std::shared_ptr<input::x11::Backend>(std::move(*b)));
  }
  void TearDown() override {
    loop_.server.reset();
    if (dpy_ != nullptr) XCloseDisplay(dpy_);
  }

  // Replaces the monitors this test set before: the first takes over the
  // server's one output (so its automatic monitor goes away), the others
  // have none.
  void setMonitors(const std::vector<monitorSpec>& specs) {
    Window root = DefaultRootWindow(dpy_);
    for (const char* name : set_) XRRDeleteMonitor(dpy_, root, XInternAtom(dpy_, name, False));
    set_.clear();
    for (const auto& s : specs) set_.push_back(s.name);
    XRRScreenResources* res = XRRGetScreenResources(dpy_, root);
    ASSERT_NE(res, nullptr);
    ASSERT_GE(res->noutput, 1);
    for (size_t i = 0; i < specs.size(); ++i) {
      XRRMonitorInfo* m = XRRAllocateMonitor(dpy_, i == 0 ? 1 : 0);
      m->name = XInternAtom(dpy_, specs[i].name, False);
      m->primary = i == 0;
      m->x = specs[i].x;
      m->y = specs[i].y;
      m->width = specs[i].w;
      m->height = specs[i].h;
      m->mwidth = specs[i].w / 4;
      m->mheight = specs[i].h / 4;
      if (i == 0) m->outputs[0] = res->outputs[0];
      XRRSetMonitor(dpy_, root, m);
      XRRFreeMonitors(m);
    }
    XRRFreeScreenResources(res);
    XSync(dpy_, False);
  }

  std::pair<int, int> pointer() {
    Window rootRet = 0, child = 0;
    int x = -1, y = -1, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(dpy_, DefaultRootWindow(dpy_), &rootRet, &child, &x, &y, &wx, &wy, &mask);
    return {x, y};
  }

  // Where the pointer comes to rest after MOVE_ABS to (x, y): the server has
  // injected the move once it answers a later PING; the X server applies it
  // at its next input pass.
  std::pair<int, int> moveTo(simdevice::Client& c, uint16_t x, uint16_t y, std::pair<int, int> want) {
    EXPECT_TRUE(c.Send(le16Msg(protocol::OpcodeMoveAbs, x, y)));
    EXPECT_TRUE(c.Send(simdevice::PingMessage(1)));
    EXPECT_TRUE(c.RecvOpcode(protocol::OpcodePong));
    const auto until = std::chrono::steady_clock::now() + 10s;
    auto at = pointer();
    while (at != want && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(2ms);
      at = pointer();
    }
    return at;
  }

  std::unique_ptr<testing::PrivateXServer> xserver_;
  ::Display* dpy_ = nullptr;
  std::vector<const char*> set_;      // the monitors set last
  input::uinput::FakeOpener opener_;  // outlives the backend inside loop_
  LoopbackServer loop_;
};

TEST_F(PlacementX11, EveryPointOfTheCapturedMonitorLandsOnIt) {
  auto c = loop_.Connect();
  ASSERT_TRUE(c);
  for (const auto& l : kLayouts) {
    setMonitors(l.monitors);
    for (const auto& m : l.monitors) {
      SCOPED_TRACE(fmt::format("{}: monitor {} at ({}, {}) {}x{}", l.name, m.name, m.x, m.y, m.w, m.h));
      auto screen = screen::New({m.name, false});
      ASSERT_TRUE(screen) << screen.error().message();
      loop_.server->ReplaceScreen(*screen);
      struct point {
        uint16_t x, y;
        int px, py;  // the pixel on the monitor
      } points[] = {
          {0, 0, 0, 0},
          {32768, 32768, m.w / 2, m.h / 2},
          {65535, 65535, m.w - 1, m.h - 1},
          {65535, 0, m.w - 1, 0},
          {0, 65535, 0, m.h - 1},
          {deviceValue(1, m.w), deviceValue(1, m.h), 1, 1},
          {deviceValue(m.w - 2, m.w), deviceValue(m.h - 2, m.h), m.w - 2, m.h - 2},
      };
      for (const auto& p : points) {
        const std::pair<int, int> want{m.x + p.px, m.y + p.py};
        EXPECT_EQ(moveTo(*c, p.x, p.y, want), want) << "sent (" << p.x << ", " << p.y << ")";
      }
      loop_.server->ReplaceScreen(nullptr);
      (void)(*screen)->Close();
    }
  }
}

}  // namespace
}  // namespace kavrin::server
