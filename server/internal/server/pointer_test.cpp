#include "server/internal/server/pointer.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "server/internal/server/dispatch_testing.h"

namespace kavrin::server {
namespace {

using namespace std::chrono_literals;
using base::log::Level;
using Strings = std::vector<std::string>;

// The right half of a two-monitor desktop.
const screenRect kRightMonitor{1920, 0, 1920, 1080};
const screenRect kWideDesktop{0, 0, 3840, 1080};

// How the input backends read a desktop value back as a pixel: XTest on X11
// (0 the first pixel, 65535 the last, rounded), and SendInput over the
// virtual desktop or an absolute device under the X server (n × size / 65536,
// rounded down).
int32_t xtestPixel(uint16_t v, int32_t size) { return int32_t((int64_t{v} * (size - 1) + 32767) / 65535); }
int32_t scaledPixel(uint16_t v, int32_t size) { return int32_t(int64_t{v} * size / 65536); }

struct layoutCase {
  const char* name;
  screenRect desktop;
  std::vector<screenRect> displays;
};

// Layouts of two or three displays, as X11 (root at the origin, maybe
// larger than the monitors) and Windows (a virtual desktop that may start
// left of and above the primary display) give them.
const std::vector<layoutCase>& layouts() {
  static const std::vector<layoutCase> all = {
      {"side by side", {0, 0, 3840, 1080}, {{0, 0, 1920, 1080}, {1920, 0, 1920, 1080}}},
      {"offset vertically", {0, 0, 3200, 1101}, {{0, 0, 1920, 1080}, {1920, 77, 1280, 1024}}},
      {"stacked", {0, 0, 1920, 2160}, {{0, 0, 1920, 1080}, {0, 1080, 1920, 1080}}},
      {"none at the origin", {0, 0, 3400, 1200}, {{100, 50, 1280, 720}, {1380, 120, 1920, 1080}}},
      {"left of and above the primary",
       {-1920, -300, 4480, 1740},
       {{-1920, -300, 1920, 1080}, {0, 0, 2560, 1440}}},
      {"mixed sizes", {0, 0, 5664, 2160}, {{0, 0, 3840, 2160}, {3840, 0, 1024, 768}, {4864, 100, 800, 600}}},
      {"odd sizes", {0, 0, 2367, 1001}, {{0, 0, 1366, 768}, {1366, 3, 1001, 998}}},
  };
  return all;
}

// The device's value for a pixel of an axis of `size` pixels (the first 0,
// the last 65535), as a phone computes it from the picture it shows.
uint16_t deviceValue(int32_t pixel, int32_t size) { return uint16_t(int64_t{pixel} * 65535 / (size - 1)); }

TEST(MapCapturedToBBox, EveryPointOfADisplayLandsOnItsPixelOnTheDesktop) {
  for (const auto& l : layouts()) {
    for (const auto& d : l.displays) {
      SCOPED_TRACE(fmt::format("{}: display at ({}, {}) {}x{}", l.name, d.left, d.top, d.width, d.height));
      struct point {
        uint16_t x, y;
        int32_t px, py;  // the pixel on the display
      };
      std::vector<point> points = {
          {0, 0, 0, 0},
          {32768, 32768, d.width / 2, d.height / 2},
          {65535, 65535, d.width - 1, d.height - 1},
          {65535, 0, d.width - 1, 0},
          {0, 65535, 0, d.height - 1},
      };
      // The edge pixels and their inner neighbours, on both axes.
      for (int32_t px : {0, 1, d.width - 2, d.width - 1}) {
        for (int32_t py : {0, 1, d.height - 2, d.height - 1}) {
          points.push_back({deviceValue(px, d.width), deviceValue(py, d.height), px, py});
        }
      }
      for (const auto& p : points) {
        SCOPED_TRACE(fmt::format("({}, {})", p.x, p.y));
        const auto [x, y] = mapCapturedToBBox(p.x, p.y, d, l.desktop);
        const int32_t wantX = d.left + p.px - l.desktop.left, wantY = d.top + p.py - l.desktop.top;
        EXPECT_EQ(xtestPixel(x, l.desktop.width), wantX);
        EXPECT_EQ(xtestPixel(y, l.desktop.height), wantY);
        EXPECT_EQ(scaledPixel(x, l.desktop.width), wantX);
        EXPECT_EQ(scaledPixel(y, l.desktop.height), wantY);
      }
    }
  }
}

TEST(MapCapturedToBBox, LeavesThePointAloneWithoutAUsableLayout) {
  struct Case {
    const char* name;
    screenRect capture, desktop;
  } cases[] = {
      {"reaches beyond the desktop", {1920, 0, 1921, 1080}, kWideDesktop},
      {"starts left of the desktop", {-1, 0, 100, 100}, kWideDesktop},
      {"desktop of zero width", kRightMonitor, {0, 0, 0, 1080}},
      {"capture of zero height", {1920, 0, 1920, 0}, kWideDesktop},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mapCapturedToBBox(100, 200, c.capture, c.desktop), (std::pair<uint16_t, uint16_t>{100, 200}));
  }
}

TEST(MapCapturedToBBox, NeighboursSharingAnEdgeGetDistinctValues) {
  // The left display's last column and the right display's first: the
  // plain proportion gave both 32768, which lands on the right display.
  const auto leftEdge = mapCapturedToBBox(65535, 0, {0, 0, 1920, 1080}, kWideDesktop);
  const auto rightEdge = mapCapturedToBBox(0, 0, kRightMonitor, kWideDesktop);
  EXPECT_EQ(leftEdge.first, 32759);
  EXPECT_EQ(rightEdge.first, 32777);
  // The whole desktop captured: a value lands where it names.
  EXPECT_EQ(mapCapturedToBBox(0, 65535, kWideDesktop, kWideDesktop),
            (std::pair<uint16_t, uint16_t>{0, 65535}));
}

class PointerTest : public DispatchFixture {
 protected:
  void TearDown() override { unsetenv("ZEMBLAR_REENTRY_Y"); }
  std::vector<std::string> penCalls() {
    Strings out;
    for (auto& c : calls()) {
      if (c.rfind("PenInput", 0) == 0) out.push_back(c);
    }
    return out;
  }
};

TEST_F(PointerTest, PenSamplesAreInjectedWhereThePenLeftTheSurface) {
  struct Step {
    uint8_t flags;
    uint16_t x, y;
    const char* want;
  } steps[] = {
      {3, 100, 100, "PenInput(0x03, 100, 100, 0, 0, 0, 0)"},
      {3, 200, 200, "PenInput(0x03, 200, 200, 0, 0, 0, 0)"},
      {1, 300, 300, "PenInput(0x01, 200, 200, 0, 0, 0, 0)"},  // lifted: where it last touched
      {1, 310, 310, "PenInput(0x01, 310, 310, 0, 0, 0, 0)"},
      {0, 500, 500, "PenInput(0x00, 310, 310, 0, 0, 0, 0)"},  // out of range: stays put
      {5, 600, 600, "PenInput(0x05, 600, 600, 0, 0, 0, 0)"},  // the eraser bit passes through
  };
  for (const auto& s : steps) {
    clearAll();
    send(penMsg(s.flags, s.x, s.y));
    EXPECT_EQ(calls(), (Strings{s.want}));
    // The shell hears the sample as received.
    EXPECT_EQ(events.Lines(),
              (Strings{fmt::format("OnPenInput(0x{:02X}, {}, {}, 0, 0, 0, 0)", s.flags, s.x, s.y)}));
  }
}

TEST_F(PointerTest, FirstOutOfRangeSampleIsInjectedAtItsOwnPosition) {
  send(penMsg(0, 500, 500));
  EXPECT_EQ(calls(), (Strings{"PenInput(0x00, 500, 500, 0, 0, 0, 0)"}));
}

TEST_F(PointerTest, ModeSwitchLiftsATouchingPenOnce) {
  DebugLogs debug;
  base::log::Capture logs;
  send(penMsg(3, 200, 200));
  clearAll();
  send(msg({0x13, 0}));
  EXPECT_EQ(calls(), (Strings{"PenInput(0x00, 200, 200, 0, 0, 0, 0)"}));
  EXPECT_EQ(base::log::Capture::AttrOf(*logs.Find("lifting virtual tablet out of proximity"), "prev_flags"),
            "0x03");
  clearAll();
  send(msg({0x13, 0}));
  EXPECT_TRUE(calls().empty());
  // After the lift the pen counts as last injected at the lift point.
  send(penMsg(0, 900, 900));
  EXPECT_EQ(calls(), (Strings{"PenInput(0x00, 200, 200, 0, 0, 0, 0)"}));
}

TEST_F(PointerTest, LiftPointsAndPenSamplesLandOnTheSameDesktopSpot) {
  ServerTestAccess::SetCaptureLayout(*server, kRightMonitor, kWideDesktop);
  send(penMsg(3, 0, 0));
  send(penMsg(1, 32768, 0));  // lifted at the touch point
  send(msg({0x13, 0}));
  EXPECT_EQ(penCalls(),
            (Strings{"PenInput(0x03, 32777, 0, 0, 0, 0, 0)", "PenInput(0x01, 32777, 0, 0, 0, 0, 0)",
                     "PenInput(0x00, 32777, 0, 0, 0, 0, 0)"}));
  // The lift at teardown is mapped as well.
  send(penMsg(3, 32768, 0));
  ServerTestAccess::Teardown(*server, kDevice);
  EXPECT_EQ(penCalls().back(), "PenInput(0x00, 49165, 0, 0, 0, 0, 0)");
}

// The device's connection drops while the pen touches and the device comes
// back on a new one (same registry record, same session): the lift that the
// old connection would have carried is lost, and however the pen use then
// ends, the virtual pen must not stay down.
TEST_F(PointerTest, APenStillDownWhenTheConnectionIsReplacedIsLifted) {
  struct Case {
    const char* name;
    std::function<void(uint64_t record)> then;
  } cases[] = {
      {"the device goes", [&](uint64_t) { ASSERT_TRUE(server->Disconnect(kDevice)); }},
      {"MODE_SWITCH",
       [&](uint64_t record) {
         ServerTestAccess::DispatchAs(*server, writer, kDevice, record, msg({0x13, 0}));
       }},
      {"MOVE_ABS",
       [&](uint64_t record) {
         ServerTestAccess::DispatchAs(*server, writer, kDevice, record, le16Msg(0x1B, 100, 100));
       }},
  };
  auto& tracker = ServerTestAccess::Tracker(*server);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clearAll();
    auto first = tracker.Bind(kDevice, writer, writer);
    ServerTestAccess::ResetPenState(*server, kDevice);  // as every bind does
    ServerTestAccess::DispatchAs(*server, writer, kDevice, first.record, penMsg(3, 200, 200));
    auto second = tracker.Bind(kDevice, writer, writer);
    ASSERT_EQ(second.record, first.record);
    ServerTestAccess::ResetPenState(*server, kDevice);
    c.then(second.record);
    Strings pen = penCalls();
    ASSERT_FALSE(pen.empty());
    EXPECT_EQ(pen.back(), "PenInput(0x00, 200, 200, 0, 0, 0, 0)");
    // Lifted once.
    EXPECT_EQ(std::count(pen.begin(), pen.end(), pen.back()), 1);
    (void)server->Disconnect(kDevice);
  }
}

