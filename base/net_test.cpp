/*
 * Tests address parsing and the UDP socket over loopback, with real datagrams and system-chosen
 * ports. The socket tests follow one pattern: a listening server, one or more bound clients, then
 * reads under a deadline or across a Close. Threads appear only where a read has to meet a Close,
 * and each is joined before the objects it uses go away.
 */
#include "base/net.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace base {
namespace {

TEST(NetAddrTest, ParseAndFormat) {
  struct Case {
    const char* in;
    const char* out;
    bool four;
    // True also for IPv4 mapped into IPv6, where is4 is false: the mapped form keeps its IPv6
    // spelling when printed.
    bool fourish;
  } cases[] = {
      {"192.0.2.1:4444", "192.0.2.1:4444", true, true},
      {"[2001:db8::1]:80", "[2001:db8::1]:80", false, false},
      {"[::ffff:192.0.2.9]:1", "[::ffff:192.0.2.9]:1", false, true},
      {"[::1]:0", "[::1]:0", false, false},
  };
  for (const auto& c : cases) {
    auto a = NetAddr::Parse(c.in);
    ASSERT_TRUE(a) << c.in << ": " << a.error().message();
    EXPECT_EQ(a->String(), c.out);
    EXPECT_EQ(a->is4(), c.four) << c.in;
    EXPECT_EQ(a->is4or4in6(), c.fourish) << c.in;
  }
  // In order: no port, a port above 65535, IPv6 without brackets, an unclosed bracket, a host
  // name, and a port that is not a number.
  for (const char* bad : {"192.0.2.1", "1.2.3.4:70000", "::1:5", "[::1:5", "host:1", "1.2.3.4:x"}) {
    EXPECT_FALSE(NetAddr::Parse(bad)) << bad;
  }
  auto m = NetAddr::Parse("[::ffff:10.1.2.3]:9");
  EXPECT_EQ(m->ip4(), (std::array<uint8_t, 4>{10, 1, 2, 3}));
}

TEST(UDPConnTest, RoundTripAndDeadlineAndClose) {
  auto server = UDPConn::Listen(0);
  ASSERT_TRUE(server) << server.error().message();
  auto client = UDPConn::Bind(*NetAddr::Parse("127.0.0.1:0"));
  ASSERT_TRUE(client);
  // The server is bound to the wildcard address, so only its port is taken and paired with
  // loopback.
  NetAddr to = NetAddr::IPv4({127, 0, 0, 1}, (*server)->LocalAddr().port());
  const uint8_t msg[] = {0xFE, 1, 2, 3, 4};
  ASSERT_TRUE((*client)->WriteTo(msg, to));

  // Shorter than the five-byte message, so the read has to cut it.
  uint8_t buf[3];
  NetAddr from;
  auto n = (*server)->ReadFrom(buf, from);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 3u);  // cut to the buffer
  // The sender is a mapped address on a dual-stack socket and plain IPv4 where the system has no
  // IPv6; this check holds for both.
  EXPECT_TRUE(from.is4or4in6());
  EXPECT_EQ(from.port(), (*client)->LocalAddr().port());

  // The server answers the mapped sender; the IPv4 client receives it.
  ASSERT_TRUE((*server)->WriteTo(ByteView(msg, 2), from));
  uint8_t back[8];
  NetAddr from2;
  auto n2 = (*client)->ReadFrom(back, from2);
  ASSERT_TRUE(n2);
  EXPECT_EQ(*n2, 2u);

  (*server)->SetReadDeadline(std::chrono::steady_clock::now() - std::chrono::seconds(1));
  auto t = (*server)->ReadFrom(buf, from);
  ASSERT_FALSE(t);
  EXPECT_TRUE(Is(t.error(), ErrTimeout));

  (*server)->SetReadDeadline(std::nullopt);
  std::thread reader([&] {
    NetAddr f;
    // Close may run before this read starts or while it waits; ErrClosed is expected either way.
    auto r = (*server)->ReadFrom(buf, f);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrClosed));
  });
  (*server)->Close();
  reader.join();
}

