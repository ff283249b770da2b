#include "server/internal/server/mux.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "base/log.h"
#include "server/internal/keyexchange/serve.h"

namespace kavrin::server {
namespace {

using namespace std::chrono_literals;

// A socket fed by the test.
class FakeSocket : public base::PacketConn {
 public:
  base::Chan<PacketEntry> in{1024};
  std::mutex mu;
  std::vector<PacketEntry> sent;

  base::Result<size_t> ReadFrom(std::span<uint8_t> buf, base::NetAddr& from) override {
    PacketEntry e;
    if (in.Recv(e) != base::RecvStatus::kOk) return base::Fail(base::ErrClosed);
    size_t n = std::min(buf.size(), e.data.size());
    std::copy_n(e.data.begin(), n, buf.begin());
    from = e.addr;
    return n;
  }
  base::Result<size_t> WriteTo(base::ByteView d, const base::NetAddr& to) override {
    std::lock_guard l(mu);
    sent.push_back({base::Bytes(d.begin(), d.end()), to});
    return d.size();
  }
  void Close() override { in.Close(); }
  base::NetAddr LocalAddr() const override { return base::NetAddr::IPv4({127, 0, 0, 1}, 4444); }
  void SetReadDeadline(std::optional<base::SteadyTime>) override {}
};

base::NetAddr v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port = 5000) {
  return base::NetAddr::IPv4({a, b, c, d}, port);
}

TEST(SourcePrefixTest, Networks) {
  struct Case {
    const char* addr;
    const char* prefix;
  } cases[] = {
      {"192.0.2.77:1", "192.0.2.0/24"},
      {"[::ffff:192.0.2.77]:1", "192.0.2.0/24"},
      {"[2001:db8:1:2:3:4:5:6]:1", "2001:db8:1:2::/64"},
      {"[::1]:1", "::/64"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sourcePrefix(*base::NetAddr::Parse(c.addr)), c.prefix) << c.addr;
  }
}

TEST(MuxListenerTest, SplitsByFirstByte) {
  base::log::SetLevel(base::log::Level::kDebug);
  base::log::Capture logs;
  auto sock = std::make_unique<FakeSocket>();
  FakeSocket* s = sock.get();
  MuxListener mux(std::move(sock), nullptr);
  std::jthread run([&] { mux.Run(); });

  struct Case {
    uint8_t first;
    int lane;  // 0 kex, 1 dtls, -1 dropped
  } cases[] = {{0xFE, 0}, {0x14, 1}, {0x16, 1}, {0x19, 1}, {0x00, -1}, {0x13, -1}, {0x1A, -1}, {0xFF, -1}};
  for (const auto& c : cases) s->in.TrySend({{c.first, 1, 2}, v4(10, 0, 0, 1)});
  s->in.TrySend({{}, v4(10, 0, 0, 1)});  // empty datagram: skipped
  s->in.Close();                         // Run reads everything queued, then its read fails
  run.join();

  auto drain = [](VirtualConn& lane) {
    lane.SetReadDeadline(std::chrono::steady_clock::now());
    std::vector<uint8_t> firsts;
    uint8_t buf[16];
    base::NetAddr from;
    while (auto n = lane.ReadFrom(buf, from)) firsts.push_back(buf[0]);
    return firsts;
  };
  EXPECT_EQ(drain(mux.KEXConn()), (std::vector<uint8_t>{0xFE}));
  EXPECT_EQ(drain(*mux.DTLSLane()), (std::vector<uint8_t>{0x14, 0x16, 0x19}));
  int dropped = 0;
  for (const auto& r : logs.Records()) dropped += r.msg == "mux: dropping unknown packet";
  EXPECT_EQ(dropped, 4);
  mux.Close();
  base::log::SetLevel(base::log::Level::kInfo);
}

TEST(VirtualConnTest, PriorityFirstDeadlineCutAndClose) {
  base::FakeClock clock;
  FakeSocket sock;
  VirtualConn lane(
      sock, [](base::ByteView d, const base::NetAddr&) { return d.size() > 1 && d[1] == 'P'; }, clock);
  lane.deliver({0xFE, 'a', 1, 2, 3}, v4(1, 1, 1, 1));
  lane.deliver({0xFE, 'P'}, v4(2, 2, 2, 2));

  uint8_t small[3];
  base::NetAddr from;
  auto n = lane.ReadFrom(small, from);
  ASSERT_TRUE(n);
  EXPECT_EQ(small[1], 'P');
  EXPECT_EQ(from, v4(2, 2, 2, 2));
  n = lane.ReadFrom(small, from);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 3u);  // cut to the buffer

