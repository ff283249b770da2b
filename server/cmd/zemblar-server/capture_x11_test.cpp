// The capture hand-over on an X server of the test's own, many times over in
// one process: a device enters and leaves pencil mode while the device
// server's capture task reads the screen, warm-ups and display lists open
// connections of their own, and stops close the capture. Every connection
// must stay with the thread that uses it and end before it is freed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "base/log.h"
#include "server/cmd/zemblar-server/capture.h"
#include "server/internal/config/testing.h"
#include "server/internal/protocol/protocol.h"
#include "server/internal/screen/screen.h"
#include "server/internal/server/server.h"
#include "tests/simdevice/client.h"
#include "tests/simdevice/screen.h"
#include "tests/simdevice/simdevice.h"
#include "tests/xvfb/xvfb.h"

// clang-format off
#include <X11/Xlib.h>
// clang-format on

namespace kavrin {
namespace {

using namespace std::chrono_literals;

// As the program does first: before any thread or other Xlib call.
const bool xThreads = XInitThreads() != 0;

constexpr int kRounds = 30;

base::Bytes pingMessage(uint8_t n) { return base::Bytes{protocol::OpcodePing, n, 0, 0, 0, 0, 0, 0, 0}; }

TEST(CaptureX11Stress, PencilModeHandOversRaceCapturesWarmUpsAndStops) {
  ASSERT_TRUE(xThreads);
  ::kavrin::testing::PrivateXServer xvfb(640, 480);
  ASSERT_FALSE(xvfb.name().empty()) << "Xvfb did not start";
  setenv("DISPLAY", xvfb.name().c_str(), 1);
  base::log::Capture quiet;

  config::testing::TempDir dir;
  auto cfg = config::Load({config::WithPath(dir / "server.json")});
  ASSERT_TRUE(cfg) << cfg.error().message();
  std::unique_ptr<server::Server> srv;
  CaptureEnv env;
  env.replaceScreen = [&](std::shared_ptr<screen::Backend> b) { srv->ReplaceScreen(std::move(b)); };
  env.devices = [&] { return srv->Devices(); };
  env.captureDisplay = [] { return std::string(); };
  env.setCaptureDisplay = [](std::string_view) { return base::Result<void>(); };
  auto capture = std::make_unique<ScreenCapture>(env);

  // The hub's answers to mode switches, as the program wires them.
  server::EventCallbacks ev;
  ev.OnModeSwitch = [&](const std::string&, uint8_t mode) {
    if (mode == kInputModePencil) {
      capture->startScreenCapture();
    } else {
      capture->stopScreenCaptureUnlessPencil();
    }
  };
  ev.OnDeviceConnected = [&](const std::string&) { capture->startWarmUp(); };
  auto made = server::Server::New(**cfg, nullptr, nullptr, nullptr, ev);
  ASSERT_TRUE(made) << made.error().message();
  srv = std::move(*made);
  ASSERT_TRUE(srv->StartListening(0));
  auto id = simdevice::Register(**cfg);
  ASSERT_TRUE(id) << id.error().message();
  auto c = simdevice::Client::New(*id, base::NetAddr::IPv4({127, 0, 0, 1}, srv->LocalAddr().port()));
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->Connect());
  ASSERT_TRUE((*c)->RecvOpcode(protocol::OpcodeServerCaps));

  // Beside the device: connections that come and go on other threads.
  std::atomic<bool> done{false};
  std::thread others([&] {
    while (!done.load()) {
      (void)screen::Displays();
      (void)screen::Warm();
      capture->startWarmUp();
    }
  });

  for (int round = 0; round < kRounds; round++) {
    SCOPED_TRACE(round);
    ASSERT_TRUE((*c)->Send(simdevice::ModeSwitchMessage(kInputModePencil)));
    ASSERT_TRUE((*c)->Send(simdevice::WatchMessage(0, 0, 0, 0, 2, 2, uint16_t(round + 1))));
    if (round % 3 == 0) {
      // Let the capture task run against this backend before it goes.
      ASSERT_TRUE((*c)->RecvOpcode(protocol::OpcodeScreenTile, 10s));
    }
    ASSERT_TRUE((*c)->Send(simdevice::ModeSwitchMessage(0)));
    if (round % 2 == 0) capture->stopScreenCapture();
    ASSERT_TRUE((*c)->Send(pingMessage(uint8_t(round))));
    ASSERT_TRUE((*c)->RecvOpcode(protocol::OpcodePong, 10s));
  }
  done = true;
  others.join();
  capture->waitIdle();
  EXPECT_FALSE(capture->currentBackend());
  EXPECT_FALSE(srv->screenBackend());

  (*c)->Close();
  srv->StopListening();
  (void)srv->Close();
  capture.reset();
}

}  // namespace
}  // namespace kavrin
