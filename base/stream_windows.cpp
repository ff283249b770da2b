/*
 * Connects, accepts and carries byte streams over Winsock, for TCP and Unix-domain sockets alike.
 * The sockets are non-blocking, and a call that cannot go on waits in the SockWaiter of its
 * connection or listener. Dialled and accepted sockets both pass through FromFD, which gives the
 * handle to an Impl that closes it when destroyed. Closing a connection ends its waiter and shuts
 * the stream down but keeps the handle until the object goes, so a thread still inside a call
 * never uses a number the system has given to another socket. Winsock must be started before a
 * socket is made or a name looked up, so the dialling and listening paths check StartWinsock
 * first.
 */
#include <winsock2.h>
#include <afunix.h>
#include <ws2tcpip.h>

#include <cstring>
#include <mutex>

#include "base/sockwait_windows.h"
#include "base/stream.h"
#include "base/winerror_windows.h"

namespace base {

namespace {

// Waits for a non-blocking connect to finish.
Result<void> finishConnect(SOCKET s, Duration timeout) {
  detail::SockWaiter w;
  // Fixed once, so that a wait which asks for the deadline again is not extended.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto ready = w.Wait(s, true, [&] { return std::optional<SteadyTime>(deadline); });
  if (!ready) return Fail(ready.error());
  // The end of the wait says only that the attempt is over; SO_ERROR tells whether it failed, with
  // 0 for a connected socket.
  int err = 0;
  int len = sizeof err;
  ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len);
  if (err != 0) return Fail(FromWinError("connect", uint32_t(err)));
  return Ok();
}

// Clears the inherit flag, since a child process holding the handle would keep the socket open
// after this process closed it. On failure no other call is made, so the caller can still read
// Winsock's last error.
SOCKET newSocket(int family, int type, int protocol) {
  SOCKET s = ::socket(family, type, protocol);
  if (s != INVALID_SOCKET) {
    ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    detail::SetNonBlocking(s);
  }
  return s;
}

// On success the caller owns the connected socket; a failure after the socket is made closes it
// here.
Result<SOCKET> connectTo(const sockaddr* sa, int len, int protocol, Duration timeout) {
  if (!detail::StartWinsock()) return Fail("WSAStartup failed");
  SOCKET s = newSocket(sa->sa_family, SOCK_STREAM, protocol);
  if (s == INVALID_SOCKET) return Fail(detail::SocketError("socket"));
  if (::connect(s, sa, len) != 0) {
    // A non-blocking connect normally answers WSAEWOULDBLOCK and goes on in the background, so
    // that is no failure yet. The code is saved before closesocket can replace it.
    int e = WSAGetLastError();
    if (e != WSAEWOULDBLOCK && e != WSAEINPROGRESS) {
      ::closesocket(s);
      return Fail(FromWinError("connect", uint32_t(e)));
    }
    if (auto r = finishConnect(s, timeout); !r) {
      ::closesocket(s);
      return Fail(r.error());
    }
  }
  return s;
}

bool unixAddress(const std::string& path, sockaddr_un& sun) {
  sun = {};
  sun.sun_family = AF_UNIX;
  // The terminating NUL must fit too: with a sun_path of 108 bytes, the longest path accepted has
  // 107.
  if (path.size() >= sizeof sun.sun_path) return false;
  std::memcpy(sun.sun_path, path.c_str(), path.size() + 1);
  return true;
}

}  // namespace

// ---- StreamConn ----

struct StreamConn::Impl {
  SOCKET s = INVALID_SOCKET;
  detail::SockWaiter waiter;
  std::mutex mu;
  std::optional<SteadyTime> readDeadline;   // guarded by mu
  std::optional<SteadyTime> writeDeadline;  // guarded by mu

  ~Impl() {
    if (s != INVALID_SOCKET) ::closesocket(s);
  }
};

StreamConn::StreamConn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
StreamConn::~StreamConn() { Close(); }

std::unique_ptr<StreamConn> StreamConn::FromFD(int fd) {
  // Winsock's handles fit in an int (they are kernel handle values).
  SOCKET s = SOCKET(fd);
  detail::SetNonBlocking(s);
  auto impl = std::make_unique<Impl>();
  impl->s = s;
  return std::unique_ptr<StreamConn>(new StreamConn(std::move(impl)));
}

Result<std::unique_ptr<StreamConn>> StreamConn::Dial(std::string_view address, Duration timeout) {
  // Drops the five bytes of the prefix: "unix:/run/a" dials the path "/run/a".
  if (address.starts_with("unix:")) return DialUnix(std::string(address.substr(5)), timeout);
  if (address.starts_with("/")) return DialUnix(std::string(address), timeout);
  return DialTCP(address, timeout);
}

