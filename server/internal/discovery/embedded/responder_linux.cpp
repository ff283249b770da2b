/*
 * Runs the mDNS responder and the lookup directly on Linux sockets, poll and eventfd. One thread
 * owned by mdnsResponder does the timed sends and answers queries; it sleeps in poll until the
 * next step is due, a datagram waits or the stop descriptor becomes readable. Each family has one
 * socket for all interfaces, so receive reports where a datagram arrived and sendGroup selects the
 * outgoing interface before it sends. Shutdown signals the thread, joins it and only then closes
 * the descriptors. lookupInstance works on the caller's thread with sockets of its own.
 */
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>

#include "base/log.h"
#include "server/internal/discovery/embedded/responder.h"

namespace kavrin::discovery::embedded {

namespace {

constexpr uint32_t kGroup4 = 0xE00000FB;  // 224.0.0.251
constexpr uint8_t kGroup6[16] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xfb};
constexpr int kHopLimit = 255;

using Clock = std::chrono::steady_clock;

// Leaves -1 behind, the mark for a descriptor that is not open, so closing twice does nothing the
// second time.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

int setInt(int fd, int level, int opt, int v) { return ::setsockopt(fd, level, opt, &v, sizeof v); }

// A UDP socket on `port` of every address of the family (0: any free port),
// shared with other responders when it is 5353.
int openSocket(int family, uint16_t port) {
  int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  bool ok = true;
  if (port != 0) {
    // Must come before bind, which would otherwise fail while another responder holds 5353.
    ok = setInt(fd, SOL_SOCKET, SO_REUSEADDR, 1) == 0 && setInt(fd, SOL_SOCKET, SO_REUSEPORT, 1) == 0;
  }
  if (family == AF_INET) {
    // IP_PKTINFO has the kernel attach the arrival interface to each datagram; without it receive
    // reports 0 and drain matches no link. Looping multicast back lets programs on this same
    // computer hear the responder.
    ok = ok && setInt(fd, IPPROTO_IP, IP_PKTINFO, 1) == 0 &&
         setInt(fd, IPPROTO_IP, IP_MULTICAST_TTL, kHopLimit) == 0 &&
         setInt(fd, IPPROTO_IP, IP_TTL, kHopLimit) == 0 && setInt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, 1) == 0;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    ok = ok && ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  } else {
    // Without IPV6_V6ONLY this socket would claim the port for IPv4 as well and get in the way of
    // the IPv4 socket.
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
  if (!ok) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool joinGroup(int fd, int family, int ifindex) {
  if (family == AF_INET) {
    ip_mreqn req{};
    req.imr_multiaddr.s_addr = htonl(kGroup4);
    req.imr_ifindex = ifindex;
    return ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &req, sizeof req) == 0;
  }
  ipv6_mreq req{};
  std::memcpy(&req.ipv6mr_multiaddr, kGroup6, 16);
  req.ipv6mr_interface = unsigned(ifindex);
  return ::setsockopt(fd, IPPROTO_IPV6, IPV6_JOIN_GROUP, &req, sizeof req) == 0;
}

// Sends to the group on one interface.
void sendGroup(int fd, int family, int ifindex, const std::vector<uint8_t>& bytes) {
  if (family == AF_INET) {
    // The outgoing interface is a setting of the socket, not of the datagram, so it is set before
    // every send, and two threads must not share one socket this way. If it cannot be set, nothing
    // is sent, rather than sending on the interface used before.
    ip_mreqn req{};
    req.imr_ifindex = ifindex;
    if (::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &req, sizeof req) != 0) return;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kMDNSPort);
    to.sin_addr.s_addr = htonl(kGroup4);
    ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    return;
  }
  if (setInt(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, ifindex) != 0) return;
  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  to.sin6_port = htons(kMDNSPort);
  std::memcpy(&to.sin6_addr, kGroup6, 16);
  to.sin6_scope_id = uint32_t(ifindex);
  ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

