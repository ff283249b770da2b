// The whole start-up sequence, the wait and the shutdown with fakes for every
// outside service: the order of the steps, the exits, a quit or a signal,
// and a port that is already taken.
#include "server/cmd/zemblar-server/run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/net.h"
#include "base/threadset_testing.h"
#include "server/cmd/zemblar-server/hub_testing.h"
#include "server/internal/config/testing.h"
#include "server/internal/input/fake_backend.h"

namespace kavrin {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;
using testing::Journal;

// A free UDP port of all interfaces (the server listens on all of them).
uint16_t freePort() {
  auto c = base::UDPConn::Listen(0);
  if (!c) return 0;
  return (*c)->LocalAddr().port();
}

class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.version = "1.2.3";
    env.claimInstance = [this] {
      journal.add("claim");
      ClaimResult r;
      r.claim = std::make_unique<testing::FakeClaim>(journal);
      r.laterStarts = std::make_shared<base::Chan<std::string>>(1);
      return r;
    };
    env.loadConfig = [this]() -> base::Result<std::unique_ptr<config::Manager>> {
      journal.add("config:load");
      return config::Load({config::WithPath(dir / "server.json")});
    };
    env.newInputBackend = [this]() -> base::Result<std::shared_ptr<input::Backend>> {
      journal.add("input:new");
      return std::shared_ptr<input::Backend>(std::make_shared<testing::JournalBackend>(journal));
    };
    env.newWindowBackend = [this]() -> std::shared_ptr<window::Backend> {
      journal.add("window:new");
      return nullptr;
    };
    env.subscribeSignals = [this](base::Chan<std::string>& s) -> base::Result<void> {
      {
        std::lock_guard lock(mu);
        signals = &s;
      }
      journal.add("signals:subscribe");
      return base::Ok();
    };
    env.capture.newScreenBackend =
        [](const screen::Options&) -> base::Result<std::shared_ptr<screen::Backend>> {
      return base::Fail("no screen in this test");
    };
    env.capture.warmScreen = []() -> base::Result<bool> { return false; };
    env.capture.clock = &clock;
    testing::fillHub(env.hub, journal);
    setPort(freePort());
  }

  void setPort(int port) { std::ofstream(dir / "server.json") << "{\"port\": " << port << "}\n"; }

  // Runs the program on a task of its own, as main does.
  void start() {
    result = std::async(std::launch::async, [this] { return run(env, program); });
  }
  base::Result<void> finish() {
    if (result.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "run did not return";
      std::abort();
    }
    return result.get();
  }
  void signal(const std::string& what) {
    ASSERT_TRUE(journal.waitFor("signals:subscribe"));
    std::lock_guard lock(mu);
    signals->TrySend(what);
  }

  // The start-up's failure to listen on `port`: the dialog names the port and
  // says `why`, start-up still runs to its end, and the program then quits
  // with no error.
  void expectListenFailureQuitsAfterStartUp(int port, const std::string& why) {
    testing::LogJournal logs(journal);
    start();
    ASSERT_TRUE(finish());

    auto failed = logs.capture.Find("cannot listen; exiting");
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->level, base::log::Level::kError);
    EXPECT_EQ(base::log::Capture::AttrOf(*failed, "port"), std::to_string(port));
    std::string dialog = "dialog:kavrin:kavrin cannot listen on port " + std::to_string(port) + ".\n\n" +
                         why + " kavrin will now close.";
    EXPECT_TRUE(testing::InOrder(
        journal.events(), {"log:DTLS server error", "log:cannot listen; exiting", "dialog-look:dark:danger",
                           dialog, "tray:start", "log:kavrin Server ready", "log:quit requested",
                           "log:shutting down", "log:shutdown complete"}))
        << ::testing::PrintToString(journal.events());
    EXPECT_FALSE(journal.has("disc:new")) << "nothing is advertised without listening";
    EXPECT_FALSE(logs.capture.Has("server listening"));
  }

  config::testing::TempDir dir;
  base::FakeClock clock;
  Journal journal;
  RunEnv env;
  Program program;
  std::future<base::Result<void>> result;
  std::mutex mu;
  base::Chan<std::string>* signals = nullptr;  // guarded by mu
};

