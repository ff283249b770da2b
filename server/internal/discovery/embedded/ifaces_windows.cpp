// winsock2.h comes first: iphlpapi.h needs its types.
#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format off
#include <iphlpapi.h>
// clang-format on

#include "base/sockwait_windows.h"
#include "server/internal/discovery/embedded/ifaces.h"
#include "server/internal/discovery/embedded/mcast.h"

namespace kavrin::discovery::embedded {

// Tries the join on a throwaway socket. Closing the socket ends the membership, so the result only
// tells whether this interface accepts the group, and a caller that wants to receive must join on
// its own socket. False also covers a failed Winsock start or socket.
bool joinMDNSGroup(const Interface& iface) {
  if (!base::detail::StartWinsock()) return false;
  SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return false;
  ip_mreq req{};
  req.imr_multiaddr.s_addr = htonl(0xE00000FB);  // 224.0.0.251
  req.imr_interface.s_addr = mcast::ipv4InterfaceAddr(iface.Index);
  bool ok =
      ::setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, reinterpret_cast<const char*>(&req), sizeof req) == 0;
  ::closesocket(s);
  return ok;
}

}  // namespace kavrin::discovery::embedded
