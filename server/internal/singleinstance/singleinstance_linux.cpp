// Linux: the claim is a flock on "instance.lock" in "run" under the settings
// folder, so that there is one claim per settings folder however a start
// finds that folder (a desktop session, cron, su, or none), and the channel
// Unix stream sockets beside it: the holder's login session's, and the
// user's own, which answers starts from other sessions and from none. Every
// wait polls the sockets together with eventfds: one that stops the server
// and one that a clock timer signals when a deadline passes.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/text.h"
#include "base/threadset.h"
#include "server/internal/singleinstance/singleinstance.h"

namespace kavrin::singleinstance {

namespace {

constexpr int kBacklog = 16;
// A session identity becomes part of a file name: only these characters.
constexpr size_t kMaxSession = 64;

base::Clock& clockOf(const Options& o) { return o.clock ? *o.clock : base::Clock::Real(); }

void closeFd(int fd) {
  if (fd >= 0) ::close(fd);
}

// An eventfd that a clock timer signals once a deadline has passed; it stays
// readable from then on. The timer's callback holds the descriptor, so a
// late firing never writes to a closed or reused one.
class alarm {
 public:
  explicit alarm(base::Clock& c) : clock_(c), fd_(std::make_shared<owned>()) {}
  ~alarm() {
    if (timer_) timer_->Stop();
  }
  alarm(const alarm&) = delete;
  alarm& operator=(const alarm&) = delete;

  bool ok() const { return fd_->fd >= 0; }
  int fd() const { return fd_->fd; }
  void arm(base::Duration d) {
    if (timer_) timer_->Stop();
    timer_ = clock_.AfterFunc(d, [f = fd_] {
      uint64_t one = 1;
      [[maybe_unused]] ssize_t w = ::write(f->fd, &one, sizeof one);
    });
  }

 private:
  struct owned {
    int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ~owned() { closeFd(fd); }
  };
  base::Clock& clock_;
  std::shared_ptr<owned> fd_;
  base::TimerHandle timer_;
};

// Waits until `fd` is ready for `events`; errPipeStopped when one of
// `stops` (eventfds; -1 entries are skipped) became readable first.
base::Result<void> waitFd(int fd, short events, std::initializer_list<int> stops) {
  pollfd fds[4];
  nfds_t n = 0;
  fds[n++] = {fd, events, 0};
  for (int s : stops) {
    if (s >= 0) fds[n++] = {s, POLLIN, 0};
  }
  for (;;) {
    int r = ::poll(fds, n, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::FromErrno("poll", errno));
    }
    for (nfds_t i = 1; i < n; i++) {
      if (fds[i].revents != 0) return base::Fail(errPipeStopped);
    }
    if (fds[0].revents != 0) return base::Ok();
  }
}

// One connection, on either end: reads and writes that give up when the
// server stops or the deadline passes.
class pipeConn {
 public:
  pipeConn(int fd, int stop, base::Clock& c) : fd_(fd), stop_(stop), deadline_(c) {}

  base::Result<void> ready() const {
    if (!deadline_.ok()) return base::Fail(base::FromErrno("deadline event", errno));
    return base::Ok();
  }
  void setDeadline(base::Duration d) { deadline_.arm(d); }

  // At most maxRequest bytes per call; 0 at the end of the stream.
  base::Result<size_t> Read(std::span<char> out) {
    const size_t want = std::min(out.size(), maxRequest);
    for (;;) {
      ssize_t n = ::recv(fd_, out.data(), want, MSG_DONTWAIT);
      if (n >= 0) return size_t(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return base::Fail(base::FromErrno("read", errno));
      if (auto w = waitFd(fd_, POLLIN, {stop_, deadline_.fd()}); !w) return base::Fail(w.error());
    }
  }

  // Sends all of `data` in pieces of at most maxRequest bytes.
  base::Result<void> Write(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), std::min(data.size(), maxRequest), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n >= 0) {
        data.remove_prefix(size_t(n));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return base::Fail(base::FromErrno("write", errno));
      if (auto w = waitFd(fd_, POLLOUT, {stop_, deadline_.fd()}); !w) return base::Fail(w.error());
    }
    return base::Ok();
  }

  base::Result<std::string> ReadLine() {
    return readLine([this](std::span<char> s) { return Read(s); });
  }

