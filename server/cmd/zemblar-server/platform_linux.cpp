// The Linux stop requests: signals, the X server's loss, and the wait for them.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

#include "base/log.h"
#include "server/cmd/zemblar-server/platform.h"
#include "server/internal/input/x11/backend.h"
#include "server/internal/screen/xconn_x11.h"

// clang-format off
#include <X11/Xlib.h>
// clang-format on

namespace kavrin {

namespace {

// Whether the terminal closing stops the program: not when it was started
// to outlive its terminal (nohup), which leaves SIGHUP ignored. Set once,
// before any thread.
bool hangUpStops = true;

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  if (hangUpStops) sigaddset(&set, SIGHUP);
  return set;
}

// A stop the program asks of itself, named for the log; empty while none.
std::mutex stopMu;
std::string stopReason;  // guarded by stopMu

// Losing the X server: the program stops in order, as on SIGTERM, instead of
// Xlib ending it. Runs on the thread whose connection broke.
void onXServerLost(const std::string& display) {
  static std::atomic<bool> once{false};
  if (once.exchange(true)) return;
  base::log::Error("X server connection lost", {{"display", display}});
  {
    std::lock_guard lock(stopMu);
    stopReason = "X server connection lost";
  }
  kill(getpid(), SIGTERM);
}

}  // namespace

void prepareStopRequests() {
  // Standard input, output or error closed at the start (2>&-) would be
  // taken by the first files the program opens: the log file would be
  // standard error as well and get every record twice. They read and write
  // nothing instead.
  for (int fd = 0; fd <= 2; fd++) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0) continue;
    if (null != fd) {
      dup3(null, fd, 0);
      close(null);
    } else {
      fcntl(fd, F_SETFD, 0);
    }
  }
  struct sigaction hup {};
  hangUpStops = sigaction(SIGHUP, nullptr, &hup) != 0 || hup.sa_handler != SIG_IGN;
  const sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A write into a pipe or socket whose reader has gone (standard error
  // piped into a reader that quit, an X server that died) fails with EPIPE,
  // which each writer handles as the failure it is, instead of ending the
  // program without its shutdown or crash report. Children get the default
  // back where they are started.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
  // Before any other Xlib call and any thread: the program's connections are
  // used from several threads.
  XInitThreads();
  screen::xconn::SetLostHook(onXServerLost);
}

std::string waitForStopRequest() {
  const sigset_t set = stopSignals();
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  std::lock_guard lock(stopMu);
  if (!stopReason.empty()) return std::exchange(stopReason, std::string());
  return strsignal(sig);
}

void stopCompleted(int) {}

base::Result<std::shared_ptr<input::Backend>> newInputBackend() {
  auto b = input::x11::New();
  if (!b) return base::Fail(b.error());
  return std::shared_ptr<input::Backend>(std::move(*b));
}

}  // namespace kavrin
