#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "server/internal/browser/browser.h"

namespace kavrin::browser {

namespace {

// The program's path as execvp would find it; looked up before the fork,
// where only async-signal-safe calls may run.
base::Result<std::string> lookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    if (dir.empty()) dir = ".";
    std::string full;
    full.append(dir).push_back('/');
    full.append(name);
    struct stat st {};
    if (::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(full.c_str(), X_OK) == 0)
      return full;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return base::Fail(base::Error("exec: \"" + name + "\": executable file not found in $PATH"));
}

// The signals this program blocks or ignores for itself; the browser gets
// them back at their defaults.
constexpr int kResetSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT, SIGCHLD};

[[noreturn]] void execGrandchild(const char* path, char* const* argv, int errFd) {
  ::setsid();
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig : kResetSignals) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (int in = ::open("/dev/null", O_RDONLY); in >= 0 && in != 0) {
    ::dup2(in, 0);
    ::close(in);
  }
  ::execv(path, argv);
  const int e = errno;
  (void)!::write(errFd, &e, sizeof(e));
  ::_exit(127);
}

}  // namespace

base::Result<void> spawnDetached(const std::vector<std::string>& argv) {
  if (argv.empty()) return base::Fail("run: no command");
  auto path = lookPath(argv[0]);
  if (!path) return base::Fail(path.error());
  std::vector<char*> cargv;
  for (const std::string& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  int errPipe[2];
  if (::pipe2(errPipe, O_CLOEXEC) != 0) return base::Fail(base::FromErrno("pipe", errno));

  // Two forks: the middle process ends at once, so the program belongs to
  // init and never waits as a zombie for this one.
  const pid_t mid = ::fork();
  if (mid < 0) {
    const int e = errno;
    ::close(errPipe[0]);
    ::close(errPipe[1]);
    return base::Fail(base::FromErrno("fork", e));
  }
  if (mid == 0) {
    ::close(errPipe[0]);
    const pid_t g = ::fork();
    if (g < 0) {
      const int e = errno;
      (void)!::write(errPipe[1], &e, sizeof(e));
      ::_exit(1);
    }
    if (g == 0) execGrandchild(path->c_str(), cargv.data(), errPipe[1]);
    ::_exit(0);
  }
  ::close(errPipe[1]);
  int status = 0;
  while (::waitpid(mid, &status, 0) < 0 && errno == EINTR) {
  }
  // Closed without a word once the program runs (close-on-exec).
  int childErr = 0;
  ssize_t n;
  do {
    n = ::read(errPipe[0], &childErr, sizeof(childErr));
  } while (n < 0 && errno == EINTR);
  ::close(errPipe[0]);
  if (n == ssize_t(sizeof(childErr))) return base::Fail(base::FromErrno("exec " + *path, childErr));
  return base::Ok();
}

base::Result<void> launch(const std::string& url) {
  auto r = spawnDetached({"xdg-open", url});
  if (!r) return base::Fail(base::Wrap("xdg-open", r.error()));
  return base::Ok();
}

}  // namespace kavrin::browser
