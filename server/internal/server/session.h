// Per-device state of command handling; one per device ID, made by the first
// operation that needs it and dropped at the device's teardown.
#pragma once

#include <mutex>

namespace kavrin::server {

struct deviceSession {
  std::mutex mu;  // guards every field below
};

}  // namespace kavrin::server
