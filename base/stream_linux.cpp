/*
 * Carries TCP and Unix stream connections and listeners over non-blocking descriptors. Reads,
 * writes and accepts loop around a system call and a wait in an FdWaiter, which Close or a passed
 * deadline also ends. Dialling goes through connectTo, and both it and Accept hand the new
 * descriptor to FromFD. Close marks the waiter closed but leaves the descriptor open until Impl is
 * destroyed, so a thread still inside a call cannot hit a reused descriptor number. Other threads
 * must have left the object before it is destroyed.
 */
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

#include "base/fdwait_linux.h"
#include "base/stream.h"

namespace base {

namespace {

// Waits for a non-blocking connect to finish.
Result<void> finishConnect(int fd, Duration timeout) {
  // This waiter is local, so no other thread can close it: the attempt ends by connecting, failing
  // or reaching the deadline.
  detail::FdWaiter w;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto ready = w.Wait(fd, POLLOUT, [&] { return std::optional<SteadyTime>(deadline); });
  if (!ready) return Fail(ready.error());
  // POLLOUT is reported for a failed connect too; SO_ERROR tells the two apart, with 0 meaning
  // connected.
  int err = 0;
  socklen_t len = sizeof err;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
  if (err != 0) return Fail(FromErrno("connect", err));
  return Ok();
}

// On success the caller owns the returned descriptor; on failure it is closed here.
Result<int> connectTo(const sockaddr* sa, socklen_t len, Duration timeout) {
  int fd = ::socket(sa->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Fail(FromErrno("socket", errno));
  if (::connect(fd, sa, len) != 0) {
    if (errno != EINPROGRESS && errno != EAGAIN) {
      // close may change errno, so the value is kept first.
      int e = errno;
      ::close(fd);
      return Fail(FromErrno("connect", e));
    }
    if (auto r = finishConnect(fd, timeout); !r) {
      ::close(fd);
      return Fail(r.error());
    }
  }
  return fd;
}

}  // namespace

// ---- StreamConn ----

struct StreamConn::Impl {
  int fd = -1;
  detail::FdWaiter waiter;
  std::mutex mu;
  std::optional<SteadyTime> readDeadline;   // guarded by mu
  std::optional<SteadyTime> writeDeadline;  // guarded by mu

  ~Impl() {
    if (fd >= 0) ::close(fd);
  }
};

StreamConn::StreamConn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
StreamConn::~StreamConn() { Close(); }

std::unique_ptr<StreamConn> StreamConn::FromFD(int fd) {
  // A socket from elsewhere may be blocking, and recv could then sleep past the deadline.
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  auto impl = std::make_unique<Impl>();
  impl->fd = fd;
  return std::unique_ptr<StreamConn>(new StreamConn(std::move(impl)));
}

Result<std::unique_ptr<StreamConn>> StreamConn::Dial(std::string_view address, Duration timeout) {
  // "unix:/run/a.sock" loses its 5-character prefix; a bare path is passed on whole.
  if (address.starts_with("unix:")) return DialUnix(std::string(address.substr(5)), timeout);
  if (address.starts_with("/")) return DialUnix(std::string(address), timeout);
  return DialTCP(address, timeout);
}

Result<std::unique_ptr<StreamConn>> StreamConn::DialUnix(const std::string& path, Duration timeout) {
  sockaddr_un sun{};
  sun.sun_family = AF_UNIX;
  // The >= leaves room for the terminating zero, which the memcpy below copies as the extra byte.
  if (path.size() >= sizeof sun.sun_path) return Fail(fmt::format("dial unix {}: path too long", path));
  std::memcpy(sun.sun_path, path.c_str(), path.size() + 1);
  auto fd = connectTo(reinterpret_cast<const sockaddr*>(&sun), socklen_t(sizeof sun), timeout);
  if (!fd) return Fail(Wrap(fmt::format("dial unix {}", path), fd.error()));
  return FromFD(*fd);
}

Result<std::unique_ptr<StreamConn>> StreamConn::DialTCP(std::string_view hostPort, Duration timeout) {
  size_t colon = hostPort.rfind(':');
  if (colon == std::string_view::npos) return Fail(fmt::format("dial tcp {}: missing port in address", hostPort));
  std::string host(hostPort.substr(0, colon));
  std::string port(hostPort.substr(colon + 1));
  // "[::1]:80" gives the host "::1", since getaddrinfo takes addresses without brackets.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  addrinfo* res = nullptr;
  // An empty host, as in ":80", passes null, which without AI_PASSIVE means the loopback address.
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return Fail(fmt::format("dial tcp {}: {}", hostPort, gai_strerror(rc)));
  Error last("no addresses");
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    // Addresses are tried in the resolver's order and the first to connect wins; if all fail, only
    // the last error is reported. The list is freed after the attempt because ai points into it.
    auto fd = connectTo(ai->ai_addr, ai->ai_addrlen, timeout);
    if (fd) {
      ::freeaddrinfo(res);
      return FromFD(*fd);
    }
    last = fd.error();
  }
  ::freeaddrinfo(res);
  return Fail(Wrap(fmt::format("dial tcp {}", hostPort), last));
}

Result<size_t> StreamConn::Read(std::span<uint8_t> buf) {
  Impl& s = *impl_;
  // A recv into an empty buffer could return 0, which is taken for the end of the stream below.
  if (buf.empty()) return size_t(0);
  for (;;) {
    // The deadline is fetched through a callback under mu, so that a change made during the wait
    // can take effect.
    auto ready = s.waiter.Wait(s.fd, POLLIN, [&] {
      std::lock_guard lock(s.mu);
      return s.readDeadline;
    });
    if (!ready) return Fail(Wrap("read", ready.error()));
    ssize_t n = ::recv(s.fd, buf.data(), buf.size(), 0);
    if (n > 0) return size_t(n);
    if (n == 0) return Fail(ErrEOF);
    // The bytes may be gone by now, for example taken by another reader, so wait again.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
    if (errno == ECONNRESET) return Fail(Wrap("read", FromErrno("recv", errno)));
    return Fail(FromErrno("read", errno));
  }
}

// Each Read returns at least one byte or fails, so the loop advances. With 5 bytes wanted and 3
// received before the end, got is 3 and the error is ErrUnexpectedEOF; with got still 0 it stays
// ErrEOF.
Result<void> StreamConn::ReadFull(std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = Read(buf.subspan(got));
    if (!n) {
      if (Is(n.error(), ErrEOF) && got > 0) return Fail(ErrUnexpectedEOF);
      return Fail(n.error());
    }
    got += *n;
  }
  return Ok();
}

