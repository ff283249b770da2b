// The Input Testing window with the real hub, device server and X input
// backend on an Xvfb of the test's own: a simulated device's pointer, button,
// wheel and key messages reach the X server, come back to the window as its
// own input or through the hub's callbacks, and show in the window's pixels
// (read back at positions computed from the tab's layout rules).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "ruvo/app/inject_testing.h"
#include "ruvo/gpu/internal/reference/reference.h"
#include "ruvo/io/pointer/pointer.h"
#include "server/cmd/zemblar-server/app.h"
#include "server/cmd/zemblar-server/testingwin.h"
#include "server/internal/config/testing.h"
#include "server/internal/input/x11/backend.h"
#include "server/internal/protocol/protocol.h"
#include "server/internal/server/dispatch_testing.h"
#include "server/internal/ui/kit/registry.h"
#include "server/internal/ui/testing/keys_tab.h"
#include "server/internal/ui/testing/mouse.h"
#include "server/internal/ui/testing/window.h"
#include "tests/simdevice/client.h"
#include "tests/simdevice/screen.h"
#include "tests/simdevice/simdevice.h"
#include "tests/xvfb/x11_testing.h"
#include "tests/xvfb/xvfb.h"

// clang-format off
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef KeyPress
#undef KeyRelease
// clang-format on

namespace kavrin {
namespace {

using namespace std::chrono_literals;

constexpr int kScreenW = 1280;
constexpr int kScreenH = 900;
using testing::eventually;

base::Bytes le16(uint8_t op, int16_t a, int16_t b) {
  return {op, uint8_t(uint16_t(a) & 0xff), uint8_t(uint16_t(a) >> 8), uint8_t(uint16_t(b) & 0xff),
          uint8_t(uint16_t(b) >> 8)};
}
base::Bytes btn(uint8_t button, bool down) { return {protocol::OpcodeBtn, button, uint8_t(down ? 1 : 0)}; }
base::Bytes scroll(int16_t dy) {
  return {protocol::OpcodeScroll, uint8_t(uint16_t(dy) & 0xff), uint8_t(uint16_t(dy) >> 8), 0};
}
base::Bytes key(uint16_t code, bool down) {
  return {protocol::OpcodeKey, uint8_t(code & 0xff), uint8_t(code >> 8), uint8_t(down ? 1 : 0)};
}

struct rgb {
  int r = 0, g = 0, b = 0;
  bool near(ui::Color c, int tol = 8) const {
    return std::abs(r - c.R) <= tol && std::abs(g - c.G) <= tol && std::abs(b - c.B) <= tol;
  }
};

class TestingWindowX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(xvfb.name().empty()) << "Xvfb did not start";
    setenv("DISPLAY", xvfb.name().c_str(), 1);
    conn = std::make_unique<testing::x11Display>();
    dpy = conn->dpy;
    ASSERT_NE(dpy, nullptr);

    auto cfg = config::Load({config::WithPath(dir / "server.json")});
    ASSERT_TRUE(cfg) << cfg.error().message();
    conf = std::move(*cfg);
    auto b = input::x11::New();
    ASSERT_TRUE(b) << b.error().message();
    backend = std::shared_ptr<input::x11::Backend>(std::move(*b));

    HubEnv hub;
    feedTestingModels(hub, models, runtime);
    app = std::make_unique<App>(*conf, CaptureEnv{}, hub);
    app->backend = backend;
    auto srv = server::Server::New(*conf, backend, nullptr, nullptr, app->eventCallbacks());
    ASSERT_TRUE(srv) << srv.error().message();
    app->srv = std::move(*srv);
    // The device's idle time runs on a clock that stands still: a loaded
    // machine that takes seconds between the test's messages keeps it.
    server::ServerTestAccess::SetIdleClock(*app->srv, &idleClock);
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

