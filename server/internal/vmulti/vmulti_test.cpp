/*
 * Checks the layout of the control reports, the search through HID value capabilities for pen and
 * mouse reports, the device key, and the Device and assemble logic built on them, all without a
 * driver. A fakePort takes the place of the control collection and records what is written, so the
 * Device tests read raw bytes back by offset. The assemble tests pass in hand-made collections and
 * an opener that logs the paths it is asked for, which shows the device that was chosen as well as
 * the warnings given on the way. The last test pins the driver's package record.
 */
#include "server/internal/vmulti/vmulti.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <set>

#include "base/log.h"

namespace kavrin::vmulti {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Keeps what is written; fails writes when told.
class fakePort final : public controlPort {
 public:
  // A failing write returns before the report is stored, so `writes` holds accepted reports only.
  base::Result<void> Write(base::ByteView report) override {
    if (fail) return base::Fail(*fail);
    writes.emplace_back(report.begin(), report.end());
    return base::Ok();
  }
  base::Result<Rect> DisplayRect() override { return Rect{0, 0, 1920, 1080}; }
  // Counts calls instead of ignoring repeats, so a second Close that reached the port would show
  // as 2.
  base::Result<void> Close() override {
    ++*closes;
    return base::Ok();
  }

  std::vector<base::Bytes> writes;
  std::optional<base::Error> fail;
  // Counted outside the port, which Device::Close frees.
  std::shared_ptr<int> closes = std::make_shared<int>(0);
};

// The first n bytes as a vector, for comparison with a list of expected bytes; n must not exceed
// the report's size.
std::vector<uint8_t> head(const ControlReport& r, size_t n) { return {r.begin(), r.begin() + n}; }

// True when the padding from offset `from` to the end of the fixed-size report is all zero.
bool zeroFrom(const ControlReport& r, size_t from) {
  return std::all_of(r.begin() + from, r.end(), [](uint8_t b) { return b == 0; });
}

// The second byte counts itself and the inner report: a pen report has 10 inner bytes, so it is
// 11. The inner report is its ID, the buttons, x, y and pressure as 16-bit values with the low
// byte first, then two signed tilt bytes.
TEST(ReportTest, PenReportBytes) {
  struct tc {
    const char* name;
    uint8_t buttons;
    uint16_t x, y, pressure;
    int8_t tiltX, tiltY;
    std::vector<uint8_t> want;
  };
  // At full scale 32767 is 0x7FFF and goes out as FF 7F, 8191 is 0x1FFF and goes out as FF 1F, and
  // a tilt of -127 is 0x81 in two's complement.
  const tc cases[] = {
      {"hover", BtnInRange, 0, 0, 0, 0, 0, {0x40, 11, 5, 0x10, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"touching, full scale",
       BtnInRange | BtnPress,
       32767,
       32767,
       8191,
       127,
       -127,
       {0x40, 11, 5, 0x11, 0xFF, 0x7F, 0xFF, 0x7F, 0xFF, 0x1F, 0x7F, 0x81}},
      {"eraser touching",
       BtnInRange | BtnInvert | BtnEraser,
       0x1234,
       0x0102,
       100,
       -1,
       64,
       {0x40, 11, 5, 0x1C, 0x34, 0x12, 0x02, 0x01, 100, 0, 0xFF, 64}},
      {"barrel", BtnInRange | BtnBarrel, 1, 2, 3, 0, 0, {0x40, 11, 5, 0x12, 1, 0, 2, 0, 3, 0, 0, 0}},
  };
  for (const tc& c : cases) {
    const ControlReport r = encodePenReport(5, c.buttons, c.x, c.y, c.pressure, c.tiltX, c.tiltY);
    EXPECT_EQ(head(r, digiReportSize), c.want) << c.name;
    EXPECT_TRUE(zeroFrom(r, digiReportSize)) << c.name;
  }
}

// Five inner bytes give the length 6. The two buttons combine to 5, and the signed steps -127, 127
// and -1 become 0x81, 0x7F and 0xFF. innerReport drops the two leading bytes and returns the rest.
TEST(ReportTest, MouseReportBytes) {
  const ControlReport r = encodeMouseReport(3, MouseBtnLeft | MouseBtnMiddle, -127, 127, -1);
  EXPECT_THAT(head(r, mouseReportSize), ElementsAre(0x40, 6, 3, 5, 0x81, 0x7F, 0xFF));
  EXPECT_TRUE(zeroFrom(r, mouseReportSize));
  auto inner = innerReport(r);
  ASSERT_TRUE(inner);
  EXPECT_THAT(*inner, ElementsAre(3, 5, 0x81, 0x7F, 0xFF));
}

// Each case spoils one property of a report that is first shown to be accepted, so a refusal can
// be put down to that property.
TEST(ReportTest, InnerReportRefusesMalformedControlReports) {
  ControlReport good = encodePenReport(5, 0, 0, 0, 0, 0, 0);
  EXPECT_EQ(innerReport(good)->size(), 10u);
  ControlReport wrongID = good;
  wrongID[0] = 0x41;
  EXPECT_FALSE(innerReport(wrongID));
  ControlReport tooLong = good;
  // The length is counted from the second byte on, so 65 would run past the end of a 65-byte
  // report.
  tooLong[1] = 65;
  EXPECT_FALSE(innerReport(tooLong));
  ControlReport empty = good;
  // A length of 1 covers just the length byte itself and leaves no inner report, not even an ID.
  empty[1] = 1;
  EXPECT_FALSE(innerReport(empty));
  // Twelve bytes hold the whole pen content, yet a buffer cut short of the full control report is
  // refused.
  EXPECT_FALSE(innerReport(base::ByteView(good.data(), 12)));
}

// Maxima are clamped to 0..65535, so 100000 becomes 65535 and -3 becomes 0. A range counts when
// tip pressure (0x30) lies inside it. The tilt entry adds no second result for report 5, and the
// same usage number on another usage page is ignored.
TEST(ReportSearchTest, PenReports) {
  const std::vector<valueCap> caps = {
      {.usagePage = usagePageDigitizer, .reportID = 5, .usage = usageTipPressure, .logicalMax = 8191},
      {.usagePage = usagePageDigitizer, .reportID = 5, .usage = 0x3D, .logicalMax = 127},  // tilt
      {.usagePage = usagePageDigitizer,
       .reportID = 6,
       .isRange = true,
       .usageMin = 0x2F,
       .usageMax = 0x31,
       .logicalMax = 100000},
      {.usagePage = usagePageDigitizer, .reportID = 7, .usage = usageTipPressure, .logicalMax = -3},
      {.usagePage = usagePageGenericDesktop, .reportID = 8, .usage = usageTipPressure, .logicalMax = 9},
  };
  EXPECT_THAT(penReportsOf(caps), ElementsAre(penReport{5, 8191}, penReport{6, 65535}, penReport{7, 0}));
}

// A relative Generic Desktop value, eight bits wide unless told otherwise, which is the form the
// mouse search accepts.
valueCap rel(uint8_t id, uint16_t usage, uint16_t bits = 8) {
  return {.usagePage = usagePageGenericDesktop,
          .reportID = id,
          .usage = usage,
          .isAbsolute = false,
          .bitSize = bits};
}

// The first list mixes two reports. Report 2 has its three values together before report 4 does,
// yet 4 comes first in the result, because the order is neither ascending nor that of completion.
TEST(ReportSearchTest, MouseReportsNeedEightBitRelativeXYAndWheel) {
  EXPECT_THAT(mouseReportsOf(std::vector<valueCap>{rel(4, usageWheel), rel(2, usageX), rel(4, usageX),
                                                   rel(2, usageY), rel(2, usageWheel), rel(4, usageY)}),
              ElementsAre(mouseReport{4}, mouseReport{2}));
  // A 16-bit wheel does not count.
  EXPECT_THAT(mouseReportsOf(std::vector<valueCap>{rel(2, usageX), rel(2, usageY), rel(2, usageWheel, 16)}),
              ElementsAre());
  // Absolute axes do not count.
  valueCap absX = rel(2, usageX);
  absX.isAbsolute = true;
  EXPECT_THAT(mouseReportsOf(std::vector<valueCap>{absX, rel(2, usageY), rel(2, usageWheel)}), ElementsAre());
  // A range covering X and Y counts as X only.
  valueCap range = rel(3, 0);
  range.isRange = true;
  range.usageMin = usageX;
  range.usageMax = usageY;
  EXPECT_THAT(mouseReportsOf(std::vector<valueCap>{range, rel(3, usageWheel)}), ElementsAre());
}

// A maximum of 0 is replaced by a default that depends on the report: 8191 for report 5 and 16383
// for report 6. Report 6 wins both rows where the two compete. Report 7 is passed over even when
// it is alone, which gives the same basic {5, 8191} with `found` false as an empty list.
TEST(ReportSearchTest, PickPenReport) {
  struct tc {
    std::vector<penReport> in;
    penReport want;
    bool found;
  };
  const tc cases[] = {
      {{{5, 2047}, {6, 4095}}, {6, 4095}, true},
      {{{5, 2047}, {6, 0}}, {6, 16383}, true},
      {{{5, 0}}, {5, 8191}, true},
      {{{7, 100}}, {5, 8191}, false},
      {{}, {5, 8191}, false},
  };
  for (const tc& c : cases) {
    const pickedPen got = pickPenReport(c.in);
    EXPECT_EQ(got.pen, c.want);
    EXPECT_EQ(got.found, c.found);
  }
}

// The key drops the path prefix, the collection number, the last part of the instance and the
// interface GUID, and is lower-case. Col01 and Col02 of one device therefore compare equal, which
// is how collections are matched to each other.
TEST(DeviceKeyTest, SameDeviceGivesOneKey) {
  const std::string want = "hid#vid_00ff&pid_bacc#7&1a2b3c4d&0";
  EXPECT_EQ(deviceKey("\\\\?\\HID#VID_00FF&PID_BACC&Col02#7&1a2b3c4d&0&0001#{4d1e55b2-f16f-11cf-88cb-"
                      "001111000030}"),
            want);
  EXPECT_EQ(deviceKey("\\\\?\\HID#VID_00FF&PID_BACC&Col01#7&1a2b3c4d&0&0000#{378de44c-56ef-11d1-bc8c-"
                      "00a0c91405dd}"),
            want);
  EXPECT_EQ(deviceKey("\\\\.\\HID#VID_00FF&PID_BACC#7&1a2b3c4d&0&0000"), want);
  EXPECT_EQ(deviceKey(""), "");
}

class DeviceTest : public ::testing::Test {
 protected:
  DeviceTest() {
    auto p = std::make_unique<fakePort>();
    // Taken before the move, which leaves `p` empty.
    port_ = p.get();
    dev_ = std::make_unique<Device>(std::move(p), penReport{6, 16383}, mouseReport{3}, true, "k");
  }

  // (dx, dy, wheel) of every mouse report written.
  std::vector<std::tuple<int, int, int>> mouseSteps() const {
    std::vector<std::tuple<int, int, int>> out;
    for (const auto& w : port_->writes) {
      // Offsets 4 to 6 follow the control ID, the length, the mouse report's ID and the buttons.
      // The casts bring the sign back, so 0x81 reads as -127. This holds only while no pen reports
      // are among the writes.
      out.emplace_back(int8_t(w[4]), int8_t(w[5]), int8_t(w[6]));
    }
    return out;
  }

  // Borrowed: dev_ owns the port, so this pointer dangles once Device::Close has run.
  fakePort* port_;
  std::unique_ptr<Device> dev_;
};

TEST_F(DeviceTest, PenReportUsesTheChosenReport) {
  ASSERT_TRUE(dev_->WritePenReport(BtnInRange, 1, 2, 3, 4, 5));
  ASSERT_EQ(port_->writes.size(), 1u);
  // The full fixed-size report is written, padding included, although the pen content takes up
  // just the first 12 bytes.
  EXPECT_EQ(port_->writes[0].size(), controlReportSize);
  EXPECT_EQ(port_->writes[0][2], 6);
  EXPECT_EQ(dev_->MaxPressure(), 16383);
  EXPECT_EQ(dev_->ReportID(), 6);
}

// 300 is split into 127 + 127 + 46, and the -5 is used up in the first step, so the later steps
// carry 0 for it. A zero move writes nothing. For -32768, 258 full steps cover 32766 and one more
// carries the remaining 2, which makes 259 reports.
TEST_F(DeviceTest, MouseMoveIsCutIntoSteps) {
  ASSERT_TRUE(dev_->WriteMouseMove(MouseBtnLeft, 300, -5));
  EXPECT_THAT(mouseSteps(), ElementsAre(std::tuple{127, -5, 0}, std::tuple{127, 0, 0}, std::tuple{46, 0, 0}));
  EXPECT_EQ(port_->writes[0][3], MouseBtnLeft);
  port_->writes.clear();
  ASSERT_TRUE(dev_->WriteMouseMove(0, 0, 0));
  EXPECT_TRUE(port_->writes.empty());
  ASSERT_TRUE(dev_->WriteMouseMove(0, -32768, 0));
  EXPECT_EQ(port_->writes.size(), 259u);
}

TEST_F(DeviceTest, WheelWritesOneReportPerNotch) {
  ASSERT_TRUE(dev_->WriteMouseWheel(0, -2));
  EXPECT_THAT(mouseSteps(), ElementsAre(std::tuple{0, 0, -1}, std::tuple{0, 0, -1}));
  // The raw byte is checked next to the decoded steps: a notch of -1 travels as 0xFF.
  EXPECT_EQ(port_->writes[0][6], 0xFF);
  port_->writes.clear();
  ASSERT_TRUE(dev_->WriteMouseWheel(0, 1));
  EXPECT_THAT(mouseSteps(), ElementsAre(std::tuple{0, 0, 1}));
}

// The port's own message is kept and gets a prefix that names the kind of report. The move of 300
// would take several reports, but the caller gets one error.
TEST_F(DeviceTest, WriteErrorsAreNamedAndStopTheSequence) {
  port_->fail = base::Error("device gone");
  auto pen = dev_->WritePenReport(0, 0, 0, 0, 0, 0);
  ASSERT_FALSE(pen);
  EXPECT_EQ(pen.error().message(), "vmulti: write pen report: device gone");
  auto mouse = dev_->WriteMouseMove(0, 300, 0);
  ASSERT_FALSE(mouse);
  EXPECT_EQ(mouse.error().message(), "vmulti: write mouse report: device gone");
}

TEST_F(DeviceTest, CloseIsIdempotentAndLaterWritesFail) {
  // Copies the shared counter first, because port_ cannot be read after the first Close.
  auto closes = port_->closes;
  ASSERT_TRUE(dev_->Close());
  EXPECT_EQ(*closes, 1);
  port_ = nullptr;  // freed by Close
  // The second Close succeeds without reaching a port, so the count stays at 1.
  ASSERT_TRUE(dev_->Close());
  EXPECT_EQ(*closes, 1);
  EXPECT_FALSE(dev_->WritePenReport(0, 0, 0, 0, 0, 0));
  EXPECT_FALSE(dev_->DisplayRect());
}

// The fake port accepts writes, so this error can come only from the Device, which was built with
// its mouse flag off.
TEST(DeviceNoMouseTest, MouseReportsAreRefused) {
  Device d(std::make_unique<fakePort>(), penReport{5, 8191}, mouseReport{}, false, "k");
  auto r = d.WriteMouseReport(0, 1, 1, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "vmulti: device advertises no relative mouse report");
}

// ---- assemble ----

constexpr const char* devA1 = "\\\\?\\HID#VID_00FF&PID_BACC&Col01#7&aaaa&0&0000#{x}";
// The A paths differ in the collection number and the trailing index alone, so they share one
// device key. The B paths have another instance part and therefore another key.
constexpr const char* devA2 = "\\\\?\\HID#VID_00FF&PID_BACC&Col02#7&aaaa&0&0001#{x}";
constexpr const char* devA3 = "\\\\?\\HID#VID_00FF&PID_BACC&Col03#7&aaaa&0&0002#{x}";
constexpr const char* devB1 = "\\\\?\\HID#VID_00FF&PID_BACC&Col01#7&bbbb&0&0000#{x}";
constexpr const char* devB2 = "\\\\?\\HID#VID_00FF&PID_BACC&Col02#7&bbbb&0&0001#{x}";

// A digitizer collection with a single pressure value; a `max` of 0 leads to the report's default
// maximum.
hidCollection pen(const char* path, uint8_t id, int32_t max) {
  return {path,
          usagePageDigitizer,
          2,
          10,
          0,
          {{.usagePage = usagePageDigitizer, .reportID = id, .usage = usageTipPressure, .logicalMax = max}}};
}
// A vendor-defined usage page with 65-byte reports in both directions is what assemble takes for
// the control collection.
hidCollection control(const char* path) { return {path, 0xFF00, 1, 65, 65, {}}; }
// The wheel must stay third in the list, since a test below widens it by index.
hidCollection mouse(const char* path, uint8_t id) {
  return {path,       usagePageGenericDesktop,
          usageMouse, 5,
          0,          {rel(id, usageX), rel(id, usageY), rel(id, usageWheel)}};
}

struct openLog {
  std::vector<std::string> paths;
  std::set<std::string> refuse;

  // Logs the path before deciding, so refused attempts show up in `paths` too. The returned
  // function holds `this`, so the openLog must outlive it.
  controlOpener opener() {
    return [this](const std::string& path, const std::string&) -> base::Result<std::unique_ptr<controlPort>> {
      paths.push_back(path);
      if (refuse.contains(path)) return base::Fail("access denied");
      return std::unique_ptr<controlPort>(std::make_unique<fakePort>());
    };
  }
};

// Device B's pen is listed first and has the higher maximum, but A's control collection is the
// first one that opens. So A's pen and mouse are used, and devB2 is not even tried.
TEST(AssembleTest, FirstControlCollectionWinsAndOnlyItsDeviceReportsCount) {
  base::log::Capture logs;
  openLog log;
  const std::vector<hidCollection> cols = {pen(devB1, 6, 4095), control(devA1), pen(devA2, 5, 2047),
                                           control(devB2), mouse(devA3, 3)};
  auto d = assemble(cols, log.opener());
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_THAT(log.paths, ElementsAre(devA1));
  EXPECT_EQ((*d)->ReportID(), 5);
  EXPECT_EQ((*d)->MaxPressure(), 2047);
  EXPECT_TRUE((*d)->HasMouse());
  EXPECT_EQ((*d)->Key(), "hid#vid_00ff&pid_bacc#7&aaaa&0");
  EXPECT_TRUE(logs.Records().empty());
}

// With A refused, the search moves on to B, whose report 6 has a maximum of 0 and so ends up with
// 16383.
TEST(AssembleTest, ControlThatWillNotOpenIsSkippedWithAWarning) {
  base::log::Capture logs;
  openLog log;
  log.refuse.insert(devA1);
  const std::vector<hidCollection> cols = {control(devA1), control(devB1), pen(devB2, 6, 0)};
  auto d = assemble(cols, log.opener());
  ASSERT_TRUE(d);
  EXPECT_THAT(log.paths, ElementsAre(devA1, devB1));
  EXPECT_EQ((*d)->ReportID(), 6);
  EXPECT_EQ((*d)->MaxPressure(), 16383);
  EXPECT_TRUE(
      logs.Has(base::log::Level::kWarn, "vmulti: control device found but would not open for writing"));
}

// There is no pen collection, and the 16-bit wheel rules out the mouse report. assemble still
// succeeds with the basic pen report {5, 8191} and no mouse, and gives one warning for each loss.
TEST(AssembleTest, MissingReportsDegradeWithWarnings) {
  base::log::Capture logs;
  openLog log;
  hidCollection wideWheel = mouse(devA2, 3);
  wideWheel.inputValueCaps[2].bitSize = 16;
  auto d = assemble(std::vector<hidCollection>{control(devA1), wideWheel}, log.opener());
  ASSERT_TRUE(d);
  EXPECT_EQ((*d)->ReportID(), 5);
  EXPECT_EQ((*d)->MaxPressure(), 8191);
  EXPECT_FALSE((*d)->HasMouse());
  auto warn = logs.Find("vmulti: device advertises no digitizer pressure report, using the basic one");
  ASSERT_TRUE(warn);
  EXPECT_EQ(base::log::Capture::AttrOf(*warn, "report_id"), "5");
  EXPECT_EQ(base::log::Capture::AttrOf(*warn, "max_pressure"), "8191");
  EXPECT_TRUE(
      logs.Has(base::log::Level::kWarn,
               "vmulti: device advertises no relative mouse report; mouse input will use SendInput and "
               "can be blocked by elevated windows"));
  EXPECT_FALSE((*d)->WriteMouseReport(0, 1, 0, 0));
}

// A digitizer collection alone is not enough, because reports are written through the control
// collection.
TEST(AssembleTest, NoControlCollection) {
  openLog log;
  auto d = assemble(std::vector<hidCollection>{pen(devA1, 5, 8191)}, log.opener());
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "vmulti: driver not found");
}

TEST(PackageTest, Record) {
  const drvinstall::Package& p = pkg();
  EXPECT_EQ(p.Name, "vmulti");
  // The GUID and the class name below denote the same Windows setup class, so they have to change
  // together.
  EXPECT_EQ(p.ClassGUID, "{745A17A0-74D3-11D0-B6FE-00A0C90F57DA}");
  EXPECT_EQ(p.ClassName, "HIDClass");
  EXPECT_EQ(p.HardwareID, "pentablet\\hid");
  EXPECT_EQ(p.INFName, "vmulti.inf");
  EXPECT_FALSE(p.Shared);
  EXPECT_TRUE(p.Opens);
}

}  // namespace
}  // namespace kavrin::vmulti
