#include "server/cmd/zemblar-server/platform.h"

#include <signal.h>

#include <cstring>

#include "server/internal/input/x11/backend.h"

namespace kavrin {

namespace {

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void prepareStopRequests() {
  const sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::string waitForStopRequest() {
  const sigset_t set = stopSignals();
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  return strsignal(sig);
}

void stopCompleted() {}

base::Result<std::shared_ptr<input::Backend>> newInputBackend() {
  auto b = input::x11::New();
  if (!b) return base::Fail(b.error());
  return std::shared_ptr<input::Backend>(std::move(*b));
}

}  // namespace kavrin
