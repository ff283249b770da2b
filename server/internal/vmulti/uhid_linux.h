// The digitizer on Linux: a /dev/uhid device that declares the vmulti report
// layout (a pen digitizer in report 5, a relative mouse in report 3 and the
// 65-byte control collection) and is fed the inner report of every control
// report, as the vmulti driver forwards it.
#pragma once

#include <functional>
#include <memory>

#include "base/error.h"
#include "server/internal/input/uinput/devfile.h"
#include "server/internal/vmulti/vmulti.h"

namespace kavrin::vmulti {

inline constexpr uint8_t uhidMouseReportID = 3;

// The HID report descriptor the uhid device declares.
base::ByteView reportDescriptor();

// Creates the uhid digitizer through `open` (normally on /dev/uhid).
// `display` answers DisplayRect: on X11 an absolute device spans the root
// window, which only the caller knows; null makes DisplayRect fail.
base::Result<std::unique_ptr<Device>> OpenUHID(const input::uinput::DeviceOpener& open,
                                               std::function<base::Result<Rect>()> display,
                                               const std::string& path = input::uinput::uhidPath);

}  // namespace kavrin::vmulti