    openTestingWindow(runtime, models, [this] { return connectedInputModes(app->srv->Devices()); });
    win = conn->find("Input Testing");
    ASSERT_NE(win, 0u);
    ASSERT_TRUE(eventually([&] { return pixel(10, 400).near(theme->Palette.Surface); }));
    ::Window child = 0;
    XTranslateCoordinates(dpy, win, DefaultRootWindow(dpy), 0, 0, &originX, &originY, &child);
  }

  void TearDown() override {
    if (client) client->Close();
    if (app && app->srv) {
      app->srv->StopListening();
      (void)app->srv->Close();
    }
    app.reset();
    conn.reset();
  }

  // Whether `w` is still a mapped window. A closed window's X window goes
  // a moment after the window reports its end, on its own connection.
  bool viewable(::Window w) {
    XWindowAttributes a{};
    return XGetWindowAttributes(dpy, w, &a) != 0 && a.map_state == IsViewable;
  }

  rgb pixel(int px, int py) {
    const unsigned long p = conn->pixel(win, px, py);
    if (p == ~0ul) return {-1000, -1000, -1000};
    return {int((p >> 16) & 0xff), int((p >> 8) & 0xff), int(p & 0xff)};
  }

  // For looking at: the window as a PNG in KAVRIN_UI_PNG_DIR, when set.
  void snapshot(const std::string& name) {
    const char* dir = std::getenv("KAVRIN_UI_PNG_DIR");
    if (dir == nullptr) return;
    const int w = static_cast<int>(ui::TestingWindowWidth), h = static_cast<int>(ui::TestingWindowHeight);
    const std::vector<uint8_t> px = conn->pixels(win, w, h);
    if (px.empty()) return;
    ruvo::gpu::internal::reference::WritePNG((std::filesystem::path(dir) / (name + ".png")).c_str(), px, w,
                                             h);
  }

  // Pixels of the window's area near `c`, from row y0 down to y1.
  int count(ui::Color c, int y0, int y1, int tol = 30) {
    const int w = static_cast<int>(ui::TestingWindowWidth);
    XImage* img = XGetImage(dpy, win, 0, y0, w, y1 - y0, AllPlanes, ZPixmap);
    if (img == nullptr) return -1;
    int n = 0;
    for (int y = 0; y < y1 - y0; y++) {
      for (int x = 0; x < w; x++) {
        const unsigned long p = XGetPixel(img, x, y);
        n += rgb{int((p >> 16) & 0xff), int((p >> 8) & 0xff), int(p & 0xff)}.near(c, tol);
      }
    }
    XDestroyImage(img);
    return n;
  }

  // A click through the device on the tab's quarter of the bar.
  // Returns once the tab's indicator is drawn under its label.
  void clickTab(int tab) {
    const int x = 8 + 191 * tab + 95;
    pointerTo(x, 20);
    ASSERT_TRUE(client->Send(btn(1, true)));
    ASSERT_TRUE(client->Send(btn(1, false)));
    ASSERT_TRUE(eventually([&] {
      for (int y = 25; y < 50; y++)
        if (pixel(x, y).near(theme->Palette.Primary, 12)) return true;
      return false;
    })) << "tab "
        << tab << " not shown";
  }

  // A pen event handed to the window as its driver would.
  void pen(ruvo::pointer::Kind k, float x, float y, bool down, float pressure) {
    auto w = registry->Get(ui::WindowTesting);
    ASSERT_NE(w, nullptr);
    ruvo::pointer::Event e;
    e.Kind = k;
    e.Source = ruvo::pointer::Source::Pen;
    e.PointerID = 7;
    e.Position = {x, y};
    e.Buttons = down ? ruvo::pointer::ButtonPrimary : ruvo::pointer::Buttons{};
    e.Pressure = pressure;
    e.Tilt = {40, 0};
    e.Rotation = 90;
    ASSERT_TRUE(ruvo::app::testing::eventInjector::Queue(*w, e));
  }