TEST_F(PointerTest, LiftWithNothingSeenGoesToTheOrigin) {
  // Flags that are set without a point kept cannot happen through PEN, but a
  // lift must still have a defined place.
  send(penMsg(3, 10, 10));
  auto s = ServerTestAccess::Session(*server, kDevice);
  {
    std::lock_guard lock(s->mu);
    s->penPoint = penPoint{};
  }
  clearAll();
  ServerTestAccess::ReleasePenProximity(*server, kDevice);
  EXPECT_EQ(calls(), (Strings{"PenInput(0x00, 0, 0, 0, 0, 0, 0)"}));
}

TEST_F(PointerTest, ProximityLiftOfAnUnknownDeviceDoesNothing) {
  ServerTestAccess::ReleasePenProximity(*server, "nobody");
  EXPECT_TRUE(calls().empty());
  EXPECT_FALSE(ServerTestAccess::Session(*server, "nobody"));
}

TEST_F(PointerTest, AbsoluteMovesAreMappedFromTheCapturedDisplay) {
  ServerTestAccess::SetCaptureLayout(*server, kRightMonitor, kWideDesktop);
  send(le16Msg(0x1B, 32768, 0));
  EXPECT_EQ(calls(), (Strings{"MouseMoveAbsolute(49165, 0)"}));
  // Without the desktop bounds nothing is mapped.
  ServerTestAccess::SetCaptureLayout(*server, kRightMonitor, std::nullopt);
  clearAll();
  send(le16Msg(0x1B, 32768, 0));
  EXPECT_EQ(calls(), (Strings{"MouseMoveAbsolute(32768, 0)"}));
}

