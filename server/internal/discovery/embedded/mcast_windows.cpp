// Winsock forms: SO_REUSEADDR shares the port, an IPv4 interface is named by
// its address (its index in 0.0.0.0/8 when it has none), WSARecvMsg tells the interface a
// datagram came in on, and the wake-up is a datagram to a private loopback
// socket that select() watches beside the others.
#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format off
#include <mswsock.h>
#include <iphlpapi.h>
// clang-format on

#include <cstring>
#include <vector>

#include "base/sockwait_windows.h"
#include "server/internal/discovery/embedded/mcast.h"

namespace kavrin::discovery::embedded::mcast {

namespace {

constexpr uint32_t kGroup4 = 0xE00000FB;  // 224.0.0.251
constexpr uint8_t kGroup6[16] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xfb};
constexpr uint16_t kPort = 5353;
constexpr DWORD kHopLimit = 255;

SOCKET sock(Handle h) { return SOCKET(h); }

bool setDword(SOCKET s, int level, int opt, DWORD v) {
  return ::setsockopt(s, level, opt, reinterpret_cast<const char*>(&v), sizeof v) == 0;
}

// WSARecvMsg is reached through a pointer that Winsock hands out for a socket. The static is
// filled once, with the socket of the first call, and later calls get the same result whatever s
// they pass, a null one included.
LPFN_WSARECVMSG recvMsgFn(SOCKET s) {
  static LPFN_WSARECVMSG fn = [s] {
    LPFN_WSARECVMSG f = nullptr;
    GUID id = WSAID_WSARECVMSG;
    DWORD got = 0;
    if (::WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, &f, sizeof f, &got, nullptr,
                   nullptr) != 0)
      return LPFN_WSARECVMSG(nullptr);
    return f;
  }();
  return fn;
}

}  // namespace

// Takes the first IPv4 address listed for the adapter. When the adapter is not found, has no IPv4
// address or the list cannot be read, the index itself is returned: 12 becomes 0.0.0.12. Both
// forms are in network order, so callers must not swap them again.
ULONG ipv4InterfaceAddr(int ifindex) {
  ULONG size = 15 * 1024;
  for (int attempt = 0; attempt < 3; attempt++) {
    std::vector<uint8_t> buf(size);
    auto* list = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data());
    ULONG rc = ::GetAdaptersAddresses(
        AF_INET, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER, nullptr, list,
        &size);
    // On overflow the call has put the size it needs into size, and the next round allocates that
    // much. Adapters can appear between two calls, hence more than one retry.
    if (rc == ERROR_BUFFER_OVERFLOW) continue;
    if (rc != ERROR_SUCCESS) break;
    for (auto* a = list; a; a = a->Next) {
      if (int(a->IfIndex) != ifindex) continue;
      for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
        if (u->Address.lpSockaddr && u->Address.lpSockaddr->sa_family == AF_INET)
          return reinterpret_cast<const sockaddr_in*>(u->Address.lpSockaddr)->sin_addr.s_addr;
      }
    }
    break;
  }
  // An address in 0.0.0.0/8 names the interface by its index.
  return htonl(ULONG(ifindex));
}

