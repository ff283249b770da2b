// The pen and the game controller of the X11 backend, over fake device
// files: what reaches /dev/uhid and /dev/uinput, the route per stroke, and
// the controller's install gate.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/input.h>
#include <linux/uhid.h>
#include <linux/uinput.h>

#include <cstdlib>
#include <cstring>

#include "base/log.h"
#include "server/internal/input/uinput/fake_devfile.h"
#include "server/internal/input/x11/backend.h"

namespace kavrin::input::x11 {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using uinput::Event;
using uinput::FakeDevice;
using uinput::FakeOpener;
using uinput::uhidPath;
using uinput::uinputPath;

constexpr Event syn{EV_SYN, SYN_REPORT, 0};

// The UHID_INPUT2 reports written, as their data bytes.
std::vector<std::vector<uint8_t>> uhidInputs(const FakeDevice& d) {
  std::vector<std::vector<uint8_t>> out;
  for (const base::Bytes& w : d.Writes()) {
    uhid_event ev{};
    // A write shorter than uhid_event leaves the rest of the zeroed struct at 0, and a longer one
    // is cut off. For UHID_INPUT2 the size field, not the length of the write, says how many data
    // bytes belong to the report.
    std::memcpy(&ev, w.data(), std::min(w.size(), sizeof(ev)));
    if (ev.type != UHID_INPUT2) continue;
    const uint8_t* data = &ev.u.input2.data[0];
    out.emplace_back(data, data + ev.u.input2.size);
  }
  return out;
}

// The pad and the pen tablet are opened through the same uinput path, so they are told apart by
// what they registered: the pad is the one that enables BTN_A. The answer comes from the recorded
// ops, so look a device up before clearing them.
bool isPad(const FakeDevice& d) {
  for (const auto& op : d.Ops()) {
    if (op.request == UI_SET_KEYBIT && op.value == BTN_A) return true;
  }
  return false;
}

class X11DevicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so no backend is opened without a
    // display.
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X display (DISPLAY is unset)";
  }

  // Puts the fake opener into the options, replacing one the caller set, and makes up to ten
  // attempts at New before failing with the last error. Tests that want a device refused from the
  // start call Refuse first.
  void open(Options opts = Options{.installGamepad = nullptr}) {
    opts.open = opener_.Opener();
    auto b = New(clock_, opts);
    for (int i = 1; i < 10 && !b; ++i) b = New(clock_, opts);
    ASSERT_TRUE(b) << b.error().message();
    backend_ = std::move(*b);
  }

  // The uinput device that is not the pad (the synthetic pen), if any.
  std::shared_ptr<FakeDevice> tablet() {
    for (const auto& d : opener_.Opened(uinputPath)) {
      // A device without recorded ops was opened but not set up, so it does not count as a tablet.
      if (!isPad(*d) && !d->Ops().empty()) return d;
    }
    return nullptr;
  }
  std::shared_ptr<FakeDevice> pad() {
    for (const auto& d : opener_.Opened(uinputPath)) {
      if (isPad(*d)) return d;
    }
    return nullptr;
  }

  // Members are destroyed in reverse order, so the backend goes first, while the clock and the
  // fake opener it was given still exist.
  base::FakeClock clock_;
  FakeOpener opener_;
  std::unique_ptr<Backend> backend_;
};

TEST_F(X11DevicesTest, PenGoesToTheDigitizer) {
  open();
  EXPECT_EQ(backend_->PenSupport(), PenTablet);
  EXPECT_TRUE(backend_->PenSpansDesktop());
  EXPECT_EQ(tablet(), nullptr);  // not made while the digitizer is there
  ASSERT_TRUE(backend_->PenInput(1, 0, 0, 0, 0, 0, 0));
  ASSERT_TRUE(backend_->PenInput(3, 65535, 32768, 65535, 9000, -4500, 0));
  ASSERT_TRUE(backend_->PenInput(0, 65535, 32768, 0, 0, 0, 0));
  // Each report is 5, a flag byte, x, y and pressure with the low byte first, then the two tilts.
  // 65535 becomes 0x7FFF, and 32768 becomes 32768 * 32767 / 65535 = 16383.75, cut to 0x3FFF. Full
  // pressure is 0x1FFF. Tilt 9000 gives 127, and -4500 gives -63.5, cut toward zero to -63, which
  // is 0xC1. Going out of range clears the flags but keeps the last position.
  EXPECT_THAT(uhidInputs(*opener_.Last(uhidPath)),
              ElementsAre(ElementsAre(5, 0x10, 0, 0, 0, 0, 0, 0, 0, 0),
                          ElementsAre(5, 0x11, 0xFF, 0x7F, 0xFF, 0x3F, 0xFF, 0x1F, 127, 0xC1),
                          ElementsAre(5, 0x00, 0xFF, 0x7F, 0xFF, 0x3F, 0, 0, 0, 0)));
}