Result<std::unique_ptr<StreamConn>> StreamConn::DialUnix(const std::string& path, Duration timeout) {
  sockaddr_un sun;
  if (!unixAddress(path, sun)) return Fail(fmt::format("dial unix {}: path too long", path));
  auto s = connectTo(reinterpret_cast<const sockaddr*>(&sun), int(sizeof sun), 0, timeout);
  if (!s) return Fail(Wrap(fmt::format("dial unix {}", path), s.error()));
  return FromFD(int(*s));
}

Result<std::unique_ptr<StreamConn>> StreamConn::DialTCP(std::string_view hostPort, Duration timeout) {
  // The last colon divides host from port, because an IPv6 host has colons of its own: "[::1]:80"
  // gives "[::1]" and "80", and the brackets are then removed for the lookup.
  size_t colon = hostPort.rfind(':');
  if (colon == std::string_view::npos) return Fail(fmt::format("dial tcp {}: missing port in address", hostPort));
  if (!detail::StartWinsock()) return Fail(fmt::format("dial tcp {}: WSAStartup failed", hostPort));
  std::string host(hostPort.substr(0, colon));
  std::string port(hostPort.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  addrinfo* res = nullptr;
  // An empty host, as in ":80", becomes null, which without AI_PASSIVE looks up the loopback
  // address.
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return Fail(Wrap(fmt::format("dial tcp {}", hostPort), FromWinError("lookup", uint32_t(rc))));
  Error last("no addresses");
  // Addresses are tried in the order of the lookup, each with the full timeout: three silent
  // addresses at 5 s take up to 15 s. Only the last error is reported.
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    auto s = connectTo(ai->ai_addr, int(ai->ai_addrlen), IPPROTO_TCP, timeout);
    if (s) {
      ::freeaddrinfo(res);
      return FromFD(int(*s));
    }
    last = s.error();
  }
  ::freeaddrinfo(res);
  return Fail(Wrap(fmt::format("dial tcp {}", hostPort), last));
}

Result<size_t> StreamConn::Read(std::span<uint8_t> buf) {
  Impl& s = *impl_;
  // A zero count comes back only for an empty buffer; the end of the stream is the error ErrEOF.
  if (buf.empty()) return size_t(0);
  for (;;) {
    auto ready = s.waiter.Wait(s.s, false, [&] {
      std::lock_guard lock(s.mu);
      return s.readDeadline;
    });
    if (!ready) return Fail(Wrap("read", ready.error()));
    // recv takes its length as an int, so a larger buffer is offered only in part. Callers must
    // expect short reads anyway.
    int want = int(std::min<size_t>(buf.size(), size_t(INT32_MAX)));
    int n = ::recv(s.s, reinterpret_cast<char*>(buf.data()), want, 0);
    if (n > 0) return size_t(n);
    if (n == 0) return Fail(ErrEOF);
    int e = WSAGetLastError();
    // Readiness is only a hint: if there is nothing to take after all, wait again.
    if (e == WSAEWOULDBLOCK || e == WSAEINTR) continue;
    // A reader woken by Close finds the socket shut down.
    if (s.waiter.Closed()) return Fail(Wrap("read", Error(ErrClosed)));
    if (e == WSAECONNRESET) return Fail(Wrap("read", FromWinError("recv", uint32_t(e))));
    return Fail(FromWinError("read", uint32_t(e)));
  }
}

Result<void> StreamConn::ReadFull(std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = Read(buf.subspan(got));
    if (!n) {
      // An end between messages stays ErrEOF, while one inside a message becomes ErrUnexpectedEOF:
      // of 4 bytes wanted, 3 and then the end is the second case.
      if (Is(n.error(), ErrEOF) && got > 0) return Fail(ErrUnexpectedEOF);
      return Fail(n.error());
    }
    got += *n;
  }
  return Ok();
}

// Success means that all of `data` was handed to the system; an error does not tell how much went
// out before it. Sending is tried first, and the wait comes only when the socket takes no more.
Result<size_t> StreamConn::Write(ByteView data) {
  Impl& s = *impl_;
  size_t sent = 0;
  while (sent < data.size()) {
    if (s.waiter.Closed()) return Fail(Wrap("write", Error(ErrClosed)));
    // send takes an int as well, so large data goes out in pieces of at most 1 GiB.
    int chunk = int(std::min<size_t>(data.size() - sent, size_t(1) << 30));
    int n = ::send(s.s, reinterpret_cast<const char*>(data.data() + sent), chunk, 0);
    if (n > 0) {
      sent += size_t(n);
      continue;
    }
    if (n == SOCKET_ERROR) {
      int e = WSAGetLastError();
      if (e != WSAEWOULDBLOCK && e != WSAEINTR) return Fail(FromWinError("write", uint32_t(e)));
    }
    auto ready = s.waiter.Wait(s.s, true, [&] {
      std::lock_guard lock(s.mu);
      return s.writeDeadline;
    });
    if (!ready) return Fail(Wrap("write", ready.error()));
  }
  return sent;
}

