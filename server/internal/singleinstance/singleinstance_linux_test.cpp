// The Linux form: the private folder, the session's socket, raw clients
// against the server on a fake clock, and holders in processes of their own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "base/env_testing.h"
#include "base/log.h"
#include "server/internal/singleinstance/singleinstance.h"

// Checks that one claim per folder holds and that a later start gets through to whoever holds it,
// or learns why it cannot. Place gives each test a folder of its own and a fixed session. Server
// adds a real Lock with a serving thread driven by a fake clock, and Busy puts a bare listening
// socket where the holder would be. Tests that need a holder to quit or die run it through Probe,
// because ask watches the peer's process and a killed process leaves its sockets behind.
// Lock::Acquire has to come before Listen, and Listen before ask can get an answer.
extern char** environ;

namespace kavrin::singleinstance {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int kRealLimitMs = 10000;  // bounds every real wait of these tests

// Two random numbers in the name keep parallel runs apart; create_directories would accept an
// existing folder without complaint.
fs::path freshDir() {
  std::random_device rd;
  fs::path p = fs::temp_directory_path() / ("kavrin-si-" + std::to_string(rd()) + std::to_string(rd()));
  fs::create_directories(p);
  return p;
}

// Uses lstat, so a symbolic link reports its own mode, not its target's. The mask drops the file
// type, leaving a value that compares directly with 0700 or 0600.
mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// Setting the folder directly makes folderOf return it as it is, and a fixed session keeps
// XDG_SESSION_ID and logind out of the result. The "run" folder is deliberately not made here:
// Acquire makes it, or a test prepares it in some particular state first.
class Place : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = freshDir();
    opts_.folder = (dir_ / "run").string();
    opts_.session = "s1";
  }
  void TearDown() override {
    // The error_code form does not throw, so a failed cleanup does not fail the test.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  fs::path dir_;
  Options opts_;
};

TEST_F(Place, TheFolderIsPrivate) {
  auto lock = Lock::Acquire(opts_);
  ASSERT_TRUE(lock.has_value()) << lock.error().message();
  EXPECT_EQ(modeOf(opts_.folder), 0700u);
  EXPECT_EQ(modeOf(fs::path(opts_.folder) / "instance.lock"), 0600u);
  ASSERT_TRUE((*lock)->Listen([] {}).has_value());
  EXPECT_EQ(modeOf(fs::path(opts_.folder) / "instance-s1.sock"), 0600u);
  EXPECT_EQ(modeOf(fs::path(opts_.folder) / "instance.sock"), 0600u);
}

// A session that no one can tell: XDG_SESSION_ID unset and logind without
// an answer.
Options withoutSession(Options o) {
  // An empty session sends sessionOf to thisSession, which looks at XDG_SESSION_ID before it calls
  // logindSession. The stub below is therefore reached only while that variable is unset or empty,
  // which the caller has to arrange.
  o.session.clear();
  o.logindSession = [] { return base::Result<std::string>(base::Fail("no session of this process")); };
  return o;
}

// Every start that the claim refuses reaches the holder, whatever the
// sessions of the two, or when neither has one.
TEST_F(Place, ALaterStartReachesTheHolderFromAnySessionOrNone) {
  base::ScopedEnv sid("XDG_SESSION_ID", nullptr);
  const char* none = nullptr;
  // With "s1" and "s2", the later start finds no instance-s2.sock (ENOENT) and goes on to
  // instance.sock. With no session for the later start, pipeName fails and instance.sock is
  // dialled directly.
  struct Case {
    const char* holder;
    const char* later;
  } cases[] = {{"s1", "s1"}, {"s1", "s2"}, {none, none}, {none, "s2"}, {"s1", none}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.holder ? c.holder : "(none)") + " <- " + (c.later ? c.later : "(none)"));
    auto session = [&](const char* s) {
      Options o = withoutSession(opts_);
      if (s) o.session = s;
      return o;
    };
    auto lock = Lock::Acquire(session(c.holder));
    ASSERT_TRUE(lock.has_value()) << lock.error().message();
    // The callback refers to this counter, so the Release that ends the round must join the
    // serving thread while the counter still exists. It also frees the claim for the next case.
    std::atomic<int> shown{0};
    auto listening = (*lock)->Listen([&] { shown++; });
    ASSERT_TRUE(listening.has_value()) << listening.error().message();
    // A second claim is refused even inside one process: a flock belongs to the open file
    // description, and each Acquire opens the file anew.
    EXPECT_TRUE(base::Is(Lock::Acquire(session(c.later)).error(), ErrAlreadyRunning));
    auto r = ask("show", quitWait, session(c.later));
    EXPECT_TRUE(r.has_value()) << r.error().message();
    // Read right after ask returns, so this relies on the callback having run before the reply was
    // sent.
    EXPECT_EQ(shown.load(), 1);
    (*lock)->Release();
  }
}

