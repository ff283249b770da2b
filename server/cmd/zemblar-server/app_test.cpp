// The hub's capture for pencil mode: when capture starts, lasts and is tried again.
#include "server/cmd/zemblar-server/app.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/text.h"
#include "server/cmd/zemblar-server/capture_testing.h"
#include "server/internal/config/testing.h"

namespace kavrin {
namespace {

using namespace std::chrono_literals;
using Events = std::vector<std::string>;

// Drives a hub against a fake world of devices, screen backends and clock, and judges capture by
// its effects: the journal of hand-overs and closes, the counts of opened and live backends, the
// clock's waiters and the log. The helpers put a device's new state in the world, call the hub's
// handler and wait until capture is idle, so the checks after them see a settled result. Mode 3 is
// pencil mode. Tests that need an open still in flight call the handlers directly and hold the
// open at a gate. Cooldowns pass when a test advances the clock.
class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = config::Load({config::WithPath(dir / "server.json")});
    ASSERT_TRUE(c) << c.error().message();
    cfg = std::move(*c);
    app = std::make_unique<App>(*cfg, world.env());
  }
  // The hub goes first, while the settings and the world it was built on still exist.
  void TearDown() override { app.reset(); }

  // A device's MODE_SWITCH as the server delivers it: the mode is recorded
  // first, then the hub is told.
  void modeSwitch(const std::string& id, uint8_t mode) {
    world.setMode(id, mode);
    app->onModeSwitch(id, mode);
    app->capture.waitIdle();
  }
  void disconnect(const std::string& id) {
    world.remove(id);
    // The device is already gone from the world here, so it no longer counts when the hub looks
    // for devices still in pencil mode.
    app->onDeviceDisconnected(id);
    app->capture.waitIdle();
  }

  config::testing::TempDir dir;
  std::unique_ptr<config::Manager> cfg;
  testing::FakeWorld world;
  std::unique_ptr<App> app;
};

TEST_F(AppTest, PencilModeStartsCaptureOnce) {
  base::log::Capture logs;
  modeSwitch("dev-a", 3);
  EXPECT_EQ(world.counters.opened, 1);
  // The whole journal is compared, so a stray close or a second hand-over would fail here too.
  EXPECT_EQ(world.journal.events(), Events{"replace:b1"});
  EXPECT_TRUE(logs.Has(base::log::Level::kInfo, "screen: starting capture (lazy init)"));
  EXPECT_TRUE(logs.Has(base::log::Level::kInfo, "screen: capture backend ready (lazy init)"));

  // Again from the same device, and from a second one: still the one backend.
  modeSwitch("dev-a", 3);
  modeSwitch("dev-b", 3);
  EXPECT_EQ(world.counters.opened, 1);
  EXPECT_EQ(world.counters.live, 1);
  EXPECT_EQ(world.journal.events(), Events{"replace:b1"});
}

TEST_F(AppTest, CaptureLastsUntilTheLastPencilDeviceLeaves) {
  struct Case {
    const char* name;
    bool byDisconnect;
  } cases[] = {{"mode switch", false}, {"disconnect", true}};
  // Both rounds run on the same hub, so the second also shows that capture starts afresh after a
  // full stop.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    modeSwitch("dev-a", 3);
    modeSwitch("dev-b", 3);
    // This reference keeps the backend object alive past its close, so its name can still be read
    // below.
    auto backend = app->capture.currentBackend();
    ASSERT_TRUE(backend);
    // Drops the start's own hand-over, leaving just what the departures cause.
    world.journal.clear();

    if (c.byDisconnect) {
      disconnect("dev-a");
    } else {
      modeSwitch("dev-a", 0);
    }
    EXPECT_EQ(app->capture.currentBackend(), backend) << "dev-b is still in pencil mode";
    EXPECT_TRUE(world.journal.events().empty());

    base::log::Capture logs;
    if (c.byDisconnect) {
      disconnect("dev-b");
    } else {
      // Mode 1 ends pencil mode just as mode 0 does for dev-a above.
      modeSwitch("dev-b", 1);
    }
    EXPECT_FALSE(app->capture.currentBackend());
    auto* fb = dynamic_cast<testing::FakeBackend*>(backend.get());
    // The server lets go of the backend before it is closed.
    EXPECT_EQ(world.journal.events(), (Events{"replace:none", "close:" + fb->name}));
    EXPECT_TRUE(logs.Has(base::log::Level::kInfo, "screen: capture stopped"));
    EXPECT_EQ(world.counters.live, 0);
    // After the mode switches both devices are still in the world; the next round must begin
    // without them.
    world.remove("dev-a");
    world.remove("dev-b");
  }
}

