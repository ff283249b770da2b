#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/fdwait_linux.h"
#include "base/net.h"

namespace base {

namespace {

const std::array<uint8_t, 12> kV4InV6Prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

}  // namespace

NetAddr::NetAddr(const sockaddr* sa, socklen_t len) {
  if (len > 0 && static_cast<size_t>(len) <= sizeof ss_ &&
      (sa->sa_family == AF_INET || sa->sa_family == AF_INET6)) {
    std::memcpy(&ss_, sa, len);
    len_ = len;
  }
}

NetAddr NetAddr::IPv4(std::array<uint8_t, 4> ip, uint16_t port) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  std::memcpy(&sin.sin_addr, ip.data(), 4);
  return NetAddr(reinterpret_cast<const sockaddr*>(&sin), sizeof sin);
}

NetAddr NetAddr::IPv6(std::array<uint8_t, 16> ip, uint16_t port) {
  sockaddr_in6 sin6{};
  sin6.sin6_family = AF_INET6;
  sin6.sin6_port = htons(port);
  std::memcpy(&sin6.sin6_addr, ip.data(), 16);
  return NetAddr(reinterpret_cast<const sockaddr*>(&sin6), sizeof sin6);
}

Result<NetAddr> NetAddr::Parse(std::string_view hostPort) {
  auto bad = [&](std::string_view why) {
    return Fail(fmt::format("address {}: {}", hostPort, why));
  };
  size_t colon = hostPort.rfind(':');
  if (colon == std::string_view::npos) return bad("missing port in address");
  std::string host(hostPort.substr(0, colon));
  std::string_view portText = hostPort.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return bad("missing ']' in address");
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return bad("too many colons in address");
  }
  if (portText.empty() || portText.size() > 5) return bad("invalid port");
  unsigned port = 0;
  for (char c : portText) {
    if (c < '0' || c > '9') return bad("invalid port");
    port = port * 10 + unsigned(c - '0');
  }
  if (port > 65535) return bad("invalid port");

  std::string zone;
  if (size_t pct = host.find('%'); pct != std::string::npos) {
    zone = host.substr(pct + 1);
    host.resize(pct);
  }
  in_addr a4{};
  if (zone.empty() && inet_pton(AF_INET, host.c_str(), &a4) == 1) {
    std::array<uint8_t, 4> ip;
    std::memcpy(ip.data(), &a4, 4);
    return IPv4(ip, uint16_t(port));
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, host.c_str(), &a6) == 1) {
    std::array<uint8_t, 16> ip;
    std::memcpy(ip.data(), &a6, 16);
    NetAddr out = IPv6(ip, uint16_t(port));
    if (!zone.empty()) {
      unsigned idx = if_nametoindex(zone.c_str());
      if (idx == 0) {
        // A numeric zone is an interface index.
        char* end = nullptr;
        unsigned long v = std::strtoul(zone.c_str(), &end, 10);
        if (end == nullptr || *end != '\0') return bad("unknown zone");
        idx = unsigned(v);
      }
      reinterpret_cast<sockaddr_in6*>(&out.ss_)->sin6_scope_id = idx;
    }
    return out;
  }
  return bad("invalid IP address");
}

bool NetAddr::is4() const { return len_ != 0 && ss_.ss_family == AF_INET; }

bool NetAddr::is4or4in6() const {
  if (is4()) return true;
  if (len_ == 0) return false;
  auto ip = ip16();
  return std::equal(kV4InV6Prefix.begin(), kV4InV6Prefix.end(), ip.begin());
}

std::array<uint8_t, 4> NetAddr::ip4() const {
  auto ip = ip16();
  return {ip[12], ip[13], ip[14], ip[15]};
}

std::array<uint8_t, 16> NetAddr::ip16() const {
  std::array<uint8_t, 16> out{};
  if (is4()) {
    std::copy(kV4InV6Prefix.begin(), kV4InV6Prefix.end(), out.begin());
    std::memcpy(out.data() + 12, &reinterpret_cast<const sockaddr_in*>(&ss_)->sin_addr, 4);
  } else if (len_ != 0) {
    std::memcpy(out.data(), &reinterpret_cast<const sockaddr_in6*>(&ss_)->sin6_addr, 16);
  }
  return out;
}

uint16_t NetAddr::port() const {
  if (is4()) return ntohs(reinterpret_cast<const sockaddr_in*>(&ss_)->sin_port);
  if (len_ != 0) return ntohs(reinterpret_cast<const sockaddr_in6*>(&ss_)->sin6_port);
  return 0;
}

