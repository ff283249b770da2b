/*
 * Runs the mDNS sockets straight on Linux system calls. open sets its options before the bind and
 * gives back a non-blocking descriptor, which join enters into the group on one interface.
 * waitReadable sleeps on several descriptors at once, a Waker's eventfd among them; after it,
 * receive takes one datagram per call and drain clears the eventfd. Nothing is kept between calls
 * but the descriptors and what the kernel holds for them, such as the outgoing interface that
 * sendGroup sets.
 */
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "server/internal/discovery/embedded/mcast.h"

namespace kavrin::discovery::embedded::mcast {

namespace {

constexpr uint32_t kGroup4 = 0xE00000FB;  // 224.0.0.251
constexpr uint8_t kGroup6[16] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xfb};
constexpr uint16_t kPort = 5353;
constexpr int kHopLimit = 255;

int setInt(int fd, int level, int opt, int v) { return ::setsockopt(fd, level, opt, &v, sizeof v); }

}  // namespace

Handle open(int family, uint16_t port) {
  int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return kNone;
  bool ok = true;
  if (port != 0) {
    // Both must be set before the bind, which is where the kernel decides whether the port can be
    // shared.
    ok = setInt(fd, SOL_SOCKET, SO_REUSEADDR, 1) == 0 && setInt(fd, SOL_SOCKET, SO_REUSEPORT, 1) == 0;
  }
  if (family == AF_INET) {
    ok = ok && setInt(fd, IPPROTO_IP, IP_PKTINFO, 1) == 0 &&
         setInt(fd, IPPROTO_IP, IP_MULTICAST_TTL, kHopLimit) == 0 &&
         setInt(fd, IPPROTO_IP, IP_TTL, kHopLimit) == 0 && setInt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, 1) == 0;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    ok = ok && ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  } else {
    // Without IPV6_V6ONLY this socket would claim the port for IPv4 too and could collide with the
    // IPv4 socket on the same port.
    ok = ok && setInt(fd, IPPROTO_IPV6, IPV6_V6ONLY, 1) == 0 &&
         setInt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, 1) == 0 &&
         setInt(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, kHopLimit) == 0 &&
         setInt(fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS, kHopLimit) == 0 &&
         setInt(fd, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, 1) == 0;
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(port);
    ok = ok && ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  // ok keeps the first failure and short-circuits the later steps, so the descriptor is closed in
  // this one place.
  if (!ok) {
    ::close(fd);
    return kNone;
  }
  return fd;
}

void close(Handle& h) {
  // The leading :: matters: a plain close would name this function. Setting h to kNone makes a
  // second close do nothing.
  if (h != kNone) ::close(int(h));
  h = kNone;
}

bool join(Handle h, int family, int ifindex) {
  if (family == AF_INET) {
    ip_mreqn req{};
    req.imr_multiaddr.s_addr = htonl(kGroup4);
    req.imr_ifindex = ifindex;
    return ::setsockopt(int(h), IPPROTO_IP, IP_ADD_MEMBERSHIP, &req, sizeof req) == 0;
  }
  ipv6_mreq req{};
  std::memcpy(&req.ipv6mr_multiaddr, kGroup6, 16);
  req.ipv6mr_interface = unsigned(ifindex);
  return ::setsockopt(int(h), IPPROTO_IPV6, IPV6_JOIN_GROUP, &req, sizeof req) == 0;
}

void sendGroup(Handle h, int family, int ifindex, std::span<const uint8_t> bytes) {
  const int fd = int(h);
  if (family == AF_INET) {
    ip_mreqn req{};
    req.imr_ifindex = ifindex;
    // The outgoing interface stays set on the socket after the call, so it is chosen anew before
    // each group send. If that fails the datagram is dropped, as it would otherwise leave by the
    // interface of an earlier send.
    if (::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &req, sizeof req) != 0) return;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kPort);
    to.sin_addr.s_addr = htonl(kGroup4);
    ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    return;
  }
  if (setInt(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, ifindex) != 0) return;
  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  to.sin6_port = htons(kPort);
  std::memcpy(&to.sin6_addr, kGroup6, 16);
  // An ff02:: address is link-local and means nothing without the link it belongs to.
  to.sin6_scope_id = uint32_t(ifindex);
  ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

void sendTo(Handle h, const sockaddr_storage& to, socklen_t toLen, std::span<const uint8_t> bytes) {
  ::sendto(int(h), bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), toLen);
}

bool receive(Handle h, std::span<uint8_t> buf, Received& out) {
  iovec iov{buf.data(), buf.size()};
  alignas(cmsghdr) char control[256];
  msghdr msg{};
  msg.msg_name = &out.from;
  msg.msg_namelen = sizeof out.from;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n = ::recvmsg(int(h), &msg, MSG_DONTWAIT);
  if (n < 0) return false;
  // A datagram longer than buf is already consumed and its tail lost. With a 1500-byte buffer and
  // 1600 bytes sent, n is 1500 and MSG_TRUNC is set, so len becomes 0 while the call still returns
  // true and the caller can go on to the next datagram.
  out.len = (msg.msg_flags & MSG_TRUNC) ? 0 : size_t(n);
  out.fromLen = msg.msg_namelen;
  out.ifindex = 0;
  out.toGroup = true;
  // If no packet info is attached, ifindex stays 0 and toGroup stays true.
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo pi;
      std::memcpy(&pi, CMSG_DATA(c), sizeof pi);
      out.ifindex = pi.ipi_ifindex;
      out.toGroup = IN_MULTICAST(ntohl(pi.ipi_addr.s_addr));
    } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo pi;
      std::memcpy(&pi, CMSG_DATA(c), sizeof pi);
      out.ifindex = int(pi.ipi6_ifindex);
      out.toGroup = IN6_IS_ADDR_MULTICAST(&pi.ipi6_addr);
    }
  }
  return true;
}

Waker::Waker() {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd >= 0) h_ = fd;
}
Waker::~Waker() { close(h_); }
void Waker::wake() {
  // An eventfd adds up what is written: three wakes before a drain leave 3, and a single read
  // takes them all and resets it to 0.
  uint64_t one = 1;
  [[maybe_unused]] ssize_t w = ::write(int(h_), &one, sizeof one);
}
void Waker::drain() {
  uint64_t v;
  // The descriptor is non-blocking, so draining with no wake pending returns at once.
  [[maybe_unused]] ssize_t r = ::read(int(h_), &v, sizeof v);
}

bool waitReadable(std::span<const Handle> hs, int timeoutMs, std::span<bool> ready) {
  std::vector<pollfd> fds;
  // poll ignores a negative descriptor and reports no events for it, so skipped entries keep their
  // place and fds[i] still matches hs[i]. ready must be at least as long as hs.
  for (Handle h : hs) fds.push_back({h == kNone ? -1 : int(h), POLLIN, 0});
  for (;;) {
    int n = ::poll(fds.data(), fds.size(), timeoutMs);
    // A signal restarts the wait with the full timeout, so the total can exceed timeoutMs.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    // Error and hang-up events count as ready too, not just POLLIN.
    for (size_t i = 0; i < fds.size(); i++) ready[i] = fds[i].revents != 0;
    return true;
  }
}

}  // namespace kavrin::discovery::embedded::mcast
