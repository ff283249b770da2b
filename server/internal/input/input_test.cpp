/*
 * Exercises chords, controller installation, the enum words and the blocked-input error.
 * RunShortcut is driven against a sink that logs events and fails on chosen codes, while
 * PlayShortcut and InstallGamepad run against the recording fakes, whose call lists show which
 * path was taken. The tests of the generic click pause play the chord on a second thread and move
 * a fake clock forward from the first.
 */
#include "server/internal/input/input.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "server/internal/input/fake_backend.h"

namespace kavrin::input {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Records what a chord does; HoldKey and Click can fail on chosen codes.
class recordingSink final : public ShortcutSink {
 public:
  std::vector<std::string> events;
  // The fail fields default to 0, which is compared like any other value, so chords in these tests
  // use nonzero codes and buttons.
  uint16_t failPress = 0;    // HoldKey(code, true) fails for this code
  uint16_t failRelease = 0;  // HoldKey(code, false) fails for this code
  uint8_t failClick = 0;

  base::Result<void> Click(uint8_t button) override {
    // Logged before the failure check, so the event lists include the attempts that failed.
    events.push_back(fmt::format("click {}", button));
    if (button == failClick) return base::Fail(base::Errorf("click {} failed", button));
    return base::Ok();
  }
  base::Result<void> HoldKey(uint16_t code, bool down) override {
    events.push_back(fmt::format("{} {}", down ? "down" : "up", code));
    if (down && code == failPress) return base::Fail(base::Errorf("press {} failed", code));
    if (!down && code == failRelease) return base::Fail(base::Errorf("release {} failed", code));
    return base::Ok();
  }
};

constexpr ShortcutStep hold(uint16_t code) { return {ShortcutHoldKey, code}; }
// Takes 16 bits rather than a button's 8, so that a test can set the high byte as well.
constexpr ShortcutStep click(uint16_t button) { return {ShortcutClick, button}; }

TEST(RunShortcutTest, HoldsInOrderAndReleasesInReverse) {
  recordingSink sink;
  const ShortcutStep steps[] = {hold(29), hold(46), click(1)};
  ASSERT_TRUE(RunShortcut(sink, steps));
  EXPECT_THAT(sink.events, ElementsAre("down 29", "down 46", "click 1", "up 46", "up 29"));
}

TEST(RunShortcutTest, ClickUsesTheLowByteOfTheCode) {
  recordingSink sink;
  // 0x0204 & 0xFF is 0x04, so the high byte 0x02 must not reach the sink.
  const ShortcutStep steps[] = {click(0x0204)};
  ASSERT_TRUE(RunShortcut(sink, steps));
  EXPECT_THAT(sink.events, ElementsAre("click 4"));
}

TEST(RunShortcutTest, UnknownKindStopsAfterReleasingWhatIsHeld) {
  recordingSink sink;
  // The bad step has index 2, counted from 0, which is the number in the message. The hold of 47
  // after it is never reached, so 47 appears neither as down nor as up.
  const ShortcutStep steps[] = {hold(29), hold(46), {3, 0}, hold(47)};
  auto r = RunShortcut(sink, steps);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "shortcut step 2: unknown kind 0x03");
  EXPECT_THAT(sink.events, ElementsAre("down 29", "down 46", "up 46", "up 29"));
}

TEST(RunShortcutTest, KeyWhosePressFailedIsStillReleased) {
  recordingSink sink;
  sink.failPress = 46;
  const ShortcutStep steps[] = {hold(29), hold(46), click(1)};
  auto r = RunShortcut(sink, steps);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "press 46 failed");
  // 46 gets its release although its press failed, because the key is noted before the press; the
  // click is skipped.
  EXPECT_THAT(sink.events, ElementsAre("down 29", "down 46", "up 46", "up 29"));
}