TEST_F(Place, ALooseFolderIsTightened) {
  fs::create_directories(opts_.folder);
  // An explicit chmod, since the mode from create_directories depends on the umask. 0755 & 077 is
  // 055, not zero, so ensureFolder has to restrict the folder.
  ASSERT_EQ(::chmod(opts_.folder.c_str(), 0755), 0);
  auto lock = Lock::Acquire(opts_);
  ASSERT_TRUE(lock.has_value()) << lock.error().message();
  EXPECT_EQ(modeOf(opts_.folder), 0700u);
}

TEST_F(Place, WhatIsNotARealFolderIsRefused) {
  fs::create_directories(dir_ / "elsewhere");
  // mkdir reports EEXIST for the link, which ensureFolder tolerates; its lstat then sees the link
  // itself and not the folder behind it, so S_ISDIR fails.
  fs::create_symlink(dir_ / "elsewhere", opts_.folder);
  auto viaLink = Lock::Acquire(opts_);
  ASSERT_FALSE(viaLink.has_value());
  EXPECT_NE(viaLink.error().message().find("is not a folder"), std::string::npos)
      << viaLink.error().message();
  // The refusal has to come before the lock file is opened, or the file would appear in the link's
  // target.
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere" / "instance.lock"));

  // Removes the link, not its target, so that a plain file can take the same name below.
  fs::remove(opts_.folder);
  {
    std::FILE* f = std::fopen(opts_.folder.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }
  EXPECT_FALSE(Lock::Acquire(opts_).has_value());
}

// The claim belongs to the settings folder: a runtime folder named by the
// environment or not, it lives in "run" there.
TEST_F(Place, TheClaimLivesInTheSettingsFolderWhateverTheRuntimeFolder) {
  // The folder stays empty so that folderOf derives it from settingsDir. Neither "home" nor
  // "settings" exists yet, which also exercises the making of missing parents.
  Options o;
  o.session = "s1";
  o.settingsDir = (dir_ / "home" / "settings").string();
  const std::string run = (dir_ / "home" / "settings" / "run").string();
  for (const char* runtime : {dir_.c_str(), static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(runtime ? runtime : "(no runtime folder)");
    base::ScopedEnv xdg("XDG_RUNTIME_DIR", runtime);
    // Asking for the name already creates the settings folder through folderOf; "run" itself
    // appears with Acquire.
    EXPECT_EQ(pipeName(o).value_or(""), run + "/instance-s1.sock");
    EXPECT_EQ(userPipeName(o).value_or(""), run + "/instance.sock");
    // Goes out of scope at the end of the round, and its destructor releases the claim that the
    // next round takes again.
    auto lock = Lock::Acquire(o);
    ASSERT_TRUE(lock.has_value()) << lock.error().message();
    EXPECT_EQ(modeOf(run), 0700u);
    EXPECT_TRUE(fs::exists(fs::path(run) / "instance.lock"));
  }
  EXPECT_FALSE(fs::exists(dir_ / "kavrin"));
  // Without a folder or a settings folder there is no place for the claim, and Acquire fails
  // instead of choosing one.
  o.settingsDir.clear();
  EXPECT_FALSE(Lock::Acquire(o).has_value());
}

// Starts on one settings folder meet whatever their environment says of
// runtime folders and sessions (a desktop start, then one from cron or su,
// and the other way round), and the later one reaches the holder, also
// when the folder's path is longer than a socket address holds.
TEST_F(Place, StartsOnOneSettingsFolderMeetWhateverTheirEnvironment) {
  base::ScopedEnv sid("XDG_SESSION_ID", nullptr);
  const fs::path runtime = dir_ / "runtime";
  fs::create_directories(runtime);
  // One component of 120 characters is already longer than the 108 bytes of sun_path on Linux, so
  // both listening and connecting must go through /proc/self/fd.
  const std::string deep = (dir_ / std::string(120, 'd') / "kavrin").string();
  struct Case {
    const char* name;
    bool holderRuntime, laterRuntime;
    std::string settings;
  } cases[] = {
      {"runtime folder, then none", true, false, (dir_ / "a" / "kavrin").string()},
      {"none, then a runtime folder", false, true, (dir_ / "b" / "kavrin").string()},
      {"a path longer than an address", true, false, deep},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = [&](const char* session) {
      Options o;
      o.settingsDir = c.settings;
      o.session = session;
      return o;
    };
    // An optional lets the environment change in the middle of a round: the holder acquires and
    // listens under one setting, the later start tries and asks under the other.
    std::optional<base::ScopedEnv> env;
    env.emplace("XDG_RUNTIME_DIR", c.holderRuntime ? runtime.c_str() : nullptr);
    auto lock = Lock::Acquire(options("s1"));
    ASSERT_TRUE(lock.has_value()) << lock.error().message();
    std::atomic<int> shown{0};
    auto listening = (*lock)->Listen([&] { shown++; });
    ASSERT_TRUE(listening.has_value()) << listening.error().message();
    env.reset();
    env.emplace("XDG_RUNTIME_DIR", c.laterRuntime ? runtime.c_str() : nullptr);
    // No socket exists for "s2", so the request arrives through instance.sock.
    const Options later = options("s2");
    auto second = Lock::Acquire(later);
    ASSERT_FALSE(second.has_value()) << "a second claim on one settings folder";
    EXPECT_TRUE(base::Is(second.error(), ErrAlreadyRunning)) << second.error().message();
    auto r = ask("show", quitWait, later);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(shown.load(), 1);
    (*lock)->Release();
  }
}

TEST_F(Place, TheSessionNamesTheSocketAndMustBeAPlainName) {
  Options o = opts_;
  o.session.clear();
  {
    base::ScopedEnv sid("XDG_SESSION_ID", "c42");
    EXPECT_EQ(pipeName(o).value_or(""), opts_.folder + "/instance-c42.sock");
  }
  // Four of these contain a character outside the permitted set. ".." consists of permitted dots
  // and is caught by the separate comparison in sessionOf.
  for (const char* bad : {"../x", "a/b", "..", "a b", "x\n"}) {
    base::ScopedEnv sid("XDG_SESSION_ID", bad);
    auto name = pipeName(o);
    ASSERT_FALSE(name.has_value()) << bad;
    EXPECT_EQ(name.error().message().rfind("session id: ", 0), 0u) << name.error().message();
  }
  // One more than kMaxSession, which is 64. A session given in the options passes through the same
  // check as one from the environment.
  o.session = std::string(65, 'a');
  EXPECT_FALSE(pipeName(o).has_value());
}

// A raw client of the channel.
int dial(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The path has to be shorter than sun_path; the zeroed struct supplies the terminator.
  std::memcpy(a.sun_path, path.data(), path.size());
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
  return fd;
}

// Everything the other end sends until it closes (bounded in real time).
std::string readToEnd(int fd) {
  std::string got;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // Anything but 1 is a timeout or a failed poll. The limit applies to each wait, not to the
    // whole reading.
    if (::poll(&p, 1, kRealLimitMs) != 1) {
      ADD_FAILURE() << "the other end did not close";
      return got;
    }
    char buf[128];
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A Unix socket closed with unread input can report ECONNRESET instead of an end of stream;
    // both count as closed here.
    if (n <= 0) return got;
    got.append(buf, size_t(n));
  }
}

class Server : public Place {
 protected:
  void SetUp() override {
    Place::SetUp();
    // Must be set before Acquire, which takes its own copy of the options; the server later gets
    // its clock from that copy.
    opts_.clock = &clock_;
    auto l = Lock::Acquire(opts_);
    ASSERT_TRUE(l.has_value()) << l.error().message();
    lock_ = std::move(*l);
    ASSERT_TRUE(lock_->Listen([this] { shown_++; }).has_value());
    path_ = opts_.folder + "/instance-s1.sock";
  }

  // Declared before lock_ and so destroyed after it: the serving thread may use the clock until
  // the lock's destructor has joined it.
  base::FakeClock clock_;
  std::unique_ptr<Lock> lock_;
  std::atomic<int> shown_{0};
  std::string path_;
};

TEST_F(Server, MalformedRequestsGetNoAnswer) {
  base::log::SetLevel(base::log::Level::kDebug);
  base::log::Capture logs;
  const std::string a64(64, 'a');
  struct Case {
    const char* name;
    std::string send;
  } cases[] = {
      {"upper case", "SHOW\n"},
      {"carriage return", "show\r\n"},
      {"no line feed", "show"},
      {"64 bytes before the line feed", a64 + "\n"},
      {"64 bytes, then a request", a64 + "show\n"},
      {"unknown", "open\n"},
  };
  for (const auto& c : cases) {
    int fd = dial(path_);
    // The shutdown that follows gives the server an end of stream. Without it, the server would
    // wait in its closing read loop for a deadline on a clock that nobody advances here.
    ASSERT_EQ(::send(fd, c.send.data(), c.send.size(), MSG_NOSIGNAL), ssize_t(c.send.size()));
    ::shutdown(fd, SHUT_WR);
    // The server closes a connection after the responder has returned, so waiting for the close
    // also means that the responder is done with this request before the records are counted.
    EXPECT_EQ(readToEnd(fd), "") << c.name;
    ::close(fd);
  }
  EXPECT_EQ(shown_.load(), 0);
  int ignored = 0;
  for (const auto& r : logs.Records()) ignored += r.msg == "single instance: ignored a request";
  EXPECT_EQ(ignored, int(std::size(cases)));
  base::log::SetLevel(base::log::Level::kInfo);

  // The server is still there for a proper request.
  EXPECT_TRUE(ask("show", quitWait, opts_).has_value());
  EXPECT_EQ(shown_.load(), 1);
}

TEST_F(Server, ASilentClientIsDroppedAfterTwoSecondsAndTheNextIsServed) {
  int fd = dial(path_);
  // Time advanced before the timer is armed would not count towards it, and the connection would
  // then outlast the two steps below.
  clock_.BlockUntilWaiters(1);  // the server armed the connection's deadline
  clock_.Advance(activateTimeout - 1ms);
  pollfd p{fd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "dropped before its time";
  // Completes activateTimeout exactly. The alarm's eventfd becomes readable and stays so, which
  // ends both the pending request read and the read loop after it, and the server closes.
  clock_.Advance(1ms);
  EXPECT_EQ(readToEnd(fd), "");
  ::close(fd);

  // Connections are handled one after another on a single thread, so an answer here shows that the
  // silent client no longer occupies it.
  auto r = ask("state", quitWait, opts_);
  EXPECT_TRUE(r.has_value()) << r.error().message();
}

TEST_F(Server, AClientThatLingersAfterItsReplyIsLetGoAtTheDeadline) {
  int fd = dial(path_);
  ASSERT_EQ(::send(fd, "show\n", 5, MSG_NOSIGNAL), 5);
  char buf[16];
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, kRealLimitMs), 1);
  ASSERT_EQ(::read(fd, buf, sizeof buf), 3);
  EXPECT_EQ(std::string(buf, 3), "ok\n");
  // No wait for the timer is needed: handle arms the deadline before it reads the request, so the
  // reply proves that it is armed. The server now sits in the loop that waits for the client to
  // close.
  clock_.Advance(activateTimeout);
  EXPECT_EQ(readToEnd(fd), "");
  ::close(fd);
  EXPECT_EQ(shown_.load(), 1);
}