// A len of 0 marks a datagram to skip, and an ifindex of 0 an unknown interface, since real
// indexes start at 1.
struct Received {
  size_t len = 0;
  int ifindex = 0;
  sockaddr_storage from{};
  socklen_t fromLen = 0;
};

// One datagram with the interface it arrived on; false when none is waiting.
bool receive(int fd, std::span<uint8_t> buf, Received& out) {
  iovec iov{buf.data(), buf.size()};
  // recvmsg stores cmsghdr structures in this buffer, so it needs their alignment.
  alignas(cmsghdr) char control[256];
  msghdr msg{};
  msg.msg_name = &out.from;
  msg.msg_namelen = sizeof out.from;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
  if (n < 0) return false;
  // The result is still true in that case, so the caller goes on to the next datagram: 9001 bytes
  // for a 9000-byte buffer give len 0.
  out.len = (msg.msg_flags & MSG_TRUNC) ? 0 : size_t(n);  // a cut datagram is dropped
  out.fromLen = msg.msg_namelen;
  out.ifindex = 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo pi;
      // Copied out because CMSG_DATA need not be aligned for the structure.
      std::memcpy(&pi, CMSG_DATA(c), sizeof pi);
      out.ifindex = pi.ipi_ifindex;
    } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo pi;
      std::memcpy(&pi, CMSG_DATA(c), sizeof pi);
      out.ifindex = int(pi.ipi6_ifindex);
    }
  }
  return true;
}

uint16_t portOf(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port);
  return 0;
}

class mdnsResponder final : public responder {
 public:
  struct Link {
    Interface iface;
    HostAddrs addrs;
    bool v4 = false, v6 = false;  // joined the group of that family
  };

  // Takes over the three descriptors, which Shutdown closes; fd4 or fd6 may be -1 when that family
  // has no socket.
  mdnsResponder(Service s, std::vector<Link> links, int fd4, int fd6, int stopFd)
      : svc_(std::move(s)), links_(std::move(links)), fd4_(fd4), fd6_(fd6), stopFd_(stopFd) {
    task_ = std::thread([this] { loop(); });
  }
  ~mdnsResponder() override { Shutdown(); }

  void Shutdown() override {
    std::call_once(once_, [this] {
      uint64_t one = 1;
      // The eventfd is never read, so it stays readable: the loop sees the stop even if it was not
      // in poll at this moment.
      [[maybe_unused]] ssize_t w = ::write(stopFd_, &one, sizeof one);
      // Closing first could hand the descriptor numbers to other files while the thread still
      // polls or sends on them.
      task_.join();
      closeFd(fd4_);
      closeFd(fd6_);
      closeFd(stopFd_);
    });
  }

 private:
  void loop() {
    int probes = 0, announcements = 0;
    Clock::time_point next = Clock::now();
    bool scheduled = true;
    for (;;) {
      // A due step is handled and the loop restarts, so it sleeps only when nothing is overdue.
      // The fourth step, 750 ms after the first probe, is the first announcement and turns
      // answering on.
      if (scheduled && Clock::now() >= next) {
        if (probes < kProbes) {
          sendAll([&](const Link& l) { return probe(svc_, l.addrs); });
          probes++;
          next += kProbeInterval;
        } else if (announcements < kAnnouncements) {
          sendAll([&](const Link& l) { return announcement(svc_, l.addrs, false); });
          announcements++;
          next += kAnnounceInterval;
        } else {
          scheduled = false;
        }
        continue;
      }
      int timeoutMs = -1;
      if (scheduled) {
        // Rounded up: 249.2 ms left gives 250, where 249 would wake too early and poll again with
        // 0 until the time came.
        timeoutMs = int(std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count());
        if (timeoutMs < 0) timeoutMs = 0;
      }
      // poll skips entries with a negative descriptor, so a family without a socket needs no
      // special case.
      pollfd fds[3] = {{stopFd_, POLLIN, 0}, {fd4_, POLLIN, 0}, {fd6_, POLLIN, 0}};
      int n = ::poll(fds, 3, timeoutMs);
      if (n < 0 && errno != EINTR) break;
      if (n <= 0) continue;
      // Looked at before the sockets, so that waiting datagrams do not delay a stop.
      if (fds[0].revents) break;
      if (fds[1].revents) drain(fd4_, AF_INET, announcements > 0);
      if (fds[2].revents) drain(fd6_, AF_INET6, announcements > 0);
    }
    if (announcements > 0) sendAll([&](const Link& l) { return announcement(svc_, l.addrs, true); });
  }

