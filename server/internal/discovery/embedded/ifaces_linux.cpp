#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <memory>

#include "server/internal/discovery/embedded/ifaces.h"

namespace kavrin::discovery::embedded {

namespace {

struct ifaddrsDeleter {
  void operator()(ifaddrs* p) const { ::freeifaddrs(p); }
};
using ifaddrsList = std::unique_ptr<ifaddrs, ifaddrsDeleter>;

base::Result<ifaddrsList> listAll() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return base::Fail(base::FromErrno("getifaddrs", errno));
  return ifaddrsList(list);
}

int prefixOf(const sockaddr* mask) {
  if (!mask) return 0;
  const uint8_t* b = nullptr;
  size_t n = 0;
  if (mask->sa_family == AF_INET) {
    b = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    n = 4;
  } else if (mask->sa_family == AF_INET6) {
    b = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    n = 16;
  }
  int bits = 0;
  for (size_t i = 0; i < n; i++) bits += std::popcount(b[i]);
  return bits;
}

}  // namespace

// getifaddrs lists one entry per address plus a link-layer entry per
// interface; the interfaces are its distinct names, in the kernel's index order.
base::Result<std::vector<Interface>> systemInterfaces() {
  auto list = listAll();
  if (!list) return base::Fail(list.error());
  std::vector<Interface> out;
  for (ifaddrs* a = list->get(); a; a = a->ifa_next) {
    if (!a->ifa_name) continue;
    std::string name = a->ifa_name;
    if (std::any_of(out.begin(), out.end(), [&](const Interface& i) { return i.Name == name; })) continue;
    Interface i;
    i.Name = name;
    i.Index = int(::if_nametoindex(name.c_str()));
    i.Up = (a->ifa_flags & IFF_UP) != 0;
    i.Loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
    i.Multicast = (a->ifa_flags & IFF_MULTICAST) != 0;
    out.push_back(std::move(i));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Interface& a, const Interface& b) { return a.Index < b.Index; });
  return out;
}

std::vector<Addr> systemAddrs(const Interface& iface) {
  std::vector<Addr> out;
  auto list = listAll();
  if (!list) return out;
  for (ifaddrs* a = list->get(); a; a = a->ifa_next) {
    if (!a->ifa_name || iface.Name != a->ifa_name || !a->ifa_addr) continue;
    int family = a->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    socklen_t len = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    base::NetAddr ip(a->ifa_addr, len);
    // Keep the address only: no zone, port 0.
    ip = family == AF_INET ? base::NetAddr::IPv4(ip.ip4(), 0) : base::NetAddr::IPv6(ip.ip16(), 0);
    out.push_back({Addr::Kind::IPNet, ip, prefixOf(a->ifa_netmask)});
  }
  return out;
}

bool joinMDNSGroup(const Interface& iface) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ip_mreqn req{};
  req.imr_multiaddr.s_addr = htonl(0xE00000FB);  // 224.0.0.251
  req.imr_ifindex = iface.Index;
  bool ok = ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &req, sizeof req) == 0;
  ::close(fd);
  return ok;
}

}  // namespace kavrin::discovery::embedded