// The deadline is stored before the kick, so a Read that wakes and asks again gets the new value.
// The lock is released first, as the waiting side takes mu to read the deadline.
void StreamConn::SetReadDeadline(std::optional<SteadyTime> deadline) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->readDeadline = deadline;
  }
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
  BOOL one = TRUE;
  ::setsockopt(impl_->s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
}

// The shutdown happens only when the waiter reports that this call closed it. The handle itself is
// left to ~Impl.
void StreamConn::Close() {
  if (impl_->waiter.Close()) ::shutdown(impl_->s, SD_BOTH);
}

bool StreamConn::Closed() const { return impl_->waiter.Closed(); }

// ---- StreamListener ----

struct StreamListener::Impl {
  SOCKET s = INVALID_SOCKET;
  std::string unixPath;
  detail::SockWaiter waiter;

  ~Impl() {
    if (s != INVALID_SOCKET) ::closesocket(s);
    if (!unixPath.empty()) ::DeleteFileA(unixPath.c_str());
  }
};

StreamListener::StreamListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
StreamListener::~StreamListener() { Close(); }

Result<std::unique_ptr<StreamListener>> StreamListener::ListenUnix(const std::string& path) {
  sockaddr_un sun;
  if (!unixAddress(path, sun)) return Fail(fmt::format("listen unix {}: path too long", path));
  if (!detail::StartWinsock()) return Fail(fmt::format("listen unix {}: WSAStartup failed", path));
  SOCKET s = newSocket(AF_UNIX, SOCK_STREAM, 0);
  if (s == INVALID_SOCKET) return Fail(detail::SocketError("socket"));
  // The socket's file outlives a listener that did not end cleanly.
  ::DeleteFileA(path.c_str());
  if (::bind(s, reinterpret_cast<const sockaddr*>(&sun), int(sizeof sun)) != 0 || ::listen(s, 16) != 0) {
    // Built before closesocket, which may replace the last error.
    Error err = detail::SocketError(fmt::format("listen unix {}", path));
    ::closesocket(s);
    return Fail(err);
  }
  auto impl = std::make_unique<Impl>();
  impl->s = s;
  // Set only once the socket is listening; from then on ~Impl removes the file.
  impl->unixPath = path;
  return std::unique_ptr<StreamListener>(new StreamListener(std::move(impl)));
}

Result<std::unique_ptr<StreamListener>> StreamListener::ListenTCP(const NetAddr& local) {
  if (!detail::StartWinsock()) return Fail(fmt::format("listen tcp {}: WSAStartup failed", local.String()));
  SOCKET s = newSocket(local.is4() ? AF_INET : AF_INET6, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return Fail(detail::SocketError("socket"));
  // Windows' SO_REUSEADDR would let another socket take the port over; the
  // exclusive form keeps it ours.
  BOOL exclusive = TRUE;
  ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
  if (::bind(s, local.sockaddrPtr(), local.sockaddrLen()) != 0 || ::listen(s, 16) != 0) {
    Error err = detail::SocketError(fmt::format("listen tcp {}", local.String()));
    ::closesocket(s);
    return Fail(err);
  }
  auto impl = std::make_unique<Impl>();
  impl->s = s;
  return std::unique_ptr<StreamListener>(new StreamListener(std::move(impl)));
}

Result<std::unique_ptr<StreamConn>> StreamListener::Accept() {
  Impl& s = *impl_;
  for (;;) {
    // No deadline: Accept waits until a connection comes or the wait fails.
    auto ready = s.waiter.Wait(s.s, false, [] { return std::optional<SteadyTime>(); });
    if (!ready) return Fail(Wrap("accept", ready.error()));
    SOCKET c = ::accept(s.s, nullptr, nullptr);
    if (c != INVALID_SOCKET) {
      ::SetHandleInformation(reinterpret_cast<HANDLE>(c), HANDLE_FLAG_INHERIT, 0);
      return StreamConn::FromFD(int(c));
    }
    int e = WSAGetLastError();
    // The connection may be gone by the time it is accepted. That concerns one peer, not the
    // listener, so keep waiting.
    if (e == WSAEWOULDBLOCK || e == WSAEINTR || e == WSAECONNRESET) continue;
    return Fail(FromWinError("accept", uint32_t(e)));
  }
}

void StreamListener::Close() { impl_->waiter.Close(); }

// Asks the system rather than keeping the address given to ListenTCP: after binding port 0 this
// returns the port actually chosen.
NetAddr StreamListener::Addr() const {
  sockaddr_storage ss{};
  int len = sizeof ss;
  if (::getsockname(impl_->s, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return NetAddr(reinterpret_cast<const sockaddr*>(&ss), len);
}

}  // namespace base
