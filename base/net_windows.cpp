#include <winsock2.h>
#include <mswsock.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "base/callgate.h"
#include "base/net.h"
#include "base/sockwait_windows.h"
#include "base/winerror_windows.h"

namespace base {

// ---- UDPConn ----

struct UDPConn::Impl {
  SOCKET s = INVALID_SOCKET;
  detail::SockWaiter waiter;  // Close and SetReadDeadline wake blocked readers through it
  std::mutex mu;
  std::optional<SteadyTime> deadline;  // guarded by mu
  detail::CallGate gate;  // calls inside the socket; Close releases the port once they have left

  // The socket's address family, read on first need (0 until then): it never
  // changes, and every datagram to an IPv4 peer asks for it.
  std::atomic<int> family{0};

  bool isIPv6() {
    int f = family.load(std::memory_order_relaxed);
    if (f == 0) {
      sockaddr_storage ss{};
      int len = sizeof ss;
      if (::getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return false;
      f = ss.ss_family;
      family.store(f, std::memory_order_relaxed);
    }
    return f == AF_INET6;
  }

  ~Impl() {
    if (s != INVALID_SOCKET && !gate.Released()) ::closesocket(s);
  }
};

UDPConn::UDPConn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
UDPConn::~UDPConn() { Close(); }

namespace {

Result<std::unique_ptr<UDPConn>> bindSocket(const NetAddr& local, bool dualStack,
                                            std::unique_ptr<UDPConn> (*make)(int fd)) {
  if (!detail::StartWinsock()) return Fail("WSAStartup failed");
  int family = local.is4() ? AF_INET : AF_INET6;
  SOCKET s = ::socket(family, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return Fail(detail::SocketError("socket"));
  ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  if (family == AF_INET6) {
    DWORD v6only = dualStack ? 0 : 1;
    ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&v6only), sizeof v6only);
  }
  // Without this, an ICMP "port unreachable" for an earlier send fails the
  // next receive; a datagram socket's reader has no use for that.
  BOOL reportReset = FALSE;
  DWORD returned = 0;
  ::WSAIoctl(s, SIO_UDP_CONNRESET, &reportReset, sizeof reportReset, nullptr, 0, &returned, nullptr, nullptr);
  // Another socket may not take over the port (Windows lets it by default).
  BOOL exclusive = TRUE;
  ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
  if (::bind(s, local.sockaddrPtr(), local.sockaddrLen()) != 0) {
    Error err = detail::SocketError(fmt::format("bind {}", local.String()));
    ::closesocket(s);
    return Fail(err);
  }
  detail::SetNonBlocking(s);
  // Winsock's handles fit in an int (they are kernel handle values).
  return make(int(s));
}

bool isTransient(int e) {
  // Resets and unreachables are ICMP news of earlier sends, not the reader's concern.
  return e == WSAEWOULDBLOCK || e == WSAEINTR || e == WSAECONNRESET || e == WSAENETRESET || e == WSAEHOSTUNREACH ||
         e == WSAENETUNREACH;
}

}  // namespace

std::unique_ptr<UDPConn> UDPConn::wrap(int fd) {
  auto impl = std::make_unique<Impl>();
  impl->s = SOCKET(fd);
  return std::unique_ptr<UDPConn>(new UDPConn(std::move(impl)));
}

Result<std::unique_ptr<UDPConn>> UDPConn::Listen(uint16_t port) {
  auto conn = bindSocket(NetAddr::IPv6({}, port), true, &UDPConn::wrap);
  if (!conn && HasCode(conn.error(), WSAEAFNOSUPPORT)) {
    conn = bindSocket(NetAddr::IPv4({}, port), false, &UDPConn::wrap);
  }
  if (!conn) return Fail(Wrap("listen UDP", conn.error()));
  return conn;
}

Result<std::unique_ptr<UDPConn>> UDPConn::Bind(const NetAddr& local) {
  auto conn = bindSocket(local, false, &UDPConn::wrap);
  if (!conn) return Fail(Wrap("listen UDP", conn.error()));
  return conn;
}

Result<size_t> UDPConn::ReadFrom(std::span<uint8_t> buf, NetAddr& from) {
  Impl& s = *impl_;
  detail::CallGate::Use use(s.gate);
  if (!use.ok) return Fail(Wrap("read udp", Error(ErrClosed)));
  for (;;) {
    auto ready = s.waiter.Wait(s.s, false, [&] {
      std::lock_guard lock(s.mu);
      return s.deadline;
    });
    if (!ready) return Fail(Wrap("read udp", ready.error()));
    sockaddr_storage ss{};
    int len = sizeof ss;
    int want = int(std::min<size_t>(buf.size(), size_t(INT32_MAX)));
    int got = ::recvfrom(s.s, reinterpret_cast<char*>(buf.data()), want, 0, reinterpret_cast<sockaddr*>(&ss), &len);
    if (got == SOCKET_ERROR) {
      int e = WSAGetLastError();
      // A datagram longer than the buffer arrives cut, as the contract says.
      if (e == WSAEMSGSIZE) {
        from = NetAddr(reinterpret_cast<const sockaddr*>(&ss), len);
        return buf.size();
      }
      if (isTransient(e)) continue;
      return Fail(FromWinError("read udp", uint32_t(e)));
    }
    from = NetAddr(reinterpret_cast<const sockaddr*>(&ss), len);
    return size_t(got);
  }
}

Result<size_t> UDPConn::WriteTo(ByteView data, const NetAddr& to) {
  Impl& s = *impl_;
  detail::CallGate::Use use(s.gate);
  if (!use.ok) return Fail(Wrap("write udp", Error(ErrClosed)));
  if (s.waiter.Closed()) return Fail(Wrap("write udp", Error(ErrClosed)));
  NetAddr dest = to;
  // A dual-stack socket speaks to IPv4 peers through mapped addresses.
  if (to.is4() && s.isIPv6()) {
    dest = NetAddr::IPv6(to.ip16(), to.port());
  }
  for (;;) {
    int n = ::sendto(s.s, reinterpret_cast<const char*>(data.data()), int(data.size()), 0, dest.sockaddrPtr(),
                     dest.sockaddrLen());
    if (n == SOCKET_ERROR) {
      int e = WSAGetLastError();
      if (e == WSAEINTR) continue;
      if (e == WSAEWOULDBLOCK) {
        // The send buffer is full. A datagram socket may lose datagrams, and
        // a writer must never wait here: the DTLS sessions write under the
        // lock their reading tasks need.
        return Fail(Wrap(fmt::format("write udp {}", to.String()), Error(ErrBufferFull)));
      }
      return Fail(FromWinError(fmt::format("write udp {}", to.String()), uint32_t(e)));
    }
    return size_t(n);
  }
}

// Wakes every call inside the socket, waits for them to leave, and closes the
// socket so that the port is free again at once.
void UDPConn::Close() {
  Impl& s = *impl_;
  s.waiter.Close();
  s.gate.Release([&] {
    if (s.s != INVALID_SOCKET) ::closesocket(s.s);
  });
}

NetAddr UDPConn::LocalAddr() const {
  detail::CallGate::Use use(impl_->gate);
  if (!use.ok) return {};
  sockaddr_storage ss{};
  int len = sizeof ss;
  if (::getsockname(impl_->s, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return NetAddr(reinterpret_cast<const sockaddr*>(&ss), len);
}

void UDPConn::SetReadDeadline(std::optional<SteadyTime> deadline) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->deadline = deadline;
  }
  // A blocked reader must see the new deadline now, as sockets do.
  impl_->waiter.Kick();
}

}  // namespace base
