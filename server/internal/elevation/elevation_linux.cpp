#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>

#include "base/exepath.h"
#include "server/internal/elevation/elevation.h"

extern char** environ;

namespace kavrin::elevation {

namespace {

// Where a package upgrade replaced the running file, the copy is the program
// at its path.
base::Result<std::string> ownExecutable() {
  auto exe = base::LaunchPath();
  if (!exe) return base::Fail(exe.error());
  return exe->string();
}

// Copies that outlived their limit: they keep running (as root they cannot
// be ended from here anyway) and are collected once they have ended.
std::mutex abandonedMu;
std::vector<pid_t> abandoned;  // guarded by abandonedMu

void reapAbandoned() {
  std::lock_guard lock(abandonedMu);
  std::erase_if(abandoned, [](pid_t pid) {
    int status = 0;
    const pid_t got = ::waitpid(pid, &status, WNOHANG);
    return got == pid || (got < 0 && errno == ECHILD);
  });
}

// The pkexec that RunSelf waits on, for the stop handlers; 0 while there is
// none. It is cleared while the ended pkexec is still uncollected, so that
// its number cannot have gone to another process while it is set.
std::atomic<pid_t> promptPid{0};

extern "C" void endPromptAndStop(int sig) {
  const pid_t pid = promptPid.load();
  if (pid > 0) ::kill(pid, sig);
  // Ends this process as the default would, once the handler returns.
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// Waits for `pid` to end, up to `timeoutMs`; its wait status, or nothing on
// time-out. A pidfd makes the wait a single poll.
base::Result<std::optional<int>> waitFor(pid_t pid, uint32_t timeoutMs) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    const int limit = timeoutMs > INT_MAX ? INT_MAX : static_cast<int>(timeoutMs);
    int n;
    do {
      n = ::poll(&p, 1, limit);
    } while (n < 0 && errno == EINTR);
    ::close(pidfd);
    if (n < 0) return base::Fail(base::FromErrno("poll", errno));
    if (n == 0) return std::optional<int>();
  }
  siginfo_t info{};
  int w;
  do {
    w = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
  } while (w < 0 && errno == EINTR);
  pid_t expected = pid;
  promptPid.compare_exchange_strong(expected, 0);
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid, &status, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return base::Fail(base::FromErrno("waitpid", errno));
  return std::optional<int>(status);
}

// pkexec asks for the password before it becomes the program it starts (it
// execs it in its own process): while the process still carries pkexec's
// name, the prompt is open.
bool stillPrompting(pid_t pid, const std::string& pkexec) {
  std::string name = std::filesystem::path(pkexec).filename().string();
  name.resize(std::min<size_t>(name.size(), 15));  // the kernel keeps 15 bytes of it
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string comm;
  return std::getline(in, comm) && comm == name;
}

bool hasEnded(pid_t pid) {
  siginfo_t info{};
  int w;
  do {
    w = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (w < 0 && errno == EINTR);
  return w < 0 || info.si_pid == pid;
}

// Waits for the copy started through pkexec: `timeoutMs` counts from the
// prompt's answer, not from its opening, so that the time a person takes to
// type the password is not taken from the work (a prompt still open after
// promptLimit counts as a time-out too). Its wait status, or nothing on
// time-out.
base::Result<std::optional<int>> waitAnswered(pid_t pid, const linuxRunner& runner, uint32_t timeoutMs) {
  base::Clock& clock = runner.clock ? *runner.clock : base::Clock::Real();
  const base::SteadyTime opened = clock.SteadyNow();
  std::optional<base::SteadyTime> answered;
  for (;;) {
    if (hasEnded(pid)) return waitFor(pid, 0);
    const base::SteadyTime now = clock.SteadyNow();
    if (!answered && !stillPrompting(pid, runner.pkexec)) answered = now;
    if (answered ? now - *answered >= std::chrono::milliseconds(timeoutMs) : now - opened >= promptLimit)
      return std::optional<int>();
    clock.Sleep(promptPoll);
  }
}

int exitCodeOf(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

// Children start with no signal blocked and SIGINT, SIGTERM and SIGPIPE at
// their defaults, whatever this process set up for its own stop requests:
// a pkexec prompt or a tool must end on Ctrl-C or a stop like any other.
struct spawnAttrs {
  posix_spawnattr_t attr;
  explicit spawnAttrs(bool ownGroup) {
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGINT, SIGTERM, SIGPIPE, SIGHUP}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    // A group of its own, so that a time limit ends what the tool started too.
    if (ownGroup) {
      flags |= POSIX_SPAWN_SETPGROUP;
      posix_spawnattr_setpgroup(&attr, 0);
    }
    posix_spawnattr_setflags(&attr, flags);
  }
  ~spawnAttrs() { posix_spawnattr_destroy(&attr); }
  spawnAttrs(const spawnAttrs&) = delete;
  spawnAttrs& operator=(const spawnAttrs&) = delete;
};

std::optional<uid_t> uidFromEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  uid_t uid = 0;
  const char* end = v + std::strlen(v);
  auto [p, ec] = std::from_chars(v, end, uid);
  if (ec != std::errc() || p != end || p == v) return std::nullopt;
  return uid;
}

std::vector<char*> cArgv(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (const std::string& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::vector<std::string> pkexecArgv(const std::string& pkexec, const std::string& exe,
                                    std::span<const std::string> args) {
  std::vector<std::string> argv = {pkexec, exe};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

base::Result<void> runSelfWith(const linuxRunner& runner, uint32_t timeoutMs,
                               std::span<const std::string> args) {
  reapAbandoned();
  auto exe = runner.executable ? runner.executable() : ownExecutable();
  if (!exe) return base::Fail(base::Wrap("get executable", exe.error()));
  const std::vector<std::string> argv = pkexecArgv(runner.pkexec, *exe, args);
  std::vector<char*> cargv = cArgv(argv);
  pid_t pid = 0;
  // pkexec stays in the terminal's group: its text prompt reads from it.
  spawnAttrs attrs(false);
  // A stop that comes while pkexec starts finds it already noted.
  sigset_t stops, old;
  sigemptyset(&stops);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, sig);
  pthread_sigmask(SIG_BLOCK, &stops, &old);
  const int err = ::posix_spawnp(&pid, runner.pkexec.c_str(), nullptr, &attrs.attr, cargv.data(), environ);
  if (err == 0) promptPid.store(pid);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (err != 0) return base::Fail(base::Wrap("pkexec", base::FromErrno("spawn " + runner.pkexec, err)));
  auto status = waitAnswered(pid, runner, timeoutMs);
  // Also after the time limit: the copy is left to itself then.
  pid_t expected = pid;
  promptPid.compare_exchange_strong(expected, 0);
  if (status && !*status) {
    std::lock_guard lock(abandonedMu);
    abandoned.push_back(pid);
    return base::Fail("elevated process timed out");
  }
  if (!status) return base::Fail(base::Wrap("get exit code", status.error()));
  const int code = exitCodeOf(**status);
  if (code == 0) return base::Ok();
  const std::string text = fmt::format("elevated process exited with code {}", static_cast<uint32_t>(code));
  if (code == pkexecDismissed) {
    return base::Fail(base::Error(text + ": the administrator prompt was dismissed").WithCode(errCancelled));
  }
  if (code == pkexecNotAuthorised) {
    return base::Fail(
        base::Error(text + ": not authorised to act as administrator, or no authentication agent to ask")
            .WithCode(errNotAuthorised));
  }
  return base::Fail(text);
}

void EndPromptOnStop() {
  struct sigaction sa {};
  sa.sa_handler = endPromptAndStop;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    // One ignored by whoever started us (nohup, a background job) stays so.
    struct sigaction now {};
    if (::sigaction(sig, nullptr, &now) == 0 && now.sa_handler == SIG_IGN) continue;
    ::sigaction(sig, &sa, nullptr);
  }
}

base::Result<void> RunSelf(uint32_t timeoutMs, std::span<const std::string> args) {
  return runSelfWith(linuxRunner{}, timeoutMs, args);
}

bool IsElevated() { return ::geteuid() == 0; }

std::filesystem::path systemRoot() {
  const char* v = std::getenv("KAVRIN_SYSTEM_ROOT");
  if (v != nullptr && v[0] == '/') return std::filesystem::path(v);
  return "/";
}

std::optional<uid_t> askingUser() {
  const uid_t real = ::getuid();
  if (real != 0) return real;
  // pkexec sets this itself after clearing the environment; sudo sets its own.
  for (const char* name : {"PKEXEC_UID", "SUDO_UID"}) {
    if (auto uid = uidFromEnv(name)) return *uid == 0 ? std::nullopt : uid;
  }
  return std::nullopt;
}

uid_t invokingUser() { return askingUser().value_or(::getuid()); }

base::Result<void> asUser(uid_t uid, const std::function<void()>& step) {
  if (::geteuid() == uid) {
    step();
    return base::Ok();
  }
  if (::geteuid() != 0) return base::Fail(fmt::format("act as user {}: this process is not root", uid));
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (int e = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found); e != 0 || found == nullptr) {
    return base::Fail(fmt::format("act as user {}: no such user{}", uid,
                                  e != 0 ? std::string(": ") + std::strerror(e) : ""));
  }
  const gid_t gid = pw.pw_gid;
  const std::string home = pw.pw_dir ? pw.pw_dir : "";
  std::vector<gid_t> groups(64);
  int n = static_cast<int>(groups.size());
  if (::getgrouplist(pw.pw_name, gid, groups.data(), &n) < 0) {
    groups.resize(static_cast<size_t>(n));
    if (::getgrouplist(pw.pw_name, gid, groups.data(), &n) < 0) n = 0;
  }
  groups.resize(static_cast<size_t>(n));
  if (groups.empty()) groups.push_back(gid);

  std::vector<gid_t> ownGroups(static_cast<size_t>(std::max(::getgroups(0, nullptr), 0)));
  if (!ownGroups.empty() && ::getgroups(static_cast<int>(ownGroups.size()), ownGroups.data()) < 0)
    ownGroups.clear();
  const gid_t ownGid = ::getegid();
  auto restore = [&] {
    (void)::seteuid(0);
    (void)::setegid(ownGid);
    (void)::setgroups(ownGroups.size(), ownGroups.data());
  };
  if (::setgroups(groups.size(), groups.data()) != 0 || ::setegid(gid) != 0 || ::seteuid(uid) != 0) {
    const int e = errno;
    restore();
    return base::Fail(base::FromErrno(fmt::format("act as user {}", uid), e));
  }
  const char* oldHome = std::getenv("HOME");
  const char* oldXdg = std::getenv("XDG_CONFIG_HOME");
  const std::optional<std::string> savedHome = oldHome ? std::optional<std::string>(oldHome) : std::nullopt;
  const std::optional<std::string> savedXdg = oldXdg ? std::optional<std::string>(oldXdg) : std::nullopt;
  ::setenv("HOME", home.c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");
  step();
  if (savedHome)
    ::setenv("HOME", savedHome->c_str(), 1);
  else
    ::unsetenv("HOME");
  if (savedXdg) ::setenv("XDG_CONFIG_HOME", savedXdg->c_str(), 1);
  restore();
  return base::Ok();
}

base::Result<std::filesystem::path> CreateErrorFile(const std::filesystem::path& dir,
                                                    std::string_view prefix) {
  for (int attempt = 0;; ++attempt) {
    const std::filesystem::path path = dir / (std::string(prefix) + randomHex() + ".txt");
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      return path;
    }
    if (errno != EEXIST || attempt >= 8) {
      return base::Fail(base::FromErrno("create error file " + path.string(), errno));
    }
  }
}

base::Result<void> writeErrorFileAs(const std::filesystem::path& path, std::string_view text, uid_t owner) {
  const std::string what = "error file " + path.string();
  // Looked at before it is opened for writing, so that nothing but a plain
  // file of that user is ever opened (a device or a pipe would act on open).
  const int pathFd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (pathFd < 0) return base::Fail(base::FromErrno(what, errno));
  struct stat st {};
  if (::fstat(pathFd, &st) != 0) {
    const int e = errno;
    ::close(pathFd);
    return base::Fail(base::FromErrno(what, e));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(pathFd);
    return base::Fail(what + ": not a regular file");
  }
  if (st.st_uid != owner) {
    ::close(pathFd);
    return base::Fail(what + ": not owned by the user who asked");
  }
  const std::string self = "/proc/self/fd/" + std::to_string(pathFd);
  const int fd = ::open(self.c_str(), O_WRONLY | O_TRUNC | O_NOCTTY | O_CLOEXEC);
  const int openErr = errno;
  ::close(pathFd);
  if (fd < 0) return base::Fail(base::FromErrno(what, openErr));
  base::Result<void> r;
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      r = base::Fail(base::FromErrno(what, errno));
      break;
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  return r;
}

base::Result<void> WriteErrorFile(const std::filesystem::path& path, std::string_view text) {
  return writeErrorFileAs(path, text, invokingUser());
}

namespace {

base::Result<ToolResult> runTool(std::span<const std::string> argv, std::optional<base::Duration> limit,
                                 base::Clock* clock) {
  if (argv.empty()) return base::Fail("run: no command");
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::Fail(base::FromErrno("pipe", errno));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  const std::vector<std::string> copy(argv.begin(), argv.end());
  std::vector<char*> cargv = cArgv(copy);
  pid_t pid = 0;
  spawnAttrs attrs(limit.has_value());
  const int err = ::posix_spawnp(&pid, copy[0].c_str(), &fa, &attrs.attr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (err != 0) {
    ::close(fds[0]);
    return base::Fail(base::FromErrno("exec: \"" + copy[0] + "\"", err));
  }
  // Past the limit the tool's group is killed, which also closes the pipe
  // that its own children may hold. The group is only signalled while the
  // tool has not been collected, so its number cannot have been reused.
  struct killState {
    std::mutex mu;
    bool collected = false;
    bool killed = false;
  };
  auto ks = std::make_shared<killState>();
  base::TimerHandle timer;
  if (limit) {
    timer = clock->AfterFunc(*limit, [ks, pid] {
      std::lock_guard lock(ks->mu);
      if (ks->collected) return;
      ks->killed = true;
      ::kill(-pid, SIGKILL);
    });
  }
  ToolResult out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fds[0], buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.output.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  // Waited for without collecting it first, so that the timer may still
  // signal its group until it is marked collected.
  siginfo_t info{};
  int w;
  do {
    w = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
  } while (w < 0 && errno == EINTR);
  {
    std::lock_guard lock(ks->mu);
    ks->collected = true;
  }
  if (timer) timer->Stop();
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid, &status, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return base::Fail(base::FromErrno("wait " + copy[0], errno));
  bool killed = false;
  {
    std::lock_guard lock(ks->mu);
    killed = ks->killed;
  }
  if (killed) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(*limit).count();
    return base::Fail(fmt::format("{}: no answer within {} s", copy[0], secs));
  }
  out.exitCode = exitCodeOf(status);
  return out;
}

}  // namespace

base::Result<ToolResult> RunTool(std::span<const std::string> argv) {
  return runTool(argv, std::nullopt, nullptr);
}

base::Result<ToolResult> RunToolWithin(std::span<const std::string> argv, base::Duration limit,
                                       base::Clock& clock) {
  return runTool(argv, limit, &clock);
}

}  // namespace kavrin::elevation
