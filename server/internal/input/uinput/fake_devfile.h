// A recording device-file seam for tests: every write and ioctl is kept in
// order, per path opened, and writes or opens can be made to fail.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "server/internal/input/uinput/devfile.h"
#include "server/internal/input/uinput/events.h"

namespace kavrin::input::uinput {

struct DeviceOp {
  enum Kind { kWrite, kIoctl, kIoctlValue };
  Kind kind = kWrite;
  unsigned long request = 0;
  unsigned long value = 0;
  base::Bytes bytes;  // the record written, or the ioctl's structure
};

// What happened to one opened file. The file's owner may write from its own
// thread while a test looks: Ops, Events and Writes take the device's lock;
// `ops` itself is for a test whose device is idle.
struct FakeDevice {
  std::string path;
  std::vector<DeviceOp> ops;  // guarded by mu
  mutable std::mutex mu;
  bool closed = false;
  // Set: every later write fails with it (the op is not recorded).
  std::optional<base::Error> failWrites;
  // Set: the ioctl with this request fails.
  std::optional<unsigned long> failIoctl;

  // A copy of every op so far, in order.
  std::vector<DeviceOp> Ops() const;
  void ClearOps();
  // The evdev events of every write, in order.
  std::vector<Event> Events() const;
  // The records written, in order.
  std::vector<base::Bytes> Writes() const;
};

// Opens fake files; keeps every device it made, in order. Open refuses the
// paths marked with Refuse. Safe for concurrent use of Open.
class FakeOpener {
 public:
  DeviceOpener Opener();
  void Refuse(const std::string& path, base::Error err);
  // Opens `path` again after Refuse.
  void Allow(const std::string& path);
  // The devices opened for `path`, oldest first.
  std::vector<std::shared_ptr<FakeDevice>> Opened(const std::string& path) const;
  // The last device opened for `path`; null when none.
  std::shared_ptr<FakeDevice> Last(const std::string& path) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<FakeDevice>> devices_;
  std::map<std::string, base::Error> refused_;
};

}  // namespace kavrin::input::uinput