TEST_F(RunTest, StartsInOrderAndShutsDownInOrderOnASignal) {
  testing::LogJournal logs(journal);
  start();
  signal("terminated");
  auto r = finish();
  ASSERT_TRUE(r) << r.error().message();

  auto events = journal.events();
  EXPECT_TRUE(testing::InOrder(events, {"log:starting kavrin Server",
                                        "signals:subscribe",
                                        "claim",
                                        "config:load",
                                        "log:config loaded",
                                        "input:new",
                                        "log:input backend ready",
                                        "detector:new",
                                        "firewall:ensure",
                                        "window:new",
                                        "disc:new",
                                        "disc:advertise",
                                        "log:mDNS advertisement started",
                                        "log:server listening",
                                        "tray:start",
                                        "window:open",
                                        "later:answer",
                                        "autostart:IsEnabled",
                                        "log:kavrin Server ready",
                                        "log:received signal",
                                        "claim:quitting",
                                        "log:shutting down",
                                        "detector:close",
                                        "disc:stop",
                                        "log:server stopped listening",
                                        "input:close",
                                        "log:shutdown complete",
                                        "claim:release"}))
      << ::testing::PrintToString(events);
  auto ready = logs.capture.Find("kavrin Server ready");
  ASSERT_TRUE(ready);
  EXPECT_EQ(base::log::Capture::AttrOf(*ready, "devices"), "0");
  EXPECT_EQ(base::log::Capture::AttrOf(*logs.capture.Find("received signal"), "signal"), "terminated");
  EXPECT_EQ(base::log::Capture::AttrOf(*logs.capture.Find("starting kavrin Server"), "version"), "1.2.3");
  EXPECT_FALSE(logs.capture.Has("quit requested"));
}

TEST_F(RunTest, QuitRequestsEndTheWaitOnceAndStopTheUpdateCheck) {
  int checks = 0;
  env.hub.checkForUpdate = [&](const std::string&, std::stop_token) { ++checks; };
  testing::LogJournal logs(journal);
  start();
  ASSERT_TRUE(journal.waitFor("log:kavrin Server ready"));
  program.app->requestQuit();
  program.app->requestQuit();
  ASSERT_TRUE(finish());
  EXPECT_TRUE(logs.capture.Has(base::log::Level::kInfo, "quit requested"));
  EXPECT_TRUE(logs.capture.Has("shutdown complete"));
  // A quit within 30 s of start-up: the first update check never runs.
  clock.Advance(startupCheckDelay);
  program.app.reset();
  EXPECT_EQ(checks, 0);
}

TEST_F(RunTest, TheFirstUpdateCheckComesThirtySecondsAfterStartUp) {
  std::promise<std::string> reason;
  env.hub.checkForUpdate = [&](const std::string& why, std::stop_token) { reason.set_value(why); };
  testing::LogJournal logs(journal);
  start();
  ASSERT_TRUE(journal.waitFor("log:kavrin Server ready"));
  clock.BlockUntilWaiters(1);
  clock.Advance(startupCheckDelay - 1ms);
  auto got = reason.get_future();
  EXPECT_EQ(got.wait_for(0s), std::future_status::timeout);
  clock.Advance(1ms);
  EXPECT_EQ(got.get(), "startup");
  signal("interrupt");
  ASSERT_TRUE(finish());
}

TEST_F(RunTest, AnotherInstanceEndsTheStartBeforeTheConfiguration) {
  env.claimInstance = [] { return ClaimResult{.proceed = false}; };
  start();
  ASSERT_TRUE(finish());
  EXPECT_FALSE(journal.has("config:load"));
}

// Settings that cannot be loaded end the start, after a message that says
// why (the settings' own text) and that the person has closed; the notices
// held for a good start never go out.
TEST_F(RunTest, ConfigurationThatCannotBeLoadedIsFatal) {
  env.loadConfig = []() -> base::Result<std::unique_ptr<config::Manager>> {
    return base::Fail("read config: is a directory");
  };
  env.settingsFailure = [](const base::Error& err) { return "the settings: " + err.message(); };
  env.startedUp = [this] { journal.add("started-up"); };
  base::log::Capture logs;
  start();
  auto r = finish();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "load config: read config: is a directory");
  EXPECT_TRUE(logs.Has(base::log::Level::kError, "kavrin cannot start"));
  EXPECT_TRUE(testing::InOrder(
      journal.events(), {"dialog-look:dark:danger", "dialog:kavrin:the settings: read config: is a directory",
                         "claim:release"}))
      << ::testing::PrintToString(journal.events());
  EXPECT_FALSE(journal.has("input:new"));
  EXPECT_FALSE(journal.has("started-up"));
}

// Stop requests that nothing waits for end the start before anything is
// taken, and without a message: no stop request could close it.
TEST_F(RunTest, StopRequestsThatCannotBeWaitedForEndTheStart) {
  env.subscribeSignals = [](base::Chan<std::string>&) -> base::Result<void> {
    return base::Fail("no thread to wait for them");
  };
  start();
  auto r = finish();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "stop requests: no thread to wait for them");
  EXPECT_TRUE(journal.events().empty()) << "no claim, no settings, no message: "
                                        << ::testing::PrintToString(journal.events());
}

// The held notices go out once nothing of the start can fail any more:
// after the device server is made, before the program is ready.
TEST_F(RunTest, StartedUpComesOnceTheStartCannotFail) {
  env.startedUp = [this] { journal.add("started-up"); };
  testing::LogJournal logs(journal);
  start();
  ASSERT_TRUE(journal.waitFor("log:kavrin Server ready"));
  signal("terminated");
  ASSERT_TRUE(finish());
  EXPECT_TRUE(testing::InOrder(journal.events(),
                               {"input:new", "window:new", "started-up", "log:kavrin Server ready"}))
      << ::testing::PrintToString(journal.events());
}

