/*
 * Turns the system's interface list into the ones worth advertising on, and judges queries and
 * network changes against their addresses. Selection filters by flags and name first, then asks
 * the caller's address source about what is left and sorts it into wired, wireless and other. The
 * same address tests, with IPv4-mapped IPv6 treated as IPv4, serve the on-link check. Fingerprints
 * reduce interfaces and addresses to text, so two states can be compared as strings.
 */
#include "server/internal/discovery/embedded/ifaces.h"

#include <algorithm>
#include <cctype>

#include "base/sysnet.h"

namespace kavrin::discovery::embedded {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast matters because std::tolower is undefined for negative values, which a plain char
  // holding a non-ASCII byte can be.
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool isZero(const std::array<uint8_t, 16>& b) {
  return std::all_of(b.begin(), b.end(), [](uint8_t v) { return v == 0; });
}

bool routable(const base::NetAddr& ip) {
  if (!ip.valid()) return false;
  if (ip.is4or4in6()) {
    auto b = ip.ip4();
    if (b[0] == 127) return false;                                       // loopback
    if (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0) return false;  // unspecified
    if (b[0] == 169 && b[1] == 254) return false;                        // link-local unicast
    if (b[0] == 224 && b[1] == 0 && b[2] == 0) return false;             // link-local multicast
    return true;
  }
  auto b = ip.ip16();
  if (isZero(b)) return false;
  std::array<uint8_t, 16> one{};
  one[15] = 1;
  if (b == one) return false;
  // The mask keeps the top two bits of the second byte, so fe80 through febf match: 0x9a & 0xc0 is
  // 0x80.
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;  // fe80::/10
  if (b[0] == 0xff && (b[1] & 0x0f) == 0x02) return false;  // link-local scope multicast
  return true;
}

// The first `bits` bits of `a` and `b` are equal.
template <size_t N>
bool samePrefix(const std::array<uint8_t, N>& a, const std::array<uint8_t, N>& b, int bits) {
  // Keeps the indexing below in bounds: a length of -1, or 33 for IPv4, matches nothing.
  if (bits < 0 || size_t(bits) > N * 8) return false;
  const size_t whole = size_t(bits) / 8;
  if (!std::equal(a.begin(), a.begin() + long(whole), b.begin())) return false;
  const int rest = bits % 8;
  // Besides being the answer for whole bytes, this return stops a full-length prefix from reading
  // past the end: for a /32, `whole` is 4.
  if (rest == 0) return true;
  // For a /30, `whole` is 3, `rest` is 6 and the mask is 0xfc, so last bytes 3 and 2 both give 0
  // and match, while 4 stays 4 and does not.
  const uint8_t mask = uint8_t(0xff << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

bool isLinkLocal4(const base::NetAddr& ip) {
  auto b = ip.ip4();
  return b[0] == 169 && b[1] == 254;
}

}  // namespace

bool isVirtual(std::string_view name) {
  for (auto p : virtualPrefixes) {
    if (name.starts_with(p)) return true;
  }
#if !defined(_WIN32)
  for (auto p : linuxVirtualPrefixes) {
    if (name.starts_with(p)) return true;
  }
#endif
  // Prefixes were compared with case, fragments are not: "Docker0" passes both, while "VMware
  // Network Adapter" is caught here.
  const std::string l = lower(name);
  for (auto s : virtualSubstrings) {
    if (l.find(s) != std::string::npos) return true;
  }
  return false;
}

bool isEthernet(std::string_view name) {
  const std::string l = lower(name);
  return l.starts_with("en") || l.starts_with("eth");
}

bool isWireless(std::string_view name) {
  const std::string l = lower(name);
  return l.starts_with("wl") || l.starts_with("wi-fi") || l.starts_with("wireless");
}

bool hasRoutableAddr(const std::vector<Addr>& addrs) {
  return std::any_of(addrs.begin(), addrs.end(),
                     [](const Addr& a) { return a.kind != Addr::Kind::Other && routable(a.ip); });
}

bool onLink(const base::NetAddr& source, const std::vector<Addr>& addrs) {
  if (!source.valid()) return false;
  const bool v4 = source.is4or4in6();
  if (!v4) {
    const auto b = source.ip16();
    // Link-local traffic is not routed, so such a source is accepted even when `addrs` is empty.
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;
  }
  for (const auto& a : addrs) {
    // An address without a prefix length describes no network, and the family check keeps IPv4 and
    // IPv6 bytes from being compared with each other.
    if (a.kind != Addr::Kind::IPNet || !a.ip.valid() || a.ip.is4or4in6() != v4) continue;
    if (v4 ? samePrefix(a.ip.ip4(), source.ip4(), a.prefixLen)
           : samePrefix(a.ip.ip16(), source.ip16(), a.prefixLen))
      return true;
  }
  return false;
}

bool answersQueryFrom(bool toGroup, const base::NetAddr& source, const std::vector<Addr>& addrs) {
  return toGroup || onLink(source, addrs);
}

base::Result<std::vector<Interface>> pickInterfaces(const std::vector<Interface>& ifaces,
                                                    const AddrsOf& addrsOf) {
  std::vector<Interface> wired, wireless, other;
  for (const auto& i : ifaces) {
    if (!i.Up || !i.Multicast || i.Loopback || isVirtual(i.Name)) continue;
    // Asked last, so addresses are looked up only for interfaces that passed the cheaper checks.
    if (!hasRoutableAddr(addrsOf(i))) continue;
    if (isEthernet(i.Name)) {
      wired.push_back(i);
    } else if (isWireless(i.Name)) {
      wireless.push_back(i);
    } else {
      other.push_back(i);
    }
  }
  wired.insert(wired.end(), wireless.begin(), wireless.end());
  wired.insert(wired.end(), other.begin(), other.end());
  // A successful result therefore holds at least one interface.
  if (wired.empty()) return base::Fail(std::string(kNoSuitableInterface));
  return wired;
}

std::string addrText(const Addr& a) {
  std::string text;
  if (a.ip.is4or4in6()) {
    auto b = a.ip.ip4();
    text = fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
  } else {
    auto b = a.ip.ip16();
    char buf[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET6, b.data(), buf, sizeof buf);
    text = buf;
  }
  if (a.kind == Addr::Kind::IPNet) text += fmt::format("/{}", a.prefixLen);
  return text;
}

std::string fingerprint(const std::vector<Interface>& ifaces, const AddrsOf& addrsOf) {
  std::string out;
  for (const auto& i : ifaces) {
    std::vector<std::string> texts;
    for (const auto& a : addrsOf(i)) {
      if (a.kind == Addr::Kind::Other || !a.ip.valid()) continue;
      texts.push_back(addrText(a));
    }
    // Sorting makes the text independent of the order in which addresses are listed; the order of
    // the interfaces themselves still counts.
    std::sort(texts.begin(), texts.end());
    out += fmt::format("{}#{}[", i.Name, i.Index);
    for (size_t k = 0; k < texts.size(); k++) {
      if (k) out += ',';
      out += texts[k];
    }
    out += "];";
  }
  return out;
}

bool canCarryMDNS(const std::vector<Interface>& ifaces, const AddrsOf& addrsOf, const JoinGroup& joins) {
  bool anyIPv4 = false;
  for (const auto& i : ifaces) {
    for (const auto& a : addrsOf(i)) {
      if (a.kind == Addr::Kind::IPNet && a.ip.valid() && a.ip.is4or4in6() && !isLinkLocal4(a.ip)) {
        anyIPv4 = true;
      }
    }
  }
  // Bare and link-local IPv4 addresses do not count, so an empty list or an IPv6-only computer is
  // reported as ready without a probe.
  if (!anyIPv4) return true;
  return std::any_of(ifaces.begin(), ifaces.end(), [&](const Interface& i) { return joins(i); });
}

bool canCarryMDNS(const std::vector<Interface>& ifaces, const AddrsOf& addrsOf) {
  return canCarryMDNS(ifaces, addrsOf, joinMDNSGroup);
}

base::Result<std::vector<Interface>> systemInterfaces() { return net::systemInterfaces(); }

std::vector<Addr> systemAddrs(const Interface& iface) {
  auto addrs = net::systemAddrs(iface);
  // A read error looks like an interface without addresses, which pickInterfaces then leaves out.
  return addrs ? std::move(*addrs) : std::vector<Addr>{};
}

}  // namespace kavrin::discovery::embedded
