#include <gtest/gtest.h>

#include "base/threadset_testing.h"
#include "server/internal/server/dispatch_testing.h"

namespace kavrin::server {
namespace {

using namespace std::chrono_literals;
using base::log::Level;
using Strings = std::vector<std::string>;
using Step = protocol::ShortcutStep;

constexpr uint8_t H = protocol::ShortcutHoldKey, C = protocol::ShortcutClick, R = protocol::ShortcutRelease,
                  W = protocol::ShortcutWait;

std::string segmentsText(const std::vector<shortcutSegment>& segs) {
  std::string out;
  for (const auto& s : segs) {
    out += fmt::format("[{}ms:", std::chrono::duration_cast<std::chrono::milliseconds>(s.wait).count());
    for (const auto& st : s.chord) out += fmt::format(" {}:{}", st.Kind, st.Code);
    out += "]";
  }
  return out;
}

TEST(ShortcutSegments, WaitsAndReleasesCutTheScriptIntoChords) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    const char* want;
  } cases[] = {
      {"copy, wait, paste",
       {{H, 29}, {H, 46}, {R, 0}, {W, 500}, {H, 29}, {H, 47}, {R, 0}},
       "[0ms: 1:29 1:46][500ms: 1:29 1:47]"},
      {"click, wait, click", {{C, 1}, {W, 100}, {C, 1}}, "[0ms: 2:1][100ms: 2:1]"},
      {"waits add up", {{W, 200}, {W, 300}, {H, 30}, {R, 0}}, "[500ms: 1:30]"},
      {"waits and releases only", {{W, 200}, {R, 0}, {W, 300}, {R, 0}}, ""},
      {"trailing wait dropped", {{H, 30}, {W, 100}}, "[0ms: 1:30]"},
      {"no release at the end", {{H, 29}, {C, 2}}, "[0ms: 1:29 2:2]"},
      {"release then wait keeps the wait",
       {{C, 4}, {R, 0}, {W, 50}, {R, 0}, {C, 4}},
       "[0ms: 2:4][50ms: 2:4]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(segmentsText(shortcutSegments(c.steps)), c.want);
  }
}

class ShortcutTest : public DispatchFixture {
 protected:
  // Pauses block on the fake clock until the test advances it (or a stop).
  void blockingSleeps() {
    ServerTestAccess::SetSleep(*server,
                               [this](base::Duration d, std::stop_token st) { return clock.Sleep(d, st); });
  }
  std::shared_ptr<shortcutQueue> queue() { return ServerTestAccess::Queue(*server, kDevice); }
};

TEST_F(ShortcutTest, AChordWithoutWaitsIsPlayedBeforeTheNextMessage) {
  send(shortcutMsg({{H, 29}, {H, 46}, {R, 0}}));
  EXPECT_EQ(calls(), (Strings{"Shortcut(1:29 1:46)"}));
  EXPECT_EQ(events.Lines(), (Strings{"OnKeyEvent(29, true)", "OnKeyEvent(46, true)", "OnKeyEvent(46, false)",
                                     "OnKeyEvent(29, false)"}));
  // Clicks are played but not announced.
  events.Clear();
  send(shortcutMsg({{C, 1}}));
  EXPECT_TRUE(events.Lines().empty());
  auto q = queue();
  ASSERT_TRUE(q);
  std::lock_guard lock(q->mu);
  EXPECT_FALSE(q->busy);
}

TEST_F(ShortcutTest, AWaitingShortcutReturnsAtOnceAndPlaysLater) {
  blockingSleeps();
  send(shortcutMsg({{W, 500}, {H, 30}}));
  EXPECT_TRUE(calls().empty());
  clock.BlockUntilWaiters(1);
  clock.Advance(499ms);
  EXPECT_TRUE(calls().empty());
  clock.Advance(1ms);
  queue()->done.Wait();
  EXPECT_EQ(calls(), (Strings{"Shortcut(1:30)"}));
}

TEST_F(ShortcutTest, ShortcutsArrivingDuringAWaitPlayAfterItInOrderUpToEight) {
  blockingSleeps();
  base::log::Capture logs;
  send(shortcutMsg({{C, 1}, {W, 1000}, {C, 2}}));
  EXPECT_EQ(calls(), (Strings{"Shortcut(2:1)"}));
  clock.BlockUntilWaiters(1);
  for (uint16_t k = 30; k < 39; k++) send(shortcutMsg({{H, k}}));  // the ninth is one too many
  auto rec = logs.Find("SHORTCUT dropped: too many waiting behind a wait");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->level, Level::kWarn);
  EXPECT_EQ(base::log::Capture::AttrOf(*rec, "limit"), "8");
  clock.Advance(1000ms);
  queue()->done.Wait();
  Strings want = {"Shortcut(2:1)", "Shortcut(2:2)"};
  for (int k = 30; k < 38; k++) want.push_back(fmt::format("Shortcut(1:{})", k));
  EXPECT_EQ(calls(), want);
  // Idle again: the next one plays on the calling task.
  send(shortcutMsg({{H, 40}}));
  EXPECT_EQ(calls().back(), "Shortcut(1:40)");
}

