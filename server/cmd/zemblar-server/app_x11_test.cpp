// The hub with the real device server and the real capture backend on an X
// display of the test's own: a simulated device that enters pencil mode and
// watches the screen gets the screen's configuration and tiles, follows a
// resize of the screen and a display picked for it; when it leaves pencil
// mode the capture is closed and the server has no screen.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>

#include "base/log.h"
#include "base/text.h"
#include "server/cmd/zemblar-server/app.h"
#include "server/internal/config/testing.h"
#include "server/internal/protocol/protocol.h"
#include "tests/simdevice/client.h"
#include "tests/simdevice/screen.h"
#include "tests/simdevice/simdevice.h"
#include "tests/xvfb/xvfb.h"

// clang-format off
// After every other header: Xlib's macros would clash with their names.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
// clang-format on

namespace kavrin {
namespace {

using namespace std::chrono_literals;

constexpr int kScreenW = 1024;
constexpr int kScreenH = 768;

// A PING with a timestamp of 1; its PONG shows that every earlier message of
// the connection has been handled.
base::Bytes pingMessage() { return base::Bytes{protocol::OpcodePing, 0, 0, 0, 0, 0, 0, 0, 1}; }

// An X display, a settings file and the hub with a listening server, all of
// the test's own, and a registered device connected to it.
class AppX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(xvfb.name().empty()) << "Xvfb did not start";
    setenv("DISPLAY", xvfb.name().c_str(), 1);
    auto cfg = config::Load({config::WithPath(dir / "server.json")});
    ASSERT_TRUE(cfg) << cfg.error().message();
    conf = std::move(*cfg);
    app = std::make_unique<App>(*conf);
    auto srv = server::Server::New(*conf, nullptr, nullptr, nullptr, app->eventCallbacks());
    ASSERT_TRUE(srv) << srv.error().message();
    app->srv = std::move(*srv);
    ASSERT_TRUE(app->srv->StartListening(0));
    auto addr = base::NetAddr::IPv4({127, 0, 0, 1}, app->srv->LocalAddr().port());

    auto id = simdevice::Register(*conf);
    ASSERT_TRUE(id) << id.error().message();
    identity = std::move(*id);
    auto c = simdevice::Client::New(*identity, addr);
    ASSERT_TRUE(c) << c.error().message();
    client = std::move(*c);
    ASSERT_TRUE(client->Connect());
    ASSERT_TRUE(client->RecvOpcode(protocol::OpcodeServerCaps));
  }

  testing::PrivateXServer xvfb{kScreenW, kScreenH};
  config::testing::TempDir dir;
  std::unique_ptr<config::Manager> conf;
  std::unique_ptr<App> app;
  std::optional<simdevice::Identity> identity;  // the client keeps a reference
  std::unique_ptr<simdevice::Client> client;
};

TEST_F(AppX11, PencilModeGetsTheScreenAndLeavingItClosesCapture) {
  auto& c = *client;

  // Nothing is captured before a device is in pencil mode.
  EXPECT_FALSE(app->srv->screenBackend());
  ASSERT_TRUE(c.Send(simdevice::ModeSwitchMessage(3)));
  ASSERT_TRUE(c.Send(simdevice::WatchMessage(0, 0, 0, 0, 2, 2, 1)));
  auto config = c.RecvOpcode(protocol::OpcodeScreenConfig, 10s);
  ASSERT_TRUE(config) << config.error().message();
  simdevice::ScreenReader reader;
  ASSERT_TRUE(reader.Feed(*config));
  ASSERT_TRUE(reader.Config());
  EXPECT_EQ(reader.Config()->width, kScreenW);
  EXPECT_EQ(reader.Config()->height, kScreenH);
  EXPECT_TRUE(c.RecvOpcode(protocol::OpcodeScreenTile, 10s));
  EXPECT_TRUE(app->srv->screenBackend());
  EXPECT_EQ(app->srv->screenBackend(), app->capture.currentBackend());

  // Leaving pencil mode stops capture on the connection's task, before the
  // PING after it is answered.
  ASSERT_TRUE(c.Send(simdevice::ModeSwitchMessage(0)));
  ASSERT_TRUE(c.Send(pingMessage()));
  ASSERT_TRUE(c.RecvOpcode(protocol::OpcodePong, 10s));
  EXPECT_FALSE(app->capture.currentBackend());
  EXPECT_FALSE(app->srv->screenBackend());

  c.Close();
  app->srv->StopListening();
  (void)app->srv->Close();
  app->capture.stopScreenCapture();
}

// The hub destroyed while it listens with a device connected in pencil mode:
// the server's teardown reaches the disconnect handler while the capture
// still exists, so capture stops there, after the disconnect.
TEST_F(AppX11, DestroyingTheHubWhileADeviceIsInPencilModeStopsCaptureInOrder) {
  auto& c = *client;
  ASSERT_TRUE(c.Send(simdevice::ModeSwitchMessage(3)));
  ASSERT_TRUE(c.Send(simdevice::WatchMessage(0, 0, 0, 0, 2, 2, 1)));
  ASSERT_TRUE(c.RecvOpcode(protocol::OpcodeScreenConfig, 10s));
  ASSERT_TRUE(app->capture.currentBackend());

  base::log::Capture logs;
  app.reset();
  auto records = logs.Records();
  auto at = [&](std::string_view msg) {
    for (size_t i = 0; i < records.size(); ++i) {
      if (records[i].msg == msg) return int(i);
    }
    return -1;
  };
  int disconnected = at("device disconnected");
  int stopped = at("screen: capture stopped");
  ASSERT_GE(disconnected, 0);
  ASSERT_GE(stopped, 0) << "capture was not stopped by the disconnect";
  EXPECT_LT(disconnected, stopped);
  c.Close();
}