// Sends first and waits only when the socket takes no more. If 3 of 5 bytes go out, the next send
// starts at offset 3. On failure the count already sent is not returned.
Result<size_t> StreamConn::Write(ByteView data) {
  Impl& s = *impl_;
  size_t sent = 0;
  while (sent < data.size()) {
    // Checked before each send, because send on a socket that was shut down fails with EPIPE, not
    // ErrClosed.
    if (s.waiter.Closed()) return Fail(Wrap("write", Error(ErrClosed)));
    // MSG_NOSIGNAL gives an EPIPE error where a vanished peer would otherwise raise SIGPIPE.
    ssize_t n = ::send(s.fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += size_t(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      return Fail(FromErrno("write", errno));
    }
    auto ready = s.waiter.Wait(s.fd, POLLOUT, [&] {
      std::lock_guard lock(s.mu);
      return s.writeDeadline;
    });
    if (!ready) return Fail(Wrap("write", ready.error()));
  }
  return sent;
}

void StreamConn::SetReadDeadline(std::optional<SteadyTime> deadline) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->readDeadline = deadline;
  }
  // The kick follows the store, so a woken reader finds the new deadline.
  impl_->waiter.Kick();
}

void StreamConn::SetWriteDeadline(std::optional<SteadyTime> deadline) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->writeDeadline = deadline;
  }
  impl_->waiter.Kick();
}

void StreamConn::SetNoDelay() {
  // The result is ignored: a Unix socket refuses this option and simply stays as it was.
  int one = 1;
  ::setsockopt(impl_->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void StreamConn::Close() {
  // The shutdown lets the peer see the end of the stream although the descriptor stays open.
  if (impl_->waiter.Close()) ::shutdown(impl_->fd, SHUT_RDWR);
}

bool StreamConn::Closed() const { return impl_->waiter.Closed(); }

// ---- StreamListener ----

struct StreamListener::Impl {
  int fd = -1;
  std::string unixPath;
  detail::FdWaiter waiter;

  ~Impl() {
    if (fd >= 0) ::close(fd);
    if (!unixPath.empty()) ::unlink(unixPath.c_str());
  }
};

StreamListener::StreamListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
StreamListener::~StreamListener() { Close(); }

Result<std::unique_ptr<StreamListener>> StreamListener::ListenUnix(const std::string& path) {
  sockaddr_un sun{};
  sun.sun_family = AF_UNIX;
  if (path.size() >= sizeof sun.sun_path) return Fail(fmt::format("listen unix {}: path too long", path));
  std::memcpy(sun.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Fail(FromErrno("socket", errno));
  ::unlink(path.c_str());
  // bind fails if the file exists, even one left by a dead process, hence the unlink before it.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sun), sizeof sun) != 0 || ::listen(fd, 16) != 0) {
    int e = errno;
    ::close(fd);
    return Fail(FromErrno(fmt::format("listen unix {}", path), e));
  }
  auto impl = std::make_unique<Impl>();
  impl->fd = fd;
  impl->unixPath = path;
  return std::unique_ptr<StreamListener>(new StreamListener(std::move(impl)));
}

Result<std::unique_ptr<StreamListener>> StreamListener::ListenTCP(const NetAddr& local) {
  int fd = ::socket(local.is4() ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Fail(FromErrno("socket", errno));
  // Lets the port be bound again while old connections on it are in TIME_WAIT; it must be set
  // before bind.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, local.sockaddrPtr(), local.sockaddrLen()) != 0 || ::listen(fd, 16) != 0) {
    int e = errno;
    ::close(fd);
    return Fail(FromErrno(fmt::format("listen tcp {}", local.String()), e));
  }
  auto impl = std::make_unique<Impl>();
  impl->fd = fd;
  return std::unique_ptr<StreamListener>(new StreamListener(std::move(impl)));
}

Result<std::unique_ptr<StreamConn>> StreamListener::Accept() {
  Impl& s = *impl_;
  for (;;) {
    auto ready = s.waiter.Wait(s.fd, POLLIN, [] { return std::optional<SteadyTime>(); });
    if (!ready) return Fail(Wrap("accept", ready.error()));
    int fd = ::accept4(s.fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) return StreamConn::FromFD(fd);
    // ECONNABORTED concerns one connection that ended before it was accepted, not the listener, so
    // keep waiting.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) continue;
    return Fail(FromErrno("accept", errno));
  }
}

// Only ends the waits; the descriptor and the Unix socket file go when the listener is destroyed.
void StreamListener::Close() { impl_->waiter.Close(); }

NetAddr StreamListener::Addr() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(impl_->fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  // The NetAddr constructor does not take a Unix socket's family, which yields the invalid
  // address.
  return NetAddr(reinterpret_cast<const sockaddr*>(&ss), len);
}

}  // namespace base
