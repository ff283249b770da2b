/*
 * Checks the wake-up socket on its own: it is bound to loopback, its peer is its own address, and
 * recv returns at once when nothing is queued. The test goes from an empty queue to two datagrams
 * and back to empty.
 */
#include "base/sockwait_windows.h"

#include <gtest/gtest.h>

namespace base::detail {
namespace {

// Without waiting: a datagram on the loopback is there once send returned.
bool readable(SOCKET s) {
  fd_set rd;
  FD_ZERO(&rd);
  FD_SET(s, &rd);
  // A zero timeval makes select return at once; a null pointer would wait without limit.
  timeval now{};
  return ::select(0, &rd, nullptr, nullptr, &now) == 1;
}

TEST(SelfConnectedLoopbackSocketTest, ReadsBackWhatItSendsWithoutEverBlocking) {
  const SOCKET s = SelfConnectedLoopbackSocket();
  ASSERT_NE(s, INVALID_SOCKET) << WSAGetLastError();
  sockaddr_in self{}, peer{};
  int selfLen = sizeof self, peerLen = sizeof peer;
  ASSERT_EQ(::getsockname(s, reinterpret_cast<sockaddr*>(&self), &selfLen), 0);
  ASSERT_EQ(::getpeername(s, reinterpret_cast<sockaddr*>(&peer), &peerLen), 0);
  EXPECT_EQ(ntohl(self.sin_addr.s_addr), uint32_t(INADDR_LOOPBACK));
  EXPECT_NE(self.sin_port, 0);
  EXPECT_EQ(peer.sin_addr.s_addr, self.sin_addr.s_addr);
  EXPECT_EQ(peer.sin_port, self.sin_port);

  char b[16];
  EXPECT_EQ(::recv(s, b, sizeof b, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
  EXPECT_FALSE(readable(s));
  ASSERT_EQ(::send(s, "k", 1, 0), 1);
  ASSERT_EQ(::send(s, "j", 1, 0), 1);
  EXPECT_TRUE(readable(s));
  // The buffer holds 16 bytes, yet recv returns 1: datagrams keep their boundaries and are not
  // merged.
  ASSERT_EQ(::recv(s, b, sizeof b, 0), 1);
  EXPECT_EQ(b[0], 'k');
  ASSERT_EQ(::recv(s, b, sizeof b, 0), 1);
  EXPECT_EQ(b[0], 'j');
  EXPECT_EQ(::recv(s, b, sizeof b, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
  ::closesocket(s);
}

}  // namespace
}  // namespace base::detail