  template <typename Build>
  void sendAll(Build build) {
    for (const auto& l : links_) {
      auto bytes = mdns::write(build(l));
      if (!bytes) continue;
      if (l.v4) sendGroup(fd4_, AF_INET, l.iface.Index, *bytes);
      if (l.v6) sendGroup(fd6_, AF_INET6, l.iface.Index, *bytes);
    }
  }

  // Reads every waiting datagram; queries are answered once probing is over.
  void drain(int fd, int family, bool answering) {
    Received r;
    // What is left after 64 datagrams stays queued, and the next poll reports the socket again,
    // along with any stop.
    for (int i = 0; i < kMaxPerWake && receive(fd, buf_, r); i++) {
      if (r.len == 0) continue;
      const Link* link = nullptr;
      for (const auto& l : links_) {
        if (l.iface.Index == r.ifindex) link = &l;
      }
      if (!link) continue;  // not an interface we answer on
      auto msg = mdns::parse(std::span<const uint8_t>(buf_.data(), r.len));
      if (!msg) continue;
      if (msg->isResponse()) {
        if (!answering && !conflictLogged_ && conflicts(*msg, svc_)) {
          conflictLogged_ = true;
          base::log::Warn("mDNS service name is claimed by another responder",
                          {{"instance", mdns::nameText(svc_.instance)}, {"interface", link->iface.Name}});
        }
        continue;
      }
      if (!answering) continue;
      const bool legacy = portOf(r.from) != kMDNSPort;
      auto ans = answer(*msg, svc_, link->addrs, legacy);
      if (!ans) continue;
      auto bytes = mdns::write(ans->message);
      if (!bytes) continue;
      if (ans->unicast) {
        ::sendto(fd, bytes->data(), bytes->size(), 0, reinterpret_cast<sockaddr*>(&r.from), r.fromLen);
      } else {
        sendGroup(fd, family, link->iface.Index, *bytes);
      }
    }
  }

  // Bounds the work of one wake-up so that a flood cannot hold off a stop.
  static constexpr int kMaxPerWake = 64;

  const Service svc_;
  const std::vector<Link> links_;
  int fd4_, fd6_, stopFd_;
  std::array<uint8_t, mdns::kMaxMessage> buf_{};
  bool conflictLogged_ = false;
  std::once_flag once_;
  std::thread task_;
};

}  // namespace

