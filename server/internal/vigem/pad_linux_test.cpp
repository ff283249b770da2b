/*
 * Drives a Gamepad through a fake uinput opener and checks the requests and events that reach the
 * device. Input takes the full path: device IDs and values change the XUSB report, and the pad
 * turns the difference into evdev events. The tests in PadTest share one pad per test, and take()
 * empties the log between steps, so each expectation covers the last call alone.
 */
#include "server/internal/vigem/pad_linux.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/input.h>
#include <linux/uinput.h>

#include <cstring>

#include "server/internal/input/uinput/fake_devfile.h"

namespace kavrin::vigem {
namespace {

using input::uinput::DeviceOp;
using input::uinput::Event;
using input::uinput::FakeOpener;
using input::uinput::uinputPath;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

constexpr Event syn{EV_SYN, SYN_REPORT, 0};

class PadTest : public ::testing::Test {
 protected:
  // The requests that created the device are cleared from the log, leaving the tests with what
  // their own calls add.
  void SetUp() override {
    auto p = openPadWith(opener_.Opener());
    ASSERT_TRUE(p) << p.error().message();
    pad_ = std::move(*p);
    dev_ = opener_.Last(uinputPath);
    dev_->ops.clear();
  }

  std::vector<Event> take() {
    auto evs = dev_->Events();
    dev_->ops.clear();
    return evs;
  }