 private:
  int fd_;
  int stop_;
  alarm deadline_;
};

base::Result<ucred> peerOf(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return base::Fail(base::FromErrno("peer credentials", errno));
  }
  return cred;
}

base::Result<std::string> thisSession(const Options& o) {
  if (const char* env = std::getenv("XDG_SESSION_ID"); env && env[0]) return std::string(env);
  if (o.logindSession) return o.logindSession();
  char* sd = nullptr;
  int r = sd_pid_get_session(0, &sd);
  if (r < 0) return base::Fail(base::FromErrno("sd_pid_get_session", -r));
  std::string s = sd;
  std::free(sd);
  return s;
}

base::Result<std::string> sessionOf(const Options& o) {
  std::string s = o.session;
  if (s.empty()) {
    auto found = thisSession(o);
    if (!found) return base::Fail(base::Wrap("session id", found.error()));
    s = *found;
  }
  // The identity names a file: nothing that could lead out of the folder.
  bool clean = !s.empty() && s.size() <= kMaxSession;
  for (char c : s) {
    clean = clean && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '_' || c == '-' || c == '.');
  }
  if (!clean || s == "." || s == "..") {
    return base::Fail(base::Wrap("session id", base::Errorf("unusable session identity {}", base::Quote(s))));
  }
  return s;
}

// The folder of the claim: made 0700 when missing, refused when it is not
// a real folder of this user, tightened to 0700 when it is looser.
base::Result<void> ensureFolder(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::Fail(base::FromErrno(fmt::format("make {}", path), errno));
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0)
    return base::Fail(base::FromErrno(fmt::format("stat {}", path), errno));
  if (!S_ISDIR(st.st_mode)) return base::Fail(base::Errorf("{} is not a folder", path));
  if (st.st_uid != ::geteuid()) return base::Fail(base::Errorf("{} belongs to another user", path));
  if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0) {
    return base::Fail(base::FromErrno(fmt::format("restrict {}", path), errno));
  }
  return base::Ok();
}

// The claim's folder: "run" in the settings folder. Not the runtime folder
// of XDG_RUNTIME_DIR, which a start from cron or su does not have: such a
// start would take a claim of its own and run a second copy on the same
// settings.
base::Result<std::string> folderOf(const Options& o) {
  if (!o.folder.empty()) return o.folder;
  if (o.settingsDir.empty()) return base::Fail("no settings folder to keep the instance claim in");
  // The settings folder may not exist yet on a first start: make it and
  // whatever is missing above it.
  for (size_t at = o.settingsDir.find('/', 1); at != std::string::npos;
       at = o.settingsDir.find('/', at + 1)) {
    ::mkdir(o.settingsDir.substr(0, at).c_str(), 0700);
  }
  if (auto r = ensureFolder(o.settingsDir); !r) return base::Fail(r.error());
  return o.settingsDir + "/run";
}

// A socket's address. A path longer than an address holds (a settings
// folder deep in a long home path) is reached through the folder's
// descriptor: "/proc/self/fd/<n>/<name>", open while the address is in use.
class socketAddress {
 public:
  base::Result<void> set(const std::string& path) {
    addr_.sun_family = AF_UNIX;
    std::string use = path;
    if (path.size() >= sizeof addr_.sun_path) {
      const size_t slash = path.rfind('/');
      if (slash == std::string::npos || slash == 0)
        return base::Fail(base::Errorf("socket path too long: {}", path));
      dir_ = ::open(path.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (dir_ < 0) return base::Fail(base::FromErrno(fmt::format("open {}", path.substr(0, slash)), errno));
      use = fmt::format("/proc/self/fd/{}{}", dir_, path.substr(slash));
      if (use.size() >= sizeof addr_.sun_path) return base::Fail(base::Errorf("socket path too long: {}", path));
    }
    std::memcpy(addr_.sun_path, use.data(), use.size());
    return base::Ok();
  }
  ~socketAddress() { closeFd(dir_); }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&addr_); }
  socklen_t size() const { return sizeof addr_; }

 private:
  sockaddr_un addr_{};
  int dir_ = -1;
};

