// winsock2.h comes first: iphlpapi.h needs its types.
#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format off
#include <iphlpapi.h>
// clang-format on

#include <vector>

#include "base/widetext_windows.h"
#include "server/internal/net/localaddr.h"

namespace kavrin::net {

namespace {

// The adapter list with unicast addresses; the buffer is grown as the
// system asks.
base::Result<std::vector<uint8_t>> adapters() {
  // The first guess at the size. On ERROR_BUFFER_OVERFLOW the call writes the size it needs into
  // this variable, and the next round allocates that much. The adapter list can grow between two
  // calls, hence a loop rather than one retry, and the limit of three keeps it from going on
  // without end.
  ULONG size = 15 * 1024;
  for (int attempt = 0; attempt < 3; attempt++) {
    std::vector<uint8_t> buf(size);
    ULONG rc = ::GetAdaptersAddresses(
        AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER, nullptr,
        reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
    if (rc == ERROR_SUCCESS) return buf;
    if (rc == ERROR_NO_DATA) return std::vector<uint8_t>{};  // no adapters at all
    if (rc != ERROR_BUFFER_OVERFLOW) return base::Fail(base::Errorf("GetAdaptersAddresses: error {}", rc));
  }
  return base::Fail("GetAdaptersAddresses: buffer keeps growing");
}

// Calls f for each adapter in the system's order. The adapter and all it points to lie inside buf,
// which is gone when this returns, so f must copy whatever it keeps. An empty buffer means no
// adapters: that is success, with f never called.
template <typename F>
base::Result<void> eachAdapter(F f) {
  auto buf = adapters();
  if (!buf) return base::Fail(buf.error());
  if (buf->empty()) return base::Ok();
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf->data()); a; a = a->Next) f(*a);
  return base::Ok();
}

// The name is also the key by which systemAddrs finds the adapter again, so both functions must
// get it from here.
std::string nameOf(const IP_ADAPTER_ADDRESSES& a) {
  return a.FriendlyName ? base::FromWide(a.FriendlyName) : std::string();
}

}  // namespace

base::Result<std::vector<Interface>> systemInterfaces() {
  std::vector<Interface> out;
  auto r = eachAdapter([&](const IP_ADAPTER_ADDRESSES& a) {
    Interface i;
    i.Name = nameOf(a);
    i.Up = a.OperStatus == IfOperStatusUp;
    // The system's flag is the negative one: multicast counts as present unless the adapter says
    // it has none.
    i.Multicast = (a.Flags & IP_ADAPTER_NO_MULTICAST) == 0;
    // IfIndex is the IPv4 index and is 0 when IPv4 is not available on the adapter; the IPv6 index
    // then stands in.
    i.Index = int(a.IfIndex != 0 ? a.IfIndex : a.Ipv6IfIndex);
    i.Loopback = a.IfType == IF_TYPE_SOFTWARE_LOOPBACK;
    out.push_back(std::move(i));
  });
  if (!r) return base::Fail(r.error());
  return out;
}

// Reads the adapters again and matches by name. A name no longer in the list gives an empty
// result, not an error.
base::Result<std::vector<Addr>> systemAddrs(const Interface& iface) {
  std::vector<Addr> out;
  auto r = eachAdapter([&](const IP_ADAPTER_ADDRESSES& a) {
    if (nameOf(a) != iface.Name) return;
    for (auto* u = a.FirstUnicastAddress; u; u = u->Next) {
      const SOCKET_ADDRESS& sa = u->Address;
      if (!sa.lpSockaddr) continue;
      base::NetAddr ip(sa.lpSockaddr, sa.iSockaddrLength);
      // Keeps the address bytes only: port 0 and no IPv6 zone.
      ip = ip.is4() ? base::NetAddr::IPv4(ip.ip4(), 0) : base::NetAddr::IPv6(ip.ip16(), 0);
      out.push_back({Addr::Kind::IPNet, ip, int(u->OnLinkPrefixLength)});
    }
  });
  if (!r) return base::Fail(r.error());
  return out;
}

}  // namespace kavrin::net
