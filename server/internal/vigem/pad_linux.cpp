/*
 * Turns whole XUSB reports into the evdev events of a uinput device. openUinputPad opens the
 * device file, declares the keys and axes from padSpec and hands the file to a uinputPad, which a
 * Gamepad then owns as its Target. Submit compares each report with the last one written and sends
 * just the differences, so sent_ has to match what the kernel was told. One button table feeds
 * both the declaration and the comparison, which keeps the two in step.
 */
#include "server/internal/vigem/pad_linux.h"

#include <linux/input.h>

#include <vector>

#include "server/internal/input/uinput/events.h"

namespace kavrin::vigem {

namespace {

using input::uinput::Event;

constexpr int32_t stickFuzz = 16;
constexpr int32_t stickFlat = 128;
constexpr uint16_t xbox360Version = 0x0110;

struct buttonKey {
  uint16_t bit;
  uint16_t key;
};

// XUSB bits to the keys the kernel's Xbox 360 driver reports; the d-pad
// bits become the hat axes instead.
constexpr buttonKey buttonKeys[] = {
    {xinputGamepadA, BTN_A},
    {xinputGamepadB, BTN_B},
    {xinputGamepadX, BTN_X},
    {xinputGamepadY, BTN_Y},
    {xinputGamepadLeftShoulder, BTN_TL},
    {xinputGamepadRightShoulder, BTN_TR},
    {xinputGamepadBack, BTN_SELECT},
    {xinputGamepadStart, BTN_START},
    {xinputGamepadGuide, BTN_MODE},
    {xinputGamepadLeftThumb, BTN_THUMBL},
    {xinputGamepadRightThumb, BTN_THUMBR},
};

input::uinput::DeviceSpec padSpec() {
  input::uinput::DeviceSpec s;
  s.name = "Microsoft X-Box 360 pad";
  s.bustype = BUS_USB;
  s.vendor = xbox360Vendor;
  s.product = xbox360Product;
  s.version = xbox360Version;
  for (const buttonKey& b : buttonKeys) s.keys.push_back(b.key);
  // These codes have to cover the ones axesOf emits, because the kernel drops events for an axis
  // the device did not declare.
  s.axes = {
      {ABS_X, INT16_MIN, INT16_MAX, stickFuzz, stickFlat, 0},
      {ABS_Y, INT16_MIN, INT16_MAX, stickFuzz, stickFlat, 0},
      {ABS_Z, 0, 255, 0, 0, 0},
      {ABS_RX, INT16_MIN, INT16_MAX, stickFuzz, stickFlat, 0},
      {ABS_RY, INT16_MIN, INT16_MAX, stickFuzz, stickFlat, 0},
      {ABS_RZ, 0, 255, 0, 0, 0},
      {ABS_HAT0X, -1, 1, 0, 0, 0},
      {ABS_HAT0Y, -1, 1, 0, 0, 0},
  };
  return s;
}

// Opposite bits cancel out: the negative one alone gives 0 - 1 = -1, the positive one alone 1,
// both or neither 0.
int32_t direction(uint16_t buttons, uint16_t negative, uint16_t positive) {
  return ((buttons & positive) != 0 ? 1 : 0) - ((buttons & negative) != 0 ? 1 : 0);
}

// The evdev axis values of a report. Y grows downward on evdev pads: the
// kernel's driver reports the bitwise complement of the XUSB value.
std::vector<std::pair<uint16_t, int32_t>> axesOf(const XUSBReport& r) {
  // The complement fits for each int16_t, where negating -32768 would not: -32768 becomes 32767
  // and -100 becomes 99. The order of the entries must not depend on the report, since Submit
  // pairs two results by index.
  return {
      {ABS_X, r.ThumbLX},
      {ABS_Y, static_cast<int16_t>(~r.ThumbLY)},
      {ABS_Z, r.LeftTrigger},
      {ABS_RX, r.ThumbRX},
      {ABS_RY, static_cast<int16_t>(~r.ThumbRY)},
      {ABS_RZ, r.RightTrigger},
      {ABS_HAT0X, direction(r.Buttons, xinputGamepadDpadLeft, xinputGamepadDpadRight)},
      {ABS_HAT0Y, direction(r.Buttons, xinputGamepadDpadUp, xinputGamepadDpadDown)},
  };
}

class uinputPad final : public Target {
 public:
  explicit uinputPad(std::unique_ptr<input::uinput::DeviceFile> file) : file_(std::move(file)) {}
  ~uinputPad() override { (void)Close(); }

