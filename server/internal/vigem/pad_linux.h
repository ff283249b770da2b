// The controller on Linux: a /dev/uinput pad with the Xbox 360 identity
// (045e:028e) that reports buttons, sticks, triggers and the d-pad as the
// kernel's own Xbox 360 driver does, so games and SDL see a known pad.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "server/internal/input/uinput/devfile.h"
#include "server/internal/vigem/vigem.h"

namespace kavrin::vigem {

inline constexpr uint16_t xbox360Vendor = 0x045e;
inline constexpr uint16_t xbox360Product = 0x028e;

// Creates the pad through `open` (normally on /dev/uinput).
base::Result<std::unique_ptr<Target>> openUinputPad(const input::uinput::DeviceOpener& open,
                                                    const std::string& path = input::uinput::uinputPath);

// Plugs a new pad in through `open`.
base::Result<std::unique_ptr<Gamepad>> openPadWith(const input::uinput::DeviceOpener& open);

// Whether `open` can open /dev/uinput, i.e. whether a pad could be made.
bool busPresentWith(const input::uinput::DeviceOpener& open);

}  // namespace kavrin::vigem