  lane.SetReadDeadline(clock.SteadyNow() + 2s);
  std::jthread reader([&] {
    uint8_t b[8];
    base::NetAddr f;
    auto r = lane.ReadFrom(b, f);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), base::ErrTimeout));
    EXPECT_NE(r.error().message().find("i/o timeout"), std::string::npos);
  });
  clock.BlockUntilWaiters(1);
  clock.Advance(2s);
  reader.join();

  lane.SetReadDeadline(std::nullopt);
  lane.close();
  lane.deliver({0xFE}, v4(1, 1, 1, 1));  // dropped silently
  auto c = lane.ReadFrom(small, from);
  ASSERT_FALSE(c);
  EXPECT_TRUE(base::Is(c.error(), base::ErrClosed));
}

class AdapterTest : public ::testing::Test {
 protected:
  FakeSocket sock;
  std::shared_ptr<VirtualConn> lane = std::make_shared<VirtualConn>(sock, nullptr, base::Clock::Real());
  std::shared_ptr<PacketListenerAdapter> adapter = *PacketListenerAdapter::New(lane);

  // Sends a handshake record from `from` and waits until the adapter made its peer.
  std::shared_ptr<PeerConn> hello(const base::NetAddr& from) {
    lane->deliver({22, 0xFE, 0xFD}, from);
    auto r = adapter->Accept();
    EXPECT_TRUE(r);
    return r ? r->conn : nullptr;
  }
};

TEST_F(AdapterTest, OldestOfAllIsEvictedPastThePendingLimit) {
  std::vector<std::shared_ptr<PeerConn>> peers;
  for (int i = 0; i < 32; i++) peers.push_back(hello(v4(10, uint8_t(i), 0, 1)));
  EXPECT_EQ(adapter->PendingCount(), 32);
  for (auto& p : peers) EXPECT_FALSE(p->Closed());
  auto late = hello(v4(10, 200, 0, 1));
  EXPECT_TRUE(peers[0]->Closed());
  for (size_t i = 1; i < peers.size(); i++) EXPECT_FALSE(peers[i]->Closed());
  EXPECT_FALSE(late->Closed());
  EXPECT_EQ(adapter->PendingCount(), 32);
}

TEST_F(AdapterTest, OldestOfTheSameNetworkIsEvictedPastThePrefixLimit) {
  auto other = hello(v4(198, 51, 100, 1));
  std::vector<std::shared_ptr<PeerConn>> same;
  for (int i = 0; i < 8; i++) same.push_back(hello(v4(192, 0, 2, uint8_t(10 + i))));
  auto ninth = hello(v4(192, 0, 2, 200));
  EXPECT_TRUE(same[0]->Closed());
  EXPECT_FALSE(same[1]->Closed());
  EXPECT_FALSE(other->Closed());
  EXPECT_FALSE(ninth->Closed());
  EXPECT_EQ(adapter->PendingFor("192.0.2.0/24"), 8);

  // IPv6 in one /64 shares a budget; a mapped IPv4 sender counts in its /24.
  for (int i = 0; i < 9; i++) {
    hello(base::NetAddr::IPv6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, uint8_t(i + 1)}, 7));
  }
  EXPECT_EQ(adapter->PendingFor("2001:db8::/64"), 8);
  hello(*base::NetAddr::Parse("[::ffff:192.0.2.201]:9"));
  EXPECT_EQ(adapter->PendingFor("192.0.2.0/24"), 8);
  EXPECT_TRUE(same[1]->Closed());
}