  // sent_ moves on after a successful write alone. If the press of A is lost and B is pressed
  // next, the comparison still finds both bits changed and sends both.
  base::Result<void> Submit(const XUSBReport& r) override {
    if (!file_) return base::Fail("vigem: pad is unplugged");
    std::vector<Event> events;
    for (const buttonKey& b : buttonKeys) {
      const bool now = (r.Buttons & b.bit) != 0;
      if (now != ((sent_.Buttons & b.bit) != 0)) events.push_back({EV_KEY, b.key, now ? 1 : 0});
    }
    const auto before = axesOf(sent_);
    const auto after = axesOf(r);
    for (size_t i = 0; i < after.size(); ++i) {
      if (after[i].second != before[i].second) events.push_back({EV_ABS, after[i].first, after[i].second});
    }
    // A report that changes nothing writes nothing, not even a lone SYN_REPORT.
    if (events.empty()) return base::Ok();
    // SYN_REPORT ends the packet, so readers take the changes before it as one update.
    events.push_back({EV_SYN, SYN_REPORT, 0});
    if (auto w = file_->Write(input::uinput::EncodeEvents(events)); !w) {
      return base::Fail(base::Wrap("vigem: submit report", w.error()));
    }
    sent_ = r;
    return base::Ok();
  }

  // The file is let go even when the destroy request fails. The error is therefore reported once,
  // and later calls, the destructor's included, find file_ null and return Ok.
  base::Result<void> Close() override {
    if (!file_) return base::Ok();
    auto r = input::uinput::DestroyDevice(*file_);
    file_.reset();
    if (!r) return base::Fail(base::Wrap("vigem: unplug", r.error()));
    return base::Ok();
  }

 private:
  std::unique_ptr<input::uinput::DeviceFile> file_;  // null once unplugged
  // What the system has been told; a new device starts at rest.
  XUSBReport sent_;
};

}  // namespace

base::Result<std::unique_ptr<Target>> openUinputPad(const input::uinput::DeviceOpener& open,
                                                    const std::string& path) {
  auto file = open(path);
  if (!file) return base::Fail(base::Wrap("vigem", file.error()));
  // The uinputPad is made after the device exists, so a failure here drops the opened file without
  // a destroy request for a device that was not created.
  if (auto r = input::uinput::CreateDevice(**file, padSpec()); !r) {
    return base::Fail(base::Wrap("vigem: create pad", r.error()));
  }
  return std::unique_ptr<Target>(std::make_unique<uinputPad>(std::move(*file)));
}

base::Result<std::unique_ptr<Gamepad>> openPadWith(const input::uinput::DeviceOpener& open) {
  auto target = openUinputPad(open);
  if (!target) return base::Fail(target.error());
  return std::make_unique<Gamepad>(std::move(*target));
}

// A probe: the opened file is a temporary dropped at the end of the statement, and no device is
// created.
bool busPresentWith(const input::uinput::DeviceOpener& open) {
  return open(input::uinput::uinputPath).has_value();
}

bool BusPresent() { return busPresentWith(input::uinput::OpenDeviceFile); }

// After a failed attempt the device is opened once more, which tells a refused open from a failure
// while creating the pad. Success skips this probe, and so does a null busReached.
base::Result<std::unique_ptr<Gamepad>> OpenPad(bool* busReached) {
  auto pad = openPadWith(input::uinput::OpenDeviceFile);
  // /dev/uinput is the bus here: it was reached when it opens.
  if (busReached != nullptr) *busReached = pad.has_value() || BusPresent();
  return pad;
}

// Gives the user at the seat /dev/uinput through the udev rule; the source
// folder means nothing on Linux.
base::Result<void> Install() { return drvinstall::Install(pkg(), {}); }

}  // namespace kavrin::vigem
