/*
 * Chooses the address text for pairing in two stages: first the interface, then an address on it.
 * An interface qualifies only if pairableIP finds something on it, so the same function serves as
 * filter and as final pick. Interfaces and addresses come in as arguments, and only LocalAddr ties
 * the choice to the system's own lists. Nothing is kept between calls.
 */
#include "server/internal/net/localaddr.h"

#include <fmt/format.h>

namespace kavrin::net {

namespace {

bool isLoopback(const base::NetAddr& ip) {
  if (ip.is4or4in6()) return ip.ip4()[0] == 127;
  auto b = ip.ip16();
  for (size_t i = 0; i < 15; i++) {
    if (b[i] != 0) return false;
  }
  return b[15] == 1;
}

}  // namespace

bool isVirtual(std::string_view name) {
  for (auto p : virtualPrefixes) {
    if (name.starts_with(p)) return true;
  }
  return false;
}

// Case-sensitive: "enp3s0" and "eth0" match, "Ethernet" does not and lands in the last class of
// pickBestInterface.
bool isEthernet(std::string_view name) { return name.starts_with("en") || name.starts_with("eth"); }

bool isWireless(std::string_view name) { return name.starts_with("wl"); }

bool isRoutableIPv6(const base::NetAddr& ip) {
  if (!ip.valid() || ip.is4or4in6()) return false;
  uint8_t first = ip.ip16()[0];
  // 2000::/3 covers first bytes 0x20 to 0x3F. Masking the lowest bit lets both 0xFC and 0xFD
  // through, while link-local fe80:: stays 0xFE and fails.
  return (first >= 0x20 && first <= 0x3F) || (first & 0xFE) == 0xFC;
}

base::Result<base::NetAddr> pairableIP(const std::vector<Addr>& addrs) {
  std::optional<base::NetAddr> v6;
  for (const auto& a : addrs) {
    if (a.kind == Addr::Kind::Other || !a.ip.valid() || isLoopback(a.ip)) continue;
    // The first IPv4 address ends the search at once, even after an IPv6 one was noted; an IPv6
    // address has to wait until the whole list has been seen.
    if (a.ip.is4or4in6()) return base::NetAddr::IPv4(a.ip.ip4(), 0);
    if (!v6 && isRoutableIPv6(a.ip)) v6 = a.ip;
  }
  if (v6) return *v6;
  return base::Fail("no pairable IP address found");
}

base::Result<Interface> pickBestInterface(const std::vector<Interface>& ifaces,
                                          const std::function<bool(const Interface&)>& hasAddr) {
  const Interface* ethernet = nullptr;
  const Interface* wireless = nullptr;
  const Interface* other = nullptr;
  for (const auto& i : ifaces) {
    // hasAddr comes last because it may query the system; interfaces already ruled out by flags or
    // name cost no query.
    if (!i.Up || !i.Multicast || isVirtual(i.Name) || !hasAddr(i)) continue;
    // A reference to one of the three pointers, so the assignment below fills that class's slot.
    // The first interface of a class keeps it, which makes list order the tie-break.
    const Interface*& slot = isEthernet(i.Name) ? ethernet : isWireless(i.Name) ? wireless : other;
    if (!slot) slot = &i;
  }
  for (const Interface* i : {ethernet, wireless, other}) {
    if (i) return *i;
  }
  return base::Fail("no suitable network interface found");
}

// The chosen interface's addresses are read twice, once to qualify it and once for the result, so
// the second read can fail or find nothing and has its own error paths. During the selection a
// failed read only makes that interface unsuitable.
base::Result<std::string> localAddr(const std::vector<Interface>& ifaces, const GetAddrs& getAddrs,
                                    uint16_t port) {
  auto best = pickBestInterface(ifaces, [&](const Interface& i) {
    auto addrs = getAddrs(i);
    return addrs && pairableIP(*addrs).has_value();
  });
  if (!best) return base::Fail(best.error());
  auto addrs = getAddrs(*best);
  if (!addrs) return base::Fail(base::Wrap("interface addrs", addrs.error()));
  auto ip = pairableIP(*addrs);
  if (!ip) return base::Fail(ip.error());
  // The device splits the text at its last colon and reads the part before
  // it as a bare address, so an IPv6 address goes without brackets
  // ("2001:db8::5:4444").
  base::NetAddr withPort =
      ip->is4() ? base::NetAddr::IPv4(ip->ip4(), port) : base::NetAddr::IPv6(ip->ip16(), port);
  return fmt::format("{}:{}", withPort.IPString(), port);
}

base::Result<std::string> LocalAddr(uint16_t port) {
  auto ifaces = systemInterfaces();
  if (!ifaces) return base::Fail(base::Wrap("list interfaces", ifaces.error()));
  return localAddr(*ifaces, systemAddrs, port);
}

}  // namespace kavrin::net
