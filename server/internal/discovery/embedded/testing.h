// Interface tables for the tests of this package.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "server/internal/discovery/embedded/ifaces.h"

namespace kavrin::discovery::embedded::testing {

inline Addr ipnet(std::string_view ip, int prefix = 24) {
  auto a = base::NetAddr::Parse(ip.find(':') != std::string_view::npos ? fmt::format("[{}]:0", ip)
                                                                       : fmt::format("{}:0", ip));
  EXPECT_TRUE(a) << ip;
  return {Addr::Kind::IPNet, a ? *a : base::NetAddr(), prefix};
}
inline Addr bare(std::string_view ip) {
  Addr a = ipnet(ip);
  a.kind = Addr::Kind::IP;
  a.prefixLen = 0;
  return a;
}

// One row of an interface table.
struct Iface {
  std::string name;
  std::vector<Addr> addrs;
  bool up = true;
  bool multicast = true;
  bool loopback = false;
};

// A table as the interface list and address source that the functions take.
struct Table {
  explicit Table(std::vector<Iface> rows) {
    int index = 1;
    for (auto& r : rows) {
      ifaces.push_back(
          {.Name = r.name, .Up = r.up, .Multicast = r.multicast, .Index = index++, .Loopback = r.loopback});
      addrs[r.name] = r.addrs;
    }
  }
  AddrsOf addrsOf() const {
    return [this](const Interface& i) {
      auto it = addrs.find(i.Name);
      return it == addrs.end() ? std::vector<Addr>{} : it->second;
    };
  }
  std::vector<Interface> ifaces;
  std::map<std::string, std::vector<Addr>> addrs;
};

}  // namespace kavrin::discovery::embedded::testing
