#include "server/internal/ui/testing/keys.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>
#include <vector>

#include "ruvo/app/translate.h"

namespace kavrin::ui {
namespace {

using namespace std::chrono_literals;
using Codes = std::vector<uint16_t>;

// A Keys model on a fake clock with a testing window open.
struct KeysFixture : ::testing::Test {
  base::FakeClock clock;
  KeysTestState keys{clock};
  KeysFixture() { keys.WindowOpened(); }
  void tap(uint16_t code) {
    keys.HandleKeyEvent(code, true);
    keys.HandleKeyEvent(code, false);
  }
  KeysSnapshot snap() { return keys.snapshotAt(clock.Now()); }
};

TEST(KeyNames, TableRowsAndUnnamedCodes) {
  struct Case {
    uint16_t code;
    const char* name;
  } cases[] = {{1, "Esc"},       {13, "="},       {41, "`"},      {43, "\\"},
               {54, "R-Shift"},  {55, "KP *"},    {83, "KP ."},   {96, "KP Enter"},
               {98, "KP /"},     {125, "L-Meta"}, {183, "F13"},   {189, "F19"},
               {200, "Key 200"}, {0, "Key 0"},    {84, "Key 84"}, {65535, "Key 65535"}};
  for (const auto& c : cases) EXPECT_EQ(KeyName(c.code), c.name) << c.code;
  int named = 0;
  for (int c = 0; c <= 65535; ++c)
    if (KeyName(static_cast<uint16_t>(c)) != "Key " + std::to_string(c)) ++named;
  EXPECT_EQ(named, 108);
}

TEST(KeyNames, Modifiers) {
  const std::set<uint16_t> mods{29, 42, 54, 56, 58, 97, 100, 125, 126};
  for (int c = 0; c < 512; ++c) EXPECT_EQ(IsModifier(static_cast<uint16_t>(c)), mods.count(c) == 1) << c;
}

TEST(KeyNames, ToolkitNamesToLinuxCodes) {
  struct Case {
    const char* name;
    int code;  // -1: none
  } cases[] = {{"A", 30},   {"=", 13},    {"+", 13},     {"!", 2},    {"@", 3},       {"\"", 40},
               {"~", 41},   {"⎋", 1},     {"⌫", 14},     {"⏎", 28},   {"⌦", 111},     {"⇞", 104},
               {"⇟", 109},  {"Ctrl", 29}, {"Shift", 42}, {"Alt", 56}, {"Super", 125}, {"⌘", 125},
               {"F12", 88}, {"F13", -1},  {"a", -1},     {"", -1},    {"Space", 57}};
  for (const auto& c : cases) {
    const auto got = RuvoKeyToLinux(c.name);
    if (c.code < 0) {
      EXPECT_FALSE(got.has_value()) << c.name;
    } else {
      ASSERT_TRUE(got.has_value()) << c.name;
      EXPECT_EQ(*got, c.code) << c.name;
    }
  }
}

// Every name the platform drivers give a Linux key code maps back to that
// key, or to its left-hand twin for the toolkit's one-handed modifiers (and
// the ISO backslash and keypad Enter to their main keys).
TEST(KeyNames, DriverNamesLineUpWithTheTable) {
  const std::map<uint16_t, uint16_t> twin{{54, 42}, {97, 29}, {100, 56}, {126, 125}, {86, 43}, {96, 28}};
  int checked = 0;
  for (unsigned code = 1; code < 256; ++code) {
    const auto name = ruvo::app::linuxKeyName(code, 0);
    if (name.empty()) continue;
    const auto got = RuvoKeyToLinux(name);
    ASSERT_TRUE(got.has_value()) << code << " " << name;
    const auto it = twin.find(static_cast<uint16_t>(code));
    EXPECT_EQ(*got, it == twin.end() ? code : it->second) << code << " " << name;
    ++checked;
  }
  EXPECT_GT(checked, 80);
  // And every Windows virtual key name the driver makes.
  for (unsigned vk = 1; vk < 256; ++vk) {
    const auto name = ruvo::app::windowsKeyName(vk);
    if (name.empty()) continue;
    EXPECT_TRUE(RuvoKeyToLinux(name).has_value()) << vk << " " << name;
  }
}

TEST(KeysVisibleRows, Table) {
  struct Case {
    size_t len;
    int maxH, rowH, want;
  } cases[] = {{2, 220, 22, 2}, {100, 264, 22, 12}, {100, 275, 22, 12}, {0, 220, 22, 0},
               {5, 21, 22, 0},  {5, 0, 22, 0},      {5, 100, 0, 0}};
  for (const auto& c : cases) EXPECT_EQ(keysVisibleLogRows(c.len, c.maxH, c.rowH), c.want);
}

TEST_F(KeysFixture, PressHoldsReleaseFreesAndLogsNewestFirst) {
  keys.HandleKeyEvent(30, true);
  keys.HandleKeyEvent(42, true);
  auto s = snap();
  EXPECT_EQ(s.Held, (Codes{42, 30}));  // L-Shift before A: modifiers first
  EXPECT_TRUE(s.Recent.empty());
  keys.HandleKeyEvent(30, false);
  s = snap();
  EXPECT_EQ(s.Held, (Codes{42}));
  EXPECT_EQ(s.Log, (std::vector<KeyLogEntry>{{30, false}, {42, true}, {30, true}}));
  EXPECT_EQ(s.TotalEvents, 3);
}

TEST_F(KeysFixture, CapsLockCountsAsModifier) {
  keys.HandleKeyEvent(30, true);
  keys.HandleKeyEvent(31, true);
  keys.HandleKeyEvent(58, true);
  keys.HandleKeyEvent(29, true);
  EXPECT_EQ(snap().Held, (Codes{58, 29, 30, 31}));
}

TEST_F(KeysFixture, RePressAndStrayRelease) {
  keys.HandleKeyEvent(30, true);
  clock.Advance(100ms);
  keys.HandleKeyEvent(30, true);   // already held: a log row, a fresh press time
  keys.HandleKeyEvent(31, false);  // never held: a log row only
  auto s = snap();
  EXPECT_EQ(s.Held, (Codes{30}));
  EXPECT_EQ(s.Log.size(), 3u);
  EXPECT_EQ(s.TotalEvents, 3);
  keys.HandleKeyEvent(30, false);
  clock.Advance(150ms);  // 250 ms after the first press, 150 ms after the second
  s = snap();
  EXPECT_TRUE(s.Held.empty());
  EXPECT_EQ(s.Recent, (Codes{30}));
}

TEST_F(KeysFixture, TappedKeyLingersFadedFor200ms) {
  const base::WallTime pressed = clock.Now();
  tap(30);
  struct Case {
    base::Duration after;
    bool shown;
  } cases[] = {{0ms, true}, {199ms, true}, {200ms - 1ns, true}, {200ms, false}, {1s, false}};
  for (const auto& c : cases) {
    const auto s = keys.snapshotAt(pressed + c.after);
    EXPECT_EQ(s.Recent, c.shown ? Codes{30} : Codes{}) << c.after.count();
    EXPECT_EQ(s.NeedsAnim, c.shown);
    EXPECT_TRUE(s.Held.empty());
  }
}

TEST_F(KeysFixture, LongHeldKeyLeavesAtRelease) {
  keys.HandleKeyEvent(30, true);
  clock.Advance(500ms);
  keys.HandleKeyEvent(30, false);
  const auto s = snap();
  EXPECT_TRUE(s.Held.empty());
  EXPECT_TRUE(s.Recent.empty());
  EXPECT_FALSE(s.NeedsAnim);
}

TEST_F(KeysFixture, FadedKeyPressedAgainIsHeld) {
  tap(30);
  clock.Advance(50ms);
  keys.HandleKeyEvent(30, true);
  const auto s = snap();
  EXPECT_EQ(s.Held, (Codes{30}));
  EXPECT_TRUE(s.Recent.empty());
}

TEST_F(KeysFixture, RecentIsModifierFirstInFirstPressOrder) {
  tap(30);
  tap(44);
  tap(54);
  keys.HandleKeyEvent(45, true);
  const auto s = snap();
  EXPECT_EQ(s.Held, (Codes{45}));
  EXPECT_EQ(s.Recent, (Codes{54, 30, 44}));
}

TEST_F(KeysFixture, LogKeepsTheNewest100) {
  for (int i = 0; i < 101; ++i) keys.HandleKeyEvent(static_cast<uint16_t>(i + 1), (i % 2) == 0);
  const auto s = snap();
  ASSERT_EQ(s.Log.size(), 100u);
  EXPECT_EQ(s.Log.front(), (KeyLogEntry{101, true}));
  EXPECT_EQ(s.Log.back(), (KeyLogEntry{2, false}));  // the first event (code 1) is gone
  EXPECT_EQ(s.TotalEvents, 101);
}

// A device's right Shift comes from the device as its own code, and back
// through the window as the toolkit's one "Shift", which is the left one.
TEST_F(KeysFixture, RightShiftEchoesAsLeftShift) {
  keys.HandleKeyEvent(54, true);
  keys.HandleKeyEvent(*RuvoKeyToLinux("Shift"), true);
  auto s = snap();
  EXPECT_EQ(s.Held, (Codes{54, 42}));
  EXPECT_EQ(s.TotalEvents, 2);
  EXPECT_EQ(KeyName(s.Held[0]), "R-Shift");
  EXPECT_EQ(KeyName(s.Held[1]), "L-Shift");
  keys.HandleKeyEvent(54, false);
  keys.HandleKeyEvent(42, false);
  s = snap();
  EXPECT_TRUE(s.Held.empty());
  EXPECT_EQ(s.Log.size(), 4u);
}

// The device holds L-Ctrl and L-Shift and taps R-Shift: the window's echo of
// that tap ends with a release of the left-hand code, which must not take the
// L-Shift that the device still holds off the tab. The device's own release
// of L-Shift, and after it the echo's, do.
TEST_F(KeysFixture, AHeldLeftShiftStaysWhileTheRightOneIsTapped) {
  const uint16_t ctrl = 29, shift = 42, rshift = 54;
  for (uint16_t c : {ctrl, shift}) {
    keys.HandleKeyEvent(c, true);
    keys.HandleWindowKeyEvent(c, true);
  }
  keys.HandleKeyEvent(rshift, true);
  keys.HandleKeyEvent(rshift, false);
  keys.HandleWindowKeyEvent(shift, true);
  keys.HandleWindowKeyEvent(shift, false);
  EXPECT_EQ(snap().Held, (Codes{ctrl, shift}));
  // The tap again, its echo first this time.
  keys.HandleWindowKeyEvent(shift, true);
  keys.HandleKeyEvent(rshift, true);
  keys.HandleKeyEvent(rshift, false);
  keys.HandleWindowKeyEvent(shift, false);
  EXPECT_EQ(snap().Held, (Codes{ctrl, shift}));
  keys.HandleKeyEvent(shift, false);
  keys.HandleWindowKeyEvent(shift, false);
  EXPECT_EQ(snap().Held, (Codes{ctrl}));
  // Without a device key behind it, the window's release ends a held key as
  // before (a device gone with keys down, or this computer's own keyboard).
  keys.HandleWindowKeyEvent(ctrl, false);
  EXPECT_TRUE(snap().Held.empty());
  EXPECT_EQ(snap().TotalEvents, 15);
}

// Typed keys (a password, say) are seen only while the window is open, and
// gone once it closes.
TEST(KeysRecording, OnlyWhileAWindowIsOpenAndClearedOnClose) {
  base::FakeClock clock;
  KeysTestState keys(clock);
  EXPECT_FALSE(keys.Recording());
  keys.HandleKeyEvent(30, true);
  auto s = keys.snapshotAt(clock.Now());
  EXPECT_TRUE(s.Held.empty());
  EXPECT_TRUE(s.Recent.empty());
  EXPECT_TRUE(s.Log.empty());
  EXPECT_EQ(s.TotalEvents, 0);

  keys.WindowOpened();
  EXPECT_TRUE(keys.Recording());
  keys.HandleKeyEvent(25, true);
  keys.HandleKeyEvent(25, false);
  keys.HandleKeyEvent(30, true);
  EXPECT_EQ(keys.snapshotAt(clock.Now()).TotalEvents, 3);

  keys.WindowClosed();
  EXPECT_FALSE(keys.Recording());
  s = keys.snapshotAt(clock.Now());
  EXPECT_TRUE(s.Held.empty());
  EXPECT_TRUE(s.Recent.empty());  // press times are forgotten too
  EXPECT_TRUE(s.Log.empty());
  EXPECT_EQ(s.TotalEvents, 0);
  keys.HandleKeyEvent(31, true);  // closed: not recorded
  keys.WindowOpened();
  s = keys.snapshotAt(clock.Now());
  EXPECT_TRUE(s.Log.empty());
  EXPECT_TRUE(s.Recent.empty());
}

TEST(KeysRecording, ClearsOnlyWhenTheLastWindowCloses) {
  base::FakeClock clock;
  KeysTestState keys(clock);
  keys.WindowOpened();
  keys.WindowOpened();
  keys.HandleKeyEvent(30, true);
  keys.WindowClosed();
  EXPECT_TRUE(keys.Recording());
  EXPECT_EQ(keys.snapshotAt(clock.Now()).Held, (Codes{30}));
  keys.WindowClosed();
  keys.WindowClosed();  // an extra close does not go below zero
  keys.WindowOpened();
  EXPECT_TRUE(keys.Recording());
  EXPECT_TRUE(keys.snapshotAt(clock.Now()).Held.empty());
}

// Several device connections type at once while the window takes snapshots.
TEST(KeysConcurrency, HandleKeyEventFromManyThreads) {
  base::FakeClock clock;
  KeysTestState keys(clock);
  keys.WindowOpened();
  constexpr int kThreads = 4, kPerThread = 500;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&keys, t] {
      const auto code = static_cast<uint16_t>(30 + t);
      for (int i = 0; i < kPerThread; ++i) keys.HandleKeyEvent(code, i % 2 == 0);
    });
  }
  ts.emplace_back([&] {
    for (int i = 0; i < 200; ++i) {
      const auto s = keys.Snapshot();
      EXPECT_LE(s.Log.size(), keysMaxLog);
      EXPECT_LE(s.Held.size(), static_cast<size_t>(kThreads));
      clock.Advance(1ms);
    }
  });
  for (auto& t : ts) t.join();
  const auto s = keys.Snapshot();
  EXPECT_EQ(s.TotalEvents, kThreads * kPerThread);
  EXPECT_TRUE(s.Held.empty());  // every thread ends on a release
  EXPECT_EQ(s.Log.size(), keysMaxLog);
}

}  // namespace
}  // namespace kavrin::ui
