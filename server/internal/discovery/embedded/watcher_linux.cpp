// Address changes from the kernel's routing socket: the IPv4 and IPv6
// address groups report every address added or removed. An eventfd wakes
// the watcher's task when it is closed.
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>

#include "server/internal/discovery/embedded/ifaces.h"

namespace kavrin::discovery::embedded {

namespace {

class rtnlWatcher final : public netWatcher {
 public:
  rtnlWatcher(int sock, int stopFd) : sock_(sock), stopFd_(stopFd), events_(1) {
    task_ = std::thread([this] { loop(); });
  }
  ~rtnlWatcher() override { Close(); }

  base::Chan<Unit>& Events() override { return events_; }

  // The descriptors are closed here, after the task has ended, never by the
  // task: a stop request must not write to a number that was reused.
  void Close() override {
    std::call_once(once_, [this] {
      uint64_t one = 1;
      [[maybe_unused]] ssize_t w = ::write(stopFd_, &one, sizeof one);
      task_.join();
      ::close(sock_);
      ::close(stopFd_);
    });
  }

 private:
  void loop() {
    alignas(nlmsghdr) char buf[16384];
    for (;;) {
      pollfd fds[2] = {{sock_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
      int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || fds[1].revents != 0) break;
      ssize_t got = ::recv(sock_, buf, sizeof buf, MSG_DONTWAIT);
      if (got < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        // ENOBUFS: the kernel dropped notifications; something changed.
        if (errno == ENOBUFS) {
          events_.TrySend(Unit{});
          continue;
        }
        break;
      }
      if (changed(buf, size_t(got))) events_.TrySend(Unit{});
    }
    events_.Close();
  }

  static bool changed(const char* buf, size_t len) {
    for (auto* h = reinterpret_cast<const nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_type == RTM_NEWADDR || h->nlmsg_type == RTM_DELADDR) return true;
    }
    return false;
  }

  int sock_;
  int stopFd_;
  base::Chan<Unit> events_;
  std::once_flag once_;
  std::thread task_;
};

}  // namespace

base::Result<std::unique_ptr<netWatcher>> newPlatformWatcher() {
  int sock = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (sock < 0) return base::Fail(base::FromErrno("open routing socket", errno));
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  sa.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
  if (::bind(sock, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    int e = errno;
    ::close(sock);
    return base::Fail(base::FromErrno("bind routing socket", e));
  }
  int stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stopFd < 0) {
    int e = errno;
    ::close(sock);
    return base::Fail(base::FromErrno("create stop event", e));
  }
  return std::unique_ptr<netWatcher>(std::make_unique<rtnlWatcher>(sock, stopFd));
}

}  // namespace kavrin::discovery::embedded
