/*
 * Checks the platform-free half of the controller: packing a report, mapping device IDs to it, the
 * bus requests and serial search, and the elevated install. The bus tests replace the driver with
 * fakeBus, which logs each request and refuses serials on demand. The install tests pass a lambda
 * in place of the elevated run and look into a folder of their own to see that the error file is
 * gone afterwards.
 */
#include "server/internal/vigem/vigem.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>

namespace kavrin::vigem {
namespace {

using ::testing::ElementsAre;

TEST(ReportTest, PackedLittleEndian) {
  // The values differ enough to show a swapped byte or field: 0x9401 is Y, A, guide and d-pad up
  // together, and goes out as 01 94. The signed extremes become 00 80 and FF 7F.
  const XUSBReport r{.Buttons = 0x9401,
                     .LeftTrigger = 255,
                     .RightTrigger = 1,
                     .ThumbLX = -32768,
                     .ThumbLY = 32767,
                     .ThumbRX = -1,
                     .ThumbRY = 0x0102};
  EXPECT_THAT(packReport(r),
              ElementsAre(0x01, 0x94, 0xFF, 0x01, 0x00, 0x80, 0xFF, 0x7F, 0xFF, 0xFF, 0x02, 0x01));
}

TEST(MappingTest, Buttons) {
  struct tc {
    uint8_t id;
    uint16_t buttons;
    uint8_t lt, rt;
  };
  // The numbers are written out instead of using the constants, so a wrong constant would show up
  // too. Rows 6 and 7 expect a trigger at 255 and no button bit.
  const tc cases[] = {
      {0, 0x1000, 0, 0},  {1, 0x2000, 0, 0},  {2, 0x8000, 0, 0},  {3, 0x4000, 0, 0}, {4, 0x0100, 0, 0},
      {5, 0x0200, 0, 0},  {6, 0, 255, 0},     {7, 0, 0, 255},     {8, 0x0020, 0, 0}, {9, 0x0010, 0, 0},
      {10, 0x0040, 0, 0}, {11, 0x0080, 0, 0}, {16, 0x0400, 0, 0},
  };
  for (const tc& c : cases) {
    XUSBReport r;
    ASSERT_TRUE(applyButton(r, c.id, true)) << int(c.id);
    EXPECT_EQ(r.Buttons, c.buttons) << int(c.id);
    EXPECT_EQ(r.LeftTrigger, c.lt) << int(c.id);
    EXPECT_EQ(r.RightTrigger, c.rt) << int(c.id);
    ASSERT_TRUE(applyButton(r, c.id, false));
    // The release must undo all that the press did, so the report equals a fresh one again.
    EXPECT_EQ(r, XUSBReport{}) << int(c.id);
  }
  // 12 to 15 fall in the gap between the end of the flag table and the guide button at 16; 17 and
  // 255 lie beyond it.
  for (uint8_t bad : {12, 13, 14, 15, 17, 255}) {
    // One bit is set beforehand, so a report that was cleared or altered on the error path would
    // be noticed.
    XUSBReport r{.Buttons = 1};
    auto e = applyButton(r, bad, true);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message(), fmt::format("invalid gamepad button ID: {}", bad));
    EXPECT_EQ(r, XUSBReport{.Buttons = 1});
  }
}

TEST(MappingTest, Axes) {
  XUSBReport r;
  ASSERT_TRUE(applyAxis(r, 0, -5));
  ASSERT_TRUE(applyAxis(r, 1, 100));
  ASSERT_TRUE(applyAxis(r, 2, 32767));
  ASSERT_TRUE(applyAxis(r, 3, -32768));
  EXPECT_EQ(r.ThumbLX, -5);
  EXPECT_EQ(r.ThumbLY, -100);
  EXPECT_EQ(r.ThumbRX, 32767);
  // -32768 has no positive counterpart in 16 bits, so the negation stops at 32767 instead of
  // wrapping back to -32768.
  EXPECT_EQ(r.ThumbRY, 32767);
  ASSERT_TRUE(applyAxis(r, 1, -32768));
  EXPECT_EQ(r.ThumbLY, 32767);

  ASSERT_TRUE(applyAxis(r, 4, 1));
  EXPECT_EQ(r.Buttons, xinputGamepadDpadRight);
  ASSERT_TRUE(applyAxis(r, 4, -1));
  EXPECT_EQ(r.Buttons, xinputGamepadDpadLeft);
  ASSERT_TRUE(applyAxis(r, 5, -200));
  // The vertical axis leaves the horizontal bits alone, so left stays set while up is added. The
  // value -200 shows that the size of the deflection does not matter.
  EXPECT_EQ(r.Buttons, xinputGamepadDpadLeft | xinputGamepadDpadUp);
  ASSERT_TRUE(applyAxis(r, 5, 7));
  // Moving from up to down must clear the up bit, otherwise both would be held at once.
  EXPECT_EQ(r.Buttons, xinputGamepadDpadLeft | xinputGamepadDpadDown);
  ASSERT_TRUE(applyAxis(r, 4, 0));
  ASSERT_TRUE(applyAxis(r, 5, 0));
  EXPECT_EQ(r.Buttons, 0);

  const XUSBReport before = r;
  auto e = applyAxis(r, 6, 1);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "invalid axis ID: 6");
  EXPECT_EQ(r, before);
}