// A holder whose queue is full: the later start waits once for room.
class Busy : public Place {
 protected:
  void SetUp() override {
    Place::SetUp();
    // Nothing calls Acquire in this fixture, so the folder for the socket has to be made by hand.
    fs::create_directories(opts_.folder);
    path_ = opts_.folder + "/instance-s1.sock";
    listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path_.data(), path_.size());
    ASSERT_EQ(::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listen_, 0), 0);
    // With a backlog of 0 the queue holds one connection.
    filler_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // Stays unaccepted and so keeps the queue full until a test accepts it.
    ASSERT_EQ(::connect(filler_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  void TearDown() override {
    ::close(filler_);
    ::close(listen_);
    Place::TearDown();
  }
  std::string path_;
  int listen_ = -1;
  int filler_ = -1;
};

TEST_F(Busy, ARequestWaitsForRoomOnce) {
  std::jthread holder([this] {
    // Usually lets the request find the queue full first; if not, it simply
    // connects at once.
    std::this_thread::sleep_for(100ms);
    // Takes the filler out of the queue. That makes room for the request's blocking connect, which
    // the second accept then returns.
    int first = ::accept(listen_, nullptr, nullptr);
    int second = ::accept(listen_, nullptr, nullptr);
    char buf[64];
    ssize_t n = ::read(second, buf, sizeof buf);
    if (n == 6 && std::string(buf, 6) == "state\n") (void)!::write(second, "ok\n", 3);
    ::close(second);
    ::close(first);
  });
  auto r = ask("state", quitWait, opts_);
  EXPECT_TRUE(r.has_value()) << r.error().message();
}

TEST_F(Busy, AQueueThatStaysFullEndsTheWait) {
  // The non-blocking connect fails with EAGAIN, then the blocking one gives up after busyWait, in
  // real time. The error is neither ENOENT nor ECONNREFUSED, so dialHolder does not go on to the
  // user's socket.
  auto r = ask("state", quitWait, opts_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message().rfind("wait for the show pipe: ", 0), 0u) << r.error().message();
}

// ---- holders in processes of their own ----

// The probe program with its standard input and output on pipes.
class Probe {
 public:
  explicit Probe(const Options& o) {
    int in[2], out[2];
    // With O_CLOEXEC the probe keeps just the copies made by dup2. If it inherited the write end
    // of its own input, closeInput would never give it an end of file.
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    // Standard error shares the pipe, so waitFor sees both streams.
    posix_spawn_file_actions_adddup2(&fa, out[1], 2);
    std::string folder = o.folder, session = o.session;
    char* argv[] = {const_cast<char*>(KAVRIN_PROBE), folder.data(), session.data(), nullptr};
    EXPECT_EQ(posix_spawn(&pid_, KAVRIN_PROBE, &fa, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    // The probe's ends are closed in this process by now, so reading out_ reports an end of file
    // once the probe is gone.
    in_ = in[1];
    out_ = out[0];
  }
  ~Probe() {
    if (in_ >= 0) ::close(in_);
    // wait() sets pid_ to -1 after reaping, so a number that may belong to a new process is never
    // signalled here.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
  }

  void say(const std::string& line) {
    std::string l = line + "\n";
    EXPECT_EQ(::write(in_, l.data(), l.size()), ssize_t(l.size()));
  }
  void closeInput() {
    ::close(in_);
    in_ = -1;
  }
  // Reads the probe's output until `text` shows up (bounded in real time).
  bool waitFor(const std::string& text) {
    // Fixed once for the whole call, so output that trickles in without the text does not extend
    // the wait.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRealLimitMs);
    while (seen_.find(text) == std::string::npos) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd p{out_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) != 1) return false;
      char buf[256];
      ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return seen_.find(text) != std::string::npos;
      seen_.append(buf, size_t(n));
    }
    // Drops everything up to the end of the match, so the next call matches later output only.
    // Text that came after the match is kept.
    seen_.erase(0, seen_.find(text) + text.size());
    return true;
  }
  // Waits for the process to end; its exit code.
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    // -1 stands for an end by a signal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string seen_;
};

TEST_F(Place, AStartWhileTheHolderQuitsWaitsAndTakesTheClaim) {
  Probe holder(opts_);
  ASSERT_TRUE(holder.waitFor("listening"));
  EXPECT_TRUE(base::Is(Lock::Acquire(opts_).error(), ErrAlreadyRunning));
  holder.say("quitting");
  ASSERT_TRUE(holder.waitFor("quitting done"));

  // Written by the thread below and read only after its join.
  base::Result<void> r;
  std::jthread later([&] { r = ask("show", quitWait, opts_); });
  // The holder tells that a later start waits; then it lets go and ends.
  ASSERT_TRUE(holder.waitFor("a later start asked while this one quits"));
  holder.closeInput();
  EXPECT_EQ(holder.wait(), 0);
  later.join();
  ASSERT_FALSE(r.has_value());
  // ErrReleased arrives as a failure although the way is free: the request was not carried out,
  // and the caller is expected to take the claim itself.
  EXPECT_TRUE(base::Is(r.error(), ErrReleased)) << r.error().message();

  auto lock = Lock::Acquire(opts_);
  ASSERT_TRUE(lock.has_value()) << lock.error().message();
  ASSERT_TRUE((*lock)->Listen([] {}).has_value());
  EXPECT_TRUE(ask("state", quitWait, opts_).has_value());
}

TEST_F(Place, AQuittingHolderThatOutlivesTheWaitIsReported) {
  Probe holder(opts_);
  ASSERT_TRUE(holder.waitFor("listening"));
  holder.say("quitting");
  ASSERT_TRUE(holder.waitFor("quitting done"));
  // These options carry no clock, so the 300ms pass in real time. The probe keeps running, its
  // pidfd stays unreadable, and the alarm ends the wait.
  auto r = ask("state", 300ms, opts_);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), ErrQuitting));
  EXPECT_EQ(r.error().message(), "the running instance is quitting: it still runs after 300ms");
}

