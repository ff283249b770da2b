// Frames of the USB tunnel: each message travels behind its length as an
// unsigned 16-bit little-endian number, 1 to maxFrameSize bytes, in both
// directions and for the handshake too.
//
// FramedWriter is safe for concurrent use: the read loop's replies, the
// streamer and the server's broadcasts share it, and each frame is one
// indivisible write under its lock, bounded by a write deadline.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/stream.h"
#include "server/internal/server/conn.h"

namespace kavrin::server {

inline constexpr size_t maxFrameSize = 32768;
inline constexpr size_t frameHeaderSize = 2;
inline constexpr base::Duration defaultUSBWriteTimeout = std::chrono::seconds(2);

class FramedWriter final : public DeviceWriter {
 public:
  explicit FramedWriter(std::shared_ptr<base::StreamConn> conn) : conn_(std::move(conn)) {}

  // One message as one frame; the message bytes written. A write failure
  // closes the tunnel, which ends its read loop.
  base::Result<size_t> Write(base::ByteView message) override;
  // The largest message a frame carries; the tile streamer sizes its fragments by it.
  size_t MaxMessagePayload() const { return maxFrameSize; }
  // Writes a prepared frame (header included) in one call.
  base::Result<size_t> writeFrame(base::ByteView frame);

 private:
  std::shared_ptr<base::StreamConn> conn_;
  std::mutex writeMu_;  // one frame at a time on the tunnel
};

// One frame's message. Errors: "frame header: <cause>", "invalid frame size: N",
// "frame payload: <cause>".
base::Result<base::Bytes> readOneFrame(base::StreamConn& r);

// Reads frames, each within the idle limit, and hands each message to
// `dispatch` until an error, a framing violation, or `dispatch` returning false.
void framedReadLoop(base::StreamConn& r, const std::function<bool(base::Bytes message)>& dispatch);

}  // namespace kavrin::server
