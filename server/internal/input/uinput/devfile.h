// Package uinput: the Linux kernel's virtual input devices. It holds the
// small seam through which every virtual device here talks to its device
// file (/dev/uinput, /dev/uhid), the evdev event records and the uinput set-up
// sequence shared by every uinput device, and the synthetic pen: a uinput
// tablet spanning the desktop.
//
// The seam is one open descriptor with whole-record writes and ioctls, so that
// tests give a fake descriptor and check the exact kernel records.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/bytes.h"
#include "base/error.h"

namespace kavrin::input::uinput {

// One open device file. Closing is the destructor's. Not safe for concurrent
// use: its owner serialises the calls.
class DeviceFile {
 public:
  virtual ~DeviceFile() = default;
  // Writes one whole record (or a batch of records) in one call; a short
  // write is an error.
  virtual base::Result<void> Write(base::ByteView record) = 0;
  // An ioctl whose argument points to a structure, given as its bytes.
  virtual base::Result<void> Ioctl(unsigned long request, base::ByteView arg) = 0;
  // An ioctl whose argument is a plain integer (0 when it takes none).
  virtual base::Result<void> IoctlValue(unsigned long request, unsigned long value) = 0;
};

using DeviceOpener = std::function<base::Result<std::unique_ptr<DeviceFile>>(const std::string& path)>;

// Opens a device file for reading and writing; the errno's text on failure.
base::Result<std::unique_ptr<DeviceFile>> OpenDeviceFile(const std::string& path);

inline constexpr const char* uinputPath = "/dev/uinput";
inline constexpr const char* uhidPath = "/dev/uhid";

}  // namespace kavrin::input::uinput