TEST_F(Place, AKilledHoldersClaimAndSocketAreTakenOver) {
  Probe holder(opts_);
  ASSERT_TRUE(holder.waitFor("listening"));
  EXPECT_TRUE(ask("show", quitWait, opts_).has_value());
  EXPECT_TRUE(holder.waitFor("show"));
  ::kill(holder.pid(), SIGKILL);
  // Reaping makes sure that the process has ended, and its flock with it, before the claim is
  // tried again.
  holder.wait();

  // Its socket is still there, but nothing answers it.
  EXPECT_FALSE(ask("state", quitWait, opts_).has_value());
  auto lock = Lock::Acquire(opts_);
  ASSERT_TRUE(lock.has_value()) << lock.error().message();
  std::atomic<int> shown{0};
  // Listen has to unlink the dead holder's socket files first, since bind fails on a path that
  // exists.
  ASSERT_TRUE((*lock)->Listen([&] { shown++; }).has_value());
  EXPECT_TRUE(ask("show", quitWait, opts_).has_value());
  EXPECT_EQ(shown.load(), 1);
}

TEST_F(Place, ASecondHolderProcessFindsTheClaimTaken) {
  auto lock = Lock::Acquire(opts_);
  ASSERT_TRUE(lock.has_value());
  Probe later(opts_);
  EXPECT_TRUE(later.waitFor("already running"));
  EXPECT_EQ(later.wait(), 3);
}