// A listening socket takes waiting datagrams in batches: each read still
// hands out one, in order, with its sender and cut to the buffer, and the
// deadline and Close hold for those it has taken but not handed out yet.
TEST(UDPConnTest, AListeningSocketHandsOutWhatItTookOneAtATime) {
  auto server = UDPConn::Listen(0);
  ASSERT_TRUE(server);
  // Two senders, so that a datagram paired with another one's address shows up as a wrong port.
  auto a = UDPConn::Bind(NetAddr::IPv4({127, 0, 0, 1}, 0));
  auto b = UDPConn::Bind(NetAddr::IPv4({127, 0, 0, 1}, 0));
  ASSERT_TRUE(a && b);
  NetAddr to = NetAddr::IPv4({127, 0, 0, 1}, (*server)->LocalAddr().port());
  const Bytes sent[] = {{1}, {2, 2}, {3, 3, 3, 3, 3, 3}, {4}, {5}};
  // Everything is sent before the first read, so that one batch can take several datagrams; even
  // indexes come from a, odd ones from b.
  for (size_t i = 0; i < std::size(sent); i++) ASSERT_TRUE((i % 2 == 0 ? *a : *b)->WriteTo(sent[i], to));
  for (size_t i = 0; i < 3; i++) {
    // Four bytes cut only the third datagram, which has six.
    uint8_t buf[4];
    NetAddr from;
    auto n = (*server)->ReadFrom(buf, from);
    ASSERT_TRUE(n);
    EXPECT_EQ(Bytes(buf, buf + *n),
              Bytes(sent[i].begin(), sent[i].begin() + std::min<size_t>(4, sent[i].size())));
    EXPECT_EQ(from.port(), (i % 2 == 0 ? *a : *b)->LocalAddr().port());
  }
  (*server)->SetReadDeadline(std::chrono::steady_clock::now() - std::chrono::seconds(1));
  uint8_t buf[4];
  NetAddr from;
  // {4} and {5} are still undelivered, yet the passed deadline wins over data that is ready.
  auto t = (*server)->ReadFrom(buf, from);
  ASSERT_FALSE(t);
  EXPECT_TRUE(Is(t.error(), ErrTimeout));
  (*server)->SetReadDeadline(std::nullopt);
  auto n = (*server)->ReadFrom(buf, from);
  ASSERT_TRUE(n);
  // The timed-out read did not use up a datagram: {4} is still next.
  EXPECT_EQ(buf[0], 4);
  (*server)->Close();
  // {5} was never read, but after Close it is no longer handed out.
  auto c = (*server)->ReadFrom(buf, from);
  ASSERT_FALSE(c);
  EXPECT_TRUE(Is(c.error(), ErrClosed));
}

TEST(UDPConnTest, CloseFreesThePortAtOnce) {
  auto a = UDPConn::Listen(0);
  ASSERT_TRUE(a);
  uint16_t port = (*a)->LocalAddr().port();
  // A read that is inside the socket when Close runs has to leave before the port can be released,
  // which is the case of interest here.
  std::thread reader([&] {
    uint8_t b[4];
    NetAddr f;
    EXPECT_FALSE((*a)->ReadFrom(b, f));
  });
  (*a)->Close();
  reader.join();
  // The object still lives; its port must not.
  EXPECT_TRUE(UDPConn::Listen(port));
  // With the socket gone there is no address to ask for, so the result is the empty one.
  EXPECT_FALSE((*a)->LocalAddr().valid());
}

TEST(UDPConnTest, BusyPortIsListenError) {
  auto a = UDPConn::Listen(0);
  ASSERT_TRUE(a);
  // Listen falls back to IPv4 only when the address family is unsupported, so a busy port is
  // reported and not retried.
  auto b = UDPConn::Listen((*a)->LocalAddr().port());
  ASSERT_FALSE(b);
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(b.error().message().rfind("listen UDP: ", 0), 0u) << b.error().message();
  EXPECT_TRUE(HasCode(b.error(), EADDRINUSE));
}

}  // namespace
}  // namespace base