base::Result<std::unique_ptr<responder>> startResponder(std::string_view instanceLabel, int port,
                                                        const std::vector<Interface>& ifaces,
                                                        const AddrsOf& addrsOf) {
  Service svc = makeService(instanceLabel, uint16_t(port));
  if (auto probeBytes = mdns::write(announcement(svc, {}, false)); !probeBytes)
    return base::Fail(base::Wrap("service name", probeBytes.error()));
  int fd4 = openSocket(AF_INET, kMDNSPort);
  int fd6 = openSocket(AF_INET6, kMDNSPort);
  if (fd4 < 0 && fd6 < 0) return base::Fail(base::FromErrno("open UDP port 5353", errno));
  std::vector<mdnsResponder::Link> links;
  for (const auto& i : ifaces) {
    mdnsResponder::Link l;
    l.iface = i;
    l.addrs = hostAddrsOf(addrsOf(i));
    l.v4 = fd4 >= 0 && joinGroup(fd4, AF_INET, i.Index);
    l.v6 = fd6 >= 0 && joinGroup(fd6, AF_INET6, i.Index);
    // One joined family is enough to keep the interface; v4 and v6 then tell sendAll which socket
    // to use.
    if (l.v4 || l.v6) links.push_back(std::move(l));
  }
  if (links.empty()) {
    closeFd(fd4);
    closeFd(fd6);
    return base::Fail("join the mDNS group: no interface accepted it");
  }
  int stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stopFd < 0) {
    // Saved first, since closing may change errno.
    int e = errno;
    closeFd(fd4);
    closeFd(fd6);
    return base::Fail(base::FromErrno("eventfd", e));
  }
  return std::unique_ptr<responder>(
      std::make_unique<mdnsResponder>(std::move(svc), std::move(links), fd4, fd6, stopFd));
}

bool lookupInstance(std::stop_token stop, base::Duration timeout, std::string_view instanceLabel, int port,
                    const std::vector<Interface>& ifaces) {
  const Service svc = makeService(instanceLabel, uint16_t(port));
  // Port 0 gives each socket a free port and no group is joined, so only answers sent to that port
  // itself arrive here, not what goes to 5353.
  int fds[2] = {openSocket(AF_INET, 0), openSocket(AF_INET6, 0)};
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Declared before the stop callback, so that the descriptor closes only
  // once the callback is deregistered (and no longer running).
  struct Closer {
    int& fd;
    ~Closer() { closeFd(fd); }
  } wakeCloser{wake};
  // If stop was requested already, this runs during construction, and the loop's condition then
  // ends the lookup before a query goes out.
  std::stop_callback onStop(stop, [wake] {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t w = ::write(wake, &one, sizeof one);
  });
  static std::atomic<uint16_t> nextID{uint16_t(std::random_device{}())};
  auto query = mdns::write(lookupQuery(svc, uint16_t(nextID.fetch_add(1) | 1)));
  bool found = false;
  const auto end = Clock::now() + timeout;
  auto nextQuery = Clock::now();
  std::vector<uint8_t> buf(mdns::kMaxMessage);
  // A query that could not be written, or an eventfd that could not be made, skips the loop and
  // gives false.
  while (query && wake >= 0 && !found && !stop.stop_requested()) {
    auto now = Clock::now();
    if (now >= end) break;
    if (now >= nextQuery) {
      for (const auto& i : ifaces) {
        if (fds[0] >= 0) sendGroup(fds[0], AF_INET, i.Index, *query);
        if (fds[1] >= 0) sendGroup(fds[1], AF_INET6, i.Index, *query);
      }
      // With a timeout of 1200 ms, queries go out at about 0, 500 and 1000 ms, and end cuts the
      // last wait to about 200 ms.
      nextQuery = now + kLookupRequery;
    }
    auto until = std::min(end, nextQuery);
    int timeoutMs = int(std::chrono::ceil<std::chrono::milliseconds>(until - now).count());
    pollfd p[3] = {{wake, POLLIN, 0}, {fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
    int n = ::poll(p, 3, std::max(timeoutMs, 0));
    if (n < 0 && errno != EINTR) break;
    // After a stop the loop's condition ends it, as stop_requested is already true when the
    // callback writes.
    if (n <= 0 || p[0].revents) continue;
    for (int k = 0; k < 2 && !found; k++) {
      if (!p[k + 1].revents) continue;
      Received r;
      while (!found && receive(fds[k], buf, r)) {
        if (r.len == 0) continue;
        auto msg = mdns::parse(std::span<const uint8_t>(buf.data(), r.len));
        found = msg && answersLookup(*msg, svc);
      }
    }
  }
  closeFd(fds[0]);
  closeFd(fds[1]);
  return found;
}

}  // namespace kavrin::discovery::embedded
