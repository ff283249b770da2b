/*
 * Checks the choice of the pairing address against made-up interface tables, then once against the
 * machine's real lists. Table rows pass through choose, which turns them into the interface list
 * and address source that localAddr takes, so no network set-up matters there. One test counts the
 * calls to its address source to reach the failure of the second read. The last test depends on
 * the system it runs on and therefore checks only what holds whatever addresses that system has.
 */
#include "server/internal/net/localaddr.h"

#include <gtest/gtest.h>

#include <map>

namespace kavrin::net {
namespace {

// Parse is given a port along with the address, and an IPv6 address needs brackets to keep its own
// colons apart from the port's. The prefix length of 24 is a filler: the choice does not look at
// it.
Addr ipnet(std::string_view ip) {
  auto a = base::NetAddr::Parse(ip.find(':') != std::string_view::npos ? fmt::format("[{}]:0", ip)
                                                                       : fmt::format("{}:0", ip));
  EXPECT_TRUE(a) << ip;
  return {Addr::Kind::IPNet, *a, 24};
}
// The same address marked as a plain IP, to show that the choice accepts both kinds.
Addr plain(std::string_view ip) {
  Addr a = ipnet(ip);
  a.kind = Addr::Kind::IP;
  return a;
}

// An interface table: each with its flags and addresses.
struct Iface {
  // Flags come last and default to true, so a row spells them out only when one of them is the
  // point of the case.
  std::string name;
  std::vector<Addr> addrs;
  bool up = true;
  bool multicast = true;
};

// The vector keeps the table's order, which decides between interfaces of one class. The map is
// keyed by name, so names within a table must differ. Index and Loopback keep their defaults, as
// the choice reads neither.
base::Result<std::string> choose(const std::vector<Iface>& table, uint16_t port = 4444) {
  std::vector<Interface> ifaces;
  std::map<std::string, std::vector<Addr>> addrs;
  for (const auto& t : table) {
    ifaces.push_back({t.name, t.up, t.multicast});
    addrs[t.name] = t.addrs;
  }
  return localAddr(
      ifaces, [&](const Interface& i) -> base::Result<std::vector<Addr>> { return addrs.at(i.Name); }, port);
}

// Each case isolates one rule. In "down", eth0 is dropped for its flag and foo0 wins from the last
// class, being neither wired nor wireless by name. In the case-sensitive one, "Docker" does not
// match the prefix "docker" and "Ethernet" does not match "eth", so both fall into the last class
// and the earlier one wins.
TEST(LocalAddr, ChoosesByClassFlagsAndName) {
  struct Case {
    const char* name;
    std::vector<Iface> table;
    std::string want;  // address text, or the error
  } cases[] = {
      {"wired before wireless",
       {{"eth0", {ipnet("10.0.0.5")}}, {"wlan0", {ipnet("192.168.1.20")}}},
       "10.0.0.5:4444"},
      {"wired before wireless, either order",
       {{"wlan0", {ipnet("192.168.1.20")}}, {"eth0", {ipnet("10.0.0.5")}}},
       "10.0.0.5:4444"},
      {"en names are wired",
       {{"wlp2s0", {ipnet("192.168.1.20")}}, {"enp3s0", {ipnet("10.0.0.9")}}},
       "10.0.0.9:4444"},
      {"tun is virtual",
       {{"tun0", {ipnet("10.8.0.2")}}, {"wlan0", {ipnet("192.168.1.20")}}},
       "192.168.1.20:4444"},
      {"no multicast flag",
       {{"eth0", {ipnet("10.0.0.5")}, true, false}, {"wlan0", {ipnet("192.168.1.20")}}},
       "192.168.1.20:4444"},
      {"down",
       {{"eth0", {ipnet("10.0.0.5")}, false, true}, {"foo0", {ipnet("172.20.0.3")}}},
       "172.20.0.3:4444"},
      {"virtual names skipped",
       {{"docker0", {ipnet("172.17.0.1")}},
        {"br-1a2b", {ipnet("172.18.0.1")}},
        {"veth3", {ipnet("172.19.0.1")}},
        {"virbr0", {ipnet("192.168.122.1")}},
        {"lo", {ipnet("127.0.0.1")}},
        {"zt0", {ipnet("10.147.0.1")}},
        {"tap0", {ipnet("10.9.0.1")}},
        {"wlan0", {ipnet("192.168.1.20")}}},
       "192.168.1.20:4444"},
      {"only virtual",
       {{"docker0", {ipnet("172.17.0.1")}}, {"virbr0", {ipnet("192.168.122.1")}}},
       "no suitable network interface found"},
      {"case-sensitive: first in system order",
       {{"Docker", {ipnet("172.17.0.1")}}, {"Ethernet", {ipnet("10.0.0.5")}}},
       "172.17.0.1:4444"},
      {"loopback and link-local only",
       {{"eth0", {ipnet("127.0.0.1"), ipnet("fe80::1")}}},
       "no suitable network interface found"},
      {"IPv4 before IPv6", {{"eth0", {ipnet("2001:db8::5"), ipnet("192.168.1.7")}}}, "192.168.1.7:4444"},
      {"IPv6 only, without brackets",
       {{"eth0", {ipnet("fe80::1"), ipnet("2001:db8::5")}}},
       "2001:db8::5:4444"},
      {"unique local IPv6", {{"eth0", {ipnet("fd12:3456::7")}}}, "fd12:3456::7:4444"},
      {"IPv4 link-local accepted", {{"eth0", {ipnet("169.254.3.4")}}}, "169.254.3.4:4444"},
      {"mapped IPv4 in its 4-byte form", {{"eth0", {ipnet("::ffff:10.1.2.3")}}}, "10.1.2.3:4444"},
      {"plain IP accepted, others skipped",
       {{"eth0", {Addr{Addr::Kind::Other, {}, 0}, plain("10.0.0.8")}}},
       "10.0.0.8:4444"},
      {"wired without address falls back",
       {{"eth0", {}}, {"wlan0", {ipnet("192.168.1.20")}}},
       "192.168.1.20:4444"},
      {"no interfaces", {}, "no suitable network interface found"},
  };
  for (const auto& c : cases) {
    auto r = choose(c.table);
    // A success and a failure are compared as text alike, so one column holds either the address
    // or the error message.
    EXPECT_EQ(r ? *r : r.error().message(), c.want) << c.name;
  }
}

// The interface qualifies on the first read and its addresses fail on the second; only that second
// failure reaches the caller, with its prefix.
TEST(LocalAddr, AddressesReadAgainFailIsWrapped) {
  int calls = 0;
  auto r = localAddr(
      {{"eth0", true, true}},
      [&](const Interface&) -> base::Result<std::vector<Addr>> {
        // Call 1 comes from the check inside pickBestInterface, call 2 from localAddr itself.
        // Another read added before the final one would shift this count.
        if (++calls == 1) return std::vector<Addr>{ipnet("10.0.0.5")};
        return base::Fail("gone");
      },
      4444);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "interface addrs: gone");
}

TEST(LocalAddr, PairableIPAndRoutableIPv6) {
  // One link-local and one loopback address: both are valid, yet neither may be paired with.
  auto r = pairableIP({ipnet("fe80::1"), ipnet("::1")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no pairable IP address found");

  // The values sit at the edges of the ranges: 3fff:: is inside 2000::/3 and 4000:: just past it;
  // fc00:: and fdff:: lie at the two ends of fc00::/7. The mapped address is refused because it
  // counts as IPv4.
  struct Case {
    const char* ip;
    bool routable;
  } cases[] = {{"2001:db8::1", true},     {"3fff::1", true},  {"fc00::1", true}, {"fdff::1", true},
               {"fe80::1", false},        {"ff02::1", false}, {"::1", false},    {"4000::1", false},
               {"::ffff:1.2.3.4", false}, {"10.0.0.1", false}};
  for (const auto& c : cases) EXPECT_EQ(isRoutableIPv6(ipnet(c.ip).ip), c.routable) << c.ip;
}

// Runs against the real system. "lo" is the loopback interface's name on Linux, and the test
// requires it to be listed and up.
TEST(LocalAddr, SystemListIsReadable) {
  auto ifaces = systemInterfaces();
  ASSERT_TRUE(ifaces) << ifaces.error().message();
  bool sawLoopback = false;
  for (const auto& i : *ifaces) {
    auto addrs = systemAddrs(i);
    // An interface without addresses must still give a success with an empty list.
    ASSERT_TRUE(addrs);
    if (i.Name == "lo") {
      sawLoopback = true;
      EXPECT_TRUE(i.Up);
    }
  }
  EXPECT_TRUE(sawLoopback);
  // Whatever this machine has, the answer is an address or one of the errors.
  auto r = LocalAddr(4444);
  // Having no usable network is an accepted outcome; a failure to list interfaces or read
  // addresses carries another message and fails the test.
  if (!r) {
    EXPECT_TRUE(r.error().message() == "no suitable network interface found" ||
                r.error().message() == "no pairable IP address found")
        << r.error().message();
  }
}

}  // namespace
}  // namespace kavrin::net