// Either device is a pen tablet to X programs, with pressure and tilt: only
// a pen with neither device is reported as missing.
TEST_F(X11DevicesTest, PenSupportIsATabletThroughEitherDevice) {
  const base::Error missing("No such file or directory");
  struct Case {
    const char* name;
    bool uhid, uinput;
    PenSupport want;
  } cases[] = {
      {"digitizer", true, true, PenTablet},
      {"uinput tablet", false, true, PenTablet},
      {"digitizer without uinput", true, false, PenTablet},
      {"neither", false, false, PenNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both paths are allowed again first, because refusals from the previous case would otherwise
    // carry over in the shared opener.
    opener_.Allow(uhidPath);
    opener_.Allow(uinputPath);
    if (!c.uhid) opener_.Refuse(uhidPath, missing);
    if (!c.uinput) opener_.Refuse(uinputPath, missing);
    open();
    EXPECT_EQ(String(backend_->PenSupport()), String(c.want));
    // Still so once a stroke has gone out (or failed to).
    (void)backend_->PenInput(1, 10, 20, 0, 0, 0, 0);
    (void)backend_->PenInput(0, 10, 20, 0, 0, 0, 0);
    EXPECT_EQ(String(backend_->PenSupport()), String(c.want));
    backend_.reset();
  }
}

TEST_F(X11DevicesTest, WithoutTheDigitizerTheSyntheticPenTakesTheStroke) {
  opener_.Refuse(uhidPath, base::Error("open /dev/uhid: No such file or directory"));
  open();
  auto t = tablet();
  ASSERT_NE(t, nullptr);
  t->ClearOps();
  ASSERT_TRUE(backend_->PenInput(1, 10, 20, 0, 0, 0, 0));      // hover in
  ASSERT_TRUE(backend_->PenInput(3, 10, 20, 40000, 0, 0, 0));  // touch
  ASSERT_TRUE(backend_->PenInput(3, 30, 20, 40000, 0, 0, 0));  // move
  ASSERT_TRUE(backend_->PenInput(1, 30, 20, 0, 0, 0, 0));      // lift
  ASSERT_TRUE(backend_->PenInput(0, 30, 20, 0, 0, 0, 0));      // out of range
  // Only changes are sent: the hover sets all five axes, the move carries ABS_X alone because y
  // and pressure stayed the same, and the last call just releases the tool. Pressure precedes
  // BTN_TOUCH within a frame, and each call ends in one SYN_REPORT.
  EXPECT_THAT(t->Events(),
              ElementsAre(Event{EV_ABS, ABS_X, 10}, Event{EV_ABS, ABS_Y, 20}, Event{EV_ABS, ABS_TILT_X, 0},
                          Event{EV_ABS, ABS_TILT_Y, 0}, Event{EV_ABS, ABS_PRESSURE, 0},
                          Event{EV_KEY, BTN_TOOL_PEN, 1}, syn,                                   //
                          Event{EV_ABS, ABS_PRESSURE, 40000}, Event{EV_KEY, BTN_TOUCH, 1}, syn,  //
                          Event{EV_ABS, ABS_X, 30}, syn,                                         //
                          Event{EV_ABS, ABS_PRESSURE, 0}, Event{EV_KEY, BTN_TOUCH, 0}, syn,      //
                          Event{EV_KEY, BTN_TOOL_PEN, 0}, syn));
}

TEST_F(X11DevicesTest, FailedDigitizerWriteFallsBackToTheSyntheticPen) {
  base::log::Capture logs;
  open();
  ASSERT_TRUE(backend_->PenInput(1, 100, 100, 0, 0, 0, 0));
  // The hover before this went out through the digitizer, so the write breaks in mid-stroke, and
  // the caller must still see the touch succeed.
  opener_.Last(uhidPath)->failWrites = base::Error("write: No such device");
  ASSERT_TRUE(backend_->PenInput(3, 100, 100, 500, 0, 0, 0));
  EXPECT_TRUE(logs.Has(base::log::Level::kWarn,
                       "input/x11: vmulti pen write failed, falling back to synthetic pointer"));
  // The strokes go on to the uinput tablet, still a tablet.
  EXPECT_EQ(backend_->PenSupport(), PenTablet);
  EXPECT_TRUE(opener_.Last(uhidPath)->closed);
  auto t = tablet();
  ASSERT_NE(t, nullptr);
  // The sample whose write failed is itself delivered to the tablet, so the touch is not lost.
  EXPECT_THAT(t->Events(), Contains(Event{EV_KEY, BTN_TOUCH, 1}));
}

TEST_F(X11DevicesTest, ControllerReportsButtonsSticksTriggersAndDpad) {
  open();
  EXPECT_EQ(backend_->GamepadSupport(), GamepadReady);
  auto p = pad();
  ASSERT_NE(p, nullptr);
  p->ClearOps();
  ASSERT_TRUE(backend_->GamepadButton(0, true));
  ASSERT_TRUE(backend_->GamepadButton(7, true));
  ASSERT_TRUE(backend_->GamepadAxis(0, 1234));
  ASSERT_TRUE(backend_->GamepadAxis(5, 1));
  auto bad = backend_->GamepadButton(12, true);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid gamepad button ID: 12");
  // Button 7 arrives as a fully pulled trigger, ABS_RZ at 255, rather than as a key, and axis 5 as
  // the vertical hat. The refused button 12 leaves neither an event nor a stray SYN_REPORT.
  EXPECT_THAT(p->Events(), ElementsAre(Event{EV_KEY, BTN_A, 1}, syn, Event{EV_ABS, ABS_RZ, 255}, syn,
                                       Event{EV_ABS, ABS_X, 1234}, syn, Event{EV_ABS, ABS_HAT0Y, 1}, syn));
  ASSERT_TRUE(backend_->Close());
  // The shared pointer keeps the fake readable after Close, whose last request must remove the
  // device.
  EXPECT_EQ(p->Ops().back().request, UI_DEV_DESTROY);
  EXPECT_EQ(backend_->GamepadSupport(), GamepadNone);
  EXPECT_EQ(backend_->PenSupport(), PenNone);
  auto closed = backend_->InstallGamepad();
  ASSERT_FALSE(closed);
  EXPECT_TRUE(base::Is(closed.error(), errBackendClosed));
}

TEST_F(X11DevicesTest, InstallGateProvisionsThenPlugsThePadIn) {
  opener_.Refuse(uinputPath, base::Error("open /dev/uinput: Permission denied"));
  int installs = 0;
  Options opts;
  opts.installGamepad = [&]() -> base::Result<void> {
    ++installs;
    opener_.Allow(uinputPath);  // as the elevated provisioning would
    return base::Ok();
  };
  open(opts);
  EXPECT_EQ(backend_->GamepadSupport(), GamepadNeedsDriver);
  EXPECT_TRUE(backend_->GamepadAxis(0, 5));  // ignored without a pad
  ASSERT_TRUE(InstallGamepad(backend_.get()));
  EXPECT_EQ(installs, 1);
  EXPECT_EQ(backend_->GamepadSupport(), GamepadReady);
  // Ready: nothing more to do.
  ASSERT_TRUE(InstallGamepad(backend_.get()));
  EXPECT_EQ(installs, 1);
  ASSERT_TRUE(backend_->GamepadButton(1, true));
  // The install made the pad without reopening the backend. The axis value 5 sent before the pad
  // existed is not replayed, so the button is its first event.
  EXPECT_THAT(pad()->Events(), ElementsAre(Event{EV_KEY, BTN_B, 1}, syn));
}

TEST_F(X11DevicesTest, InstallGateErrors) {
  opener_.Refuse(uinputPath, base::Error("open /dev/uinput: Permission denied"));
  Options opts;
  opts.installGamepad = [] {
    return base::Result<void>(base::Fail("vigem: install failed: elevated process exited with code 126"));
  };
  open(opts);
  // The installer's error is passed on behind a prefix, and the state stays at GamepadNeedsDriver
  // instead of turning ready or none.
  auto refused = backend_->InstallGamepad();
  ASSERT_FALSE(refused);
  EXPECT_EQ(
      refused.error().message(),
      "input/x11: gamepad access install: vigem: install failed: elevated process exited with code 126");
  EXPECT_EQ(backend_->GamepadSupport(), GamepadNeedsDriver);
}

}  // namespace
}  // namespace kavrin::input::x11