TEST_F(RunTest, InputBackendFailureShowsTheDialogThenFails) {
  env.newInputBackend = []() -> base::Result<std::shared_ptr<input::Backend>> {
    return base::Fail("no display");
  };
  base::log::Capture logs;
  start();
  auto r = finish();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "input backend: no display");
  EXPECT_TRUE(logs.Has(base::log::Level::kError, "input backend initialization failed"));
  EXPECT_TRUE(testing::InOrder(
      journal.events(),
      {"dialog-look:dark:danger", "dialog:Input Error:Failed to initialize input backend:\n\nno display"}))
      << ::testing::PrintToString(journal.events());
  EXPECT_FALSE(journal.has("window:new"));
}

// The port taken by another program.
TEST_F(RunTest, APortInUseShowsTheDialogAndQuitsAfterStartUp) {
  auto taken = base::UDPConn::Listen(0);
  ASSERT_TRUE(taken);
  const int port = (*taken)->LocalAddr().port();
  setPort(port);
  expectListenFailureQuitsAfterStartUp(port, "Another program is using that port.");
}

// No thread to listen with (the system has none left): the message says
// so; it blamed another program.
TEST_F(RunTest, NoThreadToListenWithShowsItsOwnMessage) {
  // The first thread that listening starts is refused.
  env.startedUp = [] { base::testing::FailThreadStarts(1); };
  const int port = freePort();
  setPort(port);
  expectListenFailureQuitsAfterStartUp(port, "The system has no threads left to give kavrin.");
  base::testing::FailThreadStarts(0);
}

// A stop request while a start-up message waits for the person: the
// message closes by itself and the program shuts down as on any signal,
// with no error.
TEST_F(RunTest, ASignalClosesTheStartUpMessageAndShutsDown) {
  auto taken = base::UDPConn::Listen(0);
  ASSERT_TRUE(taken);
  setPort((*taken)->LocalAddr().port());
  // The message stays until it is told to close (or the test gives up).
  env.hub.showDialog = [this](const DialogRequest& d) {
    journal.add("dialog:" + d.title);
    if (d.closeOn == nullptr) return;
    const bool closed = base::WaitAny({d.closeOn}, {}, &base::Clock::Real(), 30s) == 0;
    journal.add(closed ? "dialog:closed" : "dialog:left open");
  };
  testing::LogJournal logs(journal);
  start();
  ASSERT_TRUE(journal.waitFor("dialog:kavrin"));
  signal("terminated");
  ASSERT_TRUE(finish());
  EXPECT_TRUE(testing::InOrder(journal.events(), {"dialog:kavrin", "dialog:closed", "log:kavrin Server ready",
                                                  "log:received signal", "log:shutdown complete"}))
      << ::testing::PrintToString(journal.events());
  EXPECT_FALSE(logs.capture.Has("quit requested"));
}

TEST_F(RunTest, StartedByTheLogOnEntryOpensNoWindowAndAsksTheFirewallAtOnce) {
  env.startedByAutostart = true;
  env.hub.ensureFirewallRules = [this](int) -> base::Result<int> {
    journal.add("firewall:ensure");
    return NeedCreate;
  };
  start();
  ASSERT_TRUE(journal.waitFor("firewall:notice"));
  signal("interrupt");
  ASSERT_TRUE(finish());
  EXPECT_FALSE(journal.has("window:open"));
  EXPECT_TRUE(journal.has("firewall:notice"));
}

// The port-in-use message takes the hub's look, a light one here.
TEST_F(RunTest, APortInUseDialogTakesTheHubsLook) {
  auto taken = base::UDPConn::Listen(0);
  ASSERT_TRUE(taken);
  std::ofstream(dir / "server.json") << "{\"port\": " << (*taken)->LocalAddr().port()
                                     << ", \"theme_mode\": \"light\"}\n";
  start();
  ASSERT_TRUE(finish());
  EXPECT_TRUE(journal.has("dialog-look:light:danger")) << ::testing::PrintToString(journal.events());
}

// Started by the log-on entry where no icon shows (no tray, or one the
// desktop does not show): the main window opens all the same, and closing
// it would end the program.
TEST_F(RunTest, StartedByTheLogOnEntryWithoutATrayOpensTheWindow) {
  env.startedByAutostart = true;
  env.hub.startTray = nullptr;
  start();
  ASSERT_TRUE(journal.waitFor("window:open"));
  signal("interrupt");
  ASSERT_TRUE(finish());
  EXPECT_TRUE(program.app->noTray());
}

TEST_F(RunTest, StartedByTheLogOnEntryWithAnIconThatDoesNotShowOpensTheWindow) {
  env.startedByAutostart = true;
  env.hub.startTray = [this](TrayCallbacks cb) {
    journal.add("tray:start");
    cb.OnIcon(false);
  };
  start();
  ASSERT_TRUE(journal.waitFor("window:open"));
  signal("interrupt");
  ASSERT_TRUE(finish());
  EXPECT_TRUE(program.app->noTray());
}

}  // namespace
}  // namespace kavrin