// Connects to the holder's socket; a full queue is waited for once.
base::Result<int> openPipe(const std::string& path) {
  socketAddress addr;
  if (auto r = addr.set(path); !r) return base::Fail(base::Wrap("connect to the show pipe", r.error()));
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return base::Fail(base::Wrap("connect to the show pipe", base::FromErrno("socket", errno)));
  if (::connect(fd, addr.get(), addr.size()) == 0) return fd;
  int err = errno;
  closeFd(fd);
  if (err != EAGAIN)
    return base::Fail(base::Wrap("connect to the show pipe", base::FromErrno("connect", err)));

  // The holder's queue is full: a blocking connect waits up to busyWait for
  // room, the way a busy pipe is waited for.
  fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(base::Wrap("connect to the show pipe", base::FromErrno("socket", errno)));
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(busyWait).count();
  timeval tv{time_t(ms / 1000), suseconds_t((ms % 1000) * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int rc;
  do {
    rc = ::connect(fd, addr.get(), addr.size());
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    err = errno;
    closeFd(fd);
    if (err == EAGAIN || err == EINPROGRESS || err == ETIMEDOUT) {
      return base::Fail(base::Wrap("wait for the show pipe", base::FromErrno("connect", err)));
    }
    return base::Fail(base::Wrap("connect to the show pipe", base::FromErrno("connect", err)));
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

// Connects to the holder: on this session's socket when there is one, else
// on the user's, where a holder of another session (or of none) answers.
base::Result<int> dialHolder(const Options& o) {
  auto user = userPipeName(o);
  if (!user) return base::Fail(user.error());
  if (auto session = pipeName(o)) {
    auto fd = openPipe(*session);
    if (fd || !(base::HasCode(fd.error(), ENOENT) || base::HasCode(fd.error(), ECONNREFUSED))) return fd;
  }
  return openPipe(*user);
}

// A listening socket at `path`, owner-only. Holding the claim makes any
// socket left there a dead holder's, so it is replaced.
base::Result<int> listenAt(const std::string& path) {
  socketAddress addr;
  if (auto r = addr.set(path); !r) return base::Fail(base::Wrap("create the show pipe", r.error()));
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  auto fail = [&](const char* what) {
    auto e = base::Wrap("create the show pipe", base::FromErrno(what, errno));
    closeFd(fd);
    return base::Fail(e);
  };
  if (fd < 0) return fail("socket");
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail("remove the old socket");
  if (::bind(fd, addr.get(), addr.size()) != 0) return fail("bind");
  if (::chmod(path.c_str(), 0600) != 0) return fail("restrict the socket");
  if (::listen(fd, kBacklog) != 0) return fail("listen");
  return fd;
}

// Waits until one of `fds` has a connection waiting; its index, or
// errPipeStopped once `stop` is readable.
base::Result<size_t> waitListeners(const std::vector<int>& fds, int stop) {
  std::vector<pollfd> p;
  p.reserve(fds.size() + 1);
  p.push_back({stop, POLLIN, 0});
  for (int fd : fds) p.push_back({fd, POLLIN, 0});
  for (;;) {
    int r = ::poll(p.data(), nfds_t(p.size()), -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::FromErrno("poll", errno));
    }
    if (p[0].revents != 0) return base::Fail(errPipeStopped);
    for (size_t i = 1; i < p.size(); i++) {
      if (p[i].revents != 0) return i - 1;
    }
  }
}

int pidfdOpen(pid_t pid) { return int(::syscall(SYS_pidfd_open, pid, 0)); }

// One request and its reply on a connected socket, within activateTimeout.
base::Result<std::string> exchange(int fd, std::string_view request, base::Clock& clock) {
  pipeConn c(fd, -1, clock);
  if (auto r = c.ready(); !r) return base::Fail(r.error());
  c.setDeadline(activateTimeout);
  std::string line(request);
  line += '\n';
  if (auto w = c.Write(line); !w)
    return base::Fail(base::Wrap(fmt::format("send the {} request", request), w.error()));
  auto reply = c.ReadLine();
  if (!reply) return base::Fail(base::Wrap("read the reply", reply.error()));
  return checkReply(*reply);
}

}  // namespace

struct Lock::platform {
  int fd = -1;  // the locked "instance.lock"
};

class Lock::pipeServer {
 public:
  pipeServer(std::vector<int> listenFds, int stop, const Options& o, std::shared_ptr<responder> resp)
      : listen_(std::move(listenFds)),
        stop_(stop),
        clock_(clockOf(o)),
        beforeNext_(o.beforeNext),
        resp_(std::move(resp)) {
    // A thread the system cannot make throws: the caller still owns the
    // descriptors.
    task_ = base::StartThread([this] { serve(); });
  }

  // Stops the serving task and waits for its end.
  void close() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t w = ::write(stop_, &one, sizeof one);
    if (task_.joinable()) task_.join();
    closeFd(stop_);
    stop_ = -1;
  }

 private:
  void serve() {
    for (;;) {
      if (beforeNext_) {
        if (auto r = beforeNext_(); !r) {
          base::log::Warn("single instance: a connection to the show pipe failed", {{"error", r.error()}});
          if (!pause()) break;
          continue;
        }
      }
      auto ready = waitListeners(listen_, stop_);
      if (!ready) {
        if (base::Is(ready.error(), errPipeStopped)) break;
        base::log::Warn("single instance: a connection to the show pipe failed", {{"error", ready.error()}});
        if (!pause()) break;
        continue;
      }
      int fd = ::accept4(listen_[*ready], nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) continue;
        // Out of descriptors or memory: keep serving once it passes, so
        // that the held claim never stops answering for good.
        base::log::Warn("single instance: a connection to the show pipe failed",
                        {{"error", base::FromErrno("accept", errno)}});
        if (!pause()) break;
        continue;
      }
      handle(fd);
      closeFd(fd);
    }
    for (int fd : listen_) closeFd(fd);
  }

  // Waits retryPause; false when the server was stopped meanwhile.
  bool pause() {
    alarm a(clock_);
    if (!a.ok()) {
      // No descriptor for the timer either (the usual reason to be here):
      // wait on the stop event alone, on real time.
      pollfd p{stop_, POLLIN, 0};
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(retryPause).count();
      return ::poll(&p, 1, int(ms)) == 0;
    }
    a.arm(retryPause);
    return waitFd(a.fd(), POLLIN, {stop_}).has_value();
  }

  void handle(int fd) {
    auto peer = peerOf(fd);
    if (!peer || peer->uid != ::geteuid()) {
      base::log::Debug("single instance: refused a peer of another user",
                       {{"uid", peer ? int64_t(peer->uid) : int64_t(-1)}});
      return;
    }
    pipeConn c(fd, stop_, clock_);
    if (auto r = c.ready(); !r) {
      base::log::Warn("single instance: a connection to the show pipe failed", {{"error", r.error()}});
      return;
    }
    c.setDeadline(activateTimeout);
    resp_->serve(c);
    // Wait for the client to close its end (or the deadline), so that it
    // has read the reply before the connection goes.
    char sink[maxRequest];
    for (;;) {
      auto n = c.Read(sink);
      if (!n || *n == 0) break;
    }
  }

  std::vector<int> listen_;
  int stop_;
  base::Clock& clock_;
  std::function<base::Result<void>()> beforeNext_;
  std::shared_ptr<responder> resp_;
  std::jthread task_;  // last: starts after every field above is set
};