std::vector<std::string> walk(uint16_t x, std::initializer_list<int> ys) {
  Strings out;
  for (int y : ys) out.push_back(fmt::format("MouseMoveAbsolute({}, {})", x, y));
  return out;
}

TEST_F(PointerTest, ReentryWalksUpInTwelveStepsAfterPenUse) {
  DebugLogs debug;
  base::log::Capture logs;
  send(penMsg(3, 10, 10));
  clearAll();
  send(le16Msg(0x1B, 5000, 10200));
  Strings want = walk(5000, {9367, 8534, 7700, 6867, 6034, 5200, 4367, 3534, 2700, 1867, 1034, 200});
  want.insert(want.begin(), "PenInput(0x00, 10, 10, 0, 0, 0, 0)");  // the lift comes first
  want.push_back("MouseMoveAbsolute(5000, 10200)");
  EXPECT_EQ(calls(), want);
  std::vector<base::Duration> pauses(12, 6ms);
  pauses.push_back(25ms);
  EXPECT_EQ(slept(), pauses);
  auto rec = logs.Find("pointer re-entry: walking the pointer out of the canvas");
  ASSERT_TRUE(rec);
  EXPECT_EQ(base::log::Capture::AttrOf(*rec, "from"), "(5000,10200)");
  EXPECT_EQ(base::log::Capture::AttrOf(*rec, "to"), "(5000,200)");
  EXPECT_EQ(base::log::Capture::AttrOf(*rec, "steps"), "12");
  EXPECT_EQ(base::log::Capture::AttrOf(*rec, "dwell"), "25ms");
  EXPECT_TRUE(logs.Has("pointer re-entry: returning into the canvas"));

  // Consumed: the next absolute move goes straight there.
  clearAll();
  send(le16Msg(0x1B, 5000, 9000));
  EXPECT_EQ(calls(), (Strings{"MouseMoveAbsolute(5000, 9000)"}));
}

