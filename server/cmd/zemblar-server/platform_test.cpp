#include "server/cmd/zemblar-server/platform.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/win32_windows.h"
#include "server/cmd/zemblar-server/platform_windows.h"
#else
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

namespace kavrin {
namespace {

#ifndef _WIN32

// A stop signal sent to the process waits, blocked, until the wait takes it;
// the wait names it.
TEST(StopRequestTest, SignalsAreTakenByTheWait) {
  prepareStopRequests();
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    ASSERT_EQ(kill(getpid(), sig), 0);
    EXPECT_EQ(waitForStopRequest(), strsignal(sig));
  }
  stopCompleted();
}

// Started through nohup, the program keeps running when its terminal
// closes: the hang-up it was told to ignore is no stop request.
TEST(StopRequestTest, AnIgnoredHangUpStaysIgnored) {
  EXPECT_EXIT(
      {
        signal(SIGHUP, SIG_IGN);
        prepareStopRequests();
        kill(getpid(), SIGHUP);
        kill(getpid(), SIGTERM);
        _exit(waitForStopRequest() == strsignal(SIGTERM) ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// A write to a pipe whose reader has gone (standard error piped into a
// reader that quit, a helper that ended early) fails with EPIPE for the
// writer to handle; it does not end the program.
TEST(StopRequestTest, AWriteToAPipeWithoutReaderFailsInsteadOfEndingTheProgram) {
  EXPECT_EXIT(
      {
        prepareStopRequests();
        int fds[2];
        if (pipe(fds) != 0) _exit(2);
        close(fds[0]);
        const ssize_t n = write(fds[1], "x", 1);
        _exit(n < 0 && errno == EPIPE ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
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

// The session's end as the system tells a windowed program, in a process of
// its own: reports what the session window answered, whether an end that was
// called off stopped anything, the stop's name and whether the end was
// answered only after the shutdown was complete; then ends the process.
[[noreturn]] void endTheSession(LPARAM flags) {
  prepareStopRequests();
  HWND w = reinterpret_cast<HWND>(watchSessionEnd());
  const LRESULT query = SendMessageW(w, WM_QUERYENDSESSION, 0, flags);
  std::atomic<bool> asked{false};
  std::atomic<bool> completed{false};
  std::string got;
  std::thread shutdown([&] {
    got = waitForStopRequest();
    asked = true;
    Sleep(300);
    completed = true;
    stopCompleted();
  });
  SendMessageW(w, WM_ENDSESSION, FALSE, flags);
  Sleep(200);
  const bool calledOff = !asked.load();
  SendMessageW(w, WM_ENDSESSION, TRUE, flags);
  const bool answeredAfter = completed.load();
  shutdown.join();
  std::fprintf(stderr, "window=%d query=%d called-off=%d stop=%s answered-after-shutdown=%d\n", w != nullptr,
               int(query), calledOff, got.c_str(), answeredAfter);
  std::fflush(stderr);
  std::_Exit(0);
}

// Each in a process of its own (a process stops once): the query is
// answered yes at once, an end that was called off stops nothing, and the
// end names the stop and is answered only once the shutdown is complete.
TEST(StopRequestDeathTest, TheSessionsEndStopsInOrder) {
  EXPECT_EXIT(endTheSession(ENDSESSION_LOGOFF), ::testing::ExitedWithCode(0),
              "window=1 query=1 called-off=1 stop=logoff answered-after-shutdown=1");
  EXPECT_EXIT(endTheSession(0), ::testing::ExitedWithCode(0),
              "window=1 query=1 called-off=1 stop=shutdown answered-after-shutdown=1");
}

#endif

}  // namespace
}  // namespace kavrin
