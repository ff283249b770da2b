#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include "server/internal/elevation/elevation.h"

extern char** environ;

namespace kavrin::elevation {

namespace {

base::Result<std::string> ownExecutable() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf));
  if (n < 0) return base::Fail(base::FromErrno("readlink /proc/self/exe", errno));
  if (static_cast<size_t>(n) == sizeof(buf)) return base::Fail("readlink /proc/self/exe: path too long");
  return std::string(buf, static_cast<size_t>(n));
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
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid, &status, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return base::Fail(base::FromErrno("waitpid", errno));
  return std::optional<int>(status);
}

int exitCodeOf(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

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
  if (int err = ::posix_spawnp(&pid, runner.pkexec.c_str(), nullptr, nullptr, cargv.data(), environ);
      err != 0) {
    return base::Fail(base::Wrap("pkexec", base::FromErrno("spawn " + runner.pkexec, err)));
  }
  auto status = waitFor(pid, timeoutMs);
  if (status && !*status) {
    std::lock_guard lock(abandonedMu);
    abandoned.push_back(pid);
    return base::Fail("elevated process timed out");
  }
  if (!status) return base::Fail(base::Wrap("get exit code", status.error()));
  const int code = exitCodeOf(**status);
  if (code == 0) return base::Ok();
  base::Error err = base::Errorf("elevated process exited with code {}", static_cast<uint32_t>(code));
  if (code == pkexecDismissed || code == pkexecNotAuthorised) err = err.WithCode(errCancelled);
  return base::Fail(err);
}

base::Result<void> RunSelf(uint32_t timeoutMs, std::span<const std::string> args) {
  return runSelfWith(linuxRunner{}, timeoutMs, args);
}

bool IsElevated() { return ::geteuid() == 0; }

uid_t invokingUser() {
  const uid_t real = ::getuid();
  if (real != 0) return real;
  // pkexec sets this itself after clearing the environment.
  const char* v = std::getenv("PKEXEC_UID");
  if (v == nullptr) return real;
  uid_t uid = 0;
  const char* end = v + std::strlen(v);
  auto [p, ec] = std::from_chars(v, end, uid);
  if (ec != std::errc() || p != end || p == v) return real;
  return uid;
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

base::Result<ToolResult> RunTool(std::span<const std::string> argv) {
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
  const int err = ::posix_spawnp(&pid, copy[0].c_str(), &fa, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (err != 0) {
    ::close(fds[0]);
    return base::Fail(base::FromErrno("exec: \"" + copy[0] + "\"", err));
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
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid, &status, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return base::Fail(base::FromErrno("wait " + copy[0], errno));
  out.exitCode = exitCodeOf(status);
  return out;
}

}  // namespace kavrin::elevation
