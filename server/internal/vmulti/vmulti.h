// Package vmulti: the virtual HID digitizer. The program writes 65-byte
// control reports that carry a pen-digitizer report or a relative-mouse
// report; the device delivers the inner report as input of its digitizer or
// mouse collection, so the system sees a real pen tablet (pressure, tilt,
// eraser) and a real mouse.
//
// On Windows the device is the vmulti driver's HID device (vendor 0x00FF,
// product 0xBACC), found among the HID collections; on Linux it is a /dev/uhid
// device created with the same report layout (vmulti_linux.h). Report layouts,
// the choice of reports, device keys and the writers are platform-free; only
// the control port behind them is the platform's.
//
// A Device is not safe for concurrent use: its caller (the input backend)
// serialises writes with its injection lock.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "server/internal/drvinstall/drvinstall.h"

namespace kavrin::vmulti {

inline constexpr uint16_t vmultiVID = 0x00FF;
inline constexpr uint16_t vmultiPID = 0xBACC;

inline constexpr uint8_t reportIDControl = 0x40;
inline constexpr size_t controlReportSize = 65;
inline constexpr uint8_t reportIDDigiNormal = 5;
inline constexpr uint8_t reportIDDigiExtended = 6;
inline constexpr uint16_t maxPressureNormal = 8191;
inline constexpr uint16_t maxPressureExtended = 16383;
inline constexpr size_t digiReportSize = 12;
inline constexpr size_t mouseReportSize = 7;
inline constexpr size_t mouseInnerSize = 5;
inline constexpr int32_t mouseDeltaMax = 127;

// Pen button bits.
inline constexpr uint8_t BtnPress = 1;
inline constexpr uint8_t BtnBarrel = 2;
inline constexpr uint8_t BtnEraser = 4;
inline constexpr uint8_t BtnInvert = 8;
inline constexpr uint8_t BtnInRange = 16;
// Mouse button bits.
inline constexpr uint8_t MouseBtnLeft = 1;
inline constexpr uint8_t MouseBtnRight = 2;
inline constexpr uint8_t MouseBtnMiddle = 4;

inline constexpr uint16_t usagePageDigitizer = 0x0D;
inline constexpr uint16_t usageTipPressure = 0x30;
inline constexpr uint16_t usagePageGenericDesktop = 1;
inline constexpr uint16_t usageMouse = 2;
inline constexpr uint16_t usageX = 0x30;
inline constexpr uint16_t usageY = 0x31;
inline constexpr uint16_t usageWheel = 0x38;

using ControlReport = std::array<uint8_t, controlReportSize>;

// A display in desktop pixels.
struct Rect {
  int32_t Left = 0;
  int32_t Top = 0;
  int32_t Right = 0;
  int32_t Bottom = 0;

  int32_t Width() const { return Right - Left; }
  int32_t Height() const { return Bottom - Top; }
  bool Valid() const { return Width() > 0 && Height() > 0; }

  friend bool operator==(const Rect&, const Rect&) = default;
};

struct penReport {
  uint8_t reportID = 0;
  uint16_t maxPressure = 0;

  friend bool operator==(const penReport&, const penReport&) = default;
};

struct mouseReport {
  uint8_t reportID = 0;