  // Puts the pointer on a point of the window through the device: one
  // absolute move, then relative moves until it is there.
  void pointerTo(int x, int y) {
    for (int i = 0; i < 20; i++) {
      ::Window root = 0, child = 0;
      int rx = 0, ry = 0, wx = 0, wy = 0;
      unsigned mask = 0;
      XQueryPointer(dpy, DefaultRootWindow(dpy), &root, &child, &rx, &ry, &wx, &wy, &mask);
      const int dx = originX + x - rx, dy = originY + y - ry;
      if (dx == 0 && dy == 0) return;
      ASSERT_TRUE(client->Send(le16(protocol::OpcodeMove, int16_t(dx), int16_t(dy))));
      eventually([&] {
        int nx = 0, ny = 0;
        XQueryPointer(dpy, DefaultRootWindow(dpy), &root, &child, &nx, &ny, &wx, &wy, &mask);
        return nx != rx || ny != ry;
      });
    }
  }

  testing::PrivateXServer xvfb{kScreenW, kScreenH};
  std::unique_ptr<testing::x11Display> conn;
  Display* dpy = nullptr;  // conn's
  config::testing::TempDir dir;
  std::unique_ptr<config::Manager> conf;
  base::FakeClock idleClock;  // outlives the server that reads it
  std::shared_ptr<input::x11::Backend> backend;
  testingModels models;
  std::unique_ptr<ui::WindowRegistry> registry = ui::NewWindowRegistry();
  windowRuntime runtime{*registry, [] { return ui::ThemeDark; }};
  std::unique_ptr<ui::Theme> theme = ui::NewThemeMode(ui::ThemeDark);
  std::unique_ptr<App> app;
  std::optional<simdevice::Identity> identity;
  std::unique_ptr<simdevice::Client> client;
  ::Window win = 0;
  int originX = 0, originY = 0;
};

// The Mouse tab's canvas lies below the chart band: well below it, left of
// the mouse drawing and above the hint.
constexpr int kTrailY = 590;

TEST_F(TestingWindowX11, DevicePointerDrawsTheMouseTab) {
  const ui::Palette& p = theme->Palette;
  // A stroke of relative moves along a row of the canvas leaves the trail.
  pointerTo(60, kTrailY);
  for (int i = 0; i < 30; i++) ASSERT_TRUE(client->Send(le16(protocol::OpcodeMove, 8, 0)));
  EXPECT_TRUE(eventually([&] { return !pixel(160, kTrailY).near(p.Surface, 20); }))
      << "no trail where the pointer went";
  snapshot("x11-mouse-trail");
  // Once the pointer rests the trail fades out within a second.
  EXPECT_TRUE(eventually([&] { return pixel(160, kTrailY).near(p.Surface); }));

  // The canvas starts where the band's BgLight gives way to Surface; the
  // drawn mouse and the scroll indicator follow from the canvas's size.
  int top = 100;
  while (top < 600 && !pixel(2, top).near(p.Surface, 2)) top++;
  ASSERT_LT(top, 600);
  const int ch = static_cast<int>(ui::TestingWindowHeight) - top;
  const ui::mouseMetrics m = ui::computeMouseMetrics({static_cast<int>(ui::TestingWindowWidth), ch});
  const float left = (ui::TestingWindowWidth - (m.gap + m.mouseW + 2 * m.scrollR)) / 2;
  const float cy = static_cast<float>(top) + ch / 2.0f;
  const float mouseTop = cy - m.mouseH / 2;
  const int buttonX = static_cast<int>(left + m.mouseW / 4);
  const int buttonY = static_cast<int>(mouseTop + 0.3f * m.mouseH);
  const rgb idle = pixel(buttonX, buttonY);
  EXPECT_TRUE(idle.near(p.Separator, 3));  // the body's fill

  // The left button lights the drawn mouse's left half while it is held.
  ASSERT_TRUE(client->Send(btn(1, true)));
  EXPECT_TRUE(eventually([&] { return !pixel(buttonX, buttonY).near(p.Separator, 3); })) << "button not lit";
  snapshot("x11-mouse-button");
  ASSERT_TRUE(client->Send(btn(1, false)));
  EXPECT_TRUE(eventually([&] { return pixel(buttonX, buttonY).near(p.Separator, 3); }));

  // The wheel draws an arrow from the indicator's centre, up or down.
  const int sx = static_cast<int>(left + m.mouseW + m.gap + m.scrollR);
  const int above = static_cast<int>(cy - 0.5f * m.scrollR), below = static_cast<int>(cy + 0.5f * m.scrollR);
  EXPECT_TRUE(pixel(sx, above).near(p.Surface, 3));
  ASSERT_TRUE(client->Send(scroll(-360)));
  EXPECT_TRUE(eventually([&] {
    return pixel(sx, above).near(p.Primary, 40) || pixel(sx, below).near(p.Primary, 40);
  })) << "no scroll arrow";
  snapshot("x11-mouse-scroll");
}

