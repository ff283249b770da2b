// The pairing address: the one local IP address and port that a pairing code
// tells the device. Wired interfaces come before wireless ones and those
// before any other; interfaces that look virtual are never chosen; an IPv4
// address comes before a routable IPv6 one.
//
// The choice is a pure function over an interface list and an address
// source, so it runs the same over the system's lists and over tests' tables.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/net.h"

namespace kavrin::net {

// Name prefixes of interfaces that are never chosen (case-sensitive).
inline constexpr std::string_view virtualPrefixes[] = {"lo", "docker", "br-", "veth",
                                                       "zt", "tun",    "tap", "virbr"};

// One network interface as the system lists it.
struct Interface {
  std::string Name;
  bool Up = false;
  bool Multicast = false;
  int Index = 0;  // the system's interface index, 0 when it has none
  bool Loopback = false;
};

// One address of an interface. Only IP networks and plain IP addresses are
// pairable; anything else the system reports (a link-layer address) is other.
struct Addr {
  enum class Kind { IPNet, IP, Other };
  Kind kind = Kind::Other;
  base::NetAddr ip;  // port 0
  int prefixLen = 0;
};

using GetAddrs = std::function<base::Result<std::vector<Addr>>(const Interface&)>;

// "address:port" for the system's interfaces; "list interfaces: ..." when
// they cannot be listed. An IPv6 address is written in brackets.
base::Result<std::string> LocalAddr(uint16_t port);

base::Result<std::string> localAddr(const std::vector<Interface>& ifaces, const GetAddrs& getAddrs,
                                    uint16_t port);
base::Result<Interface> pickBestInterface(const std::vector<Interface>& ifaces,
                                          const std::function<bool(const Interface&)>& hasAddr);
// IPv4 (or IPv4-mapped, returned in its 4-byte form) first, else the first
// routable IPv6 address.
base::Result<base::NetAddr> pairableIP(const std::vector<Addr>& addrs);
// Global unicast (2000::/3) or unique local (fc00::/7); never IPv4.
bool isRoutableIPv6(const base::NetAddr& ip);

bool isVirtual(std::string_view name);
bool isEthernet(std::string_view name);
bool isWireless(std::string_view name);

// The system's interfaces in its own order, and one interface's addresses
// (the address alone: no port, no IPv6 zone).
base::Result<std::vector<Interface>> systemInterfaces();
base::Result<std::vector<Addr>> systemAddrs(const Interface& iface);

}  // namespace kavrin::net
