// Package vigem: the virtual Xbox 360 controller. On Windows it is a target
// plugged into the ViGEm bus driver, driven with the bus's IOCTL requests; on
// Linux it is a /dev/uinput pad with the Xbox 360 identity (pad_linux.h).
// Both are fed the same controller state, the XUSB report, which the input
// backend changes per axis and button and sends whole after every change.
//
// The report packing, the request layouts, the serial search and the
// elevated install's error hand-back are platform-free; the bus handle and
// the uinput device sit behind small seams. A Gamepad is not safe for
// concurrent use: the backend's injection lock serialises it.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "server/internal/drvinstall/drvinstall.h"

namespace kavrin::vigem {

// XUSB button bits.
inline constexpr uint16_t xinputGamepadDpadUp = 0x0001;
inline constexpr uint16_t xinputGamepadDpadDown = 0x0002;
inline constexpr uint16_t xinputGamepadDpadLeft = 0x0004;
inline constexpr uint16_t xinputGamepadDpadRight = 0x0008;
inline constexpr uint16_t xinputGamepadStart = 0x0010;
inline constexpr uint16_t xinputGamepadBack = 0x0020;
inline constexpr uint16_t xinputGamepadLeftThumb = 0x0040;
inline constexpr uint16_t xinputGamepadRightThumb = 0x0080;
inline constexpr uint16_t xinputGamepadLeftShoulder = 0x0100;
inline constexpr uint16_t xinputGamepadRightShoulder = 0x0200;
inline constexpr uint16_t xinputGamepadGuide = 0x0400;
inline constexpr uint16_t xinputGamepadA = 0x1000;
inline constexpr uint16_t xinputGamepadB = 0x2000;
inline constexpr uint16_t xinputGamepadX = 0x4000;
inline constexpr uint16_t xinputGamepadY = 0x8000;

// The controller state: sticks -32768..32767 with Y positive up, triggers
// 0..255.
struct XUSBReport {
  uint16_t Buttons = 0;
  uint8_t LeftTrigger = 0;
  uint8_t RightTrigger = 0;
  int16_t ThumbLX = 0;
  int16_t ThumbLY = 0;
  int16_t ThumbRX = 0;
  int16_t ThumbRY = 0;

  friend bool operator==(const XUSBReport&, const XUSBReport&) = default;
};

inline constexpr size_t xusbReportSize = 12;

// The report's 12-byte little-endian wire form.
std::array<uint8_t, xusbReportSize> packReport(const XUSBReport& r);

// ---- Device numbering ----

// Trigger pseudo-buttons: fully pressed or released.
inline constexpr uint8_t gamepadButtonLeftTrigger = 6;
inline constexpr uint8_t gamepadButtonRightTrigger = 7;

// The XUSB bit of a device button ID (0 for the two trigger buttons);
// "invalid gamepad button ID: %d" for IDs without one.
base::Result<uint16_t> gamepadButtonFlag(uint8_t id);

// Axis 0..3 are the sticks (the device's Y grows downward, so Y is negated),
// 4 and 5 the d-pad's horizontal and vertical direction; "invalid axis ID:
// %d" for others, and the report is unchanged.
base::Result<void> applyAxis(XUSBReport& r, uint8_t axis, int16_t value);
// A button or trigger pressed or released; the report is unchanged on error.
base::Result<void> applyButton(XUSBReport& r, uint8_t button, bool pressed);

// ---- Where reports go ----

// One plugged-in controller of the platform.
class Target {
 public:
  virtual ~Target() = default;
  // Sends the whole controller state.
  virtual base::Result<void> Submit(const XUSBReport& r) = 0;
  // Unplugs the controller; the unplug error, if any.
  virtual base::Result<void> Close() = 0;
};

// A plugged-in pad and the state last sent.
class Gamepad {
 public:
  explicit Gamepad(std::unique_ptr<Target> target) : target_(std::move(target)) {}
  ~Gamepad() { (void)Close(); }
  Gamepad(const Gamepad&) = delete;
  Gamepad& operator=(const Gamepad&) = delete;

  // The state is changed and sent whole; a failed send leaves the change in
  // place, so the next one makes good a lost request.
  base::Result<void> Axis(uint8_t axis, int16_t value);
  base::Result<void> Button(uint8_t button, bool pressed);
  base::Result<void> Close();

  XUSBReport Report;

