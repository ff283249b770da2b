/*
 * Exercises the connection registry through fake connections and streamers on a hand-driven clock.
 * GoogleTest builds a fresh fixture for each test, so no record passes from one test to another.
 * Within a test a record lasts until it is removed, so the looping tests end each pass with
 * Remove. A device must be bound before it can be given a streamer, and the fake streamer then
 * shows what a rebinding did to it.
 */
#include "server/internal/server/registry.h"

#include <gtest/gtest.h>

namespace kavrin::server {
namespace {

// One object plays both parts of a binding, so the same pointer is passed as connection and as
// writer. Write keeps nothing and reports the full length as written.
struct FakeConn : DeviceConn, DeviceWriter {
  bool closed = false;
  void Close() override { closed = true; }
  base::Result<size_t> Write(base::ByteView m) override { return m.size(); }
};

struct FakeStreamer : Streamer {
  std::shared_ptr<DeviceWriter> writer;
  int invalidations = 0;
  int stops = 0;
  void Rebind(std::shared_ptr<DeviceWriter> w) override { writer = std::move(w); }
  void InvalidateAll() override { invalidations++; }
  void Stop() override { stops++; }
};

class RegistryTest : public ::testing::Test {
 protected:
  // Declared before the registry, which holds a reference to it: members are built in this order
  // and destroyed in reverse.
  base::FakeClock clock;
  ConnectionTracker reg{clock};