// A socket left by a killed holder of this session does not hide the holder
// of another session.
TEST_F(Place, AStaleSessionSocketFallsBackToTheUsersChannel) {
  Options s2 = opts_;
  s2.session = "s2";
  {
    // Leaves both instance-s2.sock and instance.sock behind. The new holder of "s1" replaces the
    // second but does not touch the first.
    Probe dead(s2);
    ASSERT_TRUE(dead.waitFor("listening"));
    ::kill(dead.pid(), SIGKILL);
    dead.wait();
  }
  ASSERT_TRUE(fs::exists(fs::path(opts_.folder) / "instance-s2.sock"));
  auto lock = Lock::Acquire(opts_);
  ASSERT_TRUE(lock.has_value()) << lock.error().message();
  std::atomic<int> shown{0};
  ASSERT_TRUE((*lock)->Listen([&] { shown++; }).has_value());
  // Connecting to the stale socket gives ECONNREFUSED, one of the two errors on which dialHolder
  // tries the user's socket.
  auto r = ask("show", quitWait, s2);
  EXPECT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(shown.load(), 1);
}

// ---- peers of another user ----

constexpr uid_t kOtherUser = 65534;

// Runs `body` in a child process that has become another user; its exit
// code. Only root can become another user.
int asOtherUser(const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    // The group goes first: once the user has changed, the process no longer has the right to
    // change its group.
    if (::setresgid(kOtherUser, kOtherUser, kOtherUser) != 0 ||
        ::setresuid(kOtherUser, kOtherUser, kOtherUser) != 0)
      std::_Exit(90);
    // _Exit ends the child without exit handlers and without returning into the test, whose
    // teardown belongs to the parent.
    std::_Exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The holder answers nothing to a peer of another user, even one that the
// file modes let through.
TEST_F(Server, APeerOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can connect as another user";
  // The refusal is logged at debug level and is counted below.
  base::log::SetLevel(base::log::Level::kDebug);
  base::log::Capture logs;
  // Search permission is enough to reach a known name in the folder. Connecting also needs write
  // permission on the socket, hence the 0666 below.
  ASSERT_EQ(::chmod(opts_.folder.c_str(), 0711), 0);
  for (const std::string& path : {path_, opts_.folder + "/instance.sock"}) {
    SCOPED_TRACE(path);
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
    // 0: refused without a reply; 1: answered; 2: could not connect.
    const int got = asOtherUser([&] {
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::memcpy(a.sun_path, path.data(), path.size());
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 2;
      // The holder may have dropped the connection before this arrives.
      (void)::send(fd, "show\n", 5, MSG_NOSIGNAL);
      char buf[16];
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, kRealLimitMs) != 1) return 3;
      // An end of stream and a reset both mean that no reply came.
      return ::read(fd, buf, sizeof buf) > 0 ? 1 : 0;
    });
    EXPECT_EQ(got, 0);
  }
  EXPECT_EQ(shown_.load(), 0);
  int refused = 0;
  for (const auto& r : logs.Records()) refused += r.msg == "single instance: refused a peer of another user";
  // One for each socket path; both lead to the same check of the peer's uid.
  EXPECT_EQ(refused, 2);
  base::log::SetLevel(base::log::Level::kInfo);
}