std::string NetAddr::IPString() const {
  char buf[INET6_ADDRSTRLEN + IF_NAMESIZE + 2] = {};
  if (is4()) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&ss_)->sin_addr, buf, sizeof buf);
    return buf;
  }
  if (len_ == 0) return "";
  const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&ss_);
  inet_ntop(AF_INET6, &sin6->sin6_addr, buf, sizeof buf);
  std::string out = buf;
  if (sin6->sin6_scope_id != 0) {
    char name[IF_NAMESIZE] = {};
    out += '%';
    out += if_indextoname(sin6->sin6_scope_id, name) ? std::string(name) : std::to_string(sin6->sin6_scope_id);
  }
  return out;
}

std::string NetAddr::String() const {
  if (len_ == 0) return "<nil>";
  if (is4()) return IPString() + ":" + std::to_string(port());
  return "[" + IPString() + "]:" + std::to_string(port());
}

bool operator==(const NetAddr& a, const NetAddr& b) {
  if (a.len_ != b.len_) return false;
  if (a.len_ == 0) return true;
  if (a.ss_.ss_family != b.ss_.ss_family) return false;
  if (a.port() != b.port() || a.ip16() != b.ip16()) return false;
  if (!a.is4()) {
    return reinterpret_cast<const sockaddr_in6*>(&a.ss_)->sin6_scope_id ==
           reinterpret_cast<const sockaddr_in6*>(&b.ss_)->sin6_scope_id;
  }
  return true;
}

// ---- UDPConn ----

struct UDPConn::Impl {
  int fd = -1;
  detail::FdWaiter waiter;  // Close and SetReadDeadline wake blocked readers through it
  std::mutex mu;
  std::optional<SteadyTime> deadline;  // guarded by mu

  ~Impl() {
    if (fd >= 0) ::close(fd);
  }
};

UDPConn::UDPConn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
UDPConn::~UDPConn() { Close(); }

namespace {

Result<std::unique_ptr<UDPConn>> bindSocket(const NetAddr& local, bool dualStack,
                                            std::unique_ptr<UDPConn> (*make)(int fd)) {
  int family = local.is4() ? AF_INET : AF_INET6;
  int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Fail(FromErrno("socket", errno));
  if (family == AF_INET6) {
    int v6only = dualStack ? 0 : 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
  }
  if (::bind(fd, local.sockaddrPtr(), local.sockaddrLen()) != 0) {
    int e = errno;
    ::close(fd);
    return Fail(FromErrno(fmt::format("bind {}", local.String()), e));
  }
  return make(fd);
}

}  // namespace

std::unique_ptr<UDPConn> UDPConn::wrap(int fd) {
  auto impl = std::make_unique<Impl>();
  impl->fd = fd;
  return std::unique_ptr<UDPConn>(new UDPConn(std::move(impl)));
}

Result<std::unique_ptr<UDPConn>> UDPConn::Listen(uint16_t port) {
  auto conn = bindSocket(NetAddr::IPv6({}, port), true, &UDPConn::wrap);
  if (!conn && HasCode(conn.error(), EAFNOSUPPORT)) {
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
  for (;;) {
    auto ready = s.waiter.Wait(s.fd, POLLIN, [&] {
      std::lock_guard lock(s.mu);
      return s.deadline;
    });
    if (!ready) return Fail(Wrap("read udp", ready.error()));
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ssize_t got = ::recvfrom(s.fd, buf.data(), buf.size(), MSG_TRUNC, reinterpret_cast<sockaddr*>(&ss), &len);
    if (got < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      // ICMP errors from earlier sends surface here on Linux; they are not the reader's concern.
      if (errno == ECONNREFUSED || errno == EHOSTUNREACH || errno == ENETUNREACH) continue;
      return Fail(FromErrno("read udp", errno));
    }
    from = NetAddr(reinterpret_cast<const sockaddr*>(&ss), len);
    return std::min(size_t(got), buf.size());
  }
}

Result<size_t> UDPConn::WriteTo(ByteView data, const NetAddr& to) {
  Impl& s = *impl_;
  if (s.waiter.Closed()) return Fail(Wrap("write udp", Error(ErrClosed)));
  NetAddr dest = to;
  // A dual-stack socket speaks to IPv4 peers through mapped addresses.
  if (to.is4() && LocalAddr().valid() && !LocalAddr().is4()) {
    dest = NetAddr::IPv6(to.ip16(), to.port());
  }
  for (;;) {
    ssize_t n = ::sendto(s.fd, data.data(), data.size(), MSG_NOSIGNAL, dest.sockaddrPtr(), dest.sockaddrLen());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // The send buffer is full: wait for room, as a blocking socket would.
        auto ready = s.waiter.Wait(s.fd, POLLOUT, [] { return std::optional<SteadyTime>(); });
        if (!ready) return Fail(Wrap("write udp", ready.error()));
        continue;
      }
      return Fail(FromErrno(fmt::format("write udp {}", to.String()), errno));
    }
    return size_t(n);
  }
}

void UDPConn::Close() { impl_->waiter.Close(); }

NetAddr UDPConn::LocalAddr() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(impl_->fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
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