// The same adapter with the key exchange's vouches: the addresses in `vouched`.
class VouchedAdapterTest : public AdapterTest {
 protected:
  void SetUp() override { make(base::Clock::Real()); }
  void make(base::Clock& clock) {
    adapter.reset();
    lane = std::make_shared<VirtualConn>(sock, nullptr, clock);
    adapter = *PacketListenerAdapter::New(lane, clock, 0, 0, [this](const base::NetAddr& a) {
      std::lock_guard lock(mu);
      asked.push_back(a);
      askedCv.notify_all();
      return vouched.contains(a.IPString());
    });
  }
  // The routing task asks the vouch test of this fixture: it ends before the
  // fixture's own members go.
  void TearDown() override { adapter.reset(); }
  void vouch(const base::NetAddr& a) {
    std::lock_guard lock(mu);
    vouched.insert(a.IPString());
  }
  // Waits until the routing task has asked about `a`, that is, until it has
  // finished with every datagram before a's.
  bool askedAbout(const base::NetAddr& a) {
    std::unique_lock lock(mu);
    return askedCv.wait_for(lock, 30s, [&] { return std::ranges::find(asked, a) != asked.end(); });
  }

  std::mutex mu;
  std::condition_variable askedCv;
  std::set<std::string> vouched;     // guarded by mu
  std::vector<base::NetAddr> asked;  // guarded by mu
};

TEST_F(VouchedAdapterTest, UnvouchedHandshakesNeverEvictAVouchedOne) {
  // Past the pending limit: the oldest unvouched peer goes, never the device.
  auto device = v4(10, 0, 0, 1);
  vouch(device);
  auto dev = hello(device);
  ASSERT_TRUE(dev->Vouched());
  std::vector<std::shared_ptr<PeerConn>> flood;
  for (int i = 0; i < 40; i++) flood.push_back(hello(v4(10, uint8_t(1 + i), 0, 1)));
  EXPECT_FALSE(dev->Closed());
  EXPECT_TRUE(flood[0]->Closed());
  EXPECT_FALSE(flood[39]->Closed());
  EXPECT_EQ(adapter->PendingCount(), 32);

  // Past the prefix limit: the oldest unvouched peer of the network goes.
  auto mate = v4(10, 0, 0, 2);
  vouch(mate);
  auto second = hello(mate);
  std::vector<std::shared_ptr<PeerConn>> same;
  for (int i = 0; i < 8; i++) same.push_back(hello(v4(10, 0, 0, uint8_t(10 + i))));
  EXPECT_FALSE(dev->Closed());
  EXPECT_FALSE(second->Closed());
  EXPECT_TRUE(same[0]->Closed());
  EXPECT_EQ(adapter->PendingFor("10.0.0.0/24"), 8);
}

TEST_F(VouchedAdapterTest, OnlyAVouchedNewcomerTakesAVouchedPlace) {
  std::vector<std::shared_ptr<PeerConn>> devices;
  for (int i = 0; i < 8; i++) {
    vouch(v4(192, 0, 2, uint8_t(1 + i)));
    devices.push_back(hello(v4(192, 0, 2, uint8_t(1 + i))));
  }
  // Unvouched, with nothing unvouched to evict: refused, no peer made.
  lane->deliver({22, 0xFE, 0xFD}, v4(192, 0, 2, 100));
  auto other = hello(v4(198, 51, 100, 1));  // proves the refused one was routed
  EXPECT_EQ(other->RemoteAddr(), v4(198, 51, 100, 1));
  EXPECT_EQ(adapter->PendingFor("192.0.2.0/24"), 8);
  for (auto& d : devices) EXPECT_FALSE(d->Closed());

  vouch(v4(192, 0, 2, 50));
  auto ninth = hello(v4(192, 0, 2, 50));
  EXPECT_TRUE(devices[0]->Closed());
  EXPECT_FALSE(devices[1]->Closed());
  EXPECT_FALSE(ninth->Closed());
}