TEST_F(TestingWindowX11, DeviceKeysShowOnTheKeysTab) {
  const ui::Palette& p = theme->Palette;
  const ui::keysTabColors k = ui::keysColorsFor(*theme);
  clickTab(1);
  // The band is empty: BgLight where the first pill will be.
  EXPECT_TRUE(eventually([&] { return pixel(18, 70).near(p.BgLight, 3); }));
  ASSERT_TRUE(client->Send(key(30, true)));  // A
  // The pill's fill over the band, the log's first row.
  EXPECT_TRUE(eventually([&] { return !pixel(18, 70).near(p.BgLight, 3); })) << "no pill";
  snapshot("x11-keys-held");
  ASSERT_TRUE(client->Send(key(30, false)));
  EXPECT_TRUE(eventually([&] { return pixel(18, 70).near(p.BgLight, 3); })) << "the pill stayed";
  (void)k;
  const auto snap = models.keys.Snapshot();
  EXPECT_GE(snap.TotalEvents, 2);
  snapshot("x11-keys-log");
}

// Pen events handed to the window draw the trail on the Pencil canvas and
// move the gauges of the band above it.
TEST_F(TestingWindowX11, PenEventsDrawOnThePencilCanvasAndMoveTheGauges) {
  const ui::Palette& p = theme->Palette;
  clickTab(3);
  // The band's Primary before any pen: its chart is empty, the bar has no
  // fill and the dial's arrow is the only one.
  int top = 100;
  ASSERT_TRUE(eventually([&] {
    top = 100;
    while (top < 600 && !pixel(2, top).near(p.Surface, 2)) top++;
    return top < 600;
  }));
  const int bandBefore = count(p.Primary, 45, top);
  constexpr int kRow = 500;
  pen(ruvo::pointer::Move, 100, kRow, false, 0);
  pen(ruvo::pointer::Press, 100, kRow, true, 0.8f);
  for (int x = 110; x <= 400; x += 10) pen(ruvo::pointer::Move, static_cast<float>(x), kRow, true, 0.8f);
  // The trail crosses the canvas where the pen went, in its hues (the pen's
  // tilt shadow is grey). It fades within seconds of each sample, and a
  // loaded machine may draw the next frame later than that: the pen keeps
  // drawing over the spot until it shows.
  EXPECT_TRUE(eventually([&] {
    pen(ruvo::pointer::Move, 200, kRow, true, 0.8f);
    pen(ruvo::pointer::Move, 300, kRow, true, 0.8f);
    const rgb c = pixel(250, kRow);
    return std::max({c.r, c.g, c.b}) - std::min({c.r, c.g, c.b}) > 60;
  })) << "no trail";
  // The pressure bar fills and the tilt plane shows an arrow. The pen stays
  // on the canvas meanwhile: whatever the window may hear of its pointers
  // in a slow run (a cancel empties the bar), the latest sample is shown.
  EXPECT_TRUE(eventually([&] {
    pen(ruvo::pointer::Move, 400, kRow, true, 0.8f);
    return count(p.Primary, 45, top) > bandBefore + 500;
  })) << "gauges did not move: "
      << count(p.Primary, 45, top) << " vs " << bandBefore;
  snapshot("x11-pencil");
  pen(ruvo::pointer::Release, 400, kRow, false, 0);
}

