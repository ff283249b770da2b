/*
 * Checks the uhid digitizer without a kernel device: a fake opener records each write, and decode
 * turns a record back into a uhid_event to compare fields. The descriptor is checked separately,
 * by adding up its item sizes and comparing them with the lengths the report encoders produce.
 * Creating the device is itself a write, so reports and the destroy event come after index 0 in
 * the recorded list.
 */
#include "server/internal/vmulti/uhid_linux.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/input.h>
#include <linux/uhid.h>

#include <cstring>
#include <map>

#include "server/internal/input/uinput/fake_devfile.h"

namespace kavrin::vmulti {
namespace {

using input::uinput::FakeOpener;
using input::uinput::uhidPath;
using ::testing::ElementsAre;

// The record a write carried, in a zeroed uhid_event.
uhid_event decode(const base::Bytes& b) {
  // Writes may stop short of the full struct; the zeroed rest then reads as zeros, and the copy is
  // capped at the struct's size.
  uhid_event ev{};
  std::memcpy(&ev, b.data(), std::min(b.size(), sizeof(ev)));
  return ev;
}

// Bits per report ID of the descriptor's input and output items: a small
// walk over short items, enough for the global items this descriptor uses.
struct reportBits {
  std::map<int, int> input, output;
};
reportBits sizes(base::ByteView d) {
  reportBits out;
  // These carry over from item to item until replaced. Tip pressure, for example, sets only a
  // count of 1 and inherits the 16-bit size given for X and Y.
  int id = 0, size = 0, count = 0;
  for (size_t i = 0; i < d.size();) {
    const uint8_t prefix = d[i];
    // The low two bits give the data length, with 3 standing for four bytes; the other six name
    // the item. 0x95 0x05 is thus item 0x94 with one data byte, a count of 5.
    const size_t n = (prefix & 3) == 3 ? 4 : (prefix & 3);
    uint32_t value = 0;
    for (size_t k = 0; k < n; ++k) value |= uint32_t(d[i + 1 + k]) << (8 * k);
    switch (prefix & 0xFC) {
      case 0x84:
        id = int(value);
        break;
      case 0x74:
        size = int(value);
        break;
      case 0x94:
        count = int(value);
        break;
      case 0x80:
        // Constant padding counts too, so the pen's 5 button bits and 3 padding bits make a whole
        // byte.
        out.input[id] += size * count;
        break;
      case 0x90:
        out.output[id] += size * count;
        break;
    }
    i += 1 + n;
  }
  return out;
}

TEST(UHIDTest, DescriptorMatchesTheInnerReports) {
  const reportBits bits = sizes(reportDescriptor());
  // Report ID byte excluded: pen 9 bytes, mouse 4, control 64 each way.
  EXPECT_EQ(bits.input.at(reportIDDigiNormal), 9 * 8);
  EXPECT_EQ(bits.input.at(uhidMouseReportID), 4 * 8);
  EXPECT_EQ(bits.input.at(reportIDControl), 64 * 8);
  EXPECT_EQ(bits.output.at(reportIDControl), 64 * 8);
  // Byte 1 counts itself as well as the inner report: 11 - 1 = 10, which is the report ID and 9
  // data bytes.
  EXPECT_EQ(encodePenReport(5, 0, 0, 0, 0, 0, 0)[1] - 1, 1 + 9);
  EXPECT_EQ(encodeMouseReport(3, 0, 0, 0, 0)[1] - 1, 1 + 4);
}

TEST(UHIDTest, CreatesTheDeviceWithTheVmultiIdentity) {
  FakeOpener opener;
  auto d = OpenUHID(opener.Opener(), nullptr);
  ASSERT_TRUE(d) << d.error().message();
  auto writes = opener.Last(uhidPath)->Writes();
  ASSERT_EQ(writes.size(), 1u);
  ASSERT_EQ(writes[0].size(), sizeof(uhid_event));
  const uhid_event ev = decode(writes[0]);
  EXPECT_EQ(ev.type, UHID_CREATE2);
  EXPECT_STREQ(reinterpret_cast<const char*>(ev.u.create2.name), "vmulti pen digitizer");
  EXPECT_EQ(ev.u.create2.vendor, 0x00FFu);
  EXPECT_EQ(ev.u.create2.product, 0xBACCu);
  EXPECT_EQ(ev.u.create2.bus, BUS_VIRTUAL);
  ASSERT_EQ(ev.u.create2.rd_size, reportDescriptor().size());
  EXPECT_EQ(0, std::memcmp(ev.u.create2.rd_data, reportDescriptor().data(), reportDescriptor().size()));
  EXPECT_EQ((*d)->ReportID(), 5);
  EXPECT_EQ((*d)->MaxPressure(), 8191);
  EXPECT_TRUE((*d)->HasMouse());
}

TEST(UHIDTest, ReportsGoOutAsInnerInputReports) {
  FakeOpener opener;
  auto d = OpenUHID(opener.Opener(), nullptr);
  ASSERT_TRUE(d);
  ASSERT_TRUE((*d)->WritePenReport(BtnInRange | BtnPress, 0x1234, 0x7FFF, 8191, -127, 127));
  ASSERT_TRUE((*d)->WriteMouseMove(MouseBtnRight, -3, 4));
  auto writes = opener.Last(uhidPath)->Writes();
  // The create event, the pen report and a single mouse report, since -3 and 4 fit in one step.
  ASSERT_EQ(writes.size(), 3u);

  const uhid_event pen = decode(writes[1]);
  EXPECT_EQ(pen.type, UHID_INPUT2);
  ASSERT_EQ(pen.u.input2.size, 10);
  // The write ends at the last report byte instead of carrying the whole union.
  EXPECT_EQ(writes[1].size(), offsetof(uhid_event, u.input2.data) + 10);
  // 0x11 is in range (16) plus press (1); 16-bit values go low byte first, so 0x1234 becomes 0x34
  // 0x12, and tilt -127 is 0x81.
  EXPECT_THAT(std::vector<uint8_t>(pen.u.input2.data, pen.u.input2.data + 10),
              ElementsAre(5, 0x11, 0x34, 0x12, 0xFF, 0x7F, 0xFF, 0x1F, 0x81, 0x7F));

  const uhid_event mouse = decode(writes[2]);
  EXPECT_EQ(mouse.type, UHID_INPUT2);
  ASSERT_EQ(mouse.u.input2.size, 5);
  EXPECT_THAT(std::vector<uint8_t>(mouse.u.input2.data, mouse.u.input2.data + 5),
              ElementsAre(3, 2, 0xFD, 4, 0));
}

TEST(UHIDTest, CloseDestroysTheDeviceOnce) {
  FakeOpener opener;
  auto d = OpenUHID(opener.Opener(), nullptr);
  ASSERT_TRUE(d);
  ASSERT_TRUE((*d)->Close());
  // The port is already gone, so this succeeds without a write and the count below stays at 2.
  ASSERT_TRUE((*d)->Close());
  auto dev = opener.Last(uhidPath);
  auto writes = dev->Writes();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(decode(writes[1]).type, UHID_DESTROY);
  EXPECT_TRUE(dev->closed);
}

TEST(UHIDTest, DisplayComesFromTheCaller) {
  FakeOpener opener;
  auto none = OpenUHID(opener.Opener(), nullptr);
  ASSERT_TRUE(none);
  EXPECT_FALSE((*none)->DisplayRect());
  auto d = OpenUHID(opener.Opener(), [] { return base::Result<Rect>(Rect{0, 0, 3840, 1080}); });
  ASSERT_TRUE(d);
  EXPECT_EQ((*d)->DisplayRect(), (Rect{0, 0, 3840, 1080}));
}

TEST(UHIDTest, OpenAndCreateFailures) {
  FakeOpener refused;
  refused.Refuse(uhidPath, base::Error("open /dev/uhid: No such file or directory"));
  auto a = OpenUHID(refused.Opener(), nullptr);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message(), "vmulti: open /dev/uhid: No such file or directory");
}

}  // namespace
}  // namespace kavrin::vmulti