TEST_F(VouchedAdapterTest, AVouchedPeerIsAcceptedFirst) {
  lane->deliver({22, 0xFE, 0xFD}, v4(203, 0, 113, 1));
  lane->deliver({22, 0xFE, 0xFD}, v4(203, 0, 113, 2));
  vouch(v4(10, 0, 0, 1));
  lane->deliver({22, 0xFE, 0xFD}, v4(10, 0, 0, 1));
  // The routing task finished with the three once it asks about a fourth.
  lane->deliver({22, 0xFE, 0xFD}, v4(203, 0, 113, 3));
  ASSERT_TRUE(askedAbout(v4(203, 0, 113, 3)));
  std::vector<base::NetAddr> order;
  for (int i = 0; i < 4; i++) {
    auto r = adapter->Accept();
    ASSERT_TRUE(r);
    order.push_back(r->raddr);
  }
  EXPECT_EQ(order, (std::vector<base::NetAddr>{v4(10, 0, 0, 1), v4(203, 0, 113, 1), v4(203, 0, 113, 2),
                                               v4(203, 0, 113, 3)}));
}

// New peers of senders no vouch stands for draw from a budget (each costs a
// handshake task, whatever the flood's volume); a vouched sender's never do.
TEST_F(VouchedAdapterTest, NewUnvouchedPeersDrawFromABudgetAndVouchedOnesNever) {
  base::FakeClock clock;
  make(clock);
  // Sends `n` ClientHellos from new unvouched senders and one from a new
  // vouched sender; the peers made for the unvouched ones once all are routed.
  int round = 0;
  auto flood = [&](int n) {
    round++;
    for (int i = 0; i < n; i++) lane->deliver({22, 0xFE, 0xFD}, v4(10, uint8_t(round), uint8_t(i), 1));
    auto device = v4(192, 0, 2, uint8_t(round));
    vouch(device);
    lane->deliver({22, 0xFE, 0xFD}, device);
    EXPECT_TRUE(askedAbout(device));
    std::stop_source none;
    none.request_stop();
    int unvouched = 0;
    bool deviceMade = false;
    // The device is accepted first; its peer is offered once it was asked about.
    while (!deviceMade) {
      while (auto r = adapter->Accept(none.get_token())) {
        if (r->raddr == device) {
          deviceMade = true;
        } else {
          unvouched++;
        }
      }
      if (!deviceMade) std::this_thread::yield();
    }
    return unvouched;
  };
  EXPECT_EQ(flood(100), 64);  // the burst
  clock.Advance(250ms);
  EXPECT_EQ(flood(100), 8);  // 32 a second
  clock.Advance(10s);
  EXPECT_EQ(flood(100), 64);  // never more than the burst
  adapter.reset();            // its routing task reads this test's clock
}

// A handshake nobody vouched for gets a few datagrams a second while it is
// pending; a vouched one, and any once its handshake is done, get all.
TEST_F(AdapterTest, APendingUnvouchedPeerDrawsFromItsBudget) {
  auto from = v4(203, 0, 113, 7);
  auto p = hello(from);
  uint8_t buf[8];
  base::NetAddr got;
  ASSERT_TRUE(p->ReadFrom(buf, got));  // the ClientHello
  for (int i = 0; i < 40; i++) lane->deliver({23, uint8_t(i)}, from);
  // The burst of 16 (one more should the real clock have refilled one meanwhile).
  EXPECT_GE(p->QueuedBytes(), 16u * 2);
  EXPECT_LE(p->QueuedBytes(), 17u * 2);
  adapter->HandshakeDone(from);
  p->SetReadDeadline(std::chrono::steady_clock::now());
  while (p->ReadFrom(buf, got)) {
  }
  for (int i = 0; i < 40; i++) lane->deliver({23, uint8_t(i)}, from);
  EXPECT_EQ(p->QueuedBytes(), 40u * 2);
}

TEST_F(VouchedAdapterTest, AVouchedPendingPeerGetsEveryDatagram) {
  auto device = v4(10, 0, 0, 1);
  vouch(device);
  auto dev = hello(device);
  ASSERT_TRUE(dev->Vouched());
  uint8_t buf[8];
  base::NetAddr got;
  ASSERT_TRUE(dev->ReadFrom(buf, got));  // the ClientHello
  for (int i = 0; i < 40; i++) lane->deliver({23, uint8_t(i)}, device);
  EXPECT_EQ(dev->QueuedBytes(), 40u * 2);
}