  friend bool operator==(const mouseReport&, const mouseReport&) = default;
};

// The pen control report: buttons are pen bits, X and Y 0..32767.
ControlReport encodePenReport(uint8_t reportID, uint8_t buttons, uint16_t x, uint16_t y, uint16_t pressure,
                              int8_t xTilt, int8_t yTilt);
// The mouse control report: buttons are mouse bits, wheel +1/-1 per notch.
ControlReport encodeMouseReport(uint8_t reportID, uint8_t buttons, int8_t dx, int8_t dy, int8_t wheel);

// The inner report a control report carries (report ID onwards), or an
// error when it is not a well-formed control report.
base::Result<base::ByteView> innerReport(base::ByteView control);

// One input value capability of a HID collection, as the HID parser
// describes it (the members the search reads).
struct valueCap {
  uint16_t usagePage = 0;
  uint8_t reportID = 0;
  bool isRange = false;
  uint16_t usage = 0;  // when not a range
  uint16_t usageMin = 0, usageMax = 0;
  bool isAbsolute = true;
  uint16_t bitSize = 0;
  int32_t logicalMax = 0;
};

// The pen reports of a collection: its tip-pressure values, in order, with
// their largest pressure limited to 0..65535.
std::vector<penReport> penReportsOf(std::span<const valueCap> caps);
// The mouse reports of a collection: the report IDs that have 8-bit relative
// X, Y and wheel, in order of first appearance.
std::vector<mouseReport> mouseReportsOf(std::span<const valueCap> caps);

// Report 6 before report 5; a maximum of 0 becomes that report's default.
// Neither: report 5 with 8191, and `found` false.
struct pickedPen {
  penReport pen;
  bool found = false;
};
pickedPen pickPenReport(std::span<const penReport> candidates);

// The device key of an interface path or raw-input device name: the same
// physical device under different collections and instances gives one key.
std::string deviceKey(std::string_view path);

// Where control reports go: the platform's handle on the control collection.
class controlPort {
 public:
  virtual ~controlPort() = default;
  // One whole control report, written synchronously.
  virtual base::Result<void> Write(base::ByteView report) = 0;
  // The display the digitizer is mapped to, in desktop pixels.
  virtual base::Result<Rect> DisplayRect() = 0;
  virtual base::Result<void> Close() = 0;
};

// One open digitizer.
class Device {
 public:
  Device(std::unique_ptr<controlPort> port, penReport pen, mouseReport mouse, bool hasMouse, std::string key);
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  bool HasMouse() const { return hasMouse_; }
  uint16_t MaxPressure() const { return pen_.maxPressure; }
  uint8_t ReportID() const { return pen_.reportID; }
  const std::string& Key() const { return key_; }

  // Nothing when already closed; otherwise closes the port and returns its
  // error.
  base::Result<void> Close();
  base::Result<Rect> DisplayRect();

  base::Result<void> WritePenReport(uint8_t buttons, uint16_t x, uint16_t y, uint16_t pressure, int8_t xTilt,
                                    int8_t yTilt);
  base::Result<void> WriteMouseReport(uint8_t buttons, int8_t dx, int8_t dy, int8_t wheel);
  // A motion of any size, as reports of at most 127 per axis.
  base::Result<void> WriteMouseMove(uint8_t buttons, int16_t dx, int16_t dy);
  // |detents| reports of one notch each.
  base::Result<void> WriteMouseWheel(uint8_t buttons, int32_t detents);

 private:
  base::Result<void> write(const ControlReport& r);

  std::unique_ptr<controlPort> port_;  // null once closed
  penReport pen_;
  mouseReport mouse_;
  bool hasMouse_ = false;
  std::string key_;
};

// One top-level collection of a vmulti device, as queried during Open.
struct hidCollection {
  std::string path;
  uint16_t usagePage = 0;
  uint16_t usage = 0;
  uint16_t inputReportLength = 0;
  uint16_t outputReportLength = 0;
  std::vector<valueCap> inputValueCaps;
};

// Opens a control collection for writing; `key` is its device key.
using controlOpener = std::function<base::Result<std::unique_ptr<controlPort>>(const std::string& path,
                                                                               const std::string& key)>;

// The Device over the collections of vmulti devices, in interface-list
// order: the first collection with 65-byte input and output reports that
// opens for writing is the control collection, and its pen and mouse reports
// are those found under its device key.
base::Result<std::unique_ptr<Device>> assemble(std::span<const hidCollection> collections,
                                               const controlOpener& openControl);

// Finds and opens the device.
base::Result<std::unique_ptr<Device>> Open();
// Whether Open succeeds (the device is closed again).
bool IsInstalled();

// The driver package record.
const drvinstall::Package& pkg();

}  // namespace kavrin::vmulti
