// Waiting on a non-blocking socket with a deadline and a way to be woken:
// the shared core of the UDP and stream sockets on Windows. Winsock cannot
// wait on an event and a socket with one level-triggered call, so the wake-up
// is a datagram to a private loopback socket that select() watches beside
// the real one. Internal to base, but for the discovery's multicast sockets,
// which start Winsock and make their own wake-up socket with these helpers.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>

#include <atomic>
#include <chrono>
#include <optional>

#include "base/clock.h"
#include "base/error.h"
#include "base/net.h"
#include "base/winerror_windows.h"

namespace base::detail {

// Winsock is started once per process, before the first socket.
inline bool StartWinsock() {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

inline Error SocketError(std::string_view what) { return FromWinError(what, uint32_t(WSAGetLastError())); }

inline void SetNonBlocking(SOCKET s) {
  u_long on = 1;
  ::ioctlsocket(s, FIONBIO, &on);
}

// A non-blocking UDP socket on a free loopback port, connected to itself:
// what it sends it reads back, so a select() that watches it beside other
// sockets can be woken from another thread. INVALID_SOCKET when Winsock or
// the loopback interface fails.
inline SOCKET SelfConnectedLoopbackSocket() {
  if (!StartWinsock()) return INVALID_SOCKET;
  SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return INVALID_SOCKET;
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof sin;
  if (::bind(s, reinterpret_cast<sockaddr*>(&sin), len) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&sin), &len) != 0 ||
      ::connect(s, reinterpret_cast<sockaddr*>(&sin), len) != 0) {
    ::closesocket(s);
    return INVALID_SOCKET;
  }
  SetNonBlocking(s);
  return s;
}

class SockWaiter {
 public:
  SockWaiter() : wake_(SelfConnectedLoopbackSocket()) {}
  ~SockWaiter() {
    if (wake_ != INVALID_SOCKET) ::closesocket(wake_);
  }
  SockWaiter(const SockWaiter&) = delete;
  SockWaiter& operator=(const SockWaiter&) = delete;

  bool ok() const { return wake_ != INVALID_SOCKET; }

  // Waits until `s` is readable (or, with `write`, writable or failed to
  // connect). Fails with ErrClosed once Close was called and with ErrTimeout
  // when `deadline` (read fresh at every wake-up through `deadlineNow`) has
  // passed.
  template <typename DeadlineFn>
  Result<void> Wait(SOCKET s, bool write, DeadlineFn deadlineNow) {
    for (;;) {
      if (closed_.load()) return Fail(ErrClosed);
      std::optional<SteadyTime> deadline = deadlineNow();
      timeval tv{};
      timeval* timeout = nullptr;
      if (deadline) {
        auto left = *deadline - std::chrono::steady_clock::now();
        if (left <= Duration::zero()) return Fail(ErrTimeout);
        // Round up so that a wait never ends before the deadline; long
        // waits go round the loop.
        auto us = std::chrono::ceil<std::chrono::microseconds>(left).count();
        if (us > kMaxWaitMicros) us = kMaxWaitMicros;
        tv.tv_sec = long(us / 1'000'000);
        tv.tv_usec = long(us % 1'000'000);
        timeout = &tv;
      }
      fd_set rd, wr, ex;
      FD_ZERO(&rd);
      FD_ZERO(&wr);
      FD_ZERO(&ex);
      if (write) {
        FD_SET(s, &wr);
        FD_SET(s, &ex);
      } else {
        FD_SET(s, &rd);
      }
      if (wake_ != INVALID_SOCKET) FD_SET(wake_, &rd);
      int n = ::select(0, &rd, &wr, &ex, timeout);
      if (n == SOCKET_ERROR) {
        if (WSAGetLastError() == WSAEINTR) continue;
        return Fail(SocketError("select"));
      }
      if (closed_.load()) return Fail(ErrClosed);
      if (wake_ != INVALID_SOCKET && FD_ISSET(wake_, &rd)) {
        // A deadline changed: take the kicks and look again.
        char b[16];
        while (::recv(wake_, b, sizeof b, 0) > 0) {
        }
        continue;
      }
      if (n == 0) continue;  // re-checks the deadline
      return Ok();
    }
  }

  // Wakes every waiter so that it reads its deadline again.
  void Kick() {
    if (wake_ != INVALID_SOCKET) ::send(wake_, "k", 1, 0);
  }
  // Marks closed and wakes every waiter; true the first time.
  bool Close() {
    if (closed_.exchange(true)) return false;
    Kick();
    return true;
  }
  bool Closed() const { return closed_.load(); }

 private:
  static constexpr int64_t kMaxWaitMicros = 3'600'000'000;
  SOCKET wake_ = INVALID_SOCKET;
  std::atomic<bool> closed_{false};
};

}  // namespace base::detail
