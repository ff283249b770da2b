#include "server/internal/server/framing.h"

#include <array>
#include <vector>

#include "base/log.h"
#include "base/text.h"
#include "server/internal/protocol/protocol.h"
#include "server/internal/server/server.h"

namespace kavrin::server {

namespace {

constexpr std::string_view kTransport = "usb";
// Buffers kept for reuse; more in flight at once are simply freed.
constexpr size_t kPoolKeep = 32;

using frameBuffer = std::array<uint8_t, frameHeaderSize + maxFrameSize>;

// Reusable frame buffers shared by every USB writer, so that the tile path
// allocates nothing per frame.
class framePool {
 public:
  std::unique_ptr<frameBuffer> get() {
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        auto b = std::move(free_.back());
        free_.pop_back();
        return b;
      }
    }
    return std::make_unique<frameBuffer>();
  }
  void put(std::unique_ptr<frameBuffer> b) {
    std::lock_guard lock(mu_);
    if (free_.size() < kPoolKeep) free_.push_back(std::move(b));
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<frameBuffer>> free_;  // guarded by mu_
};

framePool& pool() {
  static framePool p;
  return p;
}

bool endOfStream(const base::Error& e) {
  return base::Is(e, base::ErrEOF) || base::Is(e, base::ErrUnexpectedEOF);
}

}  // namespace

base::Result<size_t> FramedWriter::Write(base::ByteView message) {
  if (message.empty()) return base::Fail("framing: zero-length frame");
  if (message.size() > maxFrameSize) {
    return base::Fail(base::Errorf("framing: frame size {} exceeds max {}", message.size(), maxFrameSize));
  }
  if (message[0] == protocol::OpcodeScreenConfig) {
    base::log::Debug("framing: write SCREEN_CONFIG", {{"len", message.size()}});
  }
  auto buf = pool().get();
  base::StoreLE16(buf->data(), uint16_t(message.size()));
  std::copy(message.begin(), message.end(), buf->begin() + frameHeaderSize);
  auto n = writeFrame(base::ByteView(buf->data(), frameHeaderSize + message.size()));
  pool().put(std::move(buf));
  if (!n) {
    base::log::Warn("framing: write failed, closing the connection", {{"transport", kTransport},
                                                                      {"error", n.error()},
                                                                      {"opcode", base::Hex02(message[0])},
                                                                      {"len", message.size()}});
    conn_->Close();
    return base::Fail(n.error());
  }
  return *n > frameHeaderSize ? *n - frameHeaderSize : 0;
}

base::Result<size_t> FramedWriter::writeFrame(base::ByteView frame) {
  std::lock_guard lock(writeMu_);
  conn_->SetWriteDeadline(base::DeadlineAfter(std::chrono::steady_clock::now(), defaultUSBWriteTimeout));
  return conn_->Write(frame);
}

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
    r.SetReadDeadline(base::DeadlineAfter(std::chrono::steady_clock::now(), idle));
    uint8_t hdr[frameHeaderSize];
    if (auto e = r.ReadFull(hdr); !e) {
      if (endOfStream(e.error())) return;
      if (base::Is(e.error(), base::ErrTimeout)) {
        base::log::Info("device idle timeout, disconnecting", {{"transport", kTransport}, {"timeout", idle}});
      } else {
        base::log::Warn("framing: header read error", {{"error", e.error()}});
      }
      return;
    }
    size_t n = base::LoadLE16(hdr);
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
    if (!dispatch(std::move(msg))) return;
  }
}

}  // namespace kavrin::server