// For the plug-in code, 42 << 16 is 0x2A0000, the access 2 << 14 is 0x8000 and 0x801 << 2 is
// 0x2004, which add up to 0x2AA004. The submit code differs in its function number: 0xA02 << 2 is
// 0x2808.
TEST(BusTest, IoctlCodes) {
  EXPECT_EQ(IOCTL_VIGEM_PLUGIN_TARGET, 0x2AA004u);
  EXPECT_EQ(IOCTL_VIGEM_UNPLUG_TARGET, 0x2AA008u);
  EXPECT_EQ(IOCTL_VIGEM_CHECK_VERSION, 0x2AA00Cu);
  EXPECT_EQ(IOCTL_VIGEM_WAIT_DEVICE_READY, 0x2AA010u);
  EXPECT_EQ(IOCTL_XUSB_SUBMIT_REPORT, 0x2AA808u);
}

TEST(BusTest, RequestLayouts) {
  // Serial 0x0102 shows the byte order, 2 before 1, right after the four bytes of the length.
  EXPECT_THAT(pluginRequest(0x0102), ElementsAre(16, 0, 0, 0, 2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0));
  EXPECT_THAT(waitReadyRequest(3), ElementsAre(8, 0, 0, 0, 3, 0, 0, 0));
  EXPECT_THAT(unplugRequest(65535), ElementsAre(8, 0, 0, 0, 0xFF, 0xFF, 0, 0));
  EXPECT_THAT(checkVersionRequest(), ElementsAre(8, 0, 0, 0, 1, 0, 0, 0));
  const XUSBReport r{.Buttons = xinputGamepadA, .LeftTrigger = 255};
  // The report starts at byte 8, so the A bit, 0x1000, appears there as 00 10, followed by the
  // left trigger.
  EXPECT_THAT(submitRequest(2, r),
              ElementsAre(20, 0, 0, 0, 2, 0, 0, 0, 0x00, 0x10, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0));
}

// A bus that refuses the plug-in of taken serials and answers the
// wait-until-ready request as told.
struct fakeBus {
  // A 0 in the set stands for all serials being taken, which works because the search starts at 1.
  std::set<uint32_t> taken;
  // Empty means that waiting succeeds.
  std::optional<base::Error> waitError;
  // The bytes are copied out of the view, because a request's buffer need not outlive the call.
  std::vector<std::pair<uint32_t, base::Bytes>> calls;

  busIoctl ioctl() {
    // The lambda holds a pointer to this object, so the fakeBus must outlive whatever keeps the
    // function.
    return [this](uint32_t code, base::ByteView in) -> base::Result<void> {
      calls.emplace_back(code, base::Bytes(in.begin(), in.end()));
      // The serial follows the four-byte length. A request too short to hold one reads as 0.
      const uint32_t serial = in.size() >= 8 ? base::LoadLE32(in.data() + 4) : 0;
      if (code == IOCTL_VIGEM_PLUGIN_TARGET && (taken.contains(serial) || taken.contains(0))) {
        return base::Fail(base::Error("in use").WithCode(1));
      }
      if (code == IOCTL_VIGEM_WAIT_DEVICE_READY && waitError) return base::Fail(*waitError);
      return base::Ok();
    };
  }