TEST(RunShortcutTest, FailedClickReleasesKeys) {
  recordingSink sink;
  sink.failClick = 1;
  const ShortcutStep steps[] = {hold(42), click(1), hold(30)};
  auto r = RunShortcut(sink, steps);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "click 1 failed");
  // The hold of 30 follows the failed click, so it is neither pressed nor released.
  EXPECT_THAT(sink.events, ElementsAre("down 42", "click 1", "up 42"));
}

TEST(RunShortcutTest, EveryReleaseIsTriedAndTheFirstErrorWins) {
  recordingSink sink;
  sink.failRelease = 46;
  const ShortcutStep steps[] = {hold(29), hold(46), hold(47)};
  auto r = RunShortcut(sink, steps);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "release 46 failed");
  // Releases run 47, 46, 29. The failure at 46 is reported, yet 29 is still released after it.
  EXPECT_THAT(sink.events, ElementsAre("down 29", "down 46", "down 47", "up 47", "up 46", "up 29"));

  // An earlier error takes precedence over a failing release.
  recordingSink both;
  both.failClick = 2;
  both.failRelease = 29;
  const ShortcutStep steps2[] = {hold(29), click(2)};
  auto r2 = RunShortcut(both, steps2);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().message(), "click 2 failed");
}

TEST(RunShortcutTest, EmptyChordDoesNothing) {
  recordingSink sink;
  EXPECT_TRUE(RunShortcut(sink, {}));
  EXPECT_THAT(sink.events, IsEmpty());
}

TEST(PlayShortcutTest, RunnerPlaysTheChordItself) {
  FakeFullBackend b;
  const ShortcutStep steps[] = {hold(29), hold(46), click(1)};
  ASSERT_TRUE(PlayShortcut(b, steps));
  // A single line and no KeyPress or MouseButton: the chord reached the backend whole. Each step
  // reads kind:code, so 2:1 is a click of button 1.
  EXPECT_THAT(b.Calls(), ElementsAre("Shortcut(1:29 1:46 2:1)"));
}

TEST(PlayShortcutTest, GenericSinkWaitsBeforeEachClick) {
  FakeBackend b;
  base::FakeClock clock;
  const ShortcutStep steps[] = {hold(29), click(1)};
  // Declared before the thread that writes to it, so it outlives that thread, and read only after
  // join.
  base::Result<void> result;
  std::jthread player([&] { result = PlayShortcut(b, steps, clock); });
  // Returns once the player sleeps on the clock. Without this wait the check below could run
  // before the key press was recorded.
  clock.BlockUntilWaiters(1);
  // The key is down and the click waits for its lead.
  EXPECT_THAT(b.Calls(), ElementsAre("KeyPress(29, true)"));
  clock.Advance(genericClickLead);
  player.join();
  ASSERT_TRUE(result);
  EXPECT_THAT(b.Calls(), ElementsAre("KeyPress(29, true)", "MouseButton(1, true)", "MouseButton(1, false)",
                                     "KeyPress(29, false)"));
}

TEST(PlayShortcutTest, GenericClickSkipsTheReleaseWhenThePressFailed) {
  FakeBackend b;
  base::FakeClock clock;
  // The failure is a real blocked error, so the test also shows that it comes through PlayShortcut
  // still recognisable.
  b.FailOn("MouseButton", BlockedError{"admin.exe"}.ToError());
  const ShortcutStep steps[] = {hold(42), click(1)};
  base::Result<void> result;
  std::jthread player([&] { result = PlayShortcut(b, steps, clock); });
  clock.BlockUntilWaiters(1);
  clock.Advance(genericClickLead);
  player.join();
  ASSERT_FALSE(result);
  ASSERT_TRUE(AsBlockedError(result.error()));
  EXPECT_EQ(AsBlockedError(result.error())->Program, "admin.exe");
  // The failed press of button 1 has no matching release, but RunShortcut still lets go of key 42.
  EXPECT_THAT(b.Calls(), ElementsAre("KeyPress(42, true)", "MouseButton(1, true)", "KeyPress(42, false)"));
}

