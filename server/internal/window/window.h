// The foreground-window watcher's contract: which application is in front,
// and a change feed. Platform watchers implement Backend.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"

namespace kavrin::window {

// The foreground application.
struct Info {
  std::string Title;
  std::string AppID;
  std::string Version;
  uint32_t PID = 0;

  bool operator==(const Info&) const = default;
};

class Backend {
 public:
  virtual ~Backend() = default;
  // The application in front now.
  virtual base::Result<Info> ActiveWindow() = 0;
  // Calls `onChange` on the watcher's own thread at each foreground change
  // until Close; blocks until then.
  virtual base::Result<void> Watch(const std::function<void(const Info&)>& onChange) = 0;
  virtual base::Result<void> Close() = 0;
};

}  // namespace kavrin::window
