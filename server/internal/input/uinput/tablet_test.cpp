/*
 * Feeds pen samples to a Tablet and checks the exact input events that reach a fake device file.
 * The fixture's tablet writes into the operation log of the fake device that dev_ shares, and
 * take() drains that log. The tablet remembers what it last sent, so most expectations hold only
 * what changed since the previous Send, and the order of calls within a test matters.
 */
#include "server/internal/input/uinput/tablet.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/input.h>
#include <linux/uinput.h>

#include "server/internal/input/uinput/fake_devfile.h"

namespace kavrin::input::uinput {
namespace {

using ::testing::ElementsAre;

// Closes a batch: evdev readers apply the events before a SYN_REPORT as one update.
constexpr Event syn{EV_SYN, SYN_REPORT, 0};
constexpr uint8_t hover = penBitInRange;
constexpr uint8_t touch = penBitInRange | penBitTouching;

class TabletTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = Tablet::Create(opener_.Opener());
    ASSERT_TRUE(t) << t.error().message();
    tablet_ = std::move(*t);
    dev_ = opener_.Last(uinputPath);
    // Creation logs its own setup operations; dropping them makes the first take() start at the
    // first Send.
    dev_->ops.clear();
  }

  // The events written since the last call.
  std::vector<Event> take() {
    auto evs = dev_->Events();
    dev_->ops.clear();
    return evs;
  }

  FakeOpener opener_;
  std::unique_ptr<Tablet> tablet_;
  std::shared_ptr<FakeDevice> dev_;
};

TEST_F(TabletTest, DeclaresAPenTabletSpanningTheDesktop) {
  FakeOpener opener;
  auto t = Tablet::Create(opener.Opener());
  ASSERT_TRUE(t);
  std::vector<std::pair<unsigned long, unsigned long>> bits;
  std::vector<int32_t> absMax;
  for (const DeviceOp& op : opener.Last(uinputPath)->ops) {
    // UI_DEV_CREATE takes no argument, so it has no capability bit to collect.
    if (op.kind == DeviceOp::kIoctlValue && op.request != UI_DEV_CREATE)
      bits.emplace_back(op.request, op.value);
    if (op.request == UI_ABS_SETUP) {
      uinput_abs_setup abs;
      std::memcpy(&abs, op.bytes.data(), sizeof(abs));
      absMax.push_back(abs.absinfo.maximum);
    }
  }
  EXPECT_THAT(bits,
              ::testing::IsSupersetOf({std::pair<unsigned long, unsigned long>{UI_SET_KEYBIT, BTN_TOOL_PEN},
                                       {UI_SET_KEYBIT, BTN_TOOL_RUBBER},
                                       {UI_SET_KEYBIT, BTN_TOUCH},
                                       {UI_SET_KEYBIT, BTN_STYLUS},
                                       {UI_SET_ABSBIT, ABS_X},
                                       {UI_SET_ABSBIT, ABS_Y},
                                       {UI_SET_ABSBIT, ABS_PRESSURE},
                                       {UI_SET_ABSBIT, ABS_TILT_X},
                                       {UI_SET_ABSBIT, ABS_TILT_Y}}));
  // Listed in setup order: three full 16-bit ranges, then two tilt ranges in whole degrees.
  EXPECT_THAT(absMax, ElementsAre(65535, 65535, 65535, 90, 90));
  t->reset();
  EXPECT_EQ(opener.Last(uinputPath)->ops.back().request, UI_DEV_DESTROY);
  EXPECT_TRUE(opener.Last(uinputPath)->closed);
}

TEST_F(TabletTest, StrokeFromHoverToOutOfRange) {
  // Nothing has been sent yet, so even zero axes are written, ahead of the tool key that brings
  // the pen into range.
  ASSERT_TRUE(tablet_->Send(hover, 100, 200, 0, 0, 0));
  EXPECT_THAT(take(), ElementsAre(Event{EV_ABS, ABS_X, 100}, Event{EV_ABS, ABS_Y, 200},
                                  Event{EV_ABS, ABS_TILT_X, 0}, Event{EV_ABS, ABS_TILT_Y, 0},
                                  Event{EV_ABS, ABS_PRESSURE, 0}, Event{EV_KEY, BTN_TOOL_PEN, 1}, syn));

  // Tilt arrives in hundredths of a degree and goes out in whole ones: 4550 / 100 gives 45. The
  // position is unchanged and is left out.
  ASSERT_TRUE(tablet_->Send(touch, 100, 200, 30000, 4550, -4550));
  EXPECT_THAT(take(), ElementsAre(Event{EV_ABS, ABS_TILT_X, 45}, Event{EV_ABS, ABS_TILT_Y, -45},
                                  Event{EV_ABS, ABS_PRESSURE, 30000}, Event{EV_KEY, BTN_TOUCH, 1}, syn));

  ASSERT_TRUE(tablet_->Send(touch, 150, 210, 31000, 4550, -4550));
  EXPECT_THAT(take(), ElementsAre(Event{EV_ABS, ABS_X, 150}, Event{EV_ABS, ABS_Y, 210},
                                  Event{EV_ABS, ABS_PRESSURE, 31000}, syn));

  // Lift: the tip comes up, the pen still hovers.
  ASSERT_TRUE(tablet_->Send(hover, 150, 210, 0, 4550, -4550));
  EXPECT_THAT(take(), ElementsAre(Event{EV_ABS, ABS_PRESSURE, 0}, Event{EV_KEY, BTN_TOUCH, 0}, syn));

  // Tilt falls from 45 degrees to 0 in this sample, yet a leaving pen reports no tilt.
  ASSERT_TRUE(tablet_->Send(0, 150, 210, 0, 0, 0));
  EXPECT_THAT(take(), ElementsAre(Event{EV_KEY, BTN_TOOL_PEN, 0}, syn));

  // Already out of proximity: nothing to say.
  ASSERT_TRUE(tablet_->Send(0, 150, 210, 0, 0, 0));
  // Without a change there is not even a SYN_REPORT.
  EXPECT_THAT(take(), ElementsAre());
}

