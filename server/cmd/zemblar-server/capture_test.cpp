#include "server/cmd/zemblar-server/capture.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "server/cmd/zemblar-server/capture_testing.h"

namespace kavrin {
namespace {

using Events = std::vector<std::string>;
using testing::FakeWorld;

class CaptureTest : public ::testing::Test {
 protected:
  std::unique_ptr<ScreenCapture> make() { return std::make_unique<ScreenCapture>(world.env()); }
  // Capture on, from a device in pencil mode.
  std::unique_ptr<ScreenCapture> started() {
    auto c = make();
    world.setMode("dev-a", 3);
    c->startScreenCapture();
    c->waitIdle();
    return c;
  }
  static std::string nameOf(const std::shared_ptr<screen::Backend>& b) {
    auto* fb = dynamic_cast<testing::FakeBackend*>(b.get());
    return fb ? fb->name : "none";
  }

  FakeWorld world;
};

TEST_F(CaptureTest, OpensTheStoredDisplay) {
  ASSERT_TRUE(world.env().setCaptureDisplay("HDMI-1"));
  auto c = started();
  EXPECT_EQ(world.opensFor(), Events{"HDMI-1"});
}

TEST_F(CaptureTest, SelectingADisplayWhileOffOnlyStoresIt) {
  auto c = make();
  EXPECT_TRUE(c->selectCaptureDisplay("DP-2"));
  EXPECT_EQ(world.storedDisplay(), "DP-2");
  EXPECT_EQ(world.counters.opened, 0);
  EXPECT_TRUE(world.journal.events().empty());
}

TEST_F(CaptureTest, SelectingADisplayWhileOnReplacesTheBackend) {
  base::log::Capture logs;
  auto c = started();
  world.journal.clear();
  EXPECT_TRUE(c->selectCaptureDisplay("DP-2"));
  EXPECT_EQ(world.storedDisplay(), "DP-2");
  EXPECT_EQ(world.opensFor(), (Events{"", "DP-2"}));
  // The server has the new backend before the old one is closed.
  EXPECT_EQ(world.journal.events(), (Events{"replace:b2", "close:b1"}));
  EXPECT_EQ(nameOf(c->currentBackend()), "b2");
  EXPECT_TRUE(logs.Has(base::log::Level::kInfo, "screen backend replaced"));
}

TEST_F(CaptureTest, ADisplayThatCannotBeOpenedKeepsTheOldOne) {
  base::log::Capture logs;
  ASSERT_TRUE(world.env().setCaptureDisplay("eDP-1"));
  auto c = started();
  world.journal.clear();
  world.failOpens = 1;
  EXPECT_FALSE(c->selectCaptureDisplay("DP-2"));
  EXPECT_EQ(world.storedDisplay(), "eDP-1");
  EXPECT_EQ(nameOf(c->currentBackend()), "b1");
  EXPECT_TRUE(world.journal.events().empty());
  EXPECT_TRUE(logs.Has(base::log::Level::kError, "could not capture the selected display"));
  EXPECT_EQ(world.noticesShown(), Events{"kavrin could not capture that display"});
}

TEST_F(CaptureTest, AnUnsavedDisplayIsStillUsedAndTheUserTold) {
  base::log::Capture logs;
  auto c = started();
  world.saveFails = true;
  EXPECT_TRUE(c->selectCaptureDisplay("DP-2"));
  EXPECT_EQ(nameOf(c->currentBackend()), "b2");
  EXPECT_TRUE(logs.Has(base::log::Level::kError, "could not save the capture display"));
  EXPECT_EQ(world.noticesShown(), Events{"kavrin could not save the capture display"});
}

TEST_F(CaptureTest, CapturedDisplay) {
  const std::vector<screen::Display> two = {{"eDP-1", "Built-in", 0, 0, 1920, 1080, true},
                                            {"HDMI-1", "Monitor", 1920, 0, 2560, 1440, false}};
  const std::vector<screen::Display> noPrimary = {{"HDMI-1", "Monitor", 0, 0, 2560, 1440, false}};
  struct Case {
    const char* name;
    bool on;             // capture on, with a backend that names its display
    std::string stored;  // capture_display
    std::vector<screen::Display> displays;
    std::string want;
  } cases[] = {
      {"the backend's display", true, "eDP-1", two, "HDMI-1"},
      {"the stored display while off", false, "HDMI-1", two, "HDMI-1"},
      {"stored display unplugged: the primary", false, "DP-9", two, "eDP-1"},
      {"nothing stored: the primary", false, "", two, "eDP-1"},
      {"no primary attached", false, "DP-9", noPrimary, ""},
      {"no displays", false, "HDMI-1", {}, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeWorld w;
    w.kind = FakeWorld::Kind::kIdent;
    ScreenCapture c(w.env());
    if (tc.on) {
      ASSERT_TRUE(w.env().setCaptureDisplay("HDMI-1"));
      w.setMode("dev-a", 3);
      c.startScreenCapture();
      c.waitIdle();
    }
    ASSERT_TRUE(w.env().setCaptureDisplay(tc.stored));
    EXPECT_EQ(c.capturedDisplayID(tc.displays), tc.want);
  }
}

TEST_F(CaptureTest, ReshareInPlace) {
  world.kind = FakeWorld::Kind::kIdent;
  ASSERT_TRUE(world.env().setCaptureDisplay("eDP-1"));
  auto c = started();
  world.journal.clear();
  std::vector<std::pair<std::string, bool>> toasts;
  auto toast = [&](const std::string& text, bool isError) { toasts.emplace_back(text, isError); };

  c->cycleScreen(toast);
  EXPECT_EQ(world.journal.events(), (Events{"replace:b1+", "close:b1"}));
  EXPECT_EQ(world.storedDisplay(), "HDMI-1") << "the new display is remembered";
  ASSERT_EQ(toasts.size(), 1u);
  EXPECT_EQ(toasts[0], std::make_pair(std::string("Screen changed"), false));

  auto* cur = dynamic_cast<testing::IdentBackend*>(c->currentBackend().get());
  ASSERT_TRUE(cur);
  cur->reshareFails = true;
  base::log::Capture logs;
  c->cycleScreen(toast);
  ASSERT_EQ(toasts.size(), 2u);
  EXPECT_EQ(toasts[1], std::make_pair(std::string("Screen selection failed"), true));
  EXPECT_TRUE(logs.Has(base::log::Level::kError, "reshare screen failed"));
  EXPECT_EQ(nameOf(c->currentBackend()), "b1+");

  cur->canReshare = false;
  c->cycleScreen(toast);
  EXPECT_EQ(toasts.size(), 2u) << "nothing to re-share: no toast";
}

TEST_F(CaptureTest, ReshareWithCaptureOffDoesNothing) {
  auto c = make();
  int toasts = 0;
  c->cycleScreen([&](const std::string&, bool) { ++toasts; });
  EXPECT_EQ(toasts, 0);
  EXPECT_TRUE(world.journal.events().empty());
}

TEST_F(CaptureTest, StreamThatDiesIsCleanedUpAndRestarted) {
  base::log::Capture logs;
  world.kind = FakeWorld::Kind::kWatched;
  auto c = started();
  auto first = std::dynamic_pointer_cast<testing::WatchedBackend>(c->currentBackend());
  ASSERT_TRUE(first);
  world.journal.clear();

  first->died->Close();
  // The watcher tears down and, with the device still in pencil mode, opens
  // again; the watcher itself is not a short task, so wait for its effects.
  world.journal.waitFor(3);
  c->waitIdle();
  EXPECT_EQ(world.journal.events(), (Events{"replace:none", "close:b1", "replace:b2"}));
  EXPECT_TRUE(logs.Has(base::log::Level::kInfo, "screen: stream died externally, cleaning up"));
  EXPECT_TRUE(logs.Has(base::log::Level::kInfo, "screen: restarting capture (still in pencil mode)"));

  // A stop ends the new backend's watcher; its stream ending later is nobody's concern.
  auto second = std::dynamic_pointer_cast<testing::WatchedBackend>(c->currentBackend());
  ASSERT_TRUE(second);
  world.setMode("dev-a", 0);
  c->stopScreenCaptureUnlessPencil();
  c->waitIdle();
  second->died->Close();
  EXPECT_EQ(world.counters.live, 0);
}

TEST_F(CaptureTest, DestroyingWithAnOpenInFlightClosesIt) {
  world.gate.hold();
  {
    auto c = make();
    world.setMode("dev-a", 3);
    c->startScreenCapture();
    world.gate.waitArrived(1);
    std::thread releaser([&] { world.gate.release(); });
    c.reset();
    releaser.join();
  }
  EXPECT_EQ(world.counters.live, 0);
}

// A device entering pencil mode while another leaves it: the leaving side's
// check and its stop are one step, so capture ends up on.
TEST_F(CaptureTest, EnteringPencilModeDuringALeavingStopKeepsCapture) {
  std::unique_ptr<ScreenCapture> c;
  CaptureEnv env = world.env();
  std::thread entering;
  env.devices = [&, inner = env.devices] {
    auto list = inner();
    if (!entering.joinable()) {
      entering = std::thread([&] {
        world.setMode("dev-b", 3);
        c->startScreenCapture();
      });
    }
    return list;
  };
  c = std::make_unique<ScreenCapture>(env);
  world.setMode("dev-a", 0);
  c->stopScreenCaptureUnlessPencil();
  entering.join();
  c->waitIdle();
  EXPECT_TRUE(c->currentBackend());
  EXPECT_EQ(world.serverScreen(), c->currentBackend());
}

TEST_F(CaptureTest, RacingStartsAndStopsLeakNothing) {
  auto c = make();
  constexpr int kThreads = 6;
  constexpr int kRounds = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(t);
      for (int i = 0; i < kRounds; ++i) {
        switch (rng() % 3) {
          case 0:
            world.setMode("dev-" + std::to_string(t), 3);
            c->startScreenCapture();
            break;
          case 1:
            world.setMode("dev-" + std::to_string(t), 0);
            c->stopScreenCaptureUnlessPencil();
            break;
          default:
            c->stopScreenCapture();
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  c->waitIdle();

  // Whatever the interleaving: at most the one published backend is alive,
  // it is what the server holds, and nothing closed was ever handed over.
  auto cur = c->currentBackend();
  EXPECT_EQ(world.counters.live, cur ? 1 : 0);
  EXPECT_EQ(world.serverScreen(), cur);
  EXPECT_EQ(world.publishedClosed, 0);
  EXPECT_GT(world.counters.opened, 0);

  c->stopScreenCapture();
  c->waitIdle();
  EXPECT_EQ(world.counters.live, 0);
  EXPECT_FALSE(world.serverScreen());
}

}  // namespace
}  // namespace kavrin
