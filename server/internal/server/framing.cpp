/*
 * Moves messages over a USB stream as length-prefixed frames. Outgoing messages are checked and
 * queued by the calling thread, then written by a single sender thread; the two sides share the
 * queue, its byte count and any failure under one mutex, which is released during the write
 * itself. Incoming frames are read either singly or in a loop that passes each message to a
 * callback. Closing the connection is what unblocks a stuck write.
 */
#include "server/internal/server/framing.h"

#include <algorithm>

#include "base/log.h"
#include "base/text.h"
#include "server/internal/protocol/protocol.h"
#include "server/internal/server/server.h"

namespace kavrin::server {

namespace {

constexpr std::string_view kUSBTransport = "usb";

// Covers an end between frames and one inside a frame; the read loop treats both as the device
// leaving and logs no warning.
bool endOfStream(const base::Error& e) {
  return base::Is(e, base::ErrEOF) || base::Is(e, base::ErrUnexpectedEOF);
}

}  // namespace

base::Duration usbWriteLimit() {
  // Loaded for each frame, so a changed override applies to a running writer from its next write.
  int64_t ns = usbWriteTimeoutNS.load();
  return ns != 0 ? base::Duration(ns) : defaultUSBWriteTimeout;
}

FramedWriter::FramedWriter(std::shared_ptr<base::StreamConn> conn, size_t queueLimit, size_t backlogLimit)
    : conn_(std::move(conn)), queueLimit_(queueLimit), backlogLimit_(backlogLimit) {
  sender_ = std::thread([this] { sendLoop(); });
}

FramedWriter::~FramedWriter() {
  {
    std::lock_guard lock(mu_);
    // Set under the lock so that the sender can't miss the wake-up between its check and its wait.
    // Frames still queued are dropped.
    stopping_ = true;
  }
  wake_.notify_all();
  // A write blocked on a device that stopped reading ends with the tunnel.
  conn_->Close();
  sender_.join();
}

base::Result<size_t> FramedWriter::Write(base::ByteView message) {
  if (message.empty()) return base::Fail("framing: zero-length frame");
  if (message.size() > maxFrameSize) {
    return base::Fail(base::Errorf("framing: frame size {} exceeds max {}", message.size(), maxFrameSize));
  }
  if (message[0] == protocol::OpcodeScreenConfig) {
    base::log::Debug("framing: write SCREEN_CONFIG", {{"len", message.size()}});
  }
  const size_t n = frameHeaderSize + message.size();
  {
    std::lock_guard lock(mu_);
    if (failed_) return base::Fail(base::Wrap("framing: write failed", *failed_));
    if (stopping_) return base::Fail("framing: writer closed");
    // Headers count, as does the frame being written. With a limit of 65536, 65 messages of 1000
    // bytes take 65 * 1002 = 65130; the next would reach 66132 and is refused.
    if (queued_ + n > queueLimit_) {
      base::log::Debug("framing: send queue full, dropping message", {{"transport", kUSBTransport},
                                                                      {"opcode", base::Hex02(message[0])},
                                                                      {"len", message.size()},
                                                                      {"queued", queued_}});
      return base::Fail("framing: send queue full");
    }
    base::Bytes frame(n);
    // The cast loses nothing, since the size check above caps the length at 32768.
    base::StoreLE16(frame.data(), uint16_t(message.size()));
    std::copy(message.begin(), message.end(), frame.begin() + frameHeaderSize);
    queue_.push_back(std::move(frame));
    queued_ += n;
  }
  wake_.notify_one();
  return message.size();
}

bool FramedWriter::Backlogged() const {
  std::lock_guard lock(mu_);
  // A failure empties the queue, so the byte count alone would make a dead writer look ready.
  return failed_.has_value() || queued_ > backlogLimit_;
}

size_t FramedWriter::QueuedBytes() const {
  std::lock_guard lock(mu_);
  return queued_;
}

void FramedWriter::sendLoop() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    base::Bytes frame = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    // The deadline starts with this write, so time spent in the queue doesn't count against it.
    conn_->SetWriteDeadline(base::DeadlineAfter(std::chrono::steady_clock::now(), usbWriteLimit()));
    auto n = conn_->Write(frame);
    lock.lock();
    // Subtracted only after the write, so that the frame in flight keeps its share of the limit.
    queued_ -= frame.size();
    if (n) continue;
    lock.unlock();
    base::log::Warn("framing: write failed, closing the connection",
                    {{"transport", kUSBTransport},
                     {"error", n.error()},
                     {"opcode", base::Hex02(frame[frameHeaderSize])},
                     {"len", frame.size() - frameHeaderSize}});
    conn_->Close();
    // Writers learn of the failure only once the tunnel is closed.
    lock.lock();
    failed_ = n.error();
    // Also discards messages accepted while the connection was being closed, as no sender remains
    // to write them.
    queue_.clear();
    queued_ = 0;
    return;
  }
}

// Sets no deadline of its own; the caller must bound the wait.
base::Result<base::Bytes> readOneFrame(base::StreamConn& r) {
  uint8_t hdr[frameHeaderSize];
  if (auto e = r.ReadFull(hdr); !e) return base::Fail(base::Wrap("frame header", e.error()));
  size_t n = base::LoadLE16(hdr);
  if (n == 0 || n > maxFrameSize) return base::Fail(base::Errorf("invalid frame size: {}", n));
  base::Bytes msg(n);
  if (auto e = r.ReadFull(msg); !e) return base::Fail(base::Wrap("frame payload", e.error()));
  return msg;
}

void framedReadLoop(base::StreamConn& r, const std::function<bool(base::Bytes message)>& dispatch) {
  for (;;) {
    base::Duration idle = deviceIdleTimeout();
    // One deadline covers a frame's header and payload together. It is renewed for each frame, so
    // time spent in `dispatch` isn't counted.
    r.SetReadDeadline(base::DeadlineAfter(std::chrono::steady_clock::now(), idle));
    uint8_t hdr[frameHeaderSize];
    if (auto e = r.ReadFull(hdr); !e) {
      if (endOfStream(e.error())) return;
      if (base::Is(e.error(), base::ErrTimeout)) {
        base::log::Info("device idle timeout, disconnecting", {{"transport", kUSBTransport}, {"timeout", idle}});
      } else {
        base::log::Warn("framing: header read error", {{"error", e.error()}});
      }
      return;
    }
    size_t n = base::LoadLE16(hdr);
    // After a bad length the start of the next frame is unknown, so the loop can't skip ahead and
    // must end.
    if (n == 0) {
      base::log::Warn("framing: zero-length frame, closing connection");
      return;
    }
    if (n > maxFrameSize) {
      base::log::Warn("framing: frame size exceeds max, closing connection",
                      {{"size", n}, {"max", maxFrameSize}});
      return;
    }
    base::Bytes msg(n);
    if (auto e = r.ReadFull(msg); !e) {
      if (!endOfStream(e.error())) base::log::Warn("framing: payload read error", {{"error", e.error()}});
      return;
    }
    // Runs on the reading thread: the next frame isn't read until `dispatch` returns.
    if (!dispatch(std::move(msg))) return;
  }
}

}  // namespace kavrin::server