// The walk goes up the captured display's own column to its own top: from a
// display set lower than its neighbour's top, or below another display, it
// neither leaves the monitors nor crosses onto the other display.
TEST_F(PointerTest, ReentryWalksWithinTheCapturedDisplay) {
  struct Case {
    const char* name;
    screenRect capture, desktop;
    int32_t topRow;  // where the default top of 200 is on the display
  } cases[] = {
      {"set lower than its neighbour", {1920, 77, 1280, 1024}, {0, 0, 3200, 1101}, 77 + 3},
      {"below another display", {0, 1080, 1920, 1080}, {0, 0, 1920, 2160}, 1080 + 3},
      {"beside a taller display", {3840, 0, 1024, 768}, {0, 0, 5664, 2160}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerTestAccess::SetCaptureLayout(*server, c.capture, c.desktop);
    send(penMsg(0, 1, 1));
    clearAll();
    send(le16Msg(0x1B, 40000, 50000));
    const Strings all = calls();
    ASSERT_EQ(all.size(), 13u);
    const auto [x, y] = mapCapturedToBBox(40000, 50000, c.capture, c.desktop);
    EXPECT_EQ(all.back(), fmt::format("MouseMoveAbsolute({}, {})", x, y));
    for (size_t i = 0; i < 12; i++) {
      unsigned sx = 0, sy = 0;
      ASSERT_EQ(std::sscanf(all[i].c_str(), "MouseMoveAbsolute(%u, %u)", &sx, &sy), 2) << all[i];
      EXPECT_EQ(sx, x);
      for (int32_t row :
           {xtestPixel(uint16_t(sy), c.desktop.height), scaledPixel(uint16_t(sy), c.desktop.height)}) {
        EXPECT_GE(row, c.capture.top) << all[i];
        EXPECT_LT(row, c.capture.top + c.capture.height) << all[i];
      }
    }
    unsigned topX = 0, topY = 0;
    ASSERT_EQ(std::sscanf(all[11].c_str(), "MouseMoveAbsolute(%u, %u)", &topX, &topY), 2);
    EXPECT_EQ(xtestPixel(uint16_t(topY), c.desktop.height), c.topRow);
  }
}

TEST_F(PointerTest, ReentryIsSkippedNearTheTopAndStillConsumed) {
  struct Case {
    const char* name;
    uint16_t y;
    size_t moves;
  } cases[] = {{"212 is not above the top", 212, 1}, {"213 is", 213, 13}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    send(penMsg(0, 1, 1));
    send(le16Msg(0x1B, 100, c.y));
    send(le16Msg(0x1B, 100, c.y));
    size_t moves = 0;
    for (auto& call : calls()) moves += call.rfind("MouseMoveAbsolute", 0) == 0;
    EXPECT_EQ(moves, c.moves + 1);
    clearAll();
  }
}

TEST_F(PointerTest, ModeSwitchAlsoAsksForReentry) {
  send(msg({0x13, 1}));
  send(le16Msg(0x1B, 0, 1000));
  EXPECT_EQ(calls().size(), 13u);
}

TEST_F(PointerTest, ReentryTopComesFromTheEnvironmentAtEachWalk) {
  struct Case {
    const char* name;
    const char* value;
    int top;
    bool warned;
  } cases[] = {
      {"1000", "1000", 1000, false}, {"empty", "", 200, false},       {"word", "abc", 200, true},
      {"negative", "-5", 200, true}, {"too big", "65536", 200, true}, {"trailing", "100px", 200, true},
      {"zero", "0", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setenv("ZEMBLAR_REENTRY_Y", c.value, 1);
    base::log::Capture logs;
    clearAll();
    send(penMsg(0, 1, 1));
    send(le16Msg(0x1B, 7, 30000));
    auto all = calls();
    ASSERT_EQ(all.size(), 14u);
    EXPECT_EQ(all[12], fmt::format("MouseMoveAbsolute(7, {})", c.top));
    auto rec = logs.Find("ignoring malformed ZEMBLAR_REENTRY_Y");
    EXPECT_EQ(bool(rec), c.warned);
    if (rec) {
      EXPECT_EQ(base::log::Capture::AttrOf(*rec, "value"), c.value);
    }
  }
}

TEST_F(PointerTest, AFailingReentryStepEndsTheWalk) {
  base::log::Capture logs;
  send(penMsg(0, 1, 1));
  clearAll();
  backend->FailOn("MouseMoveAbsolute", base::Error("gone"));
  send(le16Msg(0x1B, 7, 30000));
  EXPECT_EQ(calls().size(), 2u);  // one step, then the dispatcher's own move
  EXPECT_TRUE(logs.Has(Level::kWarn, "MouseMoveAbsolute re-entry error"));
  EXPECT_TRUE(logs.Has(Level::kWarn, "MouseMoveAbsolute error"));
  EXPECT_TRUE(slept().empty());
}

// A backend whose pen moves the cursor itself rather than spanning the desktop.
class PointerWarpTest : public PointerTest {
 protected:
  void SetUp() override {
    auto b = std::make_shared<input::FakeFullBackend>();
    b->spansDesktop = false;
    build(b);
    ServerTestAccess::SetCaptureLayout(*server, screenRect{100, 50, 1920, 1080}, kWideDesktop);
    ServerTestAccess::ResetPenState(*server, kDevice);
  }
  Strings moves() {
    Strings out;
    for (auto& c : calls()) {
      if (c.rfind("MoveMouse", 0) == 0) out.push_back(c);
    }
    return out;
  }
};

const Strings kCorner(4, "MoveMouse(-32767, -32767)");

TEST_F(PointerWarpTest, FirstInRangeSampleWarpsToTheCapturedScreen) {
  send(penMsg(0, 1, 1));  // out of range: no warp yet
  EXPECT_TRUE(moves().empty());
  send(penMsg(1, 32768, 32768));
  Strings want = kCorner;
  want.push_back("MoveMouse(1060, 590)");
  EXPECT_EQ(moves(), want);
  // Not mapped: this pen is placed on the captured display itself.
  EXPECT_EQ(calls().back(), "PenInput(0x01, 32768, 32768, 0, 0, 0, 0)");
  clearAll();
  send(penMsg(1, 5, 5));
  EXPECT_TRUE(moves().empty());
  ServerTestAccess::MarkPenWarpNeeded(*server, kDevice);
  send(penMsg(2, 5, 5));
  EXPECT_EQ(moves().size(), 5u);
}

TEST_F(PointerWarpTest, LongWarpsAreSplitAndAPinnedTabletIsNotWarped) {
  ServerTestAccess::SetCaptureLayout(*server, screenRect{40000, 0, 1920, 1080}, std::nullopt);
  send(penMsg(1, 0, 0));
  Strings want = kCorner;
  want.push_back("MoveMouse(32767, 540)");
  want.push_back("MoveMouse(8193, 0)");
  EXPECT_EQ(moves(), want);

  ServerTestAccess::SetTabletPinned(*server, true);
  ServerTestAccess::MarkPenWarpNeeded(*server, kDevice);
  clearAll();
  send(penMsg(1, 0, 0));
  EXPECT_TRUE(moves().empty());
}

TEST_F(PointerWarpTest, AFailedWarpMoveEndsTheWarp) {
  base::log::Capture logs;
  backend->FailOn("MoveMouse", base::Error("no"));
  send(penMsg(1, 0, 0));
  EXPECT_EQ(moves().size(), 1u);
  EXPECT_TRUE(logs.Has(Level::kWarn, "cursor warp error"));
}

}  // namespace
}  // namespace kavrin::server