// A backend that reports its pad but cannot install a driver.
class reportingOnly final : public FakeBackend, public GamepadReporter {
 public:
  explicit reportingOnly(input::GamepadSupport s) : s_(s) {}
  input::GamepadSupport GamepadSupport() override { return s_; }

 private:
  input::GamepadSupport s_;
};

TEST(InstallGamepadTest, Cases) {
  // No backend: no pad and nothing to install with.
  auto none = InstallGamepad(nullptr);
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), ErrGamepadNotInstallable));
  EXPECT_EQ(none.error().message(), "input: gamepad support cannot be installed on this platform");

  // A backend that does not report counts as ready.
  FakeBackend plain;
  // A missing GamepadReporter is taken as GamepadReady, so this succeeds without touching the
  // backend.
  EXPECT_TRUE(InstallGamepad(&plain));
  EXPECT_THAT(plain.Calls(), IsEmpty());

  // The fake's gamepad field starts as GamepadReady, so the installer must not be called.
  FakeFullBackend ready;
  EXPECT_TRUE(InstallGamepad(&ready));
  EXPECT_THAT(ready.Calls(), IsEmpty());

  FakeFullBackend needsDriver;
  // Any answer other than GamepadReady leads to the installer, here for GamepadNeedsDriver and
  // below for GamepadNone.
  needsDriver.gamepad = GamepadNeedsDriver;
  EXPECT_TRUE(InstallGamepad(&needsDriver));
  EXPECT_THAT(needsDriver.Calls(), ElementsAre("InstallGamepad()"));

  FakeFullBackend failing;
  failing.gamepad = GamepadNone;
  failing.FailOn("InstallGamepad", base::Error("vigem: install refused"));
  auto r = InstallGamepad(&failing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "vigem: install refused");

  // Reports a pad that is not ready but has no GamepadInstaller, so the fallback error is expected
  // even though a backend exists.
  reportingOnly noInstaller(GamepadNeedsDriver);
  auto r2 = InstallGamepad(&noInstaller);
  ASSERT_FALSE(r2);
  EXPECT_TRUE(base::Is(r2.error(), ErrGamepadNotInstallable));
}

TEST(EnumTextTest, Words) {
  EXPECT_EQ(String(GamepadNone), "none");
  EXPECT_EQ(String(GamepadReady), "ready");
  EXPECT_EQ(String(GamepadNeedsDriver), "needs-driver");
  // 3 lies outside the enumerators but fits the uint8_t underlying type, so the cast is well
  // defined and the switch falls through to its final return.
  EXPECT_EQ(String(static_cast<GamepadSupport>(3)), "unknown");
  EXPECT_EQ(String(PenNone), "none");
  EXPECT_EQ(String(PenTablet), "tablet");
  EXPECT_EQ(String(PenPointer), "pointer");
  EXPECT_EQ(String(static_cast<PenSupport>(200)), "unknown");
}

TEST(BlockedErrorTest, TextsAndRecognition) {
  EXPECT_EQ(BlockedError{}.ToError().message(), "injected input is being discarded by the window with focus");
  const base::Error named = BlockedError{"regedit.exe"}.ToError();
  EXPECT_EQ(named.message(),
            "injected input is being discarded by the window with focus (regedit.exe, which runs with "
            "administrator rights)");

  auto direct = AsBlockedError(named);
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->Program, "regedit.exe");

  // The search passes both outer wraps and the readable text before it reaches the link that holds
  // the program name.
  auto wrapped = AsBlockedError(base::Wrap("shortcut", base::Wrap("click", named)));
  ASSERT_TRUE(wrapped);
  EXPECT_EQ(wrapped->Program, "regedit.exe");

  auto unnamed = AsBlockedError(BlockedError{}.ToError());
  ASSERT_TRUE(unnamed);
  EXPECT_EQ(unnamed->Program, "");

  // An error that merely reads the same is not one.
  EXPECT_FALSE(AsBlockedError(base::Error(named.message())));
  EXPECT_FALSE(AsBlockedError(base::Error("regedit.exe")));
}

}  // namespace
}  // namespace kavrin::input
