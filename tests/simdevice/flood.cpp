#include "tests/simdevice/flood.h"

#include <chrono>

#include "base/bytes.h"
#include "tests/simdevice/simdevice.h"

namespace kavrin::simdevice {

namespace {

uint64_t next(uint64_t& x) {
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  return x;
}

base::Bytes randomBytes(uint64_t& x, size_t n) {
  base::Bytes b(n);
  for (auto& c : b) c = uint8_t(next(x));
  return b;
}

std::string randomID(uint64_t& x) {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string id(22, 'A');
  for (auto& c : id) c = kChars[next(x) % 64];
  return id;
}

}  // namespace

base::Bytes FakeClientHello(uint64_t seed) {
  base::ByteWriter body;
  body.U8(0xFE).U8(0xFD);  // DTLS 1.2
  uint64_t x = seed | 1;
  body.Raw(randomBytes(x, 32));
  body.U8(0);                          // no session
  body.U8(0);                          // no cookie
  body.U8(0).U8(2).U8(0x00).U8(0xA8);  // TLS_PSK_WITH_AES_128_GCM_SHA256
  body.U8(1).U8(0);                    // no compression
  const base::Bytes b = body.take();
  base::ByteWriter w;
  w.U8(22).U8(0xFE).U8(0xFD).U8(0).U8(0);  // handshake record, epoch 0
  for (int i = 0; i < 6; i++) w.U8(0);     // record sequence
  const uint16_t recordLen = uint16_t(12 + b.size());
  w.U8(uint8_t(recordLen >> 8)).U8(uint8_t(recordLen));
  const uint32_t n = uint32_t(b.size());
  w.U8(1).U8(uint8_t(n >> 16)).U8(uint8_t(n >> 8)).U8(uint8_t(n));  // ClientHello, length
  w.U8(0).U8(0);                                                    // message sequence
  w.U8(0).U8(0).U8(0);                                              // fragment offset
  w.U8(uint8_t(n >> 16)).U8(uint8_t(n >> 8)).U8(uint8_t(n));        // fragment length
  w.Raw(b);
  return w.take();
}

base::Result<std::unique_ptr<Flood>> Flood::Start(const FloodOptions& opts) {
  std::unique_ptr<Flood> f(new Flood());
  for (int n = 0; n < opts.networks; n++) {
    auto c = base::UDPConn::Bind(base::NetAddr::IPv4({127, 100, uint8_t(n), 1}, 0));
    if (!c) return base::Fail(base::Wrap("flood: bind", c.error()));
    f->sources_.push_back(std::move(*c));
  }
  // The thread gets its stop token from the jthread itself: read from
  // thread_ inside the thread, it could be the empty one the assignment is
  // about to replace, which never stops.
  f->thread_ = std::jthread([raw = f.get(), opts](std::stop_token st) { raw->run(std::move(st), opts); });
  return f;
}

Flood::~Flood() { Stop(); }

void Flood::Stop() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void Flood::run(std::stop_token st, FloodOptions opts) {
  using clock = std::chrono::steady_clock;
  constexpr auto kTick = std::chrono::milliseconds(2);
  const int perTick = std::max(1, opts.perSecond / 500);
  const auto end = clock::now() + std::chrono::seconds(opts.maxSeconds);
  uint64_t x = 0x243F6A8885A308D3;
  uint64_t i = 0;
  auto due = clock::now();
  while (!st.stop_requested() && clock::now() < end) {
    for (int k = 0; k < perTick; k++, i++) {
      base::Bytes d;
      switch (i % 10) {
        case 0:
        case 1:
        case 2:
        case 3:  // HELLO for a device nobody paired
          d = MakeHello(randomID(x), (i % 20 == 0) ? base::ByteView(randomBytes(x, 32)) : base::ByteView());
          break;
        case 4:  // HELLO with the paired device's identity and a made-up token
          d = MakeHello(opts.deviceID, randomBytes(x, 32));
          break;
        case 5:
        case 6:
        case 7:
          d = FakeClientHello(next(x));
          break;
        default:
          d = randomBytes(x, 1 + next(x) % 200);
          break;
      }
      auto& src = *sources_[i % sources_.size()];
      if (src.WriteTo(d, opts.server)) sent_++;
    }
    due += kTick;
    std::this_thread::sleep_until(due);
    if (clock::now() - due > std::chrono::milliseconds(100)) due = clock::now();  // never catch up in a burst
  }
  running_ = false;
}

}  // namespace kavrin::simdevice
