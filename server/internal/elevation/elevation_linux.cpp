#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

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

}  // namespace

base::Result<void> runSelfWith(const linuxRunner& runner, uint32_t timeoutMs,
                               std::span<const std::string> args) {
  auto exe = runner.executable ? runner.executable() : ownExecutable();
  if (!exe) return base::Fail(base::Wrap("get executable", exe.error()));
  const std::vector<std::string> argv = pkexecArgv(runner.pkexec, *exe, args);
  std::vector<char*> cargv;
  for (const std::string& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  pid_t pid = 0;
  if (int err = ::posix_spawnp(&pid, runner.pkexec.c_str(), nullptr, nullptr, cargv.data(), environ);
      err != 0) {
    return base::Fail(base::Wrap("pkexec", base::FromErrno("spawn " + runner.pkexec, err)));
  }
  auto status = waitFor(pid, timeoutMs);
  if (status && !*status) {
    // The prompt may still be up: take it down and collect the process.
    ::kill(pid, SIGKILL);
    int ignored = 0;
    while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
    }
    return base::Fail("elevated process timed out");
  }
  if (!status) return base::Fail(base::Wrap("get exit code", status.error()));
  const int st = **status;
  const int code = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  if (code == 0) return base::Ok();
  base::Error err = base::Errorf("elevated process exited with code {}", code);
  if (code == pkexecDismissed || code == pkexecNotAuthorised) err = err.WithCode(errCancelled);
  return base::Fail(err);
}

base::Result<void> RunSelf(uint32_t timeoutMs, std::span<const std::string> args) {
  return runSelfWith(linuxRunner{}, timeoutMs, args);
}

}  // namespace kavrin::elevation
