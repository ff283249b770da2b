/*
 * Reads interfaces and their addresses on Linux through getifaddrs. Both public functions take a
 * fresh list of their own, copy what they need out of it, and let the owning pointer free it on
 * return. They are tied together by interface name alone: the name found by the first is what the
 * second matches entries against. Because the list is read anew each time, the addresses can
 * differ from the state in which the interfaces were listed.
 */
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <memory>

#include "server/internal/net/localaddr.h"

namespace kavrin::net {

namespace {

// freeifaddrs releases the whole linked list, so the pointer must hold its head; entries reached
// through ifa_next are borrowed and end with it.
struct ifaddrsDeleter {
  void operator()(ifaddrs* p) const { ::freeifaddrs(p); }
};

base::Result<std::unique_ptr<ifaddrs, ifaddrsDeleter>> listAll() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return base::Fail(base::FromErrno("getifaddrs", errno));
  return std::unique_ptr<ifaddrs, ifaddrsDeleter>(list);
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

// getifaddrs has one entry per address (and one link-layer entry per
// interface); the interfaces are its distinct names in the kernel's index order.
base::Result<std::vector<Interface>> systemInterfaces() {
  auto list = listAll();
  if (!list) return base::Fail(list.error());
  std::vector<std::pair<unsigned, Interface>> found;
  for (ifaddrs* a = list->get(); a; a = a->ifa_next) {
    std::string name = a->ifa_name ? a->ifa_name : "";
    // An interface with a link-layer, an IPv4 and an IPv6 entry turns up three times under one
    // name; its first entry supplies the flags.
    if (std::any_of(found.begin(), found.end(), [&](const auto& f) { return f.second.Name == name; }))
      continue;
    Interface i;
    i.Name = name;
    i.Up = (a->ifa_flags & IFF_UP) != 0;
    i.Multicast = (a->ifa_flags & IFF_MULTICAST) != 0;
    i.Index = int(::if_nametoindex(name.c_str()));
    i.Loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
    found.emplace_back(unsigned(i.Index), std::move(i));
  }
  // Stable, so interfaces with equal indexes, such as 0 where the name lookup failed, stay in the
  // order getifaddrs gave them.
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Interface> out;
  for (auto& f : found) out.push_back(std::move(f.second));
  return out;
}

base::Result<std::vector<Addr>> systemAddrs(const Interface& iface) {
  auto list = listAll();
  if (!list) return base::Fail(list.error());
  std::vector<Addr> out;
  for (ifaddrs* a = list->get(); a; a = a->ifa_next) {
    // ifa_addr may be null for an interface without an address, so it is tested before the family
    // is read.
    if (!a->ifa_name || iface.Name != a->ifa_name || !a->ifa_addr) continue;
    int family = a->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    socklen_t len = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    base::NetAddr ip(a->ifa_addr, len);
    // Rebuilt from the bare address bytes to drop the port and, for IPv6, the zone.
    ip = family == AF_INET ? base::NetAddr::IPv4(ip.ip4(), 0) : base::NetAddr::IPv6(ip.ip16(), 0);
    out.push_back({Addr::Kind::IPNet, ip, prefixOf(a->ifa_netmask)});
  }
  return out;
}

}  // namespace kavrin::net
