// Frames of the USB tunnel: each message travels behind its length as an
// unsigned 16-bit little-endian number, 1 to maxFrameSize bytes, in both
// directions and for the handshake too.
//
// FramedWriter is safe for concurrent use: the read loop's replies, the
// streamer and the server's broadcasts share it. Callers never wait on the
// tunnel: each message is queued whole and a sender task of the writer's own
// writes the frames in order, each as one write bounded by a write deadline.
// A device that stops reading thus holds up only its own queue: the queue is
// bounded in bytes, a message that does not fit is refused (the streamer
// skips frames while the queue is backed up), and a write that runs into its
// deadline closes the tunnel.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/stream.h"
#include "server/internal/server/conn.h"

namespace kavrin::server {

inline constexpr size_t maxFrameSize = 32768;
inline constexpr size_t frameHeaderSize = 2;
inline constexpr base::Duration defaultUSBWriteTimeout = std::chrono::seconds(2);
// Override of defaultUSBWriteTimeout in nanoseconds (0: the default), read atomically; for tests.
inline std::atomic<int64_t> usbWriteTimeoutNS{0};
base::Duration usbWriteLimit();
// Frame bytes a tunnel's send queue may hold: a whole first frame of a large
// screen fits, a device that stops reading pins no more.
inline constexpr size_t usbSendQueueBytes = 16u << 20;
// While more than this waits to be sent, the streamer starts no new frame.
inline constexpr size_t usbSendBacklogBytes = 1u << 20;

class FramedWriter final : public DeviceWriter {
 public:
  explicit FramedWriter(std::shared_ptr<base::StreamConn> conn, size_t queueLimit = usbSendQueueBytes,
                        size_t backlogLimit = usbSendBacklogBytes);
  // Closes the tunnel (which every owner does at its end anyway) so that the
  // sender task stops at once.
  ~FramedWriter() override;
  FramedWriter(const FramedWriter&) = delete;
  FramedWriter& operator=(const FramedWriter&) = delete;

  // Queues one message as one frame without waiting; the message bytes.
  // Fails when the message is empty or too long, when the queue has no room
  // for it ("framing: send queue full"), and once a write has failed, which
  // closes the tunnel and so ends its read loop.
  base::Result<size_t> Write(base::ByteView message) override;
  // The largest message a frame carries; the tile streamer sizes its fragments by it.
  size_t MaxMessagePayload() const { return maxFrameSize; }
  // More than the backlog limit waits to be sent, or the writer has failed:
  // a new frame of tiles would only queue behind it.
  bool Backlogged() const;
  // Frame bytes waiting to be sent, the one being written included.
  size_t QueuedBytes() const;

 private:
  void sendLoop();

  std::shared_ptr<base::StreamConn> conn_;
  const size_t queueLimit_;
  const size_t backlogLimit_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::deque<base::Bytes> queue_;      // guarded by mu_: whole frames, header included
  size_t queued_ = 0;                  // guarded by mu_: bytes of queue_ and of the frame being written
  std::optional<base::Error> failed_;  // guarded by mu_: the write error that closed the tunnel
  bool stopping_ = false;              // guarded by mu_
  std::thread sender_;
};

// One frame's message. Errors: "frame header: <cause>", "invalid frame size: N",
// "frame payload: <cause>".
base::Result<base::Bytes> readOneFrame(base::StreamConn& r);

// Reads frames, each within the idle limit, and hands each message to
// `dispatch` until an error, a framing violation, or `dispatch` returning false.
void framedReadLoop(base::StreamConn& r, const std::function<bool(base::Bytes message)>& dispatch);

}  // namespace kavrin::server
