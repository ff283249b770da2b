// An X server of a test's or benchmark's own: an Xvfb started on a free
// display number (it writes the number it took to a pipe) and stopped when
// this object goes. Drawing and monitor changes there never meet other tests
// that share a display. The server also ends with the thread that made it
// when the test process crashes or is killed before this object goes.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace kavrin::testing {

class PrivateXServer {
 public:
  // `screen` is Xvfb's "WxHxDepth" for screen 0.
  explicit PrivateXServer(const std::string& screen) {
    int fds[2];
    if (pipe(fds) != 0) return;
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      // The kernel's SIGTERM when the test goes, however it goes.
      if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != parent) _exit(127);
      const std::string fd = std::to_string(fds[1]);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(), "-nolisten", "tcp",
             "-noreset", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    std::string number;
    // Xvfb compiles its keymap with a program of its own before it takes a
    // number: on a loaded machine that alone can pass ten seconds.
    pollfd p{fds[0], POLLIN, 0};
    while (poll(&p, 1, 60000) > 0) {
      char c = 0;
      if (read(fds[0], &c, 1) != 1 || c == '\n') break;
      number += c;
    }
    close(fds[0]);
    if (!number.empty()) name_ = ":" + number;
  }
  PrivateXServer(int w, int h) : PrivateXServer(std::to_string(w) + "x" + std::to_string(h) + "x24") {}
  ~PrivateXServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  PrivateXServer(const PrivateXServer&) = delete;
  PrivateXServer& operator=(const PrivateXServer&) = delete;

  // The display name (":N"), empty when the server did not start.
  const std::string& name() const { return name_; }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

}  // namespace kavrin::testing