Lock::Lock() = default;

Lock::~Lock() { Release(); }

base::Result<std::unique_ptr<Lock>> Lock::Acquire(Options o) {
  auto folder = folderOf(o);
  if (!folder) return base::Fail(folder.error());
  if (auto r = ensureFolder(*folder); !r) return base::Fail(r.error());
  const std::string path = *folder + "/instance.lock";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::Fail(base::Wrap(fmt::format("lock {}", path), base::FromErrno("open", errno)));
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    closeFd(fd);
    if (err == EWOULDBLOCK) return base::Fail(ErrAlreadyRunning);
    return base::Fail(base::Wrap(fmt::format("lock {}", path), base::FromErrno("flock", err)));
  }
  auto l = std::make_unique<Lock>();
  o.folder = *folder;
  l->opts_ = std::move(o);
  l->p_ = std::make_unique<platform>();
  l->p_->fd = fd;
  return l;
}

bool Lock::held() const { return p_ != nullptr; }

base::Result<std::string> pipeName(const Options& o) {
  auto folder = folderOf(o);
  if (!folder) return base::Fail(folder.error());
  auto session = sessionOf(o);
  if (!session) return base::Fail(session.error());
  return *folder + "/instance-" + *session + ".sock";
}

base::Result<std::string> userPipeName(const Options& o) {
  auto folder = folderOf(o);
  if (!folder) return base::Fail(folder.error());
  return *folder + "/instance.sock";
}

