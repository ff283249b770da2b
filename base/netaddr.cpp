/*
 * Converts between "host:port" text, raw IP bytes and the sockaddr structures that sockets take.
 * The state is ss_, holding the sockaddr bytes, and len_, where 0 means no address; readers test
 * len_ or is4() before casting ss_ to a family's struct. Parse ends in IPv4 or IPv6, which both
 * pass through the checking constructor. ip16 gives both families one 16-byte form, on which ip4,
 * is4or4in6 and equality are built.
 */
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/net.h"
#include "base/sysnet.h"

namespace base {

namespace {

const std::array<uint8_t, 12> kV4InV6Prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

}  // namespace

// Other families, such as AF_UNIX, and lengths that do not fit ss_ store nothing. The length test
// comes first, so sa is not read when len is 0.
NetAddr::NetAddr(const sockaddr* sa, socklen_t len) {
  if (len > 0 && static_cast<size_t>(len) <= sizeof ss_ &&
      (sa->sa_family == AF_INET || sa->sa_family == AF_INET6)) {
    std::memcpy(&ss_, sa, len);
    len_ = len;
  }
}

NetAddr NetAddr::IPv4(std::array<uint8_t, 4> ip, uint16_t port) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  std::memcpy(&sin.sin_addr, ip.data(), 4);
  return NetAddr(reinterpret_cast<const sockaddr*>(&sin), sizeof sin);
}

NetAddr NetAddr::IPv6(std::array<uint8_t, 16> ip, uint16_t port) {
  sockaddr_in6 sin6{};
  sin6.sin6_family = AF_INET6;
  sin6.sin6_port = htons(port);
  std::memcpy(&sin6.sin6_addr, ip.data(), 16);
  return NetAddr(reinterpret_cast<const sockaddr*>(&sin6), sizeof sin6);
}

Result<NetAddr> NetAddr::Parse(std::string_view hostPort) {
  auto bad = [&](std::string_view why) {
    return Fail(fmt::format("address {}: {}", hostPort, why));
  };
  size_t colon = hostPort.rfind(':');
  if (colon == std::string_view::npos) return bad("missing port in address");
  std::string host(hostPort.substr(0, colon));
  std::string_view portText = hostPort.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    // A lone "[" fails here, so the substr below has at least two characters to strip.
    if (host.back() != ']') return bad("missing ']' in address");
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    // Splitting at the last colon turns "::1:80" into "::1" and "80"; a colon left in the host
    // shows an IPv6 address without its brackets.
    return bad("too many colons in address");
  }
  // Five digits reach at most 99999, so the sum cannot overflow and the range check below catches
  // values such as 70000.
  if (portText.empty() || portText.size() > 5) return bad("invalid port");
  unsigned port = 0;
  for (char c : portText) {
    if (c < '0' || c > '9') return bad("invalid port");
    port = port * 10 + unsigned(c - '0');
  }
  if (port > 65535) return bad("invalid port");

  std::string zone;
  if (size_t pct = host.find('%'); pct != std::string::npos) {
    zone = host.substr(pct + 1);
    host.resize(pct);
  }
  in_addr a4{};
  if (zone.empty() && inet_pton(AF_INET, host.c_str(), &a4) == 1) {
    std::array<uint8_t, 4> ip;
    std::memcpy(ip.data(), &a4, 4);
    return IPv4(ip, uint16_t(port));
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, host.c_str(), &a6) == 1) {
    std::array<uint8_t, 16> ip;
    std::memcpy(ip.data(), &a6, 16);
    NetAddr out = IPv6(ip, uint16_t(port));
    if (!zone.empty()) {
      unsigned idx = if_nametoindex(zone.c_str());
      if (idx == 0) {
        // A numeric zone is an interface index.
        char* end = nullptr;
        unsigned long v = std::strtoul(zone.c_str(), &end, 10);
        if (end == nullptr || *end != '\0') return bad("unknown zone");
        idx = unsigned(v);
      }
      reinterpret_cast<sockaddr_in6*>(&out.ss_)->sin6_scope_id = idx;
    }
    return out;
  }
  return bad("invalid IP address");
}

bool NetAddr::is4() const { return len_ != 0 && ss_.ss_family == AF_INET; }

bool NetAddr::is4or4in6() const {
  if (is4()) return true;
  if (len_ == 0) return false;
  auto ip = ip16();
  return std::equal(kV4InV6Prefix.begin(), kV4InV6Prefix.end(), ip.begin());
}

// Meaningful only when is4or4in6() holds; for another IPv6 address these are just its last four
// bytes.
std::array<uint8_t, 4> NetAddr::ip4() const {
  auto ip = ip16();
  return {ip[12], ip[13], ip[14], ip[15]};
}

std::array<uint8_t, 16> NetAddr::ip16() const {
  std::array<uint8_t, 16> out{};
  if (is4()) {
    std::copy(kV4InV6Prefix.begin(), kV4InV6Prefix.end(), out.begin());
    std::memcpy(out.data() + 12, &reinterpret_cast<const sockaddr_in*>(&ss_)->sin_addr, 4);
  } else if (len_ != 0) {
    std::memcpy(out.data(), &reinterpret_cast<const sockaddr_in6*>(&ss_)->sin6_addr, 16);
  }
  return out;
}

uint16_t NetAddr::port() const {
  if (is4()) return ntohs(reinterpret_cast<const sockaddr_in*>(&ss_)->sin_port);
  if (len_ != 0) return ntohs(reinterpret_cast<const sockaddr_in6*>(&ss_)->sin6_port);
  return 0;
}

std::string NetAddr::IPString() const {
  char buf[INET6_ADDRSTRLEN + IF_NAMESIZE + 2] = {};
  if (is4()) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&ss_)->sin_addr, buf, sizeof buf);
    return buf;
  }
  if (len_ == 0) return "";
  const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&ss_);
  inet_ntop(AF_INET6, &sin6->sin6_addr, buf, sizeof buf);
  std::string out = buf;
  if (sin6->sin6_scope_id != 0) {
    char name[IF_NAMESIZE] = {};
    out += '%';
    // An index without a name is printed as a number, which Parse accepts as a zone.
    out += if_indextoname(sin6->sin6_scope_id, name) ? std::string(name) : std::to_string(sin6->sin6_scope_id);
  }
  return out;
}

std::string NetAddr::String() const {
  if (len_ == 0) return "<nil>";
  if (is4()) return IPString() + ":" + std::to_string(port());
  return "[" + IPString() + "]:" + std::to_string(port());
}

bool operator==(const NetAddr& a, const NetAddr& b) {
  if (a.len_ != b.len_) return false;
  if (a.len_ == 0) return true;
  if (a.ss_.ss_family != b.ss_.ss_family) return false;
  if (a.port() != b.port() || a.ip16() != b.ip16()) return false;
  if (!a.is4()) {
    return reinterpret_cast<const sockaddr_in6*>(&a.ss_)->sin6_scope_id ==
           reinterpret_cast<const sockaddr_in6*>(&b.ss_)->sin6_scope_id;
  }
  return true;
}

}  // namespace base