// On a lane that routes to peers, a record that cannot open one, from a
// sender no peer belongs to, is never queued.
TEST(VirtualConnTest, ARoutingLaneQueuesOnlyWhatMayOpenAPeer) {
  FakeSocket sock;
  VirtualConn lane(sock, nullptr, base::Clock::Real());
  lane.SetDirectRoute([](base::Bytes&, const base::NetAddr&) { return false; });
  for (uint8_t first : {20, 21, 23, 24, 25}) lane.deliver({first, 1, 2}, v4(10, 0, 0, 1));
  EXPECT_EQ(lane.QueuedBytes(), 0u);
  lane.deliver({22, 1, 2}, v4(10, 0, 0, 1));
  EXPECT_EQ(lane.QueuedBytes(), 3u);
  lane.SetDirectRoute(nullptr);
}

TEST_F(AdapterTest, HandshakeDoneFreesTheSlotAndRoutingGoesOn) {
  auto from = v4(203, 0, 113, 5);
  auto p = hello(from);
  adapter->HandshakeDone(from);
  EXPECT_EQ(adapter->PendingCount(), 0);
  for (int i = 0; i < 8; i++) hello(v4(203, 0, 113, uint8_t(20 + i)));
  EXPECT_FALSE(p->Closed());  // no longer pending: never a victim

  uint8_t buf[8];
  base::NetAddr got;
  ASSERT_TRUE(p->ReadFrom(buf, got));  // the ClientHello
  lane->deliver({23, 9}, from);        // application data reaches the session
  auto n = p->ReadFrom(buf, got);
  ASSERT_TRUE(n);
  EXPECT_EQ(buf[1], 9);
}

// A known peer's datagram is in its queue as soon as the socket's reader has
// handed it over: it crosses neither the lane's queues nor the routing task.
TEST_F(AdapterTest, AKnownPeersDatagramGoesStraightToIt) {
  auto from = v4(203, 0, 113, 6);
  auto p = hello(from);
  uint8_t buf[8];
  base::NetAddr got;
  ASSERT_TRUE(p->ReadFrom(buf, got));  // the ClientHello
  lane->deliver({23, 7, 7}, from);
  EXPECT_EQ(p->QueuedBytes(), 3u);
  EXPECT_EQ(lane->QueuedBytes(), 0u);
  auto n = p->ReadFrom(buf, got);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 3u);
  EXPECT_EQ(got, from);
  // Once the peer is closed its sender is unknown again: its datagrams take
  // the lane, and only a handshake record opens a new peer.
  p->Close();
  lane->deliver({23, 8}, from);
  auto next = hello(from);
  ASSERT_NE(next, nullptr);
  EXPECT_NE(next, p);
}

