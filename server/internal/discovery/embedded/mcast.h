// The few socket operations the responder and its lookup need, over the
// platform's sockets: UDP sockets that share port 5353, group membership
// per interface, sending to the group on one interface, receiving with the
// interface a datagram arrived on, and a wake-up that a waiting task
// watches beside its sockets. Private to this package.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/sysnet.h"

namespace kavrin::discovery::embedded::mcast {

using Handle = intptr_t;
inline constexpr Handle kNone = -1;

// A UDP socket of the family on `port` of every address, shared with other
// responders (port 0: any free port, not shared). kNone on failure.
Handle open(int family, uint16_t port);
void close(Handle& h);
bool join(Handle h, int family, int ifindex);
// To the mDNS group of the family, out of one interface.
void sendGroup(Handle h, int family, int ifindex, std::span<const uint8_t> bytes);
void sendTo(Handle h, const sockaddr_storage& to, socklen_t toLen, std::span<const uint8_t> bytes);

struct Received {
  size_t len = 0;  // 0 for a datagram cut short by the buffer
  int ifindex = 0;
  sockaddr_storage from{};
  socklen_t fromLen = 0;
  // Sent to a multicast group, rather than to one of this computer's addresses.
  bool toGroup = true;
};
// One waiting datagram; false when none is waiting.
bool receive(Handle h, std::span<uint8_t> buf, Received& out);

// The port of an IPv4 or IPv6 address; 0 for any other family.
inline uint16_t portOf(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port);
  return 0;
}

#ifdef _WIN32
// The interface's IPv4 address in network order, which names it for IPv4
// multicast on every Winsock; its index in 0.0.0.0/8 when it has none.
unsigned long ipv4InterfaceAddr(int ifindex);
#endif

// Wakes a task that waits in waitReadable.
class Waker {
 public:
  Waker();
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  bool ok() const { return h_ != kNone; }
  void wake();
  // Takes the pending wake-ups.
  void drain();
  Handle handle() const { return h_; }

 private:
  Handle h_ = kNone;  // an eventfd, or a connected loopback UDP socket on Windows
};

// Waits until one of `hs` (kNone entries are skipped) is readable or
// `timeoutMs` passes (-1: no limit); `ready[i]` tells which. False when the
// wait itself failed.
bool waitReadable(std::span<const Handle> hs, int timeoutMs, std::span<bool> ready);

}  // namespace kavrin::discovery::embedded::mcast