TEST_F(TabletTest, ZeroPressureWhileTouchingReleasesTheTip) {
  ASSERT_TRUE(tablet_->Send(touch, 10, 10, 500, 0, 0));
  take();
  // The touching bit is still set, but contact also needs pressure above zero.
  ASSERT_TRUE(tablet_->Send(touch, 10, 10, 0, 0, 0));
  EXPECT_THAT(take(), ElementsAre(Event{EV_ABS, ABS_PRESSURE, 0}, Event{EV_KEY, BTN_TOUCH, 0}, syn));
}

TEST_F(TabletTest, EndingTouchStraightOutOfRangeLiftsTheTipFirst) {
  ASSERT_TRUE(tablet_->Send(touch, 10, 10, 500, 0, 0));
  take();
  // The move from 10 to 20 is still reported, then tip, pressure and tool are released within one
  // report.
  ASSERT_TRUE(tablet_->Send(0, 20, 10, 0, 0, 0));
  EXPECT_THAT(take(), ElementsAre(Event{EV_ABS, ABS_X, 20}, Event{EV_KEY, BTN_TOUCH, 0},
                                  Event{EV_ABS, ABS_PRESSURE, 0}, Event{EV_KEY, BTN_TOOL_PEN, 0}, syn));
}

TEST_F(TabletTest, EraserIsTheRubberTool) {
  ASSERT_TRUE(tablet_->Send(hover, 5, 5, 0, 0, 0));
  take();
  // Turned over: the pen leaves before the rubber comes.
  ASSERT_TRUE(tablet_->Send(touch | penBitEraser, 5, 5, 65535, 0, 0));
  // The pen's exit gets its own SYN_REPORT, so no report holds both tools in range. Position and
  // tilt are not repeated for the rubber.
  EXPECT_THAT(take(), ElementsAre(Event{EV_KEY, BTN_TOOL_PEN, 0}, syn, Event{EV_ABS, ABS_PRESSURE, 65535},
                                  Event{EV_KEY, BTN_TOOL_RUBBER, 1}, Event{EV_KEY, BTN_TOUCH, 1}, syn));
}

TEST_F(TabletTest, TiltIsClampedToNinetyDegrees) {
  struct tc {
    int16_t tilt;
    int32_t degrees;
  };
  // 12000 would be 120 degrees and is cut to 90; 99 and -199 show rounding toward zero, to 0 and
  // -1.
  for (const tc& c :
       {tc{9000, 90}, tc{-9000, -90}, tc{12000, 90}, tc{-32768, -90}, tc{99, 0}, tc{-199, -1}}) {
    // A new tablet for each case writes its tilt even when it is 0, which an already used one
    // could omit as unchanged.
    FakeOpener opener;
    auto t = Tablet::Create(opener.Opener());
    ASSERT_TRUE(t);
    ASSERT_TRUE((*t)->Send(hover, 0, 0, 0, c.tilt, c.tilt));
    EXPECT_THAT(
        opener.Last(uinputPath)->Events(),
        ::testing::IsSupersetOf({Event{EV_ABS, ABS_TILT_X, c.degrees}, Event{EV_ABS, ABS_TILT_Y, c.degrees}}))
        << c.tilt;
  }
}

TEST_F(TabletTest, FailedWriteIsReportedAndResentNextTime) {
  dev_->failWrites = base::Error("gone");
  auto r = tablet_->Send(hover, 1, 2, 0, 0, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "uinput: pen: gone");
  dev_->failWrites.reset();
  // The sample is identical to the failed one, so the tool event appears only if the failed write
  // was not remembered as sent.
  ASSERT_TRUE(tablet_->Send(hover, 1, 2, 0, 0, 0));
  EXPECT_THAT(take(), ::testing::Contains(Event{EV_KEY, BTN_TOOL_PEN, 1}));
}

TEST(TabletCreateTest, OpenFailureIsNamed) {
  FakeOpener opener;
  opener.Refuse(uinputPath, base::Error("open /dev/uinput: No such file or directory"));
  auto t = Tablet::Create(opener.Opener());
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message(), "uinput: pen: open /dev/uinput: No such file or directory");
}

}  // namespace
}  // namespace kavrin::input::uinput
