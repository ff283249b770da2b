/*
 * Starts a dbus-daemon as a child process and learns its address through a pipe. The constructor
 * gives the child the write end as descriptor 3, where the daemon prints the address, and waits
 * for one whole line. If a step fails, the address stays empty. The destructor sends SIGTERM and
 * then reaps the child.
 */
#include "server/internal/sdbus/testbus_linux.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace kavrin::sdbus {

namespace {
constexpr int kAddressWaitMs = 20000;
}

TestBus::TestBus() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 3);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // Its complaints about resource limits are no news to a test.
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  char* argv[] = {const_cast<char*>("dbus-daemon"),       const_cast<char*>("--session"),
                  const_cast<char*>("--nofork"),          const_cast<char*>("--nopidfile"),
                  const_cast<char*>("--print-address=3"), nullptr};
  const int err = ::posix_spawnp(&pid_, "dbus-daemon", &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (err != 0) {
    pid_ = -1;
    ::close(fds[0]);
    return;
  }
  std::string line;
  char buf[256];
  // The line may come in pieces, so reading goes on until the newline; a single wait longer than
  // 20 seconds gives up.
  while (line.find('\n') == std::string::npos) {
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, kAddressWaitMs) <= 0) break;
    const ssize_t n = ::read(fds[0], buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    // End of file comes when the daemon dies early, because this process has closed its own write
    // end.
    if (n <= 0) break;
    line.append(buf, size_t(n));
  }
  ::close(fds[0]);
  if (auto nl = line.find('\n'); nl != std::string::npos) address_ = line.substr(0, nl);
}

TestBus::~TestBus() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace kavrin::sdbus