TEST_F(AppTest, FailedOpenWaitsOutTheCooldownWithOneRetry) {
  base::log::Capture logs;
  // Just the first open fails; the retry's open succeeds.
  world.failOpens = 1;
  modeSwitch("dev-a", 3);
  auto failed = logs.Find("screen capture failed");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->level, base::log::Level::kWarn);
  EXPECT_EQ(base::log::Capture::AttrOf(*failed, "retry_in"), "30s");
  EXPECT_EQ(world.clock.Waiters(), 1) << "one retry armed";

  // Within the cooldown: nothing is opened, and the retry is re-armed for the
  // rest of the 30 s, never doubled.
  world.clock.Advance(10500ms);
  modeSwitch("dev-b", 3);
  modeSwitch("dev-a", 3);
  // The count includes the failed open, so 1 means that neither switch tried another.
  EXPECT_EQ(world.counters.opened, 1);
  EXPECT_EQ(world.clock.Waiters(), 1);
  auto skipped = logs.Find("screen: skipping capture start (cooldown after failure)");
  ASSERT_TRUE(skipped);
  // 30 s less the 10.5 s gone leaves 19.5 s, which the log cuts down to whole seconds.
  EXPECT_EQ(base::log::Capture::AttrOf(*skipped, "retry_in"), "19s");

  // 10.5 s and 19.499 s make 29.999 s, one millisecond short of the retry.
  world.clock.Advance(19499ms);
  app->capture.waitIdle();
  EXPECT_EQ(world.counters.opened, 1) << "the retry is due at 30 s, not before";
  world.clock.Advance(1ms);
  app->capture.waitIdle();
  EXPECT_TRUE(logs.Has(base::log::Level::kInfo, "screen: retrying capture now the cooldown has passed"));
  EXPECT_EQ(world.counters.opened, 2);
  // The failed open used up the name b1, so the first backend handed over is b2.
  EXPECT_EQ(world.journal.events(), Events{"replace:b2"});
  EXPECT_EQ(world.clock.Waiters(), 0);
}

TEST_F(AppTest, RetryWithNobodyInPencilModeIsDropped) {
  base::log::Capture logs;
  world.failOpens = 1;
  modeSwitch("dev-a", 3);
  // The device left pencil mode without the hub hearing of it yet.
  world.setMode("dev-a", 0);
  // The retry does fire, but it looks at the devices' modes again before it opens anything.
  world.clock.Advance(screenRetryCooldown);
  app->capture.waitIdle();
  EXPECT_TRUE(logs.Has(base::log::Level::kInfo,
                       "screen: the capture retry came due with nobody in pencil mode; dropping it"));
  EXPECT_EQ(world.counters.opened, 1);
}

TEST_F(AppTest, LeavingPencilModeCancelsTheRetry) {
  world.failOpens = 1;
  modeSwitch("dev-a", 3);
  EXPECT_EQ(world.clock.Waiters(), 1);
  modeSwitch("dev-a", 0);
  // The stop itself takes the retry off the clock, with no time passing; advancing past the due
  // time then confirms that nothing opens.
  EXPECT_EQ(world.clock.Waiters(), 0);
  world.clock.Advance(screenRetryCooldown);
  app->capture.waitIdle();
  EXPECT_EQ(world.counters.opened, 1);
}

TEST_F(AppTest, BackendArrivingAfterAStopIsClosedUnpublished) {
  base::log::Capture logs;
  world.gate.hold();
  world.setMode("dev-a", 3);
  // Calls the handler directly: the helper's wait for idle could not end while the gate holds the
  // open.
  app->onModeSwitch("dev-a", 3);
  // The open has to be under way before the stop, or there would be no late backend to drop.
  world.gate.waitArrived(1);
  world.setMode("dev-a", 0);
  app->onModeSwitch("dev-a", 0);  // stops while the open is in flight
  world.gate.release();
  app->capture.waitIdle();

  // The stop clears the server's screen at once; b1 arrives later and is closed without ever being
  // handed over.
  EXPECT_EQ(world.journal.events(), (Events{"replace:none", "close:b1"}));
  EXPECT_TRUE(logs.Has(base::log::Level::kInfo, "screen: backend superseded before publish; dropping"));
  EXPECT_FALSE(app->capture.currentBackend());
  EXPECT_EQ(world.counters.live, 0);
}

// Pencil, another mode, pencil again, all while the first open runs: the
// second start is skipped as one is in flight, and that open comes back
// superseded by the stop; capture must still come on.
TEST_F(AppTest, PencilAgainWhileASupersededOpenRunsStillGetsCapture) {
  base::log::Capture logs;
  world.gate.hold();
  world.setMode("dev-a", 3);
  app->onModeSwitch("dev-a", 3);
  world.gate.waitArrived(1);
  world.setMode("dev-a", 0);
  app->onModeSwitch("dev-a", 0);
  world.setMode("dev-a", 3);
  app->onModeSwitch("dev-a", 3);
  world.gate.release();
  app->capture.waitIdle();

  // The stop's clearing comes first, then the late b1 is closed, and the restart that follows
  // publishes b2.
  EXPECT_EQ(world.journal.events(), (Events{"replace:none", "close:b1", "replace:b2"}));
  EXPECT_TRUE(logs.Has(base::log::Level::kInfo, "screen: restarting capture (still in pencil mode)"));
  auto cur = app->capture.currentBackend();
  ASSERT_TRUE(cur);
  EXPECT_EQ(world.serverScreen(), cur);
  EXPECT_EQ(world.counters.live, 1);
}

