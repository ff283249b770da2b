// Which network interfaces the built-in responder answers on, a fingerprint
// that tells a real change of them from a mere notification, a probe of
// whether they can carry IPv4 multicast DNS yet, and the watcher of the
// computer's address changes.
//
// The choice is a set of pure functions over an interface list and an
// address source, so it runs the same on the system's lists and on tests'
// tables. Nothing here keeps state but the watcher.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.h"
#include "base/error.h"
#include "base/net.h"
#include "server/internal/net/localaddr.h"

namespace kavrin::discovery::embedded {

// Name prefixes of virtual interfaces, compared exactly as written.
inline constexpr std::string_view virtualPrefixes[] = {"lo", "docker", "br-", "veth",
                                                       "zt", "tun",    "tap", "virbr"};
// On Linux also the names that VPNs, virtual machines, containers and their
// bridges give their interfaces, compared as written too.
inline constexpr std::string_view linuxVirtualPrefixes[] = {
    "wg",   "vboxnet",   "vmnet",  "lxcbr", "lxdbr", "incusbr", "podman", "cni",     "flannel",
    "cali", "tailscale", "cilium", "weave", "vxlan", "kube-",   "nebula", "macvtap", "vnet"};
// Fragments of virtual interfaces' names, looked for in the lower-case name.
inline constexpr std::string_view virtualSubstrings[] = {"vethernet",   "vmware",    "virtualbox", "hyper-v",
                                                         "zerotier",    "tailscale", "wireguard",  "openvpn",
                                                         "tap-windows", "loopback"};

// Interfaces and their addresses as the system lists them (the pairing
// address reads the same lists).
using Interface = net::Interface;
using Addr = net::Addr;

using AddrsOf = std::function<std::vector<Addr>(const Interface&)>;

bool isVirtual(std::string_view name);
bool isEthernet(std::string_view name);
bool isWireless(std::string_view name);

bool hasRoutableAddr(const std::vector<Addr>& addrs);

inline constexpr std::string_view kNoSuitableInterface = "no suitable network interface found";

// The up, multicast-capable, physical interfaces with a routable address:
// wired first, then wireless, then the others, each in the system's order.
base::Result<std::vector<Interface>> pickInterfaces(const std::vector<Interface>& ifaces,
                                                    const AddrsOf& addrsOf);

// Whether `source` lies on the link of an interface with `addrs`: an IPv6
// link-local address, or one inside a network of the interface's own family.
bool onLink(const base::NetAddr& source, const std::vector<Addr>& addrs);
// Whether a query that arrived on an interface with `addrs` is answered: one
// sent to the mDNS group always (it cannot have come from off the link), one
// sent straight to this computer only from a querier on the link.
bool answersQueryFrom(bool toGroup, const base::NetAddr& source, const std::vector<Addr>& addrs);

// "name#index[addr/prefix,...];" per interface, addresses sorted.
std::string fingerprint(const std::vector<Interface>& ifaces, const AddrsOf& addrsOf);

// The text form of an address as fingerprints write it (IPv4 dotted, IPv6 as RFC 5952).
std::string addrText(const Addr& a);

// Whether the interfaces can carry IPv4 mDNS: true when there is no IPv4
// address to probe for, else whether `joins` can join the group on one of
// them (in order, stopping at the first success).
using JoinGroup = std::function<bool(const Interface&)>;
bool canCarryMDNS(const std::vector<Interface>& ifaces, const AddrsOf& addrsOf, const JoinGroup& joins);
bool canCarryMDNS(const std::vector<Interface>& ifaces, const AddrsOf& addrsOf);

// The system's facilities.
base::Result<std::vector<Interface>> systemInterfaces();
// An interface's addresses; empty when they cannot be read.
std::vector<Addr> systemAddrs(const Interface& iface);
// Opens an IPv4 UDP socket that joins 224.0.0.251 on the interface, and closes it.
bool joinMDNSGroup(const Interface& iface);

struct Unit {};

// An address-change watcher. Events() carries one signal per observed
// change, with room for one pending signal, and is closed when the watcher
// ends. Close() ends the watching and returns once it has ended; repeatable.
class netWatcher {
 public:
  virtual ~netWatcher() = default;
  virtual base::Chan<Unit>& Events() = 0;
  virtual void Close() = 0;
};

base::Result<std::unique_ptr<netWatcher>> newPlatformWatcher();

}  // namespace kavrin::discovery::embedded
