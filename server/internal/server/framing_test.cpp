#include "server/internal/server/framing.h"

#include <gtest/gtest.h>

#include <string_view>
#include <thread>
#include <tuple>

#include "base/log.h"
#include "base/stream_testing.h"
#include "server/internal/server/server.h"

namespace kavrin::server {
namespace {

using namespace std::chrono_literals;

struct Pipe {
  std::shared_ptr<base::StreamConn> a, b;
  Pipe() { std::tie(a, b) = base::LoopbackStreamPair(); }
};

base::Bytes frame(size_t n, uint8_t fill = 0x09) {
  base::Bytes f(2 + n, fill);
  base::StoreLE16(f.data(), uint16_t(n));
  return f;
}

TEST(Framing, WriteSizes) {
  Pipe p;
  FramedWriter w(p.a);
  EXPECT_EQ(w.MaxMessagePayload(), 32768u);

  auto n = w.Write(base::Bytes(32768, 0x0A));
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 32768u);
  base::Bytes got(32770);
  ASSERT_TRUE(p.b->ReadFull(got));
  EXPECT_EQ(base::LoadLE16(got.data()), 32768);
  EXPECT_EQ(got[2], 0x0A);

  auto big = w.Write(base::Bytes(32769, 0x0A));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "framing: frame size 32769 exceeds max 32768");
  auto empty = w.Write({});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "framing: zero-length frame");

  // Nothing was sent for either: the next bytes are the next good frame.
  ASSERT_TRUE(w.Write(base::Bytes{0x09, 1}));
  uint8_t next[4];
  ASSERT_TRUE(p.b->ReadFull(next));
  EXPECT_EQ(next[0], 2);
  EXPECT_EQ(next[1], 0);
  EXPECT_EQ(next[2], 0x09);
  EXPECT_FALSE(p.a->Closed());
}

TEST(Framing, WriteFailureClosesTheTunnel) {
  base::log::Capture logs;
  Pipe p;
  FramedWriter w(p.a);
  p.b->Close();
  base::Result<size_t> r;
  // Writes after the peer left may still be buffered until its reset comes
  // back, which takes one write on Linux and many more under wine; until the
  // sender meets the failure, a full queue only refuses.
  auto queueFull = [&] { return !r && r.error().message() == "framing: send queue full"; };
  for (int i = 0; i < 100000 && (r || queueFull()); i++) {
    r = w.Write(base::Bytes(1000, 0x0F));
    if (queueFull()) std::this_thread::sleep_for(1ms);
  }
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("framing: write failed: ", 0), 0u) << r.error().message();
  EXPECT_TRUE(p.a->Closed());
  auto rec = logs.Find("framing: write failed, closing the connection");
  ASSERT_TRUE(rec);
  EXPECT_EQ(base::log::Capture::AttrOf(*rec, "opcode"), "0x0F");
  EXPECT_EQ(base::log::Capture::AttrOf(*rec, "transport"), "usb");
  EXPECT_EQ(base::log::Capture::AttrOf(*rec, "len"), "1000");
}

TEST(Framing, StalledDeviceFillsOnlyItsOwnBoundedQueue) {
  base::log::Capture logs;
  Pipe p;  // p.b never reads
  constexpr size_t kLimit = 64 << 10, kBacklog = 16 << 10;
  usbWriteTimeoutNS = std::chrono::nanoseconds(10min).count();
  // The tunnel is full before the writer starts, so that its sender blocks
  // on the first frame: otherwise, on a busy machine, the queue could fill
  // before the sender first ran and then drain into the tunnel's buffer.
  p.a->SetWriteDeadline(base::DeadlineAfter(std::chrono::steady_clock::now(), 100ms));
  for (int i = 0; i < 4096 && p.a->Write(base::Bytes(64 << 10, 0)); i++) {
  }
  p.a->SetWriteDeadline(std::nullopt);
  {
    FramedWriter w(p.a, kLimit, kBacklog);
    EXPECT_FALSE(w.Backlogged());
    // Writers are never held up by the stalled tunnel: the queue takes what
    // fits and refuses the rest at once.
    base::Result<size_t> r;
    int accepted = 0;
    for (; accepted < 100000 && (r = w.Write(base::Bytes(1000, 0x10))); accepted++) {
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "framing: send queue full");
    EXPECT_TRUE(w.Backlogged());
    EXPECT_LE(w.QueuedBytes(), kLimit);
    EXPECT_FALSE(p.a->Closed());  // a slow device is not dropped for it
    EXPECT_FALSE(logs.Has("framing: write failed, closing the connection"));
  }  // the writer ends without waiting out its blocked write
  EXPECT_TRUE(p.a->Closed());

  // A write that runs into its deadline closes the tunnel; later writes fail.
  Pipe q;
  usbWriteTimeoutNS = std::chrono::nanoseconds(50ms).count();
  FramedWriter w(q.a, kLimit, kBacklog);
  base::Result<size_t> r;
  for (int i = 0; i < 100000 && (r || r.error().message() == "framing: send queue full"); i++) {
    r = w.Write(base::Bytes(1000, 0x10));
    if (!r && r.error().message() == "framing: send queue full") std::this_thread::sleep_for(1ms);
  }
  usbWriteTimeoutNS = 0;
  ASSERT_FALSE(r);
  EXPECT_TRUE(q.a->Closed());
  EXPECT_TRUE(w.Backlogged());
  auto rec = logs.Find("framing: write failed, closing the connection");
  ASSERT_TRUE(rec);
  EXPECT_EQ(base::log::Capture::AttrOf(*rec, "opcode"), "0x10");
}