// When the task that waits out a pause gets no thread (the system has none
// left), what follows the pause is dropped as after a failed chord: the
// queue is free again and the next shortcut plays at once.
TEST_F(ShortcutTest, APauseWithoutAThreadDropsTheRestAndFreesTheQueue) {
  base::testing::FailThreadStarts(1);
  send(shortcutMsg({{C, 1}, {W, 1000}, {C, 2}}));
  base::testing::FailThreadStarts(0);
  EXPECT_EQ(calls(), (Strings{"Shortcut(2:1)"}));
  auto q = queue();
  ASSERT_TRUE(q);
  q->done.Wait();  // nothing counted
  {
    std::lock_guard lock(q->mu);
    EXPECT_FALSE(q->busy);
  }
  send(shortcutMsg({{H, 30}}));
  EXPECT_EQ(calls(), (Strings{"Shortcut(2:1)", "Shortcut(1:30)"}));
}

TEST_F(ShortcutTest, TeardownDuringAWaitEndsItAndDropsEverythingQueued) {
  blockingSleeps();
  send(shortcutMsg({{C, 1}, {W, 5000}, {C, 2}}));
  clock.BlockUntilWaiters(1);
  send(shortcutMsg({{H, 30}}));
  auto q = queue();
  ServerTestAccess::Teardown(*server, kDevice);
  q->done.Wait();  // the wait ended without the clock moving
  EXPECT_EQ(calls(), (Strings{"Shortcut(2:1)", "ReleaseHeldKeys()"}));
  {
    std::lock_guard lock(q->mu);
    EXPECT_TRUE(q->stopped);
    EXPECT_TRUE(q->pending.empty());
    EXPECT_FALSE(q->busy);
  }
  // The device's next connection starts with a fresh queue.
  send(shortcutMsg({{H, 31}}));
  EXPECT_EQ(calls().back(), "Shortcut(1:31)");
  EXPECT_NE(queue(), q);
}

TEST_F(ShortcutTest, ShuttingTheServerDownEndsAWaitingPlayback) {
  blockingSleeps();
  send(shortcutMsg({{W, 5000}, {C, 1}}));
  clock.BlockUntilWaiters(1);
  server.reset();  // returns without the clock moving
  EXPECT_TRUE(calls().empty());
}

// Fails every chord that clicks, as a desktop that discards injected mouse input does.
class ClickBlockingBackend final : public input::FakeFullBackend {
 public:
  base::Result<void> Shortcut(std::span<const input::ShortcutStep> steps) override {
    auto r = FakeFullBackend::Shortcut(steps);
    for (const auto& s : steps) {
      if (s.Kind == input::ShortcutClick) return base::Fail(input::BlockedError{"admin.exe"}.ToError());
    }
    return r;
  }
};

TEST_F(ShortcutTest, AFailingChordEndsOnlyItsOwnShortcut) {
  build(std::make_shared<ClickBlockingBackend>());
  blockingSleeps();
  send(shortcutMsg({{W, 100}, {H, 29}, {C, 1}, {R, 0}, {W, 100}, {H, 30}}));
  clock.BlockUntilWaiters(1);
  send(shortcutMsg({{H, 31}}));
  clock.Advance(100ms);
  queue()->done.Wait();
  EXPECT_EQ(calls(), (Strings{"Shortcut(1:29 2:1)", "Shortcut(1:31)"}));
  EXPECT_EQ(events.Lines(),
            (Strings{"OnInputBlocked(admin.exe)", "OnKeyEvent(31, true)", "OnKeyEvent(31, false)"}));

  // Other failures are warned under the operation's name; a failing head
  // drops the rest of its shortcut too.
  base::log::Capture logs;
  backend->FailOn("Shortcut", base::Error("no display"));
  clearAll();
  send(shortcutMsg({{H, 29}, {R, 0}, {H, 30}, {R, 0}, {W, 10}, {H, 31}}));
  EXPECT_EQ(calls(), (Strings{"Shortcut(1:29)"}));
  EXPECT_TRUE(logs.Has(Level::kWarn, "Shortcut error"));
  std::lock_guard lock(queue()->mu);
  EXPECT_FALSE(queue()->busy);
}

TEST_F(ShortcutTest, WaitsAndReleasesAloneChangeNothing) {
  send(shortcutMsg({{W, 100}, {R, 0}}));
  EXPECT_TRUE(calls().empty());
  EXPECT_FALSE(queue());
  EXPECT_FALSE(ServerTestAccess::Session(*server, kDevice));
}

TEST_F(ShortcutTest, ShortcutsOfTwoDevicesPlayIndependently) {
  blockingSleeps();
  send(shortcutMsg({{W, 100}, {H, 30}}), "dev-a");
  clock.BlockUntilWaiters(1);
  send(shortcutMsg({{H, 31}}), "dev-b");  // not queued behind dev-a's wait
  EXPECT_EQ(calls(), (Strings{"Shortcut(1:31)"}));
  ServerTestAccess::StopShortcuts(*server, "dev-a");
  ServerTestAccess::StopShortcuts(*server, "dev-a");  // a second stop does nothing
  ServerTestAccess::WaitInputTasks(*server);
  EXPECT_EQ(calls(), (Strings{"Shortcut(1:31)"}));
}

}  // namespace
}  // namespace kavrin::server
