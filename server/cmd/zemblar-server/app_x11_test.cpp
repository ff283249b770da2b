// The hub with the real device server and the real capture backend on an X
// display of the test's own: a simulated device that enters pencil mode and
// watches the screen gets the screen's configuration and tiles; when it
// leaves pencil mode the capture is closed and the server has no screen.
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

}  // namespace
}  // namespace kavrin