// A receiver set on an established peer: first what was queued, then each
// datagram on the thread that delivers it, one call at a time and in order.
// A datagram delivered while another thread is inside the receiver is taken
// by that thread after its call; clearing the receiver waits for that, and
// the lane stays usable meanwhile.
TEST_F(AdapterTest, AReceiverTakesThePeersDatagramsInOrderOnTheDeliveringThread) {
  auto from = v4(203, 0, 113, 7);
  auto p = hello(from);
  uint8_t buf[8];
  base::NetAddr got;
  ASSERT_TRUE(p->ReadFrom(buf, got));  // the ClientHello
  lane->deliver({23, 1}, from);
  lane->deliver({23, 2}, from);

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<uint8_t, std::thread::id>> seen;   // guarded by mu
  bool holdNext = false, inside = false, release = false;  // guarded by mu
  p->SetReceiver([&](base::ByteView d) {
    std::unique_lock l(mu);
    seen.emplace_back(d[1], std::this_thread::get_id());
    if (!holdNext) return;
    holdNext = false;
    inside = true;
    cv.notify_all();
    cv.wait(l, [&] { return release; });
  });
  const auto self = std::this_thread::get_id();
  auto values = [&] {
    std::lock_guard l(mu);
    std::vector<uint8_t> v;
    for (auto& [b, t] : seen) v.push_back(b);
    return v;
  };
  EXPECT_EQ(values(), (std::vector<uint8_t>{1, 2}));  // the queued ones, at once
  EXPECT_EQ(p->QueuedBytes(), 0u);
  lane->deliver({23, 3}, from);
  EXPECT_EQ(values(), (std::vector<uint8_t>{1, 2, 3}));

  // Held inside the receiver on another thread (until `release`).
  auto holdOn = [&](uint8_t value) {
    {
      std::lock_guard l(mu);
      holdNext = true;
      inside = release = false;
    }
    std::thread t([&, value] { lane->deliver({23, value}, from); });
    std::unique_lock l(mu);
    cv.wait(l, [&] { return inside; });
    return t;
  };
  auto letGo = [&] {
    std::lock_guard l(mu);
    release = true;
    cv.notify_all();
  };
  // A datagram that comes meanwhile waits for it, and the lane is not held up.
  std::thread other = holdOn(4);
  lane->deliver({23, 5}, from);
  EXPECT_EQ(values(), (std::vector<uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(p->QueuedBytes(), 2u);
  lane->deliver({22, 9}, v4(203, 0, 113, 8));
  ASSERT_TRUE(adapter->Accept());
  letGo();
  other.join();
  EXPECT_EQ(values(), (std::vector<uint8_t>{1, 2, 3, 4, 5}));
  {
    std::lock_guard l(mu);
    EXPECT_EQ(seen[0].second, self);
    EXPECT_EQ(seen[2].second, self);
    EXPECT_NE(seen[3].second, self);
    EXPECT_EQ(seen[4].second, seen[3].second);  // taken by the thread inside
  }

  // Clearing waits for the call in progress.
  other = holdOn(6);
  std::atomic<bool> cleared{false};
  std::thread clearer([&] {
    p->SetReceiver(nullptr);
    cleared = true;
  });
  std::this_thread::sleep_for(20ms);  // let it wait; a correct clear waits however long this is
  EXPECT_FALSE(cleared.load());
  letGo();
  other.join();
  clearer.join();
  EXPECT_TRUE(cleared.load());

  // Without a receiver the datagrams wait for ReadFrom again.
  lane->deliver({23, 7}, from);
  auto n = p->ReadFrom(buf, got);
  ASSERT_TRUE(n);
  EXPECT_EQ(buf[1], 7);
  EXPECT_EQ(values(), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
}

TEST_F(AdapterTest, UnknownPeerApplicationDataMakesNoPeer) {
  lane->deliver({23, 1, 2}, v4(10, 9, 9, 9));
  auto p = hello(v4(10, 9, 9, 8));  // proves the earlier datagram has been routed
  EXPECT_EQ(adapter->PendingCount(), 1);
  EXPECT_EQ(p->RemoteAddr(), v4(10, 9, 9, 8));
}

// Connection tasks wait in Accept side by side: each new peer goes to one of
// them, none twice, and a waiting Accept ends when its task is told to stop.
TEST_F(AdapterTest, AcceptsWaitingSideBySideEachTakeOnePeerAndEndWhenStopped) {
  constexpr int kWaiting = 4;
  std::mutex mu;
  std::vector<base::NetAddr> got;  // guarded by mu
  {
    std::vector<std::jthread> tasks;
    for (int i = 0; i < kWaiting; i++) {
      tasks.emplace_back([&] {
        auto r = adapter->Accept();
        ASSERT_TRUE(r);
        std::lock_guard l(mu);
        got.push_back(r->raddr);
      });
    }
    for (int i = 0; i < kWaiting; i++) lane->deliver({22, 0xFE, 0xFD}, v4(10, 7, uint8_t(i), 1));
  }
  std::set<std::string> addrs;
  for (const auto& a : got) addrs.insert(a.String());
  EXPECT_EQ(got.size(), size_t(kWaiting));
  EXPECT_EQ(addrs.size(), size_t(kWaiting));

  std::stop_source stop;
  std::jthread waiting([&] {
    auto r = adapter->Accept(stop.get_token());
    EXPECT_FALSE(r);
  });
  stop.request_stop();
}

TEST_F(AdapterTest, CloseEndsPeersAndAccept) {
  auto p = hello(v4(10, 1, 1, 1));
  adapter->Close();
  EXPECT_TRUE(p->Closed());
  uint8_t buf[4];
  base::NetAddr from;
  auto r = p->ReadFrom(buf, from);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrClosed));
  lane->close();
  EXPECT_FALSE(adapter->Accept());
}

}  // namespace
}  // namespace kavrin::server

