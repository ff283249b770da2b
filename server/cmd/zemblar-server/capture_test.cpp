// The screen capture's lifecycle with fake backends: displays chosen, opened, replaced and closed.
#include "server/cmd/zemblar-server/capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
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

// The main window offers to change the shared screen only while a capture
// runs: it is asked to redraw once the server has a capture opened on a task
// of its own, at the first attempt or at the retry after a failure.
TEST_F(CaptureTest, TheMainWindowIsRedrawnWhenAnOpenedCaptureIsHandedOver) {
  for (int failures : {0, 1}) {
    SCOPED_TRACE(failures);
    FakeWorld w;
    CaptureEnv env = w.env();
    env.refreshConfigWindow = [&w] { w.journal.add("refresh"); };
    ScreenCapture c(env);
    w.failOpens = failures;
    w.setMode("dev-a", 3);
    c.startScreenCapture();
    c.waitIdle();
    if (failures > 0) {
      w.clock.Advance(screenRetryCooldown);
      c.waitIdle();
    }
    const std::string name = "b" + std::to_string(failures + 1);
    EXPECT_EQ(w.journal.events(), (Events{"replace:" + name, "refresh"}));
  }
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
// check and its stop are one step, so capture ends up on. The entering
// device's mode is recorded right after the leaving side read the list, and
// its start is issued before that stop has moved on.
TEST_F(CaptureTest, EnteringPencilModeDuringALeavingStopKeepsCapture) {
  std::unique_ptr<ScreenCapture> c;
  CaptureEnv env = world.env();
  std::atomic<bool> once{false};
  std::thread entering;
  env.devices = [&, inner = env.devices] {
    auto list = inner();
    if (!once.exchange(true)) {
      world.setMode("dev-b", 3);
      std::promise<void> issuing;
      entering = std::thread([&] {
        issuing.set_value();
        c->startScreenCapture();
      });
      issuing.get_future().wait();
    }
    return list;
  };
  c = std::make_unique<ScreenCapture>(env);
  world.setMode("dev-a", 0);
  c->stopScreenCaptureUnlessPencil();
  entering.join();
  c->waitIdle();
  EXPECT_EQ(world.journal.events(), (Events{"replace:none", "replace:b1"}));
  EXPECT_TRUE(c->currentBackend());
  EXPECT_EQ(world.serverScreen(), c->currentBackend());
}

// A display picked while capture is on, and the last pencil device leaving
// while its backend opens: the new backend is closed, never installed.
TEST_F(CaptureTest, ADisplayPickedWhileCaptureStopsIsNotInstalled) {
  base::log::Capture logs;
  auto c = started();
  world.journal.clear();
  world.gate.hold();
  bool selected = false;
  std::thread picker([&] { selected = c->selectCaptureDisplay("DP-2"); });
  world.gate.waitArrived(2);
  world.setMode("dev-a", 0);
  c->stopScreenCaptureUnlessPencil();
  world.gate.release();
  picker.join();
  c->waitIdle();

  EXPECT_TRUE(selected);
  EXPECT_EQ(world.storedDisplay(), "DP-2") << "kept for the next start";
  EXPECT_EQ(world.journal.events(), (Events{"replace:none", "close:b1", "close:b2"}));
  EXPECT_TRUE(logs.Has(base::log::Level::kInfo, "screen: backend superseded before publish; dropping"));
  EXPECT_FALSE(c->currentBackend());
  EXPECT_FALSE(world.serverScreen());
  EXPECT_EQ(world.counters.live, 0);
}

// An open superseded by a stop closes its backend and starts again only for a
// device still in pencil mode, checked when it starts: the last device leaving
// while that backend closes leaves capture off.
TEST_F(CaptureTest, ASupersededOpenRestartsOnlyForADeviceStillInPencilMode) {
  for (bool leaves : {true, false}) {
    SCOPED_TRACE(leaves ? "the device leaves pencil mode during the close" : "the device stays");
    FakeWorld w;
    auto c = std::make_unique<ScreenCapture>(w.env());
    w.setMode("dev-a", 3);
    w.gate.hold();
    c->startScreenCapture();
    w.gate.waitArrived(1);
    c->stopScreenCapture();  // supersedes the open while dev-a is in pencil mode
    w.journal.onAdd = [&](const std::string& e) {
      if (e != "close:b1" || !leaves) return;
      w.setMode("dev-a", 0);
      c->stopScreenCaptureUnlessPencil();
    };
    w.gate.release();
    c->waitIdle();
    w.journal.onAdd = nullptr;

    EXPECT_EQ(w.counters.opened, leaves ? 1 : 2);
    EXPECT_EQ(bool(c->currentBackend()), !leaves);
    EXPECT_EQ(w.serverScreen(), c->currentBackend());
    EXPECT_EQ(w.counters.live, leaves ? 0 : 1);
  }
}

// The Part's case of a replacement while the lazy open is in flight: the
// open's backend is closed on arrival, and the picked one stays.
TEST_F(CaptureTest, AReplacementWhileAnOpenIsInFlightClosesTheOpensResult) {
  base::log::Capture logs;
  testing::OpenGate startGate;
  startGate.hold();
  CaptureEnv env = world.env();
  env.newScreenBackend = [&, inner = env.newScreenBackend](const screen::Options& o) {
    if (o.DisplayID.empty()) startGate.pass();
    return inner(o);
  };
  ScreenCapture c(env);
  world.setMode("dev-a", 3);
  c.startScreenCapture();
  startGate.waitArrived(1);
  EXPECT_TRUE(c.selectCaptureDisplay("DP-2"));
  startGate.release();
  c.waitIdle();

  EXPECT_EQ(world.journal.events(), (Events{"replace:b1", "close:b2"}));
  EXPECT_EQ(nameOf(c.currentBackend()), "b1");
  EXPECT_EQ(world.serverScreen(), c.currentBackend());
  EXPECT_EQ(world.counters.live, 1);
  EXPECT_TRUE(logs.Has(base::log::Level::kInfo, "screen: backend superseded before publish; dropping"));
  EXPECT_FALSE(logs.Has("screen: restarting capture (still in pencil mode)"));
}

// A stop while Reshare runs: the backend Reshare works on is closed only once
// it has returned, and the re-shared backend is closed, not installed.
TEST_F(CaptureTest, AStopDuringAReshareIsNotUndone) {
  world.kind = FakeWorld::Kind::kIdent;
  auto c = started();
  auto first = std::dynamic_pointer_cast<testing::IdentBackend>(c->currentBackend());
  ASSERT_TRUE(first);
  world.journal.clear();
  world.reshareGate.hold();
  int toasts = 0;
  std::thread presser([&] { c->cycleScreen([&](const std::string&, bool) { ++toasts; }); });
  world.reshareGate.waitArrived(1);
  world.setMode("dev-a", 0);
  c->stopScreenCaptureUnlessPencil();
  EXPECT_FALSE(first->closed) << "closed under a running Reshare";
  world.reshareGate.release();
  presser.join();

  EXPECT_FALSE(first->resharedClosed);
  EXPECT_EQ(world.journal.events(), (Events{"replace:none", "close:b1", "close:b1+"}));
  EXPECT_FALSE(c->currentBackend());
  EXPECT_FALSE(world.serverScreen());
  EXPECT_EQ(world.counters.live, 0);
  EXPECT_EQ(toasts, 0);
  EXPECT_EQ(world.storedDisplay(), "") << "the re-shared display is not remembered";
}

// The retry may fire just as capture came on or began to open (a fired timer
// is only dropped at the next arm or cancel): it does nothing then.
TEST_F(CaptureTest, ARetryDueWhileCaptureIsOnOrStartingDoesNothing) {
  for (bool starting : {false, true}) {
    SCOPED_TRACE(starting ? "starting" : "on");
    FakeWorld w;
    std::function<void()> due;
    CaptureEnv env = w.env();
    env.retryAfter = [&](base::Duration, std::function<void()> work) {
      due = std::move(work);
      return w.clock.AfterFunc(std::chrono::hours(1), [] {});
    };
    ScreenCapture c(env);
    w.failOpens = 1;
    w.setMode("dev-a", 3);
    c.startScreenCapture();
    c.waitIdle();
    ASSERT_TRUE(due);
    w.clock.Advance(screenRetryCooldown);
    if (starting) w.gate.hold();
    c.startScreenCapture();
    if (starting) {
      w.gate.waitArrived(2);
    } else {
      c.waitIdle();
    }

    base::log::Capture logs;
    due();  // the retry's work, on this task
    EXPECT_FALSE(logs.Has("screen: retrying capture now the cooldown has passed"));
    EXPECT_FALSE(logs.Has("screen: the capture retry came due with nobody in pencil mode; dropping it"));
    w.gate.release();
    c.waitIdle();
    EXPECT_EQ(w.counters.opened, 2);
    EXPECT_EQ(w.counters.live, 1);
  }
}

TEST_F(CaptureTest, WarmUpLogsItsOutcome) {
  struct Case {
    const char* name;
    base::Result<bool> result;
    base::log::Level level;
    const char* msg;  // none: nothing is logged
    const char* attr;
    const char* value;
  } cases[] = {
      {"warmed", true, base::log::Level::kInfo, "screen: capture warmed", "took", "3ms"},
      {"nothing to warm", false, base::log::Level::kInfo, nullptr, nullptr, nullptr},
      {"error", base::Fail("capture: no display"), base::log::Level::kDebug,
       "screen: capture warm-up skipped", "error", "capture: no display"},
  };
  base::log::Level was = base::log::GetLevel();
  base::log::SetLevel(base::log::Level::kDebug);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeWorld w;
    int runs = 0;
    CaptureEnv env = w.env();
    env.warmScreen = [&]() -> base::Result<bool> {
      ++runs;
      w.clock.Advance(std::chrono::microseconds(3200));
      return tc.result;
    };
    ScreenCapture c(env);
    base::log::Capture logs;
    c.warmScreenCapture();
    if (!tc.msg) {
      EXPECT_FALSE(logs.Has("screen: capture warmed"));
      EXPECT_FALSE(logs.Has("screen: capture warm-up skipped"));
    } else {
      auto r = logs.Find(tc.msg);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->level, tc.level);
      EXPECT_EQ(base::log::Capture::AttrOf(*r, tc.attr), tc.value);
    }
    // Whatever the outcome the gate is let go: held back within 30 s, open after.
    c.warmScreenCapture();
    EXPECT_EQ(runs, 1);
    w.clock.Advance(warmCooldown);
    c.warmScreenCapture();
    EXPECT_EQ(runs, 2);
  }
  base::log::SetLevel(was);
}

