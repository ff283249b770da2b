/*
 * Opens private sd-bus connections and drives each from one thread. Open gives its caller a
 * connection, which a Loop then borrows: Start makes an eventfd and the thread, and run alternates
 * between posted work, bus messages and a poll on both descriptors. Post and Stop change the
 * shared queue and stop flag under mu_, then write the eventfd to end the poll. The connection
 * must outlive the Loop, whose destructor joins the thread before it closes the eventfd.
 */
#include "server/internal/sdbus/sdbus_linux.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace kavrin::sdbus {

base::Result<Bus> Open(const std::string& address) {
  sd_bus* raw = nullptr;
  if (address.empty()) {
    int r = sd_bus_open_user(&raw);
    if (r < 0) return base::Fail(Fail("connect to the session bus", r));
    return Bus(raw);
  }
  int r = sd_bus_new(&raw);
  if (r < 0) return base::Fail(Fail("new bus", r));
  // Owns the connection from here on, so the early returns below release it.
  Bus bus(raw);
  if ((r = sd_bus_set_address(raw, address.c_str())) < 0) return base::Fail(Fail("bus address", r));
  if ((r = sd_bus_set_bus_client(raw, 1)) < 0) return base::Fail(Fail("bus client", r));
  if ((r = sd_bus_start(raw)) < 0) return base::Fail(Fail("connect to " + address, r));
  return bus;
}

base::Error Fail(std::string_view what, int r, const sd_bus_error* e) {
  if (e != nullptr && sd_bus_error_is_set(e)) {
    return base::Error(fmt::format("{}: {}: {}", what, e->name, e->message ? e->message : "")).WithCode(-r);
  }
  // sd-bus reports failure as a negative errno, so -r is the plain errno.
  return base::FromErrno(what, -r);
}

Loop::Loop(sd_bus* bus, std::function<void(const base::Error&)> onEnd)
    : bus_(bus), onEnd_(std::move(onEnd)) {}

Loop::~Loop() {
  Stop();
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

base::Result<void> Loop::Start() {
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0) return base::Fail(base::FromErrno("eventfd", errno));
  thread_ = std::thread([this] { run(); });
  return base::Ok();
}

void Loop::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stop_ && !thread_.joinable()) return;
    stop_ = true;
    posted_.clear();
  }
  wake();
  if (thread_.joinable()) thread_.join();
}

void Loop::Post(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (stop_) return;
    posted_.push_back(std::move(fn));
  }
  wake();
}

void Loop::wake() {
  // Before Start there is no eventfd; work posted then waits in the queue for the thread's first
  // turn.
  if (wakeFd_ < 0) return;
  const uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof(one));
}

namespace {

// The poll time-out for sd-bus's absolute monotonic deadline.
int timeoutMs(sd_bus* bus) {
  uint64_t until = 0;
  if (sd_bus_get_timeout(bus, &until) < 0 || until == UINT64_MAX) return -1;
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  const uint64_t now = uint64_t(ts.tv_sec) * 1000000u + uint64_t(ts.tv_nsec) / 1000u;
  if (until <= now) return 0;
  // Rounds up so that poll does not return just short of the deadline: 1500 microseconds left give
  // (1500 + 999) / 1000 = 2 ms.
  const uint64_t ms = (until - now + 999) / 1000;
  return ms > INT_MAX ? INT_MAX : int(ms);
}

}  // namespace

void Loop::run() {
  for (;;) {
    std::vector<std::function<void()>> work;
    {
      std::lock_guard lock(mu_);
      if (stop_) return;
      work.swap(posted_);
    }
    // Runs without mu_, so a posted function may itself call Post.
    for (auto& fn : work) fn();
    int r;
    do {
      r = sd_bus_process(bus_, nullptr);
    } while (r > 0);
    if (r < 0) {
      if (onEnd_) onEnd_(Fail("bus", r));
      return;
    }
    const int fd = sd_bus_get_fd(bus_);
    const int events = sd_bus_get_events(bus_);
    if (fd < 0 || events < 0) {
      if (onEnd_) onEnd_(Fail("bus", fd < 0 ? fd : events));
      return;
    }
    pollfd fds[2] = {{fd, short(events), 0}, {wakeFd_, POLLIN, 0}};
    if (::poll(fds, 2, timeoutMs(bus_)) < 0 && errno != EINTR) {
      if (onEnd_) onEnd_(base::FromErrno("poll", errno));
      return;
    }
    if (fds[1].revents & POLLIN) {
      // One read resets the counter, however many wakes came in; left unread, it would make each
      // later poll return at once.
      uint64_t n;
      (void)!::read(wakeFd_, &n, sizeof(n));
    }
  }
}

}  // namespace kavrin::sdbus