// A later start does not talk to a socket that another user listens on.
TEST_F(Place, AHolderOfAnotherUserIsNotAsked) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can listen as another user";
  fs::create_directories(opts_.folder);
  // Lets the other user create a socket here. ask does not tighten the folder, since that happens
  // in Acquire.
  ASSERT_EQ(::chmod(opts_.folder.c_str(), 0777), 0);
  const std::string path = opts_.folder + "/instance-s1.sock";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    if (::setresgid(kOtherUser, kOtherUser, kOtherUser) != 0 ||
        ::setresuid(kOtherUser, kOtherUser, kOtherUser) != 0)
      std::_Exit(90);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.data(), path.size());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) std::_Exit(91);
    (void)!::write(ready[1], "r", 1);
    // Answers whatever comes, until killed.
    for (;;) {
      int c = ::accept(fd, nullptr, nullptr);
      (void)!::write(c, "ok\n", 3);
      ::close(c);
    }
  }
  ::close(ready[1]);
  char r;
  // The byte comes after listen, so the request cannot arrive too early. If the child exits before
  // that, read returns 0 instead of hanging, because the parent has closed its own write end.
  ASSERT_EQ(::read(ready[0], &r, 1), 1);
  ::close(ready[0]);
  // The uid comes from SO_PEERCRED and is checked before anything is sent, so the "ok" that the
  // child offers is never taken for an answer.
  auto got = ask("show", quitWait, opts_);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().message().find("its owner is another user (uid 65534)"), std::string::npos)
      << got.error().message();
}

}  // namespace
}  // namespace kavrin::singleinstance
