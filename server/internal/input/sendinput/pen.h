// The pen path, platform-free: per stroke, a pen sample goes to the virtual
// digitizer when one is open and the stroke begins on the display it is
// mapped to, else to the synthetic pen; after a failed digitizer write the
// synthetic pen takes every later sample. Also the digitizer's report values
// and the synthetic pointer record computed from a sample. The platform
// supplies desktop metrics and the synthetic pen through penHost.
//
// A penRouter is not safe for concurrent use: the backend's injection lock
// serialises it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/error.h"
#include "server/internal/input/input.h"
#include "server/internal/input/sendinput/records.h"
#include "server/internal/vmulti/vmulti.h"

namespace kavrin::input::sendinput {

inline constexpr uint8_t penBitInRange = 1;
inline constexpr uint8_t penBitTouching = 2;
inline constexpr uint8_t penBitEraser = 4;

inline constexpr int64_t vmultiCoordMax = 32767;
inline constexpr int64_t vmultiTiltDegreesMax = 90;
inline constexpr int64_t vmultiTiltLogicalMax = 127;
// One desktop pixel in the scaled units of the display mapping.
inline constexpr int64_t penEdgeSlack = 65535;

inline constexpr uint32_t ptPen = 3;
inline constexpr uint32_t pointerFeedbackDefault = 1;
inline constexpr uint32_t pointerFlagInRange = 0x2;
inline constexpr uint32_t pointerFlagInContact = 0x4;
inline constexpr uint32_t pointerFlagFirstButton = 0x10;
inline constexpr uint32_t pointerFlagPrimary = 0x2000;
inline constexpr uint32_t pointerFlagConfidence = 0x4000;
inline constexpr uint32_t pointerFlagDown = 0x10000;
inline constexpr uint32_t pointerFlagUpdate = 0x20000;
inline constexpr uint32_t pointerFlagUp = 0x40000;
inline constexpr uint32_t penFlagNone = 0;
inline constexpr uint32_t penFlagInverted = 2;
inline constexpr uint32_t penFlagEraser = 4;
inline constexpr uint32_t penMaskPressure = 1;
inline constexpr uint32_t penMaskRotation = 2;
inline constexpr uint32_t penMaskTiltX = 4;
inline constexpr uint32_t penMaskTiltY = 8;

enum penRouteKind : uint8_t {
  penRouteUndecided = 0,
  penRouteVMulti = 1,
  penRouteSynthetic = 2,
};

struct PenSample {
  uint8_t flags = 0;
  uint16_t x = 0, y = 0;  // 0..65535 over the virtual desktop
  uint16_t pressure = 0;
  int16_t tiltX = 0, tiltY = 0;  // hundredths of a degree
  uint16_t rotation = 0;         // hundredths of a degree
};

// (x, y) over the desktop mapped onto the digitizer's display (0..65535
// each), or nothing when the point lies more than a pixel off it or the
// geometry is unknown.
std::optional<std::pair<uint16_t, uint16_t>> vmultiPenPoint(uint16_t x, uint16_t y,
                                                            const virtualDesktop& desk,
                                                            const vmulti::Rect& display);

// The digitizer report of a sample at display position (tx, ty).
struct vmultiPenValues {
  uint8_t buttons = 0;
  uint16_t x = 0, y = 0, pressure = 0;
  int8_t tiltX = 0, tiltY = 0;

  friend bool operator==(const vmultiPenValues&, const vmultiPenValues&) = default;
};
vmultiPenValues penInputVMulti(const PenSample& s, uint16_t tx, uint16_t ty, uint16_t maxPressure);
// Hundredths of a degree to the report's tilt byte: the ceiling of
// tilt × 127 / 9000, within -127..127.
int8_t vmultiTilt(int16_t tilt);

// The members of a synthetic pen record that are not 0.
struct syntheticPenRecord {
  uint32_t pointerFlags = 0;
  int32_t px = 0, py = 0;
  uint32_t penFlags = 0;
  uint32_t penMask = 0;
  uint32_t pressure = 0;
  uint32_t rotation = 0;
  int32_t tiltX = 0, tiltY = 0;

  friend bool operator==(const syntheticPenRecord&, const syntheticPenRecord&) = default;
};
// The record of a sample; `prevFlags` are the pointer flags of the previous
// synthetic sample (0 at start), which decide between down, up and update.
syntheticPenRecord syntheticPenSample(const PenSample& s, uint32_t prevFlags, const virtualDesktop& desk);

// The platform's synthetic pen device.
class syntheticPen {
 public:
  virtual ~syntheticPen() = default;
  virtual base::Result<void> Send(const PenSample& s) = 0;
};

// What the pen path needs of the platform.
struct penHost {
  // Prefix of log texts ("sendinput: ").
  std::string logPrefix;
  // The virtual desktop in the pixels pen geometry is measured in.
  std::function<virtualDesktop()> desktop;
  // The primary display, assumed when the digitizer's display is unknown.
  std::function<vmulti::Rect()> primaryDisplay;
  // Creates the synthetic pen; null when it cannot (having logged why).
  std::function<std::unique_ptr<syntheticPen>()> createSynthetic;
  // Whether the platform can make a synthetic pen at all.
  std::function<bool()> syntheticAvailable;
};

class penRouter {
 public:
  explicit penRouter(penHost host) : host_(std::move(host)) {}

  // Takes the digitizer (may be null). Logs what it finds, as at start.
  void setDigitizer(std::unique_ptr<vmulti::Device> d);
  // Creates the synthetic pen now (at start, when there is no digitizer);
  // this does not count as the on-demand attempt.
  void createSynthetic();

  base::Result<void> Input(const PenSample& s);
  // Tablet with a digitizer, pointer with a synthetic pen (or one still to be
  // made), none when neither can be had.
  input::PenSupport Support() const;
  // The open digitizer, or null (for the mouse path that prefers it).
  vmulti::Device* digitizer() const { return vmultiDev_.get(); }
  // Closes and drops both devices.
  void Close();

 private:
  uint8_t routeFor(const PenSample& s);
  vmulti::Rect digitizerDisplay();
  base::Result<void> sendSynthetic(const PenSample& s);
  // Takes the synthetic pen out when samples of a digitizer stroke that
  // wandered off its display left it in range or in contact.
  base::Result<void> endSyntheticWander();
  std::string msg(std::string_view text) const { return host_.logPrefix + std::string(text); }

  penHost host_;
  std::unique_ptr<vmulti::Device> vmultiDev_;
  std::unique_ptr<syntheticPen> penDev_;
  uint8_t penRoute_ = penRouteUndecided;
  vmulti::Rect penDisplay_;
  bool penDisplayWarned_ = false;
  bool penDevTried_ = false;
  // The synthetic pen's last sample was in range or touching, and where.
  bool syntheticPresent_ = false;
  uint16_t syntheticX_ = 0, syntheticY_ = 0;
};

}  // namespace kavrin::input::sendinput
