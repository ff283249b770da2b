/*
 * Checks the interface rules with tables of names and addresses, most of them run through the same
 * functions the responder's choice rests on. Fake tables and lambdas stand in for the system's
 * lists and for the group join, and some of them record which interfaces were asked about, so that
 * order and early stopping are checked as well as results. Only the watcher test at the end uses
 * the platform's real facility.
 */
#include "server/internal/discovery/embedded/ifaces.h"

#include <gtest/gtest.h>

#include "server/internal/discovery/embedded/testing.h"

namespace kavrin::discovery::embedded {
namespace {

using testing::bare;
using testing::ipnet;
using testing::Table;

// The three classifiers are checked independently for each name. "vEthernet (WSL)" is not wired
// because its lower-case form starts with "v", and "Loopback Pseudo-Interface 1" misses the
// case-sensitive prefix "lo" but contains the fragment "loopback".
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

#if !defined(_WIN32)
// The Linux prefixes are compiled into isVirtual only outside Windows, hence the same condition
// around this test. "br0" stays usable because the prefix is "br-", with the dash.
TEST(Names, LinuxVirtualInterfacesAreNotAdvertisedOn) {
  struct Case {
    std::string_view name;
    bool isVirtual;
  } cases[] = {
      {"wg0", true},       {"vboxnet0", true},     {"vmnet8", true},     {"lxcbr0", true},
      {"lxdbr0", true},    {"incusbr0", true},     {"podman0", true},    {"cni0", true},
      {"flannel.1", true}, {"cali0123abcd", true}, {"tailscale0", true}, {"virbr0", true},
      {"docker0", true},   {"br-1a2b3c", true},    {"veth1234", true},   {"cilium_host", true},
      {"weave", true},     {"vxlan.calico", true}, {"kube-ipvs0", true}, {"macvtap0", true},
      {"vnet3", true},     {"zt5u4y6abc", true},   {"tun0", true},       {"tap0", true},
      {"eth0", false},     {"enp3s0", false},      {"wlp2s0", false},    {"wlan0", false},
      {"br0", false},  // a bridge someone made for the LAN
      {"bond0", false},    {"usb0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isVirtual(c.name), c.isVirtual);
  }
  // None of them is chosen, however real its address looks.
  std::vector<Interface> ifaces;
  int index = 1;
  for (const auto& c : cases) {
    if (!c.isVirtual) continue;
    ifaces.push_back(Interface{std::string(c.name), true, true, index++, false});
  }
  // Each interface gets the same private address, which counts as routable, so a missing address
  // cannot be the reason for the refusal.
  auto picked =
      pickInterfaces(ifaces, [](const Interface&) { return std::vector<Addr>{ipnet("192.168.1.20")}; });
  ASSERT_FALSE(picked);
  EXPECT_EQ(picked.error().message(), kNoSuitableInterface);
}
#endif

TEST(OnLink, DirectQueriesOnlyFromTheLink) {
  const std::vector<Addr> lan = {ipnet("192.168.1.20", 24), ipnet("2001:db8:1::20", 64),
                                 ipnet("fe80::20", 64)};
  const std::vector<Addr> narrow = {ipnet("10.1.2.3", 30), bare("203.0.113.9")};
  // Uses ipnet only to parse the text; the prefix length is dropped, since a source address has
  // none.
  auto at = [](std::string_view ip) { return ipnet(ip).ip; };
  struct Case {
    const char* name;
    const std::vector<Addr>* addrs;
    std::string_view source;
    bool toGroup;
    bool answered;
  } cases[] = {
      {"same IPv4 network", &lan, "192.168.1.77", false, true},
      {"another IPv4 network", &lan, "192.168.2.77", false, false},
      {"public IPv4", &lan, "198.51.100.4", false, false},
      {"same IPv6 prefix", &lan, "2001:db8:1::99", false, true},
      {"another IPv6 prefix", &lan, "2001:db8:2::99", false, false},
      {"IPv6 link-local", &lan, "fe80::1234", false, true},
      {"IPv4-mapped on the network", &lan, "::ffff:192.168.1.5", false, true},
      {"IPv4-mapped elsewhere", &lan, "::ffff:8.8.8.8", false, false},
      {"inside a /30", &narrow, "10.1.2.2", false, true},
      {"just past a /30", &narrow, "10.1.2.4", false, false},
      {"a bare address gives no network", &narrow, "203.0.113.10", false, false},
      {"sent to the group from anywhere", &lan, "198.51.100.4", true, true},
      {"no IPv6 network at all", &narrow, "2001:db8::1", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(answersQueryFrom(c.toGroup, at(c.source), *c.addrs), c.answered);
  }
  // A default-constructed address is invalid and is refused before its family or bytes are looked
  // at.
  EXPECT_FALSE(onLink(base::NetAddr(), lan));
}

// One routable address is enough, and a list without one gives false, the empty list included. The
// last row holds an address that would pass on its own, so only its kind can make it fail.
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

// Gives either the joined names or the error message, so one `want` string can express both
// outcomes of pickInterfaces.
std::string names(const base::Result<std::vector<Interface>>& r) {
  if (!r) return r.error().message();
  std::string out;
  for (const auto& i : *r) out += (out.empty() ? "" : ",") + i.Name;
  return out;
}

// In the first case the wired group collects enp0s1 and eth1, the wireless one wlan0 and Wi-Fi,
// and bond0 falls to the rest; inside each group the listed order survives. In the filter case
// every row but wlan0 has a routable address and still fails, each for a different reason.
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

// Reading addresses may mean a system call, so interfaces already ruled out must not cost one:
// docker0 falls to its name and eth0 to being down, which leaves eth1.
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
  // The IPv6 address is listed first on purpose: sorted as text, "192..." comes before "fe80...".
  // An ipnet without a length gets /24 here, and the bare address is written without any.
  Table t({{"Ethernet", {ipnet("fe80::1", 64), ipnet("192.168.1.20")}},
           {"wlan0", {bare("2001:db8:0:0:1:0:0:1")}}});
  t.ifaces[0].Index = 4;
  EXPECT_EQ(fingerprint(t.ifaces, t.addrsOf()),
            "Ethernet#4[192.168.1.20/24,fe80::1/64];wlan0#2[2001:db8::1:0:0:1];");

  // The same state with the addresses in the other order and the IPv6 one spelled differently, so
  // the text must come out identical.
  Table swapped(
      {{"Ethernet", {ipnet("192.168.1.20"), ipnet("fe80::1", 64)}}, {"wlan0", {bare("2001:db8::1:0:0:1")}}});
  swapped.ifaces[0].Index = 4;
  EXPECT_EQ(fingerprint(swapped.ifaces, swapped.addrsOf()), fingerprint(t.ifaces, t.addrsOf()));

  // Only the index differs. An interface that was removed and created again can return with the
  // same name and addresses, and that has to count as a change.
  Table reindexed = swapped;
  reindexed.ifaces[0].Index = 5;
  EXPECT_NE(fingerprint(reindexed.ifaces, reindexed.addrsOf()), fingerprint(t.ifaces, t.addrsOf()));
  EXPECT_EQ(fingerprint({}, t.addrsOf()), "");
}

// A mapped address is written in dotted form but keeps the prefix length it was stored with, here
// 120 and not the IPv4 equivalent of 24.
TEST(AddrText, IPv4DottedIPv6Shortest) {
  EXPECT_EQ(addrText(ipnet("::ffff:10.1.2.3", 120)), "10.1.2.3/120");
  EXPECT_EQ(addrText(bare("2001:0db8:0000:0000:0000:0000:0000:0001")), "2001:db8::1");
  EXPECT_EQ(addrText(bare("2001:db8:0:1:1:1:1:1")), "2001:db8:0:1:1:1:1:1");  // one zero group stays
}

// `joinable` names the interfaces on which the fake join succeeds, and `tried` is the exact order
// of attempts expected. An empty `tried` with a true result means the answer came without probing.
// wlan0 has no address and is still tried, because IPv4 is looked for across the whole list, not
// per interface.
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
      // A true result ends the probing, which is why wlan0 is missing from `tried` when eth0
      // joins.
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

// Runs the real platform watcher, so it needs a system that lets one be opened. The second Close
// has to return as quietly as the first.
TEST(Watcher, CloseIsRepeatableAndClosesEvents) {
  auto w = newPlatformWatcher();
  ASSERT_TRUE(w) << w.error().message();
  (*w)->Close();
  (*w)->Close();
  // A real address change during the test may have left a signal pending, so the channel is
  // emptied before its closed state is checked.
  while ((*w)->Events().TryRecv()) {
  }
  EXPECT_TRUE((*w)->Events().Closed());
}

}  // namespace
}  // namespace kavrin::discovery::embedded
