// What the device server holds of one device's link: the connection that
// carries its messages (closed by whoever removes or supersedes its binding)
// and the writer that sends exactly one whole message per call. Any task may
// write; each writer keeps a message whole.
#pragma once

#include <cstddef>

#include "base/bytes.h"
#include "base/error.h"

namespace kavrin::server {

class DeviceWriter {
 public:
  virtual ~DeviceWriter() = default;
  virtual base::Result<size_t> Write(base::ByteView message) = 0;
};

class DeviceConn {
 public:
  virtual ~DeviceConn() = default;
  // Ends the link; the connection's read fails afterwards. Idempotent.
  virtual void Close() = 0;
};

// The screen streamer of one watching device, as the registry drives it.
class Streamer {
 public:
  virtual ~Streamer() = default;
  // Sends further frames through `w` (the device reconnected).
  virtual void Rebind(std::shared_ptr<DeviceWriter> w) = 0;
  // Forgets every tile the device was believed to hold.
  virtual void InvalidateAll() = 0;
  // Unsubscribes and ends the streamer; never called under the registry's lock.
  virtual void Stop() = 0;
};

}  // namespace kavrin::server
