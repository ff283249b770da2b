// zemblar-server: the desktop half of kavrin.
//
// The first thread parses the flags, sets up logging and then only parks;
// all the application's work runs on one background task (run.h), which ends
// the process itself: code 1 when start-up failed, else 0. The exit does not
// unwind: the hub and whatever threads it started live until the process
// ends, so nothing is destroyed under a task that still uses it.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "server/cmd/zemblar-server/flags.h"
#include "server/cmd/zemblar-server/logging.h"
#include "server/cmd/zemblar-server/noticewindows.h"
#include "server/cmd/zemblar-server/platform.h"
#include "server/cmd/zemblar-server/run.h"
#include "server/cmd/zemblar-server/runwiring.h"
#include "server/cmd/zemblar-server/verbs.h"
#include "server/internal/config/config.h"
#include "server/internal/crashlog/crashlog.h"
#include "server/internal/filelog/filelog.h"
#include "server/internal/notify/notify.h"

#ifndef KAVRIN_VERSION
#define KAVRIN_VERSION "dev"
#endif
#ifndef KAVRIN_RUVO_COMMIT
#define KAVRIN_RUVO_COMMIT "unknown"
#endif

namespace {

using namespace kavrin;

// The run's program once it is made; notices take the hub's look from it.
std::atomic<Program*> theProgram{nullptr};

ThemeMode hubLook() {
  Program* p = theProgram.load();
  App* hub = p != nullptr ? p->hub.load() : nullptr;
  return hub != nullptr ? hub->effectiveThemeMode() : ThemeDark;
}

int runProgram(const Flags& flags) {
  // The hub and its services live until the process ends with _Exit: tasks
  // that were never joined (signal waits, advertisement and window threads)
  // may still touch them while the exit code travels out of here.
  RunEnv& env = *new RunEnv;
  Program& p = *new Program;
  theProgram.store(&p);
  wireProgram(env, p, flags);
  auto r = run(env, p);
  if (!r) {
    base::log::Error("fatal", {{"error", r.error()}});
    return 1;
  }
  return 0;
}

// Runs `work` on a background task that ends the process, and parks the
// calling thread for the rest of the process's life (the toolkit's windows
// need nothing of it on these platforms). Without a thread for the task the
// start fails as a failed run does: logged as "fatal", exit code 1.
[[noreturn]] void startOnMainThread(std::function<int()> work) {
  try {
    std::thread([work = std::move(work)] {
      int code = work();
      // Notices still open are closed and their threads joined: the exit
      // waits for nobody to dismiss one.
      kavrin::notify::CloseAll();
      std::fflush(nullptr);
      kavrin::stopCompleted(code);
      std::_Exit(code);
    }).detach();
  } catch (const std::system_error& err) {
    base::log::Error("fatal", {{"error", base::Errorf("no thread to run the program on: {}", err.what())}});
    std::fflush(nullptr);
    kavrin::stopCompleted(1);
    std::_Exit(1);
  }
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

}  // namespace

int main(int argc, char** argv) {
  kavrin::prepareStopRequests();

  std::vector<std::string_view> args(argv + 1, argv + argc);
  // A maintenance verb does its one job and ends the process before any
  // flag is looked at.
  if (auto verb = kavrin::findVerb(args)) {
    kavrin::attachConsole();
    // The verb that removes the settings folder writes no log into it.
    const kavrin::VerbEnv verbEnv = kavrin::defaultVerbEnv();
    if (*verb != kavrin::kCleanupAllVerb) kavrin::initVerbLog(verbEnv);
    int code = kavrin::runVerb(args, verbEnv).value_or(1);
    std::fflush(nullptr);
    return code;
  }
  auto flags = kavrin::parseFlags(args);
  // The usage is read where the program was started from: a windowed
  // program has no console of its own.
  if (!flags || flags->help) kavrin::attachConsole();
  if (!flags) {
    std::fputs(flags.error().message().c_str(), kavrin::errorStream());
    std::fputs(kavrin::kUsage, kavrin::errorStream());
    return 2;
  }
  if (flags->help) {
    std::fputs(kavrin::kUsage, kavrin::errorStream());
    return 0;
  }
  // From here on a notice shows as a message window where the system has no
  // message box (also the log's own notices).
  kavrin::useNoticeWindows(hubLook);
  auto dir = kavrin::config::ConfigDir();
  kavrin::LoggingEnv logging;
  logging.version = kavrin::crashlog::VersionText(KAVRIN_VERSION, KAVRIN_RUVO_COMMIT);
  // Shown once start-up has succeeded (run releases them).
  logging.sendNotice = kavrin::heldUntilStarted(kavrin::notify::Send);
  kavrin::initLogging(dir ? *dir : std::string(),
                      dir ? std::nullopt : std::optional<base::Error>(dir.error()),
                      flags->verbose ? base::log::Level::kDebug : base::log::Level::kInfo, logging);

  startOnMainThread([f = *flags] { return runProgram(f); });
}