Handle open(int family, uint16_t port) {
  // Winsock must be started before the first socket call in the process.
  if (!base::detail::StartWinsock()) return kNone;
  SOCKET s = ::socket(family, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return kNone;
  bool ok = true;
  if (port != 0) ok = setDword(s, SOL_SOCKET, SO_REUSEADDR, TRUE);
  // A datagram's ICMP "port unreachable" would otherwise fail the next receive.
  BOOL off = FALSE;
  // WSAIoctl needs a place for the byte count when no overlapped structure is given. The count is
  // not used, and a failure of this setting does not fail open.
  DWORD got = 0;
  ::WSAIoctl(s, SIO_UDP_CONNRESET, &off, sizeof off, nullptr, 0, &got, nullptr, nullptr);
  if (family == AF_INET) {
    ok = ok && setDword(s, IPPROTO_IP, IP_PKTINFO, TRUE) &&
         setDword(s, IPPROTO_IP, IP_MULTICAST_TTL, kHopLimit) && setDword(s, IPPROTO_IP, IP_TTL, kHopLimit) &&
         setDword(s, IPPROTO_IP, IP_MULTICAST_LOOP, TRUE);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    ok = ok && ::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  } else {
    ok = ok && setDword(s, IPPROTO_IPV6, IPV6_V6ONLY, TRUE) &&
         setDword(s, IPPROTO_IPV6, IPV6_PKTINFO, TRUE) &&
         setDword(s, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, kHopLimit) &&
         setDword(s, IPPROTO_IPV6, IPV6_UNICAST_HOPS, kHopLimit) &&
         setDword(s, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, TRUE);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(port);
    ok = ok && ::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  // receive cannot work without WSARecvMsg, so a socket is not handed out when the function is
  // unavailable.
  if (!ok || !recvMsgFn(s)) {
    ::closesocket(s);
    return kNone;
  }
  // receive passes no flag to avoid blocking, so it relies on this mode to return false when
  // nothing is waiting.
  base::detail::SetNonBlocking(s);
  return Handle(s);
}

void close(Handle& h) {
  if (h != kNone) ::closesocket(sock(h));
  // kNone marks the handle as closed, so closing it again does nothing.
  h = kNone;
}

bool join(Handle h, int family, int ifindex) {
  if (family == AF_INET) {
    ip_mreq req{};
    req.imr_multiaddr.s_addr = htonl(kGroup4);
    req.imr_interface.s_addr = ipv4InterfaceAddr(ifindex);
    return ::setsockopt(sock(h), IPPROTO_IP, IP_ADD_MEMBERSHIP, reinterpret_cast<const char*>(&req),
                        sizeof req) == 0;
  }
  ipv6_mreq req{};
  std::memcpy(&req.ipv6mr_multiaddr, kGroup6, 16);
  req.ipv6mr_interface = ULONG(ifindex);
  return ::setsockopt(sock(h), IPPROTO_IPV6, IPV6_ADD_MEMBERSHIP, reinterpret_cast<const char*>(&req),
                      sizeof req) == 0;
}

void sendGroup(Handle h, int family, int ifindex, std::span<const uint8_t> bytes) {
  SOCKET s = sock(h);
  if (family == AF_INET) {
    // The value is already in network order and goes through setDword unchanged. The choice sticks
    // to the socket, so it is made before each IPv4 group send, and a failure drops the datagram
    // instead of sending it by an earlier interface. The address is looked up afresh each time, so
    // a changed one is picked up at the cost of an adapter query per send.
    if (!setDword(s, IPPROTO_IP, IP_MULTICAST_IF, ipv4InterfaceAddr(ifindex))) return;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kPort);
    to.sin_addr.s_addr = htonl(kGroup4);
    ::sendto(s, reinterpret_cast<const char*>(bytes.data()), int(bytes.size()), 0,
             reinterpret_cast<sockaddr*>(&to), sizeof to);
    return;
  }
  // Unlike the IPv4 option, this one takes the plain index in host order.
  if (!setDword(s, IPPROTO_IPV6, IPV6_MULTICAST_IF, DWORD(ifindex))) return;
  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  to.sin6_port = htons(kPort);
  std::memcpy(&to.sin6_addr, kGroup6, 16);
  to.sin6_scope_id = ULONG(ifindex);
  ::sendto(s, reinterpret_cast<const char*>(bytes.data()), int(bytes.size()), 0,
           reinterpret_cast<sockaddr*>(&to), sizeof to);
}

void sendTo(Handle h, const sockaddr_storage& to, socklen_t toLen, std::span<const uint8_t> bytes) {
  ::sendto(sock(h), reinterpret_cast<const char*>(bytes.data()), int(bytes.size()), 0,
           reinterpret_cast<const sockaddr*>(&to), toLen);
}

bool receive(Handle h, std::span<uint8_t> buf, Received& out) {
  SOCKET s = sock(h);
  LPFN_WSARECVMSG fn = recvMsgFn(s);
  if (!fn) return false;
  WSABUF data{ULONG(buf.size()), reinterpret_cast<char*>(buf.data())};
  // WSARecvMsg writes its control headers here, so the buffer must be aligned for WSACMSGHDR.
  alignas(WSACMSGHDR) char control[256];
  WSAMSG msg{};
  msg.name = reinterpret_cast<sockaddr*>(&out.from);
  msg.namelen = sizeof out.from;
  msg.lpBuffers = &data;
  msg.dwBufferCount = 1;
  msg.Control = WSABUF{sizeof control, control};
  DWORD n = 0;
  if (fn(s, &msg, &n, nullptr, nullptr) != 0) {
    // WSAEMSGSIZE means a datagram was taken but did not fit in buf. It is reported as received
    // with len 0, so a caller that loops until false does not stop there with more datagrams
    // waiting. Other errors, such as nothing waiting, end in false.
    if (::WSAGetLastError() != WSAEMSGSIZE) return false;
    n = 0;  // cut short: dropped
  }
  out.len = (msg.dwFlags & MSG_TRUNC) ? 0 : size_t(n);
  out.fromLen = msg.namelen;
  out.ifindex = 0;
  out.toGroup = true;
  // ifindex and toGroup keep the defaults set above unless packet info for either family is found.
  // The data is copied out with memcpy, which does not depend on its alignment.
  for (WSACMSGHDR* c = WSA_CMSG_FIRSTHDR(&msg); c; c = WSA_CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      IN_PKTINFO pi;
      std::memcpy(&pi, WSA_CMSG_DATA(c), sizeof pi);
      out.ifindex = int(pi.ipi_ifindex);
      out.toGroup = IN_MULTICAST(ntohl(pi.ipi_addr.s_addr));
    } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
      IN6_PKTINFO pi;
      std::memcpy(&pi, WSA_CMSG_DATA(c), sizeof pi);
      out.ifindex = int(pi.ipi6_ifindex);
      out.toGroup = IN6_IS_ADDR_MULTICAST(&pi.ipi6_addr);
    }
  }
  return true;
}

