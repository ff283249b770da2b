#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "base/callgate.h"
#include "base/fdwait_linux.h"
#include "base/net.h"

namespace base {

// ---- UDPConn ----

struct UDPConn::Impl {
  int fd = -1;
  detail::FdWaiter waiter;  // Close and SetReadDeadline wake blocked readers through it
  std::mutex mu;
  std::optional<SteadyTime> deadline;  // guarded by mu
  detail::CallGate gate;  // calls inside the socket; Close releases the port once they have left

  // The socket's address family, read on first need (0 until then): it never
  // changes, and every datagram to an IPv4 peer asks for it.
  std::atomic<int> family{0};

  // A listening socket takes the datagrams that wait in batches, one system
  // call for up to kBatch of them, and hands them out one per ReadFrom: a
  // busy port costs one call per batch instead of two per datagram. Each
  // slot holds the largest datagram, in memory only touched as far as one
  // is long.
  struct batch {
    static constexpr size_t kBatch = 32;
    static constexpr size_t kSlot = 65536;
    std::unique_ptr<uint8_t[]> store = std::make_unique_for_overwrite<uint8_t[]>(kBatch * kSlot);
    mmsghdr msgs[kBatch] = {};
    iovec iovs[kBatch] = {};
    sockaddr_storage addrs[kBatch] = {};
    size_t next = 0, count = 0;
    // The last batch left the socket empty: wait before asking again, as
    // a quiet port would only answer "nothing yet".
    bool drained = true;
  };
  std::mutex readMu;               // one batched reader at a time
  std::unique_ptr<batch> batched;  // set by Listen; guarded by readMu

  bool deadlinePassed() {
    std::lock_guard lock(mu);
    return deadline && *deadline <= std::chrono::steady_clock::now();
  }

  Result<size_t> readBatched(std::span<uint8_t> buf, NetAddr& from) {
    std::lock_guard lock(readMu);
    batch& b = *batched;
    for (;;) {
      if (waiter.Closed()) return Fail(Wrap("read udp", Error(ErrClosed)));
      if (deadlinePassed()) return Fail(Wrap("read udp", Error(ErrTimeout)));
      if (b.next < b.count) {
        const size_t i = b.next++;
        const size_t n = std::min<size_t>(b.msgs[i].msg_len, buf.size());
        std::memcpy(buf.data(), b.iovs[i].iov_base, n);
        from = NetAddr(reinterpret_cast<const sockaddr*>(&b.addrs[i]), b.msgs[i].msg_hdr.msg_namelen);
        return n;
      }
      b.next = b.count = 0;
      if (b.drained) {
        auto ready = waiter.Wait(fd, POLLIN, [&] {
          std::lock_guard l(mu);
          return deadline;
        });
        if (!ready) return Fail(Wrap("read udp", ready.error()));
      }
      for (size_t i = 0; i < batch::kBatch; i++) {
        b.iovs[i] = {b.store.get() + i * batch::kSlot, batch::kSlot};
        b.msgs[i] = {};
        b.msgs[i].msg_hdr.msg_name = &b.addrs[i];
        b.msgs[i].msg_hdr.msg_namelen = sizeof b.addrs[i];
        b.msgs[i].msg_hdr.msg_iov = &b.iovs[i];
        b.msgs[i].msg_hdr.msg_iovlen = 1;
      }
      int got = ::recvmmsg(fd, b.msgs, unsigned(batch::kBatch), MSG_DONTWAIT, nullptr);
      if (got > 0) {
        b.count = size_t(got);
        b.drained = b.count < batch::kBatch;
        continue;
      }
      if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNREFUSED &&
          errno != EHOSTUNREACH && errno != ENETUNREACH) {
        return Fail(FromErrno("read udp", errno));
      }
      b.drained = true;
    }
  }

  bool isIPv6() {
    int f = family.load(std::memory_order_relaxed);
    if (f == 0) {
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return false;
      f = ss.ss_family;
      family.store(f, std::memory_order_relaxed);
    }
    return f == AF_INET6;
  }

  ~Impl() {
    if (fd >= 0 && !gate.Released()) ::close(fd);
  }
};

UDPConn::UDPConn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
UDPConn::~UDPConn() { Close(); }

namespace {

constexpr int kListenReadBuffer = 2 << 20;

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
  (*conn)->impl_->batched = std::make_unique<Impl::batch>();
  // Room for a few tens of milliseconds of a busy port (the system's default
  // holds a few), so that a reader that keeps up on average but is not
  // scheduled for a moment does not lose what arrives meanwhile. The system
  // caps it; a refusal leaves its default.
  const int readBuffer = kListenReadBuffer;
  (void)::setsockopt((*conn)->impl_->fd, SOL_SOCKET, SO_RCVBUF, &readBuffer, sizeof readBuffer);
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
  if (s.batched) return s.readBatched(buf, from);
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
  detail::CallGate::Use use(s.gate);
  if (!use.ok) return Fail(Wrap("write udp", Error(ErrClosed)));
  if (s.waiter.Closed()) return Fail(Wrap("write udp", Error(ErrClosed)));
  NetAddr dest = to;
  // A dual-stack socket speaks to IPv4 peers through mapped addresses.
  if (to.is4() && s.isIPv6()) {
    dest = NetAddr::IPv6(to.ip16(), to.port());
  }
  for (;;) {
    ssize_t n = ::sendto(s.fd, data.data(), data.size(), MSG_NOSIGNAL, dest.sockaddrPtr(), dest.sockaddrLen());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // The send buffer is full. A datagram socket may lose datagrams, and
        // a writer must never wait here: the DTLS sessions write under the
        // lock their reading tasks need.
        return Fail(Wrap(fmt::format("write udp {}", to.String()), Error(ErrBufferFull)));
      }
      return Fail(FromErrno(fmt::format("write udp {}", to.String()), errno));
    }
    return size_t(n);
  }
}

// Wakes every call inside the socket, waits for them to leave, and closes the
// descriptor so that the port is free again at once.
void UDPConn::Close() {
  Impl& s = *impl_;
  s.waiter.Close();
  s.gate.Release([&] {
    if (s.fd >= 0) ::close(s.fd);
  });
}

NetAddr UDPConn::LocalAddr() const {
  detail::CallGate::Use use(impl_->gate);
  if (!use.ok) return {};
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