 private:
  std::unique_ptr<Target> target_;  // null once closed
};

// ---- The ViGEm bus ----

inline constexpr uint32_t fileDeviceBusExtender = 42;
inline constexpr uint32_t methodBuffered = 0;
inline constexpr uint32_t fileWriteData = 2;

constexpr uint32_t ctlCode(uint32_t deviceType, uint32_t function, uint32_t method, uint32_t access) {
  return (deviceType << 16) | (access << 14) | (function << 2) | method;
}

inline constexpr uint32_t IOCTL_VIGEM_PLUGIN_TARGET =
    ctlCode(fileDeviceBusExtender, 0x801, methodBuffered, fileWriteData);
inline constexpr uint32_t IOCTL_VIGEM_UNPLUG_TARGET =
    ctlCode(fileDeviceBusExtender, 0x802, methodBuffered, fileWriteData);
inline constexpr uint32_t IOCTL_VIGEM_CHECK_VERSION =
    ctlCode(fileDeviceBusExtender, 0x803, methodBuffered, fileWriteData);
inline constexpr uint32_t IOCTL_VIGEM_WAIT_DEVICE_READY =
    ctlCode(fileDeviceBusExtender, 0x804, methodBuffered, fileWriteData);
inline constexpr uint32_t IOCTL_XUSB_SUBMIT_REPORT =
    ctlCode(fileDeviceBusExtender, 0xA02, methodBuffered, fileWriteData);

inline constexpr uint32_t VIGEM_COMMON_VERSION = 1;
inline constexpr uint32_t Xbox360Wired = 0;
inline constexpr uint32_t maxTargets = 65535;
// A bus that does not know the wait-until-ready request answers this.
inline constexpr int64_t errorInvalidParameter = 87;

base::Bytes pluginRequest(uint32_t serial);
base::Bytes waitReadyRequest(uint32_t serial);
base::Bytes unplugRequest(uint32_t serial);
base::Bytes checkVersionRequest();
base::Bytes submitRequest(uint32_t serial, const XUSBReport& r);

// One request on the bus handle, waited for; errors carry the system code.
using busIoctl = std::function<base::Result<void>(uint32_t code, base::ByteView in)>;

// Plugs an Xbox 360 target in at the first free serial (1..65535) and waits
// until it is ready; the serial.
base::Result<uint32_t> plugIn(const busIoctl& ioctl);

// A target on the bus: submits reports with its serial; Close unplugs it and
// then runs `release` (closing the bus handle) whatever the unplug gave.
class busTarget final : public Target {
 public:
  busTarget(busIoctl ioctl, uint32_t serial, std::function<void()> release)
      : ioctl_(std::move(ioctl)), serial_(serial), release_(std::move(release)) {}
  ~busTarget() override { (void)Close(); }

  base::Result<void> Submit(const XUSBReport& r) override;
  base::Result<void> Close() override;
  uint32_t serialNo() const { return serial_; }

 private:
  busIoctl ioctl_;
  uint32_t serial_;
  std::function<void()> release_;  // null once closed
};

// ---- Platform operations ----

// Whether the platform's controller device can be had: on Windows the bus
// interface is listed, on Linux /dev/uinput opens.
bool BusPresent();
// Plugs a new pad in. When busReached is given it tells, on a failure, whether
// the bus answered (so the plug-in failed) or could not be reached at all.
base::Result<std::unique_ptr<Gamepad>> OpenPad(bool* busReached = nullptr);
// Installs the bus driver in this (elevated) process.
base::Result<void> Install();

// ---- Elevated install ----

// Runs this program elevated with a time limit (ms) and arguments.
using runSelfFunc =
    std::function<base::Result<void>(uint32_t timeoutMs, const std::vector<std::string>& args)>;

inline constexpr uint32_t elevatedInstallTimeoutMs = 60000;
inline constexpr const char* installVerb = "--install-vigem-driver";

// Runs Install in an elevated copy of the program ("--install-vigem-driver"
// and a fresh error file in `tempDir`); the elevated copy's error text when
// it left one, else the elevation's own error.
base::Result<void> installElevatedWith(const runSelfFunc& runSelf, const std::filesystem::path& tempDir);
// The same with RunSelf and the system's temporary folder.
base::Result<void> InstallElevated();
// Install in this process when it is elevated, else InstallElevated: what a
// device's request to install the gamepad driver runs.
base::Result<void> InstallWithElevation();

// The driver package record.
const drvinstall::Package& pkg();

}  // namespace kavrin::vigem