// The next SCREEN_CONFIG of the given size, skipping every other message.
std::optional<simdevice::ScreenConfig> screenConfigOf(simdevice::Client& c, int w, int h) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    auto m = c.RecvOpcode(protocol::OpcodeScreenConfig, 1s);
    if (!m) continue;
    simdevice::ScreenReader r;
    if (!r.Feed(*m) || !r.Config()) continue;
    if (r.Config()->width == w && r.Config()->height == h) return r.Config();
  }
  return std::nullopt;
}

// A connection of the test's own to its X server: the modes it makes go
// with it, so it stays open while they are in use.
struct xControl {
  explicit xControl(const std::string& name) : dpy(XOpenDisplay(name.c_str())) {}
  ~xControl() {
    if (dpy != nullptr) XCloseDisplay(dpy);
  }
  ::Display* dpy;
};

// The screen's one output set to a new mode of w x h, and the screen sized
// to it, as xrandr does.
void resizeScreen(::Display* dpy, int w, int h) {
  Window root = DefaultRootWindow(dpy);
  XRRScreenResources* res = XRRGetScreenResources(dpy, root);
  ASSERT_NE(res, nullptr);
  ASSERT_GE(res->noutput, 1);
  ASSERT_GE(res->ncrtc, 1);
  const std::string name = std::to_string(w) + "x" + std::to_string(h);
  XRRModeInfo* mi = XRRAllocModeInfo(name.c_str(), static_cast<int>(name.size()));
  mi->width = static_cast<unsigned>(w);
  mi->height = static_cast<unsigned>(h);
  mi->hTotal = static_cast<unsigned>(w);
  mi->vTotal = static_cast<unsigned>(h);
  mi->dotClock = static_cast<unsigned long>(w) * h * 60;
  RRMode mode = XRRCreateMode(dpy, root, mi);
  XRRFreeModeInfo(mi);
  RROutput out = res->outputs[0];
  XRRAddOutputMode(dpy, out, mode);
  XRRCrtcInfo* crtc = XRRGetCrtcInfo(dpy, res, res->crtcs[0]);
  const bool grow = w > int(crtc->width) || h > int(crtc->height);
  XRRFreeCrtcInfo(crtc);
  if (grow) XRRSetScreenSize(dpy, root, w, h, w / 4, h / 4);
  ASSERT_EQ(XRRSetCrtcConfig(dpy, res, res->crtcs[0], CurrentTime, 0, 0, mode, RR_Rotate_0, &out, 1),
            Success);
  if (!grow) XRRSetScreenSize(dpy, root, w, h, w / 4, h / 4);
  XSync(dpy, False);
  XRRFreeScreenResources(res);
}

// The screen resized under a watching device (xrandr): it gets the new grid.
TEST_F(AppX11, AResizedScreenIsStreamedUnderItsNewSize) {
  auto& c = *client;
  ASSERT_TRUE(c.Send(simdevice::ModeSwitchMessage(3)));
  ASSERT_TRUE(c.Send(simdevice::WatchMessage(0, 0, 0, 0, 8, 6, 1)));
  ASSERT_TRUE(screenConfigOf(c, kScreenW, kScreenH));
  xControl ctl(xvfb.name());
  ASSERT_NE(ctl.dpy, nullptr);
  // Smaller, then larger again (Xvfb's screen cannot outgrow its start).
  for (auto [w, h] : {std::pair{800, 600}, std::pair{1000, 700}}) {
    ASSERT_NO_FATAL_FAILURE(resizeScreen(ctl.dpy, w, h));
    EXPECT_TRUE(screenConfigOf(c, w, h)) << "the stream stayed on the old screen";
  }
  c.Close();
}

// Two monitors side by side on the screen's one output: LEFT takes it over.
void splitScreen(::Display* dpy, int leftW) {
  Window root = DefaultRootWindow(dpy);
  XRRScreenResources* res = XRRGetScreenResources(dpy, root);
  ASSERT_NE(res, nullptr);
  for (int i = 0; i < 2; ++i) {
    XRRMonitorInfo* m = XRRAllocateMonitor(dpy, i == 0 ? 1 : 0);
    m->name = XInternAtom(dpy, i == 0 ? "LEFT" : "RIGHT", False);
    m->primary = i == 0;
    m->x = i == 0 ? 0 : leftW;
    m->width = i == 0 ? leftW : kScreenW - leftW;
    m->height = kScreenH;
    m->mwidth = m->width / 4;
    m->mheight = m->height / 4;
    if (i == 0) m->outputs[0] = res->outputs[0];
    XRRSetMonitor(dpy, root, m);
    XRRFreeMonitors(m);
  }
  XRRFreeScreenResources(res);
  XSync(dpy, False);
}

// A display picked while a device watches: the stream moves to it.
TEST_F(AppX11, ThePickedDisplayIsStreamed) {
  xControl ctl(xvfb.name());
  ASSERT_NE(ctl.dpy, nullptr);
  ASSERT_NO_FATAL_FAILURE(splitScreen(ctl.dpy, 600));
  auto& c = *client;
  ASSERT_TRUE(c.Send(simdevice::ModeSwitchMessage(3)));
  ASSERT_TRUE(c.Send(simdevice::WatchMessage(0, 0, 0, 0, 8, 6, 1)));
  ASSERT_TRUE(screenConfigOf(c, 600, kScreenH));
  EXPECT_TRUE(app->capture.selectCaptureDisplay("RIGHT"));
  EXPECT_TRUE(screenConfigOf(c, kScreenW - 600, kScreenH)) << "the stream stayed on the old display";
  c.Close();
}

}  // namespace
}  // namespace kavrin