// Controller messages of the device reach the Gamepad tab through the hub:
// the pressed button is drawn in the accent colour.
TEST_F(TestingWindowX11, GamepadMessagesLightTheController) {
  const ui::Palette& p = theme->Palette;
  // The first message registers the device's controller.
  ASSERT_TRUE(client->Send(base::Bytes{protocol::OpcodeGamepadAxis, 0, 0, 0}));
  clickTab(2);
  EXPECT_TRUE(eventually([&] { return count(p.Primary, 45, 640) == 0; })) << count(p.Primary, 45, 640);
  ASSERT_TRUE(client->Send(base::Bytes{protocol::OpcodeGamepadBtn, 0, 1}));  // A
  // A's disc (radius 11 design units) lights up right of the middle.
  EXPECT_TRUE(eventually([&] { return count(p.Primary, 45, 640, 12) > 150; }))
      << count(p.Primary, 45, 640, 12);
  snapshot("x11-gamepad");
  ASSERT_TRUE(client->Send(base::Bytes{protocol::OpcodeGamepadBtn, 0, 0}));
  EXPECT_TRUE(eventually([&] { return count(p.Primary, 45, 640, 12) == 0; }));
}

// Reopened with the one connected device in gamepad mode, the window opens
// on the Gamepad tab; what was typed while the first window was open is gone
// with it.
TEST_F(TestingWindowX11, ReopeningChoosesTheTabAndForgetsTheKeys) {
  ASSERT_TRUE(client->Send(key(30, true)));
  ASSERT_TRUE(client->Send(key(30, false)));
  ASSERT_TRUE(eventually([&] { return models.keys.Snapshot().TotalEvents >= 2; }));
  ASSERT_TRUE(client->Send(simdevice::ModeSwitchMessage(2)));
  ASSERT_TRUE(
      eventually([&] { return connectedInputModes(app->srv->Devices()) == std::vector<uint8_t>{2}; }));

  auto w = registry->Get(ui::WindowTesting);
  ASSERT_NE(w, nullptr);
  (void)w->Perform(ruvo::system::ActionClose);
  w.reset();
  ASSERT_TRUE(eventually([&] { return !registry->IsOpen(ui::WindowTesting); }));
  // Until its X window is gone too, it could be taken for the new one.
  ASSERT_TRUE(eventually([&] { return !viewable(win); }));
  EXPECT_EQ(models.keys.Snapshot().TotalEvents, 0);
  EXPECT_TRUE(models.keys.Snapshot().Log.empty());
  // Keys typed while no testing window is open are not recorded.
  ASSERT_TRUE(client->Send(key(31, true)));
  ASSERT_TRUE(client->Send(key(31, false)));
  // The PONG shows that both were handled before the window opens again.
  ASSERT_TRUE(client->Send(simdevice::PingMessage(1)));
  ASSERT_TRUE(client->RecvOpcode(protocol::OpcodePong, 10s));

  openTestingWindow(runtime, models, [this] { return connectedInputModes(app->srv->Devices()); });
  win = conn->find("Input Testing");
  ASSERT_NE(win, 0u);
  const int x = 8 + 191 * 2 + 95;
  EXPECT_TRUE(eventually([&] {
    for (int y = 25; y < 50; y++)
      if (pixel(x, y).near(theme->Palette.Primary, 12)) return true;
    return false;
  })) << "not on the Gamepad tab";
  EXPECT_EQ(models.keys.Snapshot().TotalEvents, 0);
}

}  // namespace
}  // namespace kavrin