  FakeOpener opener_;
  std::unique_ptr<Gamepad> pad_;
  // Shared with the opener, so the log can still be read after the pad has closed its file.
  std::shared_ptr<input::uinput::FakeDevice> dev_;
};

TEST_F(PadTest, DeclaresAnXbox360Pad) {
  // A second opener is needed because SetUp has already cleared the creation requests of its own
  // device.
  FakeOpener opener;
  auto pad = openPadWith(opener.Opener());
  ASSERT_TRUE(pad);
  std::vector<unsigned long> keys, axes;
  uinput_setup setup{};
  for (const DeviceOp& op : opener.Last(uinputPath)->ops) {
    if (op.request == UI_SET_KEYBIT) keys.push_back(op.value);
    if (op.request == UI_SET_ABSBIT) axes.push_back(op.value);
    if (op.request == UI_DEV_SETUP) std::memcpy(&setup, op.bytes.data(), sizeof(setup));
  }
  EXPECT_EQ(setup.id.vendor, 0x045e);
  EXPECT_EQ(setup.id.product, 0x028e);
  EXPECT_EQ(setup.id.bustype, BUS_USB);
  EXPECT_STREQ(setup.name, "Microsoft X-Box 360 pad");
  EXPECT_THAT(keys, UnorderedElementsAre(BTN_A, BTN_B, BTN_X, BTN_Y, BTN_TL, BTN_TR, BTN_SELECT, BTN_START,
                                         BTN_MODE, BTN_THUMBL, BTN_THUMBR));
  EXPECT_THAT(axes, ElementsAre(ABS_X, ABS_Y, ABS_Z, ABS_RX, ABS_RY, ABS_RZ, ABS_HAT0X, ABS_HAT0Y));
  // UI_DEV_CREATE has to come last: uinput takes the key bits, axis bits and setup before the
  // device exists.
  EXPECT_EQ(opener.Last(uinputPath)->ops.back().request, UI_DEV_CREATE);
}

TEST_F(PadTest, ButtonsAsKeys) {
  struct tc {
    uint8_t id;
    uint16_t key;
  };
  // IDs 2 and 3 give Y and then X, the protocol's order. IDs 6 and 7 are missing because they are
  // triggers and arrive as axes.
  for (const tc& c :
       {tc{0, BTN_A}, tc{1, BTN_B}, tc{2, BTN_Y}, tc{3, BTN_X}, tc{4, BTN_TL}, tc{5, BTN_TR},
        tc{8, BTN_SELECT}, tc{9, BTN_START}, tc{10, BTN_THUMBL}, tc{11, BTN_THUMBR}, tc{16, BTN_MODE}}) {
    ASSERT_TRUE(pad_->Button(c.id, true));
    EXPECT_THAT(take(), ElementsAre(Event{EV_KEY, c.key, 1}, syn)) << int(c.id);
    ASSERT_TRUE(pad_->Button(c.id, false));
    // The release is a change against the press just sent, so it gives one key event with value 0.
    EXPECT_THAT(take(), ElementsAre(Event{EV_KEY, c.key, 0}, syn)) << int(c.id);
  }
}

TEST_F(PadTest, TriggersSticksAndDpad) {
  ASSERT_TRUE(pad_->Button(6, true));
  EXPECT_THAT(take(), ElementsAre(Event{EV_ABS, ABS_Z, 255}, syn));
  ASSERT_TRUE(pad_->Button(7, true));
  EXPECT_THAT(take(), ElementsAre(Event{EV_ABS, ABS_RZ, 255}, syn));
  ASSERT_TRUE(pad_->Button(6, false));
  EXPECT_THAT(take(), ElementsAre(Event{EV_ABS, ABS_Z, 0}, syn));

  ASSERT_TRUE(pad_->Axis(0, -32768));
  EXPECT_THAT(take(), ElementsAre(Event{EV_ABS, ABS_X, -32768}, syn));
  // Device Y grows downward, as evdev's does: the pad reports it as the
  // kernel's driver does, the complement of the XUSB value.
  ASSERT_TRUE(pad_->Axis(1, 100));
  // Two conversions meet here: applyAxis negates 100 to -100, and the complement of -100 is 99.
  EXPECT_THAT(take(), ElementsAre(Event{EV_ABS, ABS_Y, 99}, syn));
  ASSERT_TRUE(pad_->Axis(3, -32768));
  // The extreme survives both steps: -32768 is negated to the largest value, 32767, whose
  // complement is -32768 again.
  EXPECT_THAT(take(), ElementsAre(Event{EV_ABS, ABS_RY, -32768}, syn));
  ASSERT_TRUE(pad_->Axis(2, 32767));
  EXPECT_THAT(take(), ElementsAre(Event{EV_ABS, ABS_RX, 32767}, syn));

  ASSERT_TRUE(pad_->Axis(4, -1));
  EXPECT_THAT(take(), ElementsAre(Event{EV_ABS, ABS_HAT0X, -1}, syn));
  ASSERT_TRUE(pad_->Axis(4, 1));
  // Going straight from left to right clears one bit and sets the other in the same report, so the
  // hat jumps from -1 to 1 in one event.
  EXPECT_THAT(take(), ElementsAre(Event{EV_ABS, ABS_HAT0X, 1}, syn));
  ASSERT_TRUE(pad_->Axis(5, -1));
  EXPECT_THAT(take(), ElementsAre(Event{EV_ABS, ABS_HAT0Y, -1}, syn));
  ASSERT_TRUE(pad_->Axis(5, 0));
  EXPECT_THAT(take(), ElementsAre(Event{EV_ABS, ABS_HAT0Y, 0}, syn));
  // Unchanged: nothing to say.
  ASSERT_TRUE(pad_->Axis(4, 1));
  EXPECT_THAT(take(), ElementsAre());
}

// The failed write leaves A in the Gamepad's report but not in the pad's record of what was sent,
// so pressing B sends both keys in one packet.
TEST_F(PadTest, LostReportIsMadeGoodByTheNext) {
  dev_->failWrites = base::Error("gone");
  auto r = pad_->Button(0, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "vigem: submit report: gone");
  dev_->failWrites.reset();
  ASSERT_TRUE(pad_->Button(1, true));
  EXPECT_THAT(take(), ElementsAre(Event{EV_KEY, BTN_A, 1}, Event{EV_KEY, BTN_B, 1}, syn));
}

TEST_F(PadTest, CloseDestroysTheDevice) {
  ASSERT_TRUE(pad_->Close());
  // The destroy request is the last one logged, and the file is closed as well, not just the
  // device removed.
  EXPECT_EQ(dev_->ops.back().request, UI_DEV_DESTROY);
  EXPECT_TRUE(dev_->closed);
}

TEST(PadOpenTest, Failures) {
  FakeOpener refused;
  refused.Refuse(uinputPath, base::Error("open /dev/uinput: Permission denied"));
  EXPECT_FALSE(busPresentWith(refused.Opener()));
  auto a = openPadWith(refused.Opener());
  ASSERT_FALSE(a);
  // The prefix appears once: openUinputPad adds it and openPadWith passes the error on as it is.
  EXPECT_EQ(a.error().message(), "vigem: open /dev/uinput: Permission denied");

  FakeOpener ok;
  EXPECT_TRUE(busPresentWith(ok.Opener()));
}

}  // namespace
}  // namespace kavrin::vigem
