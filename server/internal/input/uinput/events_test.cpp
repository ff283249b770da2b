/*
 * Checks the event encoding and the device set-up sequence without a kernel device. The encoding
 * test reads the bytes back both as an input_event and through DecodeEvents. The CreateDevice
 * tests open a fake file through FakeOpener, run the call, then look at the operations recorded
 * for that file or at the error returned.
 */
#include "server/internal/input/uinput/events.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/input.h>
#include <linux/uinput.h>

#include <cstring>

#include "server/internal/input/uinput/fake_devfile.h"

namespace kavrin::input::uinput {
namespace {

TEST(EventsTest, EncodesKernelRecords) {
  // The negative value shows that the sign survives the copy into the record.
  const std::vector<Event> events = {{EV_ABS, ABS_X, -5}, {EV_SYN, SYN_REPORT, 0}};
  const base::Bytes bytes = EncodeEvents(events);
  ASSERT_EQ(bytes.size(), 2 * sizeof(input_event));
  input_event first;
  std::memcpy(&first, bytes.data(), sizeof(first));
  EXPECT_EQ(first.input_event_sec, 0);
  EXPECT_EQ(first.input_event_usec, 0);
  EXPECT_EQ(first.type, EV_ABS);
  EXPECT_EQ(first.code, ABS_X);
  EXPECT_EQ(first.value, -5);
  EXPECT_EQ(DecodeEvents(bytes), events);
}

TEST(EventsTest, CreateDeviceDeclaresEverythingThenCreates) {
  FakeOpener opener;
  auto file = opener.Opener()("/dev/uinput");
  ASSERT_TRUE(file);
  DeviceSpec spec;
  spec.name = "pad";
  spec.bustype = BUS_USB;
  spec.vendor = 0x045e;
  spec.product = 0x028e;
  spec.version = 0x110;
  spec.keys = {BTN_SOUTH};
  spec.axes = {{ABS_X, -32768, 32767, 16, 128, 0}};
  spec.props = {INPUT_PROP_DIRECT};
  ASSERT_TRUE(CreateDevice(**file, spec));

  const auto& ops = opener.Last("/dev/uinput")->ops;
  // Three event types, one key, one axis and one property make six plain ioctls; UI_DEV_SETUP, one
  // UI_ABS_SETUP and UI_DEV_CREATE make nine.
  ASSERT_EQ(ops.size(), 9u);
  const std::vector<std::pair<unsigned long, unsigned long>> values = {
      {UI_SET_EVBIT, EV_SYN},     {UI_SET_EVBIT, EV_KEY}, {UI_SET_EVBIT, EV_ABS},
      {UI_SET_KEYBIT, BTN_SOUTH}, {UI_SET_ABSBIT, ABS_X}, {UI_SET_PROPBIT, INPUT_PROP_DIRECT}};
  // Compared index by index, so the order of the declarations is checked as well.
  for (size_t i = 0; i < values.size(); ++i) {
    EXPECT_EQ(ops[i].kind, DeviceOp::kIoctlValue) << i;
    EXPECT_EQ(ops[i].request, values[i].first) << i;
    EXPECT_EQ(ops[i].value, values[i].second) << i;
  }
  ASSERT_EQ(ops[6].request, UI_DEV_SETUP);
  ASSERT_EQ(ops[6].bytes.size(), sizeof(uinput_setup));
  uinput_setup setup;
  std::memcpy(&setup, ops[6].bytes.data(), sizeof(setup));
  EXPECT_EQ(setup.id.bustype, BUS_USB);
  EXPECT_EQ(setup.id.vendor, 0x045e);
  EXPECT_EQ(setup.id.product, 0x028e);
  EXPECT_EQ(setup.id.version, 0x110);
  EXPECT_STREQ(setup.name, "pad");
  ASSERT_EQ(ops[7].request, UI_ABS_SETUP);
  uinput_abs_setup abs;
  ASSERT_EQ(ops[7].bytes.size(), sizeof(abs));
  std::memcpy(&abs, ops[7].bytes.data(), sizeof(abs));
  EXPECT_EQ(abs.code, ABS_X);
  EXPECT_EQ(abs.absinfo.minimum, -32768);
  EXPECT_EQ(abs.absinfo.maximum, 32767);
  EXPECT_EQ(abs.absinfo.fuzz, 16);
  EXPECT_EQ(abs.absinfo.flat, 128);
  EXPECT_EQ(ops[8].request, UI_DEV_CREATE);
}

TEST(EventsTest, CreateDeviceNamesTheFailingStep) {
  FakeOpener opener;
  auto file = opener.Opener()("/dev/uinput");
  ASSERT_TRUE(file);
  // Last gives the device behind `file`, so the setting acts on calls made through it.
  opener.Last("/dev/uinput")->failIoctl = UI_DEV_CREATE;
  // With one key and no axes, the ioctls up to UI_DEV_SETUP succeed and only the final one is
  // refused.
  auto r = CreateDevice(**file, DeviceSpec{.name = "x", .keys = {BTN_SOUTH}});
  ASSERT_FALSE(r);
  // The prefix comes from step in CreateDevice, the rest from the fake file.
  EXPECT_EQ(r.error().message(), "UI_DEV_CREATE: fake ioctl refused");
}

}  // namespace
}  // namespace kavrin::input::uinput
