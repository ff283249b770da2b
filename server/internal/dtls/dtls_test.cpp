/*
 * Runs a DTLS server session and a client session against each other over two loopback UDP
 * sockets, with a pre-shared key. Each test builds both ends, runs the server's handshake on a
 * second thread while the client's runs on the test's own, and joins before it looks at the
 * outcome. After that the server's records are taken in one of two ways: Read, where the session
 * uses its socket itself, or Receive, where the test reads the socket and hands each datagram
 * over.
 */
#include "server/internal/dtls/dtls.h"

#include <gtest/gtest.h>

#include <thread>

namespace kavrin::dtls {
namespace {

using namespace std::chrono_literals;

// All 32 bytes hold `fill`, so two keys match exactly when their fill bytes do.
base::SecretBytes key(uint8_t fill) {
  base::SecretBytes k(32);
  std::fill(k.data(), k.data() + 32, fill);
  return k;
}

base::SteadyTime in(base::Duration d) { return std::chrono::steady_clock::now() + d; }

struct Pair {
  std::shared_ptr<base::UDPConn> serverConn, clientConn;
  std::unique_ptr<Session> server, client;
};

// Port 0 lets the system pick free ports, so both sockets are bound before either session is told
// its peer's address. The handshake is left to the test.
Pair makePair(uint8_t serverKey, uint8_t clientKey) {
  Pair p;
  p.serverConn = std::move(*base::UDPConn::Bind(*base::NetAddr::Parse("127.0.0.1:0")));
  p.clientConn = std::move(*base::UDPConn::Bind(*base::NetAddr::Parse("127.0.0.1:0")));
  // Captured by value: the lookup runs during the handshake, when makePair has already returned.
  auto sctx = Context::Server([serverKey](std::string_view id) -> base::Result<base::SecretBytes> {
    if (id != "device-1") return base::Fail("unknown device");
    return key(serverKey);
  });
  auto cctx = Context::Client("device-1", key(clientKey));
  EXPECT_TRUE(sctx && cctx);
  p.server = std::move(*Session::New(*sctx, p.serverConn, p.clientConn->LocalAddr()));
  p.client = std::move(*Session::New(*cctx, p.clientConn, p.serverConn->LocalAddr()));
  return p;
}

TEST(DTLSTest, HandshakeThenOneMessagePerRecord) {
  Pair p = makePair(7, 7);
  base::Result<void> sres;
  // Each handshake waits for the other side's messages, so they must run at the same time. `sres`
  // belongs to this thread until the join.
  std::thread st([&] { sres = p.server->Handshake(in(5s)); });
  auto cres = p.client->Handshake(in(5s));
  st.join();
  ASSERT_TRUE(sres) << sres.error().message();
  ASSERT_TRUE(cres) << cres.error().message();
  EXPECT_EQ(p.server->PSKIdentity(), "device-1");

  // The largest server message leaves as one record.
  std::vector<uint8_t> big(1213);
  // The pattern repeats every 256 bytes and ends in 188 (1212 - 4 * 256), so shifted or cut data
  // would not compare equal.
  for (size_t i = 0; i < big.size(); i++) big[i] = uint8_t(i);
  ASSERT_TRUE(p.server->Write(big));
  std::vector<uint8_t> got(1213);
  auto n = p.client->Read(got);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 1213u);
  EXPECT_EQ(got, big);

  // Messages keep their boundaries.
  const uint8_t a[] = {1, 2, 3}, b[] = {4};
  ASSERT_TRUE(p.client->Write(a));
  ASSERT_TRUE(p.client->Write(b));
  uint8_t buf[16];
  // The buffer could hold all 4 waiting bytes, so getting 3 and then 1 shows that records are not
  // merged.
  EXPECT_EQ(*p.server->Read(buf), 3u);
  EXPECT_EQ(*p.server->Read(buf), 1u);

  // A record longer than the reader's buffer fails the read instead of being split.
  const uint8_t long65[65] = {};
  ASSERT_TRUE(p.client->Write(long65));
  uint8_t small[64];
  auto r = p.server->Read(small);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("exceeds"), std::string::npos);

  // Deadline, then the peer's close_notify ends the session.
  p.server->SetReadDeadline(in(50ms));
  // A time-out here also shows that the overlong record was dropped: still queued, its 65 bytes
  // would fail this 16-byte read with "exceeds".
  auto t = p.server->Read(buf);
  ASSERT_FALSE(t);
  EXPECT_TRUE(base::Is(t.error(), base::ErrTimeout));
  // The old deadline has passed by now and must not be what ends the next read.
  p.server->SetReadDeadline(std::nullopt);
  p.client->Close();
  auto e = p.server->Read(buf);
  ASSERT_FALSE(e);
  EXPECT_TRUE(base::Is(e.error(), ErrEOF)) << e.error().message();
}

