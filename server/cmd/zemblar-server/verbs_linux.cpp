// The maintenance verbs on Linux: the terminal's console, and a step run as the asking user.
#include <signal.h>

#include <cstdio>

#include "server/cmd/zemblar-server/verbs.h"
#include "server/internal/elevation/elevation.h"

namespace kavrin {

// A terminal's child already writes to it. What the program blocked for its
// own stop requests is let through again: nothing in a verb process waits
// for them, and Ctrl-C, a stop or the terminal closing must end a verb that
// waits on a prompt, and the prompt with it.
void attachConsole() {
  elevation::EndPromptOnStop();
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

FILE* errorStream() { return stderr; }

base::Result<bool> forAskingUser(const std::function<void()>& step) {
  if (!elevation::IsElevated()) {
    step();
    return true;
  }
  auto user = elevation::askingUser();
  if (!user) return false;
  if (auto r = elevation::asUser(*user, step); !r) return base::Fail(r.error());
  return true;
}

}  // namespace kavrin