namespace kavrin::server {
namespace {

// A flood of the largest datagrams UDP carries: the key-exchange lane keeps
// only what its reader reads, the DTLS lane takes none longer than a DTLS
// record, and no queue holds more than its byte bound.
TEST(MuxListenerTest, OversizedDatagramsUnderAFloodStayWithinTheByteBounds) {
  base::log::Capture logs;
  auto sock = std::make_unique<FakeSocket>();
  FakeSocket* s = sock.get();
  MuxListener mux(std::move(sock), nullptr);
  std::jthread run([&] { mux.Run(); });

  struct Case {
    uint8_t first;
    size_t len;
    size_t count;
    size_t keptEach;  // bytes one queued datagram holds; 0: dropped
  } cases[] = {
      {0xFE, 65507, 200, keyexchange::kexReadBufferSize},
      {0x17, 65507, 200, 0},
      {0x17, kMaxDTLSDatagram + 1, 10, 0},
      {0x17, kMaxDTLSDatagram, 1000, kMaxDTLSDatagram},
  };
  for (const auto& c : cases) {
    for (size_t i = 0; i < c.count; i++) {
      base::Bytes d(c.len, 0);
      d[0] = c.first;
      PacketEntry e{std::move(d), v4(10, 0, 0, 1)};
      while (!s->in.TrySend(std::move(e))) std::this_thread::yield();
    }
  }
  s->in.Close();
  run.join();

  EXPECT_EQ(mux.KEXConn().QueuedBytes(), 200 * keyexchange::kexReadBufferSize);
  EXPECT_LE(mux.DTLSLane()->QueuedBytes(), kLaneQueueBytes);
  // Only full-size records made it, as many as the bound holds.
  EXPECT_EQ(mux.DTLSLane()->QueuedBytes(), (kLaneQueueBytes / kMaxDTLSDatagram) * kMaxDTLSDatagram);

  std::vector<uint8_t> buf(70000);
  base::NetAddr from;
  mux.KEXConn().SetReadDeadline(std::chrono::steady_clock::now());
  auto n = mux.KEXConn().ReadFrom(buf, from);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, keyexchange::kexReadBufferSize);
  mux.DTLSLane()->SetReadDeadline(std::chrono::steady_clock::now());
  size_t read = 0;
  while (auto m = mux.DTLSLane()->ReadFrom(buf, from)) {
    EXPECT_EQ(*m, kMaxDTLSDatagram);
    read++;
  }
  EXPECT_EQ(read, kLaneQueueBytes / kMaxDTLSDatagram);
  EXPECT_EQ(mux.DTLSLane()->QueuedBytes(), 0u);
}

TEST(PeerConnTest, APeerQueueHoldsNoMoreThanItsByteBound) {
  base::log::Capture logs;
  FakeSocket sock;
  auto lane = std::make_shared<VirtualConn>(sock, nullptr, base::Clock::Real());
  PeerConn peer({}, lane, v4(10, 0, 0, 2), "10.0.0.0/24", base::Clock::Real());
  for (int i = 0; i < int(kPeerQueue); i++)
    peer.deliver(base::Bytes(kMaxDTLSDatagram, 0x17), v4(10, 0, 0, 2));
  EXPECT_EQ(peer.QueuedBytes(), (kPeerQueueBytes / kMaxDTLSDatagram) * kMaxDTLSDatagram);
  std::vector<uint8_t> buf(kMaxDTLSDatagram);
  base::NetAddr from;
  ASSERT_TRUE(peer.ReadFrom(buf, from));
  // Reading frees room for one more.
  peer.deliver(base::Bytes(kMaxDTLSDatagram, 0x17), v4(10, 0, 0, 2));
  EXPECT_EQ(peer.QueuedBytes(), (kPeerQueueBytes / kMaxDTLSDatagram) * kMaxDTLSDatagram);
  peer.closeInternal();
}

}  // namespace
}  // namespace kavrin::server
