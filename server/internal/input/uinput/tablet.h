// The synthetic pen on Linux: a uinput pen tablet whose absolute X and Y span
// the whole desktop (0..65535, as pen samples arrive), with pressure, tilt,
// the pen and eraser tools, the tip and a barrel button. The X server maps an
// absolute device over the whole root window, so positions need no display
// geometry here.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "base/error.h"
#include "server/internal/input/uinput/devfile.h"

namespace kavrin::input::uinput {

// Pen sample flags as devices send them.
inline constexpr uint8_t penBitInRange = 1;
inline constexpr uint8_t penBitTouching = 2;
inline constexpr uint8_t penBitEraser = 4;

// Axis ranges the tablet declares.
inline constexpr int32_t tabletCoordMax = 65535;
inline constexpr int32_t tabletPressureMax = 65535;
inline constexpr int32_t tabletTiltMax = 90;  // degrees
// 100 units per millimetre: about 65 cm across, a plausible screen tablet.
inline constexpr int32_t tabletCoordResolution = 100;
// Tilt in degrees: 57 units per radian, as the kernel's own tablet drivers
// declare it.
inline constexpr int32_t tabletTiltResolution = 57;

// Not safe for concurrent use: the backend's injection lock serialises it.
class Tablet {
 public:
  // Opens `path` (normally /dev/uinput) with `open` and creates the tablet.
  static base::Result<std::unique_ptr<Tablet>> Create(const DeviceOpener& open,
                                                      const std::string& path = uinputPath);
  // Removes the device from the system.
  ~Tablet();
  Tablet(const Tablet&) = delete;
  Tablet& operator=(const Tablet&) = delete;

  // One pen sample: in range or touching brings the pen's tool (the rubber
  // when the eraser flag is set) into proximity, touching with a pressure
  // above 0 puts the tip down (pressure 0 lifts it, so a stroke ends), and a
  // sample with neither flag takes the tool out of proximity. Tilt is in
  // hundredths of a degree. Only what changed is reported, one frame per
  // sample.
  base::Result<void> Send(uint8_t flags, uint16_t x, uint16_t y, uint16_t pressure, int16_t tiltX,
                          int16_t tiltY);

 private:
  explicit Tablet(std::unique_ptr<DeviceFile> file);

  struct state {
    uint16_t tool = 0;  // the tool key in proximity, 0 = none
    bool touch = false;
    std::optional<int32_t> x, y, pressure, tiltX, tiltY;
  };

  std::unique_ptr<DeviceFile> file_;
  state sent_;  // what the system has been told
};

}  // namespace kavrin::input::uinput