  std::vector<uint32_t> codes() const {
    std::vector<uint32_t> out;
    for (const auto& c : calls) out.push_back(c.first);
    return out;
  }
};

TEST(BusTest, SerialSearchSkipsTakenSerials) {
  fakeBus bus;
  bus.taken = {1, 2};
  auto serial = plugIn(bus.ioctl());
  ASSERT_TRUE(serial);
  EXPECT_EQ(*serial, 3u);
  // Refused serials get no wait and no unplug request; those are for a target that was plugged in.
  EXPECT_THAT(bus.codes(), ElementsAre(IOCTL_VIGEM_PLUGIN_TARGET, IOCTL_VIGEM_PLUGIN_TARGET,
                                       IOCTL_VIGEM_PLUGIN_TARGET, IOCTL_VIGEM_WAIT_DEVICE_READY));
  EXPECT_EQ(bus.calls.back().second, waitReadyRequest(3));
}

// Error 87 from the wait request counts as ready, so serial 1 is returned although the wait
// failed.
TEST(BusTest, WaitReadyUnknownToTheBusIsAccepted) {
  fakeBus bus;
  bus.waitError = base::Error("The parameter is incorrect").WithCode(errorInvalidParameter);
  auto serial = plugIn(bus.ioctl());
  ASSERT_TRUE(serial);
  EXPECT_EQ(*serial, 1u);
}

// Any other wait error ends the search: the plugged target is taken out again and serial 2 is not
// tried.
TEST(BusTest, NotReadyUnplugsAndStops) {
  fakeBus bus;
  bus.waitError = base::Error("device failure").WithCode(31);
  auto serial = plugIn(bus.ioctl());
  ASSERT_FALSE(serial);
  EXPECT_EQ(serial.error().message(), "vigem: device not ready: device failure");
  EXPECT_THAT(bus.codes(), ElementsAre(IOCTL_VIGEM_PLUGIN_TARGET, IOCTL_VIGEM_WAIT_DEVICE_READY,
                                       IOCTL_VIGEM_UNPLUG_TARGET));
  EXPECT_EQ(bus.calls.back().second, unplugRequest(1));
}

TEST(BusTest, NoFreeSlot) {
  fakeBus bus;
  bus.taken = {0};  // every serial
  auto serial = plugIn(bus.ioctl());
  ASSERT_FALSE(serial);
  EXPECT_EQ(serial.error().message(), "vigem: no free slot");
  // One call for each serial from 1 to 65535, so none is skipped or asked twice and no other
  // request is sent.
  EXPECT_EQ(bus.calls.size(), maxTargets);
}

TEST(BusTest, TargetSubmitsWholeReportsAndUnplugsOnce) {
  fakeBus bus;
  int released = 0;
  {
    // The inner scope makes the destructors run before the checks below, so a second release or
    // unplug from them would be counted.
    Gamepad pad(std::make_unique<busTarget>(bus.ioctl(), 7, [&] { ++released; }));
    ASSERT_TRUE(pad.Button(0, true));
    ASSERT_TRUE(pad.Axis(1, 100));
    ASSERT_EQ(bus.calls.size(), 2u);
    EXPECT_EQ(bus.calls[1].first, IOCTL_XUSB_SUBMIT_REPORT);
    // The second request still carries A from the first call: reports are sent whole, not as
    // differences.
    EXPECT_EQ(bus.calls[1].second, submitRequest(7, XUSBReport{.Buttons = xinputGamepadA, .ThumbLY = -100}));
    // A refused ID sends nothing.
    EXPECT_FALSE(pad.Axis(6, 1));
    EXPECT_EQ(bus.calls.size(), 2u);
    ASSERT_TRUE(pad.Close());
    ASSERT_TRUE(pad.Close());
    // After Close the pad has no target, so the call fails and the log does not grow.
    EXPECT_FALSE(pad.Button(0, false));
  }
  EXPECT_EQ(released, 1);
  // The unplug is still the last entry after two Close calls, a refused button and the
  // destructors.
  EXPECT_EQ(bus.calls.back().first, IOCTL_VIGEM_UNPLUG_TARGET);
  EXPECT_EQ(bus.calls.back().second, unplugRequest(7));
}