// The server side's datagrams taken from its socket by the test and given to
// Receive: records come out as Read gives them, a forged or replayed datagram
// gives nothing and does not end the session, and close_notify ends it.
TEST(DTLSTest, DatagramsGivenByTheCallerYieldTheirRecords) {
  Pair p = makePair(3, 3);
  std::thread st([&] { ASSERT_TRUE(p.server->Handshake(in(5s))); });
  ASSERT_TRUE(p.client->Handshake(in(5s)));
  st.join();
  // The test reads this socket itself from here on; a lost datagram then fails the test instead of
  // blocking it.
  p.serverConn->SetReadDeadline(in(5s));
  auto nextDatagram = [&] {
    std::vector<uint8_t> d(2048);
    base::NetAddr from;
    auto n = p.serverConn->ReadFrom(d, from);
    EXPECT_TRUE(n) << n.error().message();
    // Cut to the received length, so that Receive is not given the unused zeros as data.
    d.resize(n ? *n : 0);
    return d;
  };
  uint8_t buf[64];

  const uint8_t a[] = {1, 2, 3};
  ASSERT_TRUE(p.client->Write(a));
  auto first = nextDatagram();
  auto n = p.server->Receive(first, buf);
  ASSERT_TRUE(n) << n.error().message();
  ASSERT_EQ(*n, 3u);
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + 3), std::vector<uint8_t>(a, a + 3));
  // An empty datagram adds nothing and only asks for a further record of the previous one.
  EXPECT_EQ(*p.server->Receive({}, buf), 0u);  // nothing more in it

  // The forged copy differs from the accepted datagram in a single bit of its last byte, and the
  // garbage is too short to hold a whole record.
  struct Case {
    const char* name;
    std::vector<uint8_t> datagram;
  } ignored[] = {
      {"replayed", first},
      {"forged",
       [&] {
         auto f = first;
         f.back() ^= 1;
         return f;
       }()},
      {"garbage", {23, 0xfe, 0xfd, 0, 1}},
  };
  for (const auto& c : ignored) {
    auto r = p.server->Receive(c.datagram, buf);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(*r, 0u) << c.name;
  }

  const uint8_t b[] = {4};
  ASSERT_TRUE(p.client->Write(b));
  auto second = p.server->Receive(nextDatagram(), buf);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(*second, 1u);
  // buf[0] was 1 after the first message, so 4 can only come from this one.
  EXPECT_EQ(buf[0], 4);

  // A record longer than the caller's buffer fails as it does for Read.
  const uint8_t long65[65] = {};
  ASSERT_TRUE(p.client->Write(long65));
  auto r = p.server->Receive(nextDatagram(), buf);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("exceeds"), std::string::npos);

  p.client->Close();
  auto e = p.server->Receive(nextDatagram(), buf);
  ASSERT_FALSE(e);
  EXPECT_TRUE(base::Is(e.error(), ErrEOF)) << e.error().message();
}

// A client context made before its key is known: the key set afterwards is
// the one its handshake presents.
TEST(DTLSTest, AClientKeySetAfterTheContextIsMadeIsTheOneItsHandshakePresents) {
  // The lookup accepts every identity, so the outcome depends on the key alone.
  auto sctx = Context::Server([](std::string_view) -> base::Result<base::SecretBytes> { return key(7); });
  auto cctx = Context::Client("device-1", {});
  ASSERT_TRUE(sctx && cctx);
  (*cctx)->SetKey(key(7));
  // makePair is not used because SetKey has to come between making the context and making the
  // session.
  std::shared_ptr<base::UDPConn> serverConn =
      std::move(*base::UDPConn::Bind(*base::NetAddr::Parse("127.0.0.1:0")));
  std::shared_ptr<base::UDPConn> clientConn =
      std::move(*base::UDPConn::Bind(*base::NetAddr::Parse("127.0.0.1:0")));
  auto server = std::move(*Session::New(*sctx, serverConn, clientConn->LocalAddr()));
  auto client = std::move(*Session::New(*cctx, clientConn, serverConn->LocalAddr()));
  base::Result<void> sres;
  std::thread st([&] { sres = server->Handshake(in(5s)); });
  auto cres = client->Handshake(in(5s));
  st.join();
  ASSERT_TRUE(cres) << cres.error().message();
  ASSERT_TRUE(sres) << sres.error().message();
}

TEST(DTLSTest, WrongKeyEndsAtTheDeadline) {
  Pair p = makePair(7, 8);
  base::Result<void> sres;
  auto start = std::chrono::steady_clock::now();
  std::thread st([&] { sres = p.server->Handshake(in(600ms)); });
  auto cres = p.client->Handshake(in(600ms));
  st.join();
  EXPECT_FALSE(sres);
  EXPECT_FALSE(cres);
  // Both 600 ms limits run side by side; 3 s leaves room for a slow machine and still catches a
  // handshake that overruns its deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST(DTLSTest, CloseWakesABlockedReader) {
  Pair p = makePair(1, 1);
  std::thread st([&] { ASSERT_TRUE(p.server->Handshake(in(5s))); });
  ASSERT_TRUE(p.client->Handshake(in(5s)));
  st.join();
  std::thread reader([&] {
    uint8_t buf[8];
    // No read deadline is set, so only Close can end this wait.
    auto r = p.server->Read(buf);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), ErrEOF));
  });
  std::this_thread::sleep_for(20ms);  // let the reader block; the result is the same either way
  p.server->Close();
  reader.join();
  EXPECT_FALSE(p.server->Write(std::vector<uint8_t>{1}));
}

}  // namespace
}  // namespace kavrin::dtls