  uint64_t bindDTLS(const std::string& id) {
    auto c = std::make_shared<FakeConn>();
    return reg.Bind(id, c, c).gen;
  }
  uint64_t bindUSB(const std::string& id) {
    auto c = std::make_shared<FakeConn>();
    return reg.BindUSB(id, c, c).gen;
  }
  // The device must be bound and have no streamer yet; otherwise the lambda does not run, the
  // expectation fails and the returned fake is not the registered one. The lambda runs under the
  // registry's lock, so it must not call back into reg.
  std::shared_ptr<FakeStreamer> giveStreamer(const std::string& id) {
    auto s = std::make_shared<FakeStreamer>();
    auto r = reg.EnsureStreamer(id, [&](std::shared_ptr<DeviceWriter> w) -> base::Result<std::shared_ptr<Streamer>> {
      s->writer = w;
      return s;
    });
    EXPECT_TRUE(r && r->started);
    return s;
  }
  static protocol::AppCaptureCmd capture(uint16_t seq, uint8_t mode, bool enabled) {
    protocol::AppCaptureCmd c;
    c.Seq = seq;
    c.Mode = mode;
    c.Enabled = enabled;
    return c;
  }
};

TEST_F(RegistryTest, NewDeviceStartsAtGenerationOne) {
  EXPECT_EQ(bindDTLS("a"), 1u);
  auto s = reg.Get("a");
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->Connected);
  EXPECT_EQ(s->InputMode, 0);
  EXPECT_EQ(s->LatencyUS, 0u);
  EXPECT_FALSE(s->AppCapture);
  EXPECT_FALSE(s->ViaUSB);
  EXPECT_EQ(s->LastSeen, clock.Now());
  EXPECT_TRUE(reg.Snapshot().size() == 1 && reg.Len() == 1);
}

TEST_F(RegistryTest, RebindSupersedesTheOldBinding) {
  auto first = std::make_shared<FakeConn>();
  reg.Bind("a", first, first);
  auto second = std::make_shared<FakeConn>();
  auto r = reg.Bind("a", second, second);
  EXPECT_EQ(r.replaced, first);
  EXPECT_EQ(r.gen, 2u);
  // Generation 1 is stale after the second Bind. Its late calls must neither count as activity nor
  // remove the new connection, which the calls with generation 2 below still find.
  EXPECT_FALSE(reg.NoteDatagram("a", 1));
  EXPECT_FALSE(reg.RemoveIfCurrent("a", 1).removed);
  // Moves time past the binding, so the lastSeen that Remove returns can only match if
  // NoteDatagram stamped it.
  clock.Advance(std::chrono::seconds(3));
  EXPECT_TRUE(reg.NoteDatagram("a", 2));
  auto rm = reg.Remove("a");
  EXPECT_TRUE(rm.removed);
  EXPECT_EQ(rm.conn, second);
  EXPECT_EQ(rm.lastSeen, clock.Now());
  EXPECT_FALSE(reg.Remove("a").removed);
  EXPECT_FALSE(reg.NoteDatagram("a", 2));
}

TEST_F(RegistryTest, ApplicationCaptureFollowsModeAndChoice) {
  bindDTLS("a");
  auto mc = reg.UpdateInputMode("a", protocol::ModePencil);
  EXPECT_FALSE(mc.wasCapturing);
  EXPECT_TRUE(mc.isCapturing);  // on by default in pencil mode

  auto [r, ok] = reg.SetAppCapture("a", capture(1, protocol::ModePencil, false));
  ASSERT_TRUE(ok);
  EXPECT_TRUE(r.Applied && r.Before && !r.After);
  EXPECT_EQ(r.Mode, protocol::ModePencil);

  EXPECT_FALSE(reg.UpdateInputMode("a", 1).isCapturing);  // choice dropped, default off
  EXPECT_TRUE(reg.UpdateInputMode("a", protocol::ModePencil).isCapturing);  // default on again

  // A choice for pencil mode made in pointer mode waits for that mode.
  reg.UpdateInputMode("a", 1);
  // Before and After are both false because the device is still in mode 1. The stored choice shows
  // only on the switch to pencil mode, where it overrides the default of on.
  auto [r2, ok2] = reg.SetAppCapture("a", capture(2, protocol::ModePencil, false));
  EXPECT_TRUE(ok2 && r2.Applied && !r2.Before && !r2.After);
  EXPECT_FALSE(reg.UpdateInputMode("a", protocol::ModePencil).isCapturing);

  EXPECT_FALSE(reg.SetAppCapture("nobody", capture(1, 3, true)).second);
  EXPECT_FALSE(reg.UpdateInputMode("nobody", 3).isCapturing);
}

TEST_F(RegistryTest, CaptureSequenceNumbersWrap) {
  // A request counts as newer when it is less than half the 16-bit range ahead. From 65535 to 2 is
  // 3 steps forward and is applied; 10 to 5 is 65531 steps and is refused, as is 0 to 32768,
  // exactly half.
  struct Case {
    uint16_t last, seq;
    bool applied;
  } cases[] = {{10, 5, false}, {10, 10, false}, {10, 11, true}, {65535, 2, true}, {0, 32768, false}};
  for (const auto& c : cases) {
    bindDTLS("a");
    reg.UpdateInputMode("a", protocol::ModePencil);
    ASSERT_TRUE(reg.SetAppCapture("a", capture(c.last, protocol::ModePencil, true)).first.Applied);
    EXPECT_EQ(reg.SetAppCapture("a", capture(c.seq, protocol::ModePencil, false)).first.Applied, c.applied)
        << c.last << " -> " << c.seq;
    reg.Remove("a");
  }
}

TEST_F(RegistryTest, RebindingOverDTLSForgetsChoiceAndTiles_USBKeepsThem) {
  for (bool usb : {false, true}) {
    usb ? bindUSB("a") : bindDTLS("a");
    reg.UpdateInputMode("a", protocol::ModePencil);
    // Number 7 is higher than the 1 sent after the rebinding, which is therefore taken only if the
    // last number was forgotten, over USB too.
    reg.SetAppCapture("a", capture(7, protocol::ModePencil, false));
    auto s = giveStreamer("a");

    auto c = std::make_shared<FakeConn>();
    usb ? reg.BindUSB("a", c, c) : reg.Bind("a", c, c);
    EXPECT_EQ(s->writer, std::static_pointer_cast<DeviceWriter>(c));
    EXPECT_EQ(s->invalidations, usb ? 0 : 1);
    // DTLS drops the stored "off", so pencil mode's default of on returns; USB keeps it, so
    // capture stays off.
    EXPECT_EQ(reg.Get("a")->AppCapture, !usb) << "usb=" << usb;
    // The first request after a rebinding is always taken.
    EXPECT_TRUE(reg.SetAppCapture("a", capture(1, protocol::ModePencil, true)).first.Applied);
    EXPECT_EQ(reg.Get("a")->InputMode, protocol::ModePencil);  // kept

    reg.Remove("a");
    EXPECT_EQ(s->stops, 1);
  }
}

TEST_F(RegistryTest, EnsureStreamer) {
  auto gone = reg.EnsureStreamer("x", [](auto) -> base::Result<std::shared_ptr<Streamer>> {
    ADD_FAILURE() << "create must not run";
    return nullptr;
  });
  ASSERT_FALSE(gone);
  EXPECT_TRUE(base::Is(gone.error(), ErrDeviceGone));
  EXPECT_EQ(gone.error().message(), "device is not connected");

  bindDTLS("a");
  // A failed create must leave the slot empty, so that giveStreamer below can still start one.
  auto failed = reg.EnsureStreamer("a", [](auto) -> base::Result<std::shared_ptr<Streamer>> {
    return base::Fail("no screen");
  });
  EXPECT_FALSE(failed);
  EXPECT_EQ(reg.GetStreamer("a"), nullptr);

  auto s = giveStreamer("a");
  auto again = reg.EnsureStreamer("a", [](auto) -> base::Result<std::shared_ptr<Streamer>> {
    ADD_FAILURE() << "create must not run twice";
    return nullptr;
  });
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->started);
  EXPECT_EQ(again->streamer, s);

  reg.StopStreamer("a");
  EXPECT_EQ(s->stops, 1);
  EXPECT_EQ(reg.GetStreamer("a"), nullptr);
}

TEST_F(RegistryTest, LatencyAndEmptySnapshot) {
  EXPECT_TRUE(reg.Snapshot().empty());
  reg.UpdateLatency("nobody", 5);
  bindDTLS("a");
  reg.UpdateLatency("a", 1234);
  EXPECT_EQ(reg.Get("a")->LatencyUS, 1234u);
  EXPECT_EQ(reg.GetWriter("nobody"), nullptr);
  EXPECT_NE(reg.GetWriter("a"), nullptr);
}

}  // namespace
}  // namespace kavrin::server