// ---- Elevated install ----

class InstallElevatedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder carries the test's name, so the tests do not see each other's files and dirEmpty
    // speaks for one test alone.
    dir_ = std::filesystem::temp_directory_path() /
           ("kavrin-vigem-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The error file is made fresh for each run and gone afterwards.
  bool dirEmpty() const { return std::filesystem::is_empty(dir_); }

  std::filesystem::path dir_;
  std::vector<std::string> args_;
  uint32_t timeout_ = 0;
};

TEST_F(InstallElevatedTest, SuccessRunsTheVerbWithTheErrorFile) {
  auto r = installElevatedWith(
      [&](uint32_t t, const std::vector<std::string>& a) {
        timeout_ = t;
        args_ = a;
        return base::Ok();
      },
      dir_);
  ASSERT_TRUE(r);
  EXPECT_EQ(timeout_, 60000u);
  ASSERT_EQ(args_.size(), 2u);
  EXPECT_EQ(args_[0], "--install-vigem-driver");
  // The file name changes from run to run, so the test checks its folder and prefix.
  EXPECT_EQ(std::filesystem::path(args_[1]).parent_path(), dir_);
  EXPECT_TRUE(std::filesystem::path(args_[1]).filename().string().starts_with("vigem-err-"));
  EXPECT_TRUE(dirEmpty());
}

TEST_F(InstallElevatedTest, TheElevatedCopysErrorTextWins) {
  auto r = installElevatedWith(
      [&](uint32_t, const std::vector<std::string>& a) -> base::Result<void> {
        // Plays the part of the elevated copy, which leaves its message in the file named by the
        // second argument.
        std::ofstream(a[1]) << "drvinstall: stage driver package failed";
        return base::Fail("elevated process exited with code 1");
      },
      dir_);
  ASSERT_FALSE(r);
  // The text from the file replaces the exit-code message, which says less about the cause.
  EXPECT_EQ(r.error().message(), "vigem: install failed: drvinstall: stage driver package failed");
  EXPECT_TRUE(dirEmpty());
}

TEST_F(InstallElevatedTest, WithoutAnErrorFileTheElevationErrorIsWrapped) {
  // The file exists before the run in both rounds. The first leaves it as it was made and the
  // second opens it and writes nothing, so either way there is no text to prefer.
  for (const bool emptyFile : {false, true}) {
    auto r = installElevatedWith(
        [&](uint32_t, const std::vector<std::string>& a) -> base::Result<void> {
          if (emptyFile) std::ofstream{a[1]};
          return base::Fail(
              base::Error("ShellExecuteEx: The operation was canceled by the user").WithCode(1223));
        },
        dir_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "vigem: install failed: ShellExecuteEx: The operation was canceled by the user");
    // The code has to survive the wrapping, so that a caller can still tell a cancelled prompt
    // from other failures.
    EXPECT_TRUE(base::HasCode(r.error(), 1223));
    EXPECT_TRUE(dirEmpty());
  }
}

TEST(PackageTest, Record) {
  const drvinstall::Package& p = pkg();
  EXPECT_EQ(p.Name, "vigem");
  EXPECT_EQ(p.ClassGUID, "{4D36E97D-E325-11CE-BFC1-08002BE10318}");
  EXPECT_EQ(p.ClassName, "System");
  EXPECT_EQ(p.HardwareID, "Root\\ViGEmBus\\Gen1");
  EXPECT_EQ(p.INFName, "ViGEmBus.inf");
  EXPECT_TRUE(p.Shared);
  // Checks that a probe function is set, without calling it, so the result does not depend on the
  // machine.
  EXPECT_TRUE(p.Opens);
}

}  // namespace
}  // namespace kavrin::vigem