TEST(Framing, ConcurrentWritersNeverInterleave) {
  Pipe p;
  FramedWriter w(p.a);
  constexpr int kWriters = 4, kEach = 100;
  std::vector<std::thread> ts;
  for (int t = 0; t < kWriters; t++) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kEach; i++) EXPECT_TRUE(w.Write(base::Bytes(100 + t * 3000 + i, uint8_t(t + 1))));
    });
  }
  for (int i = 0; i < kWriters * kEach; i++) {
    auto m = readOneFrame(*p.b);
    ASSERT_TRUE(m) << m.error().message();
    uint8_t t = (*m)[0];
    ASSERT_GE(t, 1);
    for (uint8_t b : *m) ASSERT_EQ(b, t);
  }
  for (auto& t : ts) t.join();
}

TEST(Framing, ReadOneFrame) {
  struct Case {
    const char* name;
    base::Bytes sent;
    std::string err;  // empty: a message of `size`
    size_t size;
  } cases[] = {
      {"one byte", frame(1), "", 1},
      {"largest", frame(32768), "", 32768},
      {"zero", frame(0), "invalid frame size: 0", 0},
      {"too big", frame(32769), "invalid frame size: 32769", 0},
      {"half a header", base::Bytes{5}, "frame header: unexpected EOF", 0},
      {"nothing", {}, "frame header: EOF", 0},
      {"short payload", base::Bytes{5, 0, 1, 2}, "frame payload: unexpected EOF", 0},
  };
  for (const auto& c : cases) {
    Pipe p;
    if (!c.sent.empty()) {
      ASSERT_TRUE(p.b->Write(c.sent));
    }
    p.b->Close();
    auto m = readOneFrame(*p.a);
    if (c.err.empty()) {
      ASSERT_TRUE(m) << c.name << ": " << m.error().message();
      EXPECT_EQ(m->size(), c.size) << c.name;
    } else {
      ASSERT_FALSE(m) << c.name;
      EXPECT_EQ(m.error().message(), c.err) << c.name;
    }
  }
}

TEST(Framing, ReadLoopEnds) {
  struct Case {
    const char* name;
    base::Bytes sent;
    bool close;
    const char* log;  // nullptr: ends silently
    size_t dispatched;
  } cases[] = {
      {"end of stream", frame(3), true, nullptr, 1},
      {"end inside the header", base::Bytes{7}, true, nullptr, 0},
      {"end inside the payload", base::Bytes{7, 0, 1}, true, nullptr, 0},
      {"zero length", frame(0), false, "framing: zero-length frame, closing connection", 0},
      {"too big", frame(32769), false, "framing: frame size exceeds max, closing connection", 0},
      {"largest then idle", frame(32768), false, "device idle timeout, disconnecting", 1},
  };
  for (const auto& c : cases) {
    // A short idle limit only where the case waits for it: elsewhere a busy
    // machine could let it pass before the closed end is seen.
    const bool idles = c.log && std::string_view(c.log) == "device idle timeout, disconnecting";
    deviceIdleTimeoutNS = idles ? std::chrono::nanoseconds(100ms).count() : 0;
    base::log::Capture logs;
    Pipe p;
    ASSERT_TRUE(p.b->Write(c.sent));
    if (c.close) p.b->Close();
    size_t dispatched = 0;
    framedReadLoop(*p.a, [&](base::Bytes) {
      dispatched++;
      return true;
    });
    EXPECT_EQ(dispatched, c.dispatched) << c.name;
    if (c.log) {
      EXPECT_TRUE(logs.Has(c.log)) << c.name;
    } else {
      for (const auto& r : logs.Records())
        EXPECT_LT(r.level, base::log::Level::kInfo) << c.name << ": " << r.msg;
    }
  }
  deviceIdleTimeoutNS = 0;

  base::log::Capture logs;
  Pipe p;
  ASSERT_TRUE(p.b->Write(frame(32769)));
  framedReadLoop(*p.a, [](base::Bytes) { return true; });
  auto rec = logs.Find("framing: frame size exceeds max, closing connection");
  ASSERT_TRUE(rec);
  EXPECT_EQ(base::log::Capture::AttrOf(*rec, "size"), "32769");
  EXPECT_EQ(base::log::Capture::AttrOf(*rec, "max"), "32768");
}

TEST(Framing, ReadLoopHandsOverInOrderUntilDispatchSaysStop) {
  Pipe p;
  base::Bytes all;
  for (uint8_t i = 1; i <= 5; i++) {
    auto f = frame(i, i);
    all.insert(all.end(), f.begin(), f.end());
  }
  ASSERT_TRUE(p.b->Write(all));
  std::vector<base::Bytes> got;
  framedReadLoop(*p.a, [&](base::Bytes m) {
    got.push_back(std::move(m));
    return got.size() < 3;
  });
  ASSERT_EQ(got.size(), 3u);
  for (size_t i = 0; i < got.size(); i++) EXPECT_EQ(got[i], base::Bytes(i + 1, uint8_t(i + 1)));
}

}  // namespace
}  // namespace kavrin::server