// A stop that falls between the publication's generation check and its
// hand-over to the server waits for the hand-over: the server ends with no
// screen and is never handed the backend that the stop closes.
TEST_F(AppTest, AStopDuringTheHandOverLeavesTheServerWithoutAScreen) {
  testing::OpenGate handing;
  handing.hold();
  CaptureEnv env = world.env();
  env.replaceScreen = [&handing, replace = env.replaceScreen](std::shared_ptr<screen::Backend> b) {
    // A null backend skips the gate, so the stop's own clearing of the screen is not held up.
    if (b) handing.pass();
    replace(std::move(b));
  };
  // Takes the place of the fixture's hub, so that hand-overs go through the gate.
  app = std::make_unique<App>(*cfg, env);
  world.setMode("dev-a", 3);
  app->onModeSwitch("dev-a", 3);
  handing.waitArrived(1);
  world.setMode("dev-a", 0);
  // Runs on a thread of its own because the stop may block until the hand-over ends, and that
  // needs the release below. Whether the stop gets in before or after the release, the expected
  // journal is the same.
  std::thread stop([&] { app->onModeSwitch("dev-a", 0); });
  handing.release();
  stop.join();
  app->capture.waitIdle();
  EXPECT_FALSE(world.serverScreen());
  EXPECT_EQ(world.publishedClosed, 0);
  EXPECT_EQ(world.journal.events(), (Events{"replace:b1", "replace:none", "close:b1"}));
  EXPECT_EQ(world.counters.live, 0);
}

TEST_F(AppTest, StopWithNothingRunningStillClearsTheServersScreen) {
  modeSwitch("dev-a", 0);
  // The clearing does not depend on a backend having run, so there is no close beside it.
  EXPECT_EQ(world.journal.events(), Events{"replace:none"});
}

TEST_F(AppTest, DisconnectRecordsLastSeenInLocalTime) {
  config::Device d;
  d.DeviceID = "dev-a";
  d.Name = "Tablet";
  ASSERT_TRUE(cfg->AddDevice(d));
  disconnect("dev-a");
  auto got = cfg->GetDevice("dev-a");
  ASSERT_TRUE(got);
  // The clock has not moved since the disconnect, so the same instant can be formatted here, cut
  // to whole seconds as the record is.
  EXPECT_EQ(got->LastSeen, base::FormatRFC3339(std::chrono::floor<std::chrono::seconds>(world.clock.Now())));
}

TEST_F(AppTest, DisconnectOfARevokedDeviceIsOnlyLogged) {
  base::log::Capture logs;
  // The device is never added to the settings, so recording its last-seen time fails, while its
  // capture starts as usual.
  modeSwitch("dev-a", 3);
  disconnect("dev-a");
  auto warn = logs.Find("could not record when the device was last seen");
  ASSERT_TRUE(warn);
  EXPECT_EQ(warn->level, base::log::Level::kWarn);
  EXPECT_EQ(base::log::Capture::AttrOf(*warn, "device_id"), "dev-a");
  EXPECT_EQ(base::log::Capture::AttrOf(*warn, "error"), "device not found: dev-a");
  EXPECT_FALSE(app->capture.currentBackend()) << "capture still stops";
}

TEST_F(AppTest, ConnectionsWarmUpAtMostOnceIn30Seconds) {
  app->onDeviceConnected("dev-a");
  app->capture.waitIdle();
  app->onDeviceConnected("dev-b");
  app->capture.waitIdle();
  EXPECT_EQ(world.warmRuns, 1);
  // Advancing by exactly the cooldown is enough; dev-b, connecting with no time passed, started no
  // second run.
  world.clock.Advance(warmCooldown);
  app->onDeviceConnected("dev-c");
  app->capture.waitIdle();
  EXPECT_EQ(world.warmRuns, 2);
}

TEST_F(AppTest, CallbacksReachTheHandlers) {
  auto ev = app->eventCallbacks();
  // Calling an empty std::function throws, so all three are checked before use.
  ASSERT_TRUE(ev.OnModeSwitch && ev.OnDeviceDisconnected && ev.OnDeviceConnected);
  world.setMode("dev-a", 3);
  ev.OnModeSwitch("dev-a", 3);
  app->capture.waitIdle();
  EXPECT_TRUE(app->capture.currentBackend());
  world.remove("dev-a");
  ev.OnDeviceDisconnected("dev-a");
  app->capture.waitIdle();
  EXPECT_FALSE(app->capture.currentBackend());
}

}  // namespace
}  // namespace kavrin
