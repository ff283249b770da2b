#include "server/cmd/zemblar-server/platform.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include "base/win32_windows.h"
#include "server/cmd/zemblar-server/platform_windows.h"
#else
#include <signal.h>
#include <unistd.h>

#include <cstring>
#endif

namespace kavrin {
namespace {

#ifndef _WIN32

// A stop signal sent to the process waits, blocked, until the wait takes it;
// the wait names it.
TEST(StopRequestTest, SignalsAreTakenByTheWait) {
  prepareStopRequests();
  for (int sig : {SIGTERM, SIGINT}) {
    ASSERT_EQ(kill(getpid(), sig), 0);
    EXPECT_EQ(waitForStopRequest(), strsignal(sig));
  }
  stopCompleted();
}

#else

// The console's requests: the first one that asks to stop is the one the
// wait reports; other events are left to the next handler; a close request
// returns once the shutdown is complete.
TEST(StopRequestTest, ConsoleRequestsEndTheWait) {
  prepareStopRequests();
  EXPECT_FALSE(onConsoleControl(0x7F));
  EXPECT_TRUE(onConsoleControl(CTRL_BREAK_EVENT));
  EXPECT_TRUE(onConsoleControl(CTRL_C_EVENT));
  EXPECT_EQ(waitForStopRequest(), "break");
  stopCompleted();
  EXPECT_TRUE(onConsoleControl(CTRL_CLOSE_EVENT));
  EXPECT_EQ(waitForStopRequest(), "break");
}

#endif

}  // namespace
}  // namespace kavrin