Waker::Waker() {
  // On failure h_ stays kNone, which ok reports.
  if (SOCKET s = base::detail::SelfConnectedLoopbackSocket(); s != INVALID_SOCKET) h_ = Handle(s);
}
Waker::~Waker() { close(h_); }
void Waker::wake() {
  // The socket is connected to itself, so the byte sent here makes it readable to select.
  const char one = 1;
  ::send(sock(h_), &one, 1, 0);
}
void Waker::drain() {
  char b[16];
  // Each wake is a datagram of its own and one recv takes just one, so the loop runs until none is
  // left. It ends only if the socket is non-blocking; on a blocking one the last recv would wait.
  while (::recv(sock(h_), b, sizeof b, 0) > 0) {
  }
}

bool waitReadable(std::span<const Handle> hs, int timeoutMs, std::span<bool> ready) {
  // A Winsock fd_set is a list of at most FD_SETSIZE sockets, and FD_SET leaves out those beyond
  // that. select refuses an empty set, so if all entries are kNone the result is false rather than
  // a sleep.
  fd_set set;
  FD_ZERO(&set);
  for (Handle h : hs) {
    if (h != kNone) FD_SET(sock(h), &set);
  }
  // Splits milliseconds into seconds and microseconds: 1500 gives 1 and 500000. A negative timeout
  // passes a null pointer instead, which waits without limit.
  timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  int n = ::select(0, &set, nullptr, nullptr, timeoutMs < 0 ? nullptr : &tv);
  if (n == SOCKET_ERROR) return false;
  // select leaves only the readable sockets in the set, so after a timeout each entry of ready is
  // false. ready must be at least as long as hs.
  for (size_t i = 0; i < hs.size(); i++) ready[i] = hs[i] != kNone && FD_ISSET(sock(hs[i]), &set);
  return true;
}

}  // namespace kavrin::discovery::embedded::mcast