base::Result<void> Lock::Listen(std::function<void()> show) {
  if (!p_) return base::Fail("the instance claim is not held");
  if (srv_) return base::Fail("already listening for later starts");
  std::vector<std::string> names;
  if (auto session = pipeName(opts_)) {
    names.push_back(*session);
  } else {
    base::log::Debug("single instance: no login session; later starts ask on the user's channel",
                     {{"error", session.error()}});
  }
  auto user = userPipeName(opts_);
  if (!user) return base::Fail(user.error());
  names.push_back(*user);

  int stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop < 0) return base::Fail(base::FromErrno("stop event", errno));
  std::vector<int> fds;
  for (const std::string& name : names) {
    auto fd = listenAt(name);
    if (!fd) {
      for (int f : fds) closeFd(f);
      closeFd(stop);
      return base::Fail(fd.error());
    }
    fds.push_back(*fd);
  }

  resp_->show = std::move(show);
  try {
    srv_ = std::make_unique<pipeServer>(fds, stop, opts_, resp_);
  } catch (const std::system_error& err) {
    // Nothing answers: a later start finds nobody at the pipe and tells
    // its user that kavrin runs.
    resp_->show = nullptr;
    for (int f : fds) closeFd(f);
    closeFd(stop);
    return base::Fail(base::Error::WithCause(fmt::format("no thread to answer later starts: {}", err.what()),
                                             base::ErrNoThread));
  }
  return base::Ok();
}

void Lock::Quitting() { resp_->quitting.store(true); }

void Lock::Release() {
  if (!p_) return;
  // Closing the descriptor lets the flock go.
  if (::close(p_->fd) != 0) {
    base::log::Debug("closing instance mutex failed", {{"error", base::FromErrno("close", errno)}});
  }
  p_.reset();
  if (srv_) {
    srv_->close();
    srv_.reset();
  }
}

base::Result<void> ask(std::string_view request, base::Duration wait, const Options& o) {
  auto fd = dialHolder(o);
  if (!fd) return base::Fail(fd.error());

  int pidfd = -1;
  auto peer = peerOf(*fd);
  if (!peer) {
    closeFd(*fd);
    return base::Fail(base::Wrap("connect to the show pipe", peer.error()));
  }
  if (peer->uid != ::geteuid()) {
    closeFd(*fd);
    return base::Fail(
        base::Errorf("connect to the show pipe: its owner is another user (uid {})", peer->uid));
  }
  if (peer->pid > 0) {
    pidfd = pidfdOpen(peer->pid);
    if (pidfd < 0) {
      base::log::Debug("single instance: cannot open the holder's process",
                       {{"pid", int64_t(peer->pid)}, {"error", base::FromErrno("pidfd_open", errno)}});
    }
  }
  base::Clock& clock = clockOf(o);
  auto reply = exchange(*fd, request, clock);
  closeFd(*fd);
  struct closer {
    int fd;
    ~closer() { closeFd(fd); }
  } pidfdCloser{pidfd};
  if (!reply) return base::Fail(reply.error());
  if (*reply == "ok") return base::Ok();

  if (pidfd < 0) {
    return base::Fail(base::Error::WithCause(
        fmt::format("{}: its process cannot be waited for", ErrQuitting.text), base::Error(ErrQuitting)));
  }
  alarm limit(clock);
  if (!limit.ok())
    return base::Fail(base::Wrap("wait for the holder's process", base::FromErrno("eventfd", errno)));
  limit.arm(wait);
  auto w = waitFd(pidfd, POLLIN, {limit.fd()});
  if (w) return base::Fail(ErrReleased);
  if (base::Is(w.error(), errPipeStopped)) {
    return base::Fail(base::Error::WithCause(
        fmt::format("{}: it still runs after {}", ErrQuitting.text, base::FormatDuration(wait)),
        base::Error(ErrQuitting)));
  }
  return base::Fail(base::Wrap("wait for the holder's process", w.error()));
}

}  // namespace kavrin::singleinstance