// A display picked between the hand-over of a new backend and the start of
// its watch: the superseded backend is never watched.
TEST_F(CaptureTest, AReplacementBeforeTheWatchStartsLeavesTheOldBackendUnwatched) {
  base::log::Capture logs;
  world.kind = FakeWorld::Kind::kWatched;
  CaptureEnv env = world.env();
  testing::OpenGate handedOver;
  handedOver.hold();
  std::atomic<bool> first{true};
  env.replaceScreen = [&, inner = env.replaceScreen](std::shared_ptr<screen::Backend> b) {
    inner(b);
    if (b && first.exchange(false)) handedOver.pass();
  };
  auto c = std::make_unique<ScreenCapture>(env);
  world.setMode("dev-a", 3);
  c->startScreenCapture();
  handedOver.waitArrived(1);
  auto b1 = c->currentBackend();
  bool selected = false;
  std::thread picker([&] { selected = c->selectCaptureDisplay("DP-2"); });
  // The replacement takes b1 out at once, then waits for the hand-over in progress.
  while (c->currentBackend() == b1) std::this_thread::yield();
  handedOver.release();
  picker.join();
  c->waitIdle();
  EXPECT_EQ(world.journal.events(), (Events{"replace:b1", "replace:b2", "close:b1"}));
  c.reset();  // waits for the watchers

  EXPECT_TRUE(selected);
  EXPECT_TRUE(logs.Has(base::log::Level::kInfo, "screen: backend superseded before watch; not watching"));
  EXPECT_EQ(world.watchGate.arrivedCount(), 1) << "only b2 is watched";
}

// The stream ends just as a stop takes the backend out: the watcher, woken by
// the end, finds the backend no longer current and leaves it to the stop.
TEST_F(CaptureTest, AStreamEndingOnAStoppedBackendIsIgnored) {
  base::log::Capture logs;
  world.kind = FakeWorld::Kind::kWatched;
  world.watchGate.hold();
  auto c = make();
  world.setMode("dev-a", 3);
  c->startScreenCapture();
  world.watchGate.waitArrived(1);
  c->waitIdle();
  auto b1 = std::dynamic_pointer_cast<testing::WatchedBackend>(c->currentBackend());
  ASSERT_TRUE(b1);
  b1->died->Close();
  world.setMode("dev-a", 0);
  c->stopScreenCaptureUnlessPencil();
  world.watchGate.release();
  c.reset();  // waits for the watcher

  EXPECT_TRUE(logs.Has(base::log::Level::kInfo, "screen: stream died on a superseded backend; ignoring"));
  EXPECT_FALSE(logs.Has("screen: stream died externally, cleaning up"));
  EXPECT_EQ(world.journal.events(), (Events{"replace:b1", "replace:none", "close:b1"}));
  EXPECT_EQ(world.counters.opened, 1);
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
