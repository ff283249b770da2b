#include "server/internal/discovery/embedded/ifaces.h"

#include <gtest/gtest.h>

#include "server/internal/discovery/embedded/testing.h"

namespace kavrin::discovery::embedded {
namespace {

using testing::bare;
using testing::ipnet;
using testing::Table;

TEST(Names, ClassifiesAsWritten) {
  struct Case {
    std::string_view name;
    bool isVirtual, ethernet, wireless;
  } cases[] = {
      {"Ethernet", false, true, false},
      {"eth0", false, true, false},
      {"enp0s1", false, true, false},
      {"Wi-Fi", false, false, true},
      {"Wireless Network Connection", false, false, true},
      {"wlan0", false, false, true},
      {"vEthernet (WSL)", true, false, false},  // by the fragment "vethernet"
      {"Loopback Pseudo-Interface 1", true, false, false},
      {"Docker0", false, false, false},  // the prefix "docker" is compared as written
      {"docker0", true, false, false},
      {"br-1a2b", true, false, false},
      {"veth9", true, false, false},
      {"lo", true, false, false},
      {"tun0", true, false, false},
      {"VMware Network Adapter VMnet8", true, false, false},
      {"Tailscale", true, false, false},
      {"OpenVPN Wintun", true, false, false},
      {"ZeroTier One", true, false, false},
      {"bond0", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isVirtual(c.name), c.isVirtual);
    EXPECT_EQ(isEthernet(c.name), c.ethernet);
    EXPECT_EQ(isWireless(c.name), c.wireless);
  }
}

TEST(HasRoutableAddr, SkipsLocalOnlyKinds) {
  struct Case {
    const char* name;
    std::vector<Addr> addrs;
    bool want;
  } cases[] = {
      {"none", {}, false},
      {"private IPv4", {ipnet("192.168.1.20")}, true},
      {"bare global IPv6", {bare("2001:db8::5")}, true},
      {"link-local only", {ipnet("169.254.3.4", 16), ipnet("fe80::1", 64)}, false},
      {"loopback", {ipnet("127.0.0.1", 8), ipnet("::1", 128)}, false},
      {"unspecified", {ipnet("0.0.0.0", 0), ipnet("::", 0)}, false},
      {"link-local multicast", {bare("224.0.0.251"), bare("ff02::fb")}, false},
      {"site multicast counts", {bare("239.1.2.3")}, true},
      {"mapped IPv4", {ipnet("::ffff:10.1.2.3", 120)}, true},
      {"other kinds skipped", {Addr{Addr::Kind::Other, ipnet("10.0.0.1").ip, 0}}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hasRoutableAddr(c.addrs), c.want) << c.name;
  }
}

std::string names(const base::Result<std::vector<Interface>>& r) {
  if (!r) return r.error().message();
  std::string out;
  for (const auto& i : *r) out += (out.empty() ? "" : ",") + i.Name;
  return out;
}

TEST(PickInterfaces, OrdersAndFilters) {
  struct Case {
    const char* name;
    std::vector<testing::Iface> rows;
    std::string want;
  } cases[] = {
      {"ethernet, wireless, other whatever the system's order",
       {{"bond0", {ipnet("10.0.3.1")}},
        {"wlan0", {ipnet("10.0.2.1")}},
        {"enp0s1", {ipnet("10.0.1.1")}},
        {"Wi-Fi", {ipnet("10.0.2.2")}},
        {"eth1", {ipnet("10.0.1.2")}}},
       "enp0s1,eth1,wlan0,Wi-Fi,bond0"},
      {"only link-local addresses",
       {{"eth0", {ipnet("169.254.1.1", 16), ipnet("fe80::1", 64)}}},
       "no suitable network interface found"},
      {"down, no multicast, loopback, virtual",
       {{"eth0", {ipnet("10.0.0.1")}, false},
        {"eth1", {ipnet("10.0.0.2")}, true, false},
        {"wan", {ipnet("10.0.0.3")}, true, true, true},
        {"docker0", {ipnet("172.17.0.1")}},
        {"wlan0", {ipnet("10.0.0.4")}}},
       "wlan0"},
      {"nothing at all", {}, "no suitable network interface found"},
  };
  for (const auto& c : cases) {
    Table t(c.rows);
    EXPECT_EQ(names(pickInterfaces(t.ifaces, t.addrsOf())), c.want) << c.name;
  }
}

TEST(PickInterfaces, AsksForAddressesOnlyOfCandidates) {
  Table t({{"docker0", {ipnet("172.17.0.1")}},
           {"eth0", {ipnet("10.0.0.1")}, false},
           {"eth1", {ipnet("10.0.0.2")}}});
  std::vector<std::string> asked;
  auto r = pickInterfaces(t.ifaces, [&](const Interface& i) {
    asked.push_back(i.Name);
    return t.addrs.at(i.Name);
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(asked, std::vector<std::string>{"eth1"});
}

TEST(Fingerprint, NamesIndexesAndSortedAddresses) {
  Table t({{"Ethernet", {ipnet("fe80::1", 64), ipnet("192.168.1.20")}},
           {"wlan0", {bare("2001:db8:0:0:1:0:0:1")}}});
  t.ifaces[0].Index = 4;
  EXPECT_EQ(fingerprint(t.ifaces, t.addrsOf()),
            "Ethernet#4[192.168.1.20/24,fe80::1/64];wlan0#2[2001:db8::1:0:0:1];");

  Table swapped(
      {{"Ethernet", {ipnet("192.168.1.20"), ipnet("fe80::1", 64)}}, {"wlan0", {bare("2001:db8::1:0:0:1")}}});
  swapped.ifaces[0].Index = 4;
  EXPECT_EQ(fingerprint(swapped.ifaces, swapped.addrsOf()), fingerprint(t.ifaces, t.addrsOf()));

  Table reindexed = swapped;
  reindexed.ifaces[0].Index = 5;
  EXPECT_NE(fingerprint(reindexed.ifaces, reindexed.addrsOf()), fingerprint(t.ifaces, t.addrsOf()));
  EXPECT_EQ(fingerprint({}, t.addrsOf()), "");
}

TEST(AddrText, IPv4DottedIPv6Shortest) {
  EXPECT_EQ(addrText(ipnet("::ffff:10.1.2.3", 120)), "10.1.2.3/120");
  EXPECT_EQ(addrText(bare("2001:0db8:0000:0000:0000:0000:0000:0001")), "2001:db8::1");
  EXPECT_EQ(addrText(bare("2001:db8:0:1:1:1:1:1")), "2001:db8:0:1:1:1:1:1");  // one zero group stays
}

TEST(CanCarryMDNS, ProbesOnlyWhenThereIsIPv4) {
  struct Case {
    const char* name;
    std::vector<testing::Iface> rows;
    std::vector<std::string> joinable;
    bool want;
    std::vector<std::string> tried;
  } cases[] = {
      {"only IPv6: nothing to probe", {{"eth0", {ipnet("2001:db8::1", 64)}}}, {}, true, {}},
      {"only link-local IPv4", {{"eth0", {ipnet("169.254.1.1", 16)}}}, {}, true, {}},
      {"bare IPv4 is not probed for", {{"eth0", {bare("10.0.0.1")}}}, {}, true, {}},
      {"first interface joins", {{"eth0", {ipnet("10.0.0.1")}}, {"wlan0", {}}}, {"eth0"}, true, {"eth0"}},
      {"second interface joins",
       {{"eth0", {ipnet("10.0.0.1")}}, {"wlan0", {}}},
       {"wlan0"},
       true,
       {"eth0", "wlan0"}},
      {"none joins", {{"eth0", {ipnet("10.0.0.1")}}, {"wlan0", {}}}, {}, false, {"eth0", "wlan0"}},
  };
  for (const auto& c : cases) {
    Table t(c.rows);
    std::vector<std::string> tried;
    bool got = canCarryMDNS(t.ifaces, t.addrsOf(), [&](const Interface& i) {
      tried.push_back(i.Name);
      return std::find(c.joinable.begin(), c.joinable.end(), i.Name) != c.joinable.end();
    });
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(tried, c.tried) << c.name;
  }
}

}  // namespace
}  // namespace kavrin::discovery::embedded

namespace kavrin::discovery::embedded {
namespace {

TEST(Watcher, CloseIsRepeatableAndClosesEvents) {
  auto w = newPlatformWatcher();
  ASSERT_TRUE(w) << w.error().message();
  (*w)->Close();
  (*w)->Close();
  while ((*w)->Events().TryRecv()) {
  }
  EXPECT_TRUE((*w)->Events().Closed());
}

}  // namespace
}  // namespace kavrin::discovery::embedded
