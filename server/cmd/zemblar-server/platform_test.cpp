// The stop requests of the platform: signals and console requests end the wait.
#include "server/cmd/zemblar-server/platform.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>

#include "base/log.h"
#include "base/threadset_testing.h"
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
  stopCompleted(0);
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
// wait reports; other events are left to the next handler.
TEST(StopRequestTest, ConsoleRequestsEndTheWait) {
  prepareStopRequests();
  EXPECT_FALSE(onConsoleControl(0x7F));
  EXPECT_TRUE(onConsoleControl(CTRL_BREAK_EVENT));
  EXPECT_TRUE(onConsoleControl(CTRL_C_EVENT));
  EXPECT_EQ(waitForStopRequest(), "break");
}

// The program's shutdown as main runs it, in the process under test: waits
// for the stop request, reports its name, shuts down (300 ms) and says so with
// the exit code 3, and then, unlike main, does not end the process itself:
// only the held request can end it, with that code.
void shutDownOnRequest() {
  std::thread([] {
    const std::string got = waitForStopRequest();
    std::fprintf(stderr, "stop=%s\n", got.c_str());
    Sleep(300);
    std::fflush(stderr);
    stopCompleted(3);
    Sleep(INFINITE);
  }).detach();
}

// The session's end as the system tells a windowed program, in a process of
// its own: reports what the session window answered and whether an end that
// was called off stopped anything. The end itself must end the process with
// the shutdown's code; an answer to it ends the process with 0 instead.
[[noreturn]] void endTheSession(LPARAM flags) {
  prepareStopRequests();
  HWND w = reinterpret_cast<HWND>(watchSessionEnd());
  const LRESULT query = SendMessageW(w, WM_QUERYENDSESSION, 0, flags);
  std::atomic<bool> asked{false};
  std::thread watch([&] {
    (void)waitForStopRequest();
    asked = true;
  });
  watch.detach();
  SendMessageW(w, WM_ENDSESSION, FALSE, flags);
  Sleep(200);
  std::fprintf(stderr, "window=%d query=%d called-off=%d\n", w != nullptr, int(query), !asked.load());
  shutDownOnRequest();
  SendMessageW(w, WM_ENDSESSION, TRUE, flags);
  std::fprintf(stderr, "the end of the session was answered: the system would end the process\n");
  std::fflush(stderr);
  std::_Exit(0);
}

// Each in a process of its own (a process stops once): the query is
// answered yes at once, an end that was called off stops nothing, and the
// end names the stop and, once the shutdown is complete, ends the process
// with the shutdown's code without answering (the system's own end, which
// would follow the answer, cannot overtake the program's exit).
TEST(StopRequestDeathTest, TheSessionsEndStopsInOrder) {
  EXPECT_EXIT(endTheSession(ENDSESSION_LOGOFF), ::testing::ExitedWithCode(3),
              "window=1 query=1 called-off=1\nstop=logoff\n");
  EXPECT_EXIT(endTheSession(0), ::testing::ExitedWithCode(3),
              "window=1 query=1 called-off=1\nstop=shutdown\n");
}

// Without a thread for the session window (the system has none left) there
// is none, as when it cannot be made: logged, and the console's requests
// still end the wait. In a process of its own, as the window is made once.
TEST(StopRequestDeathTest, ASessionWindowWithoutAThreadLeavesTheConsolesRequests) {
  EXPECT_EXIT(
      {
        base::log::Capture logs;
        prepareStopRequests();
        base::testing::FailThreadStarts(1);
        const uintptr_t w = watchSessionEnd();
        base::testing::FailThreadStarts(0);
        (void)onConsoleControl(CTRL_C_EVENT);
        const std::string got = waitForStopRequest();
        const bool logged =
            logs.Has(base::log::Level::kWarn, "logoff and shutdown will end kavrin without its orderly stop");
        std::fprintf(stderr, "window=%d logged=%d stop=%s\n", w != 0, logged, got.c_str());
        std::fflush(stderr);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "window=0 logged=1 stop=interrupt\n");
}

// Closing the console, logging off and shutting down are held the same way.
TEST(StopRequestDeathTest, ConsoleEndsStopInOrder) {
  const std::pair<DWORD, const char*> cases[] = {
      {CTRL_CLOSE_EVENT, "console closed"}, {CTRL_LOGOFF_EVENT, "logoff"}, {CTRL_SHUTDOWN_EVENT, "shutdown"}};
  for (const auto& [ctrl, name] : cases) {
    EXPECT_EXIT(
        {
          prepareStopRequests();
          shutDownOnRequest();
          (void)onConsoleControl(ctrl);
          std::fprintf(stderr, "the console event was answered\n");
          std::fflush(stderr);
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(3), std::string("stop=") + name + "\n")
        << name;
  }
}

#endif

}  // namespace
}  // namespace kavrin
