// The update flow with a fake checker and install: when it checks, what it
// records, what the user is told, the automatic install, Update Now and the
// update bar. Time limits run on the fake clock.
#include "server/cmd/zemblar-server/updates.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/text.h"
#include "base/threadset_testing.h"
#include "server/cmd/zemblar-server/app.h"
#include "server/internal/config/testing.h"

namespace kavrin {
namespace {

using namespace std::chrono_literals;

// Runs updateState through its replaceable seams instead of a network and an installer. The
// fixture binds the hub's hooks to lists and counters, keeps the settings in a temporary folder
// and puts time on a fake clock; a test then sets what the checker or the install returns, calls
// the flow, and reads the settings, the log, the notices and the bar. One test empties the install
// seam to reach the real download code, and the last two go through a whole App to cover the
// start-up timer. Where a call runs on another thread, promises mark how far it got before the
// test moves on.
update::Manifest manifest(std::string version, bool withArtifact = true) {
  update::Manifest m;
  m.Version = std::move(version);
  m.Summary = "Smoother pen strokes.";
  if (withArtifact) {
    m.Artifacts[std::string(update::platformKey)] =
        update::Artifact{"https://dl.kavrin.example/kavrin.run", std::string(64, 'a'), 10};
  }
  return m;
}

// Member order matters here: u keeps a raw pointer to cfg and the address of clock, so both are
// declared before it and outlive it. The lists notices and installs have no lock, so a test that
// runs the flow on another thread reads them only after joining it.
class UpdatesTest : public ::testing::Test {
 protected:
  // The flow's quiet stops are logged at the debug level.
  UpdatesTest() : level(base::log::GetLevel()) { base::log::SetLevel(base::log::Level::kDebug); }
  // The log level belongs to the whole process, so it is put back for the tests that run after
  // this one.
  ~UpdatesTest() override { base::log::SetLevel(level); }
  void SetUp() override {
    auto c = config::Load({config::WithPath(dir / "server.json")});
    ASSERT_TRUE(c) << c.error().message();
    cfg = std::move(*c);
    u.bind(UpdateHooks{
        .cfg = cfg.get(),
        .clock = &clock,
        .sendNotice = [this](const std::string& t,
                             const std::string& b) { notices.push_back(t + " | " + b); },
        .refreshConfigWindow = [this] { ++redraws; },
        .requestQuit = [this] { ++quits; },
        .connectedDevices = [this]() -> size_t { return devices; },
    });
    u.setRunning("1.0.0");
    // Returns whatever offered holds at the time of the call, so a test changes the next answer by
    // assigning offered first. The count goes up for a failing answer too.
    u.checker = [this](std::stop_token) -> base::Result<update::Manifest> {
      ++checks;
      return offered;
    };
    // The version is noted before the result is returned, so installs lists attempts, failed ones
    // included.
    u.install = [this](std::stop_token, const update::Manifest& m) -> base::Result<void> {
      installs.push_back(m.Version);
      return installResult;
    };
  }

  base::log::Level level;
  config::testing::TempDir dir;
  base::FakeClock clock;
  std::unique_ptr<config::Manager> cfg;
  updateState u;
  // The answer of the fake server. It is a different thing from u.offered, the seam that says
  // whether there is a server at all.
  base::Result<update::Manifest> offered = manifest("2.0.0");
  base::Result<void> installResult = base::Ok();
  std::vector<std::string> notices;
  std::vector<std::string> installs;
  std::atomic<int> checks = 0, redraws = 0, quits = 0;
  size_t devices = 0;
};

TEST_F(UpdatesTest, SwitchedOffMakesNoRequestAndHidesTheBar) {
  ASSERT_TRUE(cfg->SetUpdateCheck(false));
  // 3.0.0 is newer than the running 1.0.0, so only the switched-off setting can be what hides the
  // bar.
  ASSERT_TRUE(cfg->SetLatestVersion("3.0.0"));
  base::log::Capture logs;
  u.checkForUpdate({}, "startup");
  EXPECT_EQ(checks, 0);
  EXPECT_FALSE(cfg->Get().LastUpdateCheck);
  EXPECT_TRUE(logs.Has(base::log::Level::kDebug, "update check: switched off"));
  EXPECT_EQ(u.updateBar(), UpdateBar{});
}

// A build that names no update server asks nothing and warns of nothing, at
// every start and from the About window alike.
TEST_F(UpdatesTest, WithoutAnUpdateServerNothingIsAskedOrWarned) {
  // A checker counts as a server by itself and keeps offered from being asked, so it has to be
  // emptied first.
  u.checker = nullptr;
  u.offered = [] { return false; };
  base::log::Capture logs;
  for (const char* reason : {"startup", "about window"}) u.checkForUpdate({}, reason);
  EXPECT_FALSE(logs.Has(base::log::Level::kWarn, "update check failed"));
  EXPECT_TRUE(logs.Has(base::log::Level::kDebug, "update check: this build names no update server"));
  EXPECT_FALSE(cfg->Get().LastUpdateCheck) << "no check was made";
  EXPECT_EQ(u.updateBar(), UpdateBar{});
}

// The settings folder is shared by every build the user runs: a version that
// a build with an update server recorded means nothing to one without, which
// can neither check nor install it, so its bar stays hidden.
TEST_F(UpdatesTest, WithoutAnUpdateServerARecordedVersionShowsNoBar) {
  ASSERT_TRUE(cfg->SetLatestVersion("3.0.0"));
  u.offered = [] { return true; };
  // The control for the last expectation: the same recorded version does give a bar here, so the
  // bar disappears below because the server does, not because of the version.
  ASSERT_FALSE(u.updateBar().HowTo.empty()) << "a build with a server offers it";
  u.checker = nullptr;
  u.offered = [] { return false; };
  EXPECT_EQ(u.updateBar(), UpdateBar{});
}

TEST_F(UpdatesTest, ChecksAreADayApartAndAFailedOneCounts) {
  offered = base::Fail("fetch manifest: no network");
  base::log::Capture logs;
  u.checkForUpdate({}, "startup");
  EXPECT_EQ(checks, 1);
  // The time is recorded although the check failed, so a failure uses up the day's check as a
  // success does.
  EXPECT_EQ(cfg->Get().LastUpdateCheck, clock.Now());
  EXPECT_TRUE(logs.Has(base::log::Level::kWarn, "update check failed"));
  EXPECT_EQ(cfg->Get().LatestVersion, "");

  // One minute short of the interval: 24h less 1min is 23h59m, the age that the log record below
  // must carry.
  clock.Advance(checkInterval - 1min);
  u.checkForUpdate({}, "about window");
  EXPECT_EQ(checks, 1);
  auto recent = logs.Find("update check: checked recently");
  ASSERT_TRUE(recent);
  EXPECT_EQ(base::log::Capture::AttrOf(*recent, "ago"), "23h59m0s");

  // Exactly 24h have now passed since the first check, and that is enough: the limit itself
  // already allows a check.
  clock.Advance(1min);
  u.checkForUpdate({}, "startup");
  EXPECT_EQ(checks, 2);

  // A last check in the future counts as recent.
  ASSERT_TRUE(cfg->SetLastUpdateCheck(clock.Now() + 48h));
  // The last check now lies 48h ahead, an age of minus 48h, which is below the interval like any
  // recent one.
  u.checkForUpdate({}, "startup");
  EXPECT_EQ(checks, 2);
}

TEST_F(UpdatesTest, ANewerReleaseIsRecordedAndAnnouncedOncePerRun) {
  base::log::Capture logs;
  u.checkForUpdate({}, "startup");
  EXPECT_EQ(cfg->Get().LatestVersion, "2.0.0");
  EXPECT_EQ(redraws, 1);
  EXPECT_TRUE(logs.Has(base::log::Level::kInfo, "update available"));
  ASSERT_TRUE(u.available());
  EXPECT_EQ(u.available()->Version, "2.0.0");
  EXPECT_THAT(notices,
              ::testing::ElementsAre("kavrin 2.0.0 is available | Smoother pen strokes.\n\nYou are running "
                                     "1.0.0. Open kavrin's About window to see what changed."));
  EXPECT_TRUE(installs.empty());  // automatic install is off

  // The second answer is a newer version and a security update, to show that even this brings no
  // second notice in the same run, while available() does move on to 2.0.1.
  offered->Security = true;
  offered->Version = "2.0.1";
  // Without the full interval the second call would be turned away as too recent, and the single
  // notice would prove nothing.
  clock.Advance(checkInterval);
  u.checkForUpdate({}, "startup");
  EXPECT_EQ(u.available()->Version, "2.0.1");
  EXPECT_EQ(notices.size(), 1u);

  EXPECT_EQ(
      u.updateBar(),
      (UpdateBar{"Update Now closes kavrin, installs the new version and opens it again.", true, false}));
}

TEST_F(UpdatesTest, TheNoticeTitleSaysWhenItIsASecurityUpdate) {
  offered->Security = true;
  // With no summary the body starts at the running version, without the empty line that otherwise
  // separates the two.
  offered->Summary.clear();
  u.checkForUpdate({}, "startup");
  EXPECT_THAT(notices,
              ::testing::ElementsAre("kavrin 2.0.0 is a security update | You are running 1.0.0. Open "
                                     "kavrin's About window to see what changed."));
}

TEST_F(UpdatesTest, TheSameVersionIsCurrent) {
  offered = manifest("1.0.0");
  base::log::Capture logs;
  u.checkForUpdate({}, "startup");
  EXPECT_TRUE(logs.Has(base::log::Level::kInfo, "update check: already current"));
  // The version is recorded even when it is not newer. Being equal to the running 1.0.0, it gives
  // neither an available update nor a bar.
  EXPECT_EQ(cfg->Get().LatestVersion, "1.0.0");
  EXPECT_FALSE(u.available());
  EXPECT_TRUE(notices.empty());
  EXPECT_EQ(u.updateBar(), UpdateBar{});
}

TEST_F(UpdatesTest, OneCheckAtATime) {
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  u.checker = [&](std::stop_token) -> base::Result<update::Manifest> {
    ++checks;
    // Tells the test that the first check is inside the checker. A second entry would also show
    // here, since setting a promise twice throws.
    entered.set_value();
    released.wait();
    return offered;
  };
  auto first = std::async(std::launch::async, [&] { u.checkForUpdate({}, "startup"); });
  entered.get_future().wait();
  // Runs on the test's own thread while the first check is still held. Had it waited for that
  // check the test would hang, because release is set only further down.
  u.checkForUpdate({}, "about window");  // returns at once
  EXPECT_EQ(checks, 1);
  release.set_value();
  first.get();
}

TEST_F(UpdatesTest, AutomaticInstall) {
  ASSERT_TRUE(cfg->SetUpdateAutoApply(true));
  base::log::Capture logs;
  u.checkForUpdate({}, "startup");
  EXPECT_THAT(installs, ::testing::ElementsAre("2.0.0"));
  // The installing notice takes the place of the available one; the user does not get both.
  EXPECT_THAT(notices,
              ::testing::ElementsAre(
                  "kavrin is installing 2.0.0 | kavrin will close and start again in the new version."));
  EXPECT_EQ(quits, 1);
  EXPECT_TRUE(logs.Has(base::log::Level::kInfo, "update: installing and quitting"));
}

TEST_F(UpdatesTest, AutomaticInstallWaitsForConnectedDevicesAndTellsTheUserOnce) {
  ASSERT_TRUE(cfg->SetUpdateAutoApply(true));
  // The busy seam is left empty, so this count, read through the connectedDevices hook, is what
  // holds the install back.
  devices = 1;
  base::log::Capture logs;
  u.checkForUpdate({}, "startup");
  // Makes the second check due. Both checks find the device connected, yet the notice is given
  // once.
  clock.Advance(checkInterval);
  u.checkForUpdate({}, "startup");
  EXPECT_EQ(checks, 2);
  EXPECT_TRUE(installs.empty());
  EXPECT_TRUE(logs.Has(base::log::Level::kInfo, "update: postponed, a device is connected"));
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_THAT(notices[0], ::testing::StartsWith("kavrin 2.0.0 is available | "));
  EXPECT_EQ(quits, 0);
}

TEST_F(UpdatesTest, AutomaticInstallThatCannotGoAheadTellsTheUser) {
  ASSERT_TRUE(cfg->SetUpdateAutoApply(true));
  struct Case {
    std::string name;
    bool artifact;
    base::Result<void> install;
    std::string log;
  };
  const Case cases[] = {
      {"nothing for this platform", false, base::Ok(),
       "update: the manifest offers nothing for this platform, so telling the user instead"},
      {"install failed", true, base::Fail("download: 404"), "update: install failed"},
  };
  for (const Case& c : cases) {
    // Each case needs a fresh updateState, because the flag that the user was told lasts as long
    // as the object and would silence the second case.
    updateState s;
    s.bind(UpdateHooks{.cfg = cfg.get(), .clock = &clock});
    s.setRunning("1.0.0");
    std::vector<std::string> told;
    s.notify = [&](const std::string& t, const std::string&) { told.push_back(t); };
    s.checker = [&](std::stop_token) -> base::Result<update::Manifest> {
      // Without an artifact the install must not be reached. The first case's install would
      // succeed, and the title would then be the installing one instead of the available one.
      return manifest("2.0.0", c.artifact);
    };
    s.install = [&](std::stop_token, const update::Manifest&) { return c.install; };
    // The settings are shared by both cases and the clock stands still, so the first case's
    // recorded check would block the second. Setting it back by exactly one interval makes a check
    // due again.
    ASSERT_TRUE(cfg->SetLastUpdateCheck(clock.Now() - checkInterval));
    base::log::Capture logs;
    s.checkForUpdate({}, "startup");
    EXPECT_TRUE(logs.Has(c.log)) << c.name;
    EXPECT_THAT(told, ::testing::ElementsAre("kavrin 2.0.0 is available")) << c.name;
  }
}

TEST_F(UpdatesTest, TheAutomaticDownloadHasItsOwnTimeLimit) {
  ASSERT_TRUE(cfg->SetUpdateAutoApply(true));
  std::promise<void> started;
  u.install = [&](std::stop_token st, const update::Manifest&) -> base::Result<void> {
    started.set_value();
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // The predicate is never true, so the wait ends only when the token is stopped. The install
    // thus lasts exactly as long as the flow lets it.
    cv.wait(lock, st, [] { return false; });
    return base::Fail("download stopped");
  };
  std::stop_source checkDeadline;
  base::log::Capture logs;
  auto run = std::async(std::launch::async, [&] { u.checkForUpdate(checkDeadline.get_token(), "startup"); });
  // The clock may move only once the install is running; otherwise the time could pass before
  // there is anything to limit.
  started.get_future().wait();
  // The check's own minute ends: the download goes on.
  checkDeadline.request_stop();
  // Brings the install to 9min59s of its 10min. It must still be running, although the token
  // handed to the check has already been stopped.
  clock.Advance(updateInstallTimeout - 1s);
  // This wait is in real time, since the fake clock does not drive futures. The last second below
  // then reaches the limit and lets run.get() return.
  EXPECT_EQ(run.wait_for(50ms), std::future_status::timeout);
  clock.Advance(1s);
  run.get();
  EXPECT_TRUE(logs.Has(base::log::Level::kWarn, "update: install failed"));
  EXPECT_EQ(quits, 0);
}

TEST_F(UpdatesTest, StopEndsAnInstallUnderWay) {
  std::promise<void> started;
  u.install = [&](std::stop_token st, const update::Manifest&) -> base::Result<void> {
    started.set_value();
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait(lock, st, [] { return false; });
    return base::Fail("stopped");
  };
  auto run = std::async(std::launch::async, [&] { u.updateNow(); });
  started.get_future().wait();
  // The clock never moves in this test, so the time limit cannot be what ends the install. If
  // stop() did not reach the install's token, run.get() would block for good.
  u.stop();
  run.get();
  EXPECT_EQ(quits, 0);
}

TEST_F(UpdatesTest, UpdateNow) {
  ASSERT_TRUE(cfg->SetUpdateCheck(false));  // ignored by Update Now
  // A recorded version newer than the running one, as an earlier check would have left it. The
  // first press replaces it with 1.0.0, which takes the bar away.
  ASSERT_TRUE(cfg->SetLatestVersion("2.0.0"));
  ASSERT_TRUE(cfg->SetUpdateCheck(true));

  // The server already publishes the running version: nothing is installed
  // and the bar goes.
  offered = manifest("1.0.0");
  u.updateNow();
  EXPECT_TRUE(installs.empty());
  EXPECT_EQ(cfg->Get().LatestVersion, "1.0.0");
  EXPECT_EQ(u.updateBar(), UpdateBar{});
  EXPECT_EQ(redraws, 2);

  // A failed install turns the bar's text into the manual way.
  offered = manifest("2.0.0");
  // This text, with its address, must not show up in the bar, which carries a fixed sentence and
  // the manual way instead.
  installResult = base::Fail("download https://dl.kavrin.example/kavrin.run: 404 Not Found");
  base::log::Capture logs;
  u.updateNow();
  EXPECT_TRUE(logs.Has(base::log::Level::kError, "update now failed"));
  // CanInstall stays true after a failure, so the user can press again, as the presses below do.
  EXPECT_EQ(u.updateBar(), (UpdateBar{"The update did not install. " + localUpdateHowTo(), true, false}));
  EXPECT_THAT(localUpdateHowTo(), ::testing::StartsWith("To update, download the "));
  EXPECT_THAT(localUpdateHowTo(), ::testing::EndsWith(" and run it. It installs over this version."));
  // It names no web site that the build does not name, and on Linux no
  // Windows setup.
  EXPECT_THAT(localUpdateHowTo(), ::testing::Not(::testing::HasSubstr("kavrin's web site")));
#if !defined(_WIN32)
  EXPECT_THAT(localUpdateHowTo(), ::testing::Not(::testing::HasSubstr("setup")));
#endif

  // A failed check too.
  offered = base::Fail("fetch manifest: no network");
  // The bar is still there because the press before recorded 2.0.0 and a failed check leaves that
  // in place.
  u.updateNow();
  EXPECT_EQ(u.updateBar().HowTo, "The update did not install. " + localUpdateHowTo());

  // Handed off: the bar shows the install under way until the program ends.
  offered = manifest("2.0.0");
  installResult = base::Ok();
  devices = 2;  // Update Now does not wait for devices
  u.updateNow();
  // Four presses have given two attempts: none for the version already running, one that failed,
  // none after the failed check, and the one handed off.
  EXPECT_THAT(installs, ::testing::ElementsAre("2.0.0", "2.0.0"));
  EXPECT_EQ(quits, 1);
  EXPECT_EQ(
      u.updateBar(),
      (UpdateBar{"Update Now closes kavrin, installs the new version and opens it again.", true, true}));
  // A second press while it is under way does nothing.
  u.updateNow();
  // Still two, so the press was dropped while the first install counts as under way, which it does
  // until the program ends.
  EXPECT_EQ(installs.size(), 2u);
}

TEST_F(UpdatesTest, ApplyRemovesTheWorkingFolderOnFailure) {
  const std::filesystem::path tmp = std::filesystem::path(dir.path()) / "tmp";
  std::filesystem::create_directories(tmp);
#if defined(_WIN32)
  const char* var = "TMP";
#else
  const char* var = "TMPDIR";
#endif
  const char* old = std::getenv(var);
  // Copied at once, because the pointer from getenv may no longer be valid after the variable is
  // set. Afterwards old only tells whether there was a value.
  const std::string saved = old ? old : "";
  ::setenv(var, tmp.string().c_str(), 1);
  // Empties the seam so that applyUpdate runs its real download and hand-off. Both manifests below
  // are refused before a request is made, so no network is needed.
  u.install = nullptr;

  auto r = u.applyUpdate({}, manifest("2.0.0", false));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "the manifest for 2.0.0 offers nothing for \"" + std::string(update::platformKey) + "\"");

  update::Manifest plain = manifest("2.0.0");
  plain.Artifacts[std::string(update::platformKey)].URL = "http://dl.kavrin.example/kavrin.run";
  r = u.applyUpdate({}, plain);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "download http://dl.kavrin.example/kavrin.run: url \"http://dl.kavrin.example/kavrin.run\" is "
            "\"http\", "
            "want https");
  // The temporary folder was pointed here, so a working folder left behind by either failure would
  // show up as an entry.
  EXPECT_TRUE(std::filesystem::is_empty(tmp));

  // A variable that was not set is removed again rather than left empty, since the two are not the
  // same to its readers.
  if (old) {
    ::setenv(var, saved.c_str(), 1);
  } else {
    ::unsetenv(var);
  }
}

TEST_F(UpdatesTest, TheHubChecksThirtySecondsAfterStartUp) {
  CaptureEnv capture;
  capture.clock = &clock;
  capture.warmScreen = []() -> base::Result<bool> { return false; };
  App app(*cfg, capture, HubEnv{});
  app.updates.setRunning("1.0.0");
  std::promise<void> checked;
  app.updates.checker = [&](std::stop_token) -> base::Result<update::Manifest> {
    checked.set_value();
    return offered;
  };
  // Replaces the shell's notice, since the checker reports 2.0.0 against a running 1.0.0 and the
  // check goes on to tell the user.
  app.updates.notify = [](const std::string&, const std::string&) {};
  app.startDelayedUpdateCheck();
  // Waits until the start-up timer is waiting on the fake clock. Advancing sooner could let the
  // timer start counting only after the jump, and the check would never come.
  clock.BlockUntilWaiters(1);
  clock.Advance(startupCheckDelay);
  checked.get_future().wait();
  // Ends the app's tasks while checked still exists: the checker refers to it, and it is declared
  // after app and so destroyed before it.
  app.shutdown();
}

// A first check the system has no thread for (it has none left to give) is
// skipped and logged: nothing is checked, and no check is recorded, so the
// next start checks. The throw ended the program.
TEST_F(UpdatesTest, AFirstCheckWithoutAThreadIsSkipped) {
  CaptureEnv capture;
  capture.clock = &clock;
  capture.warmScreen = []() -> base::Result<bool> { return false; };
  App app(*cfg, capture, HubEnv{});
  app.updates.setRunning("1.0.0");
  std::atomic<int> checks{0};
  app.updates.checker = [&](std::stop_token) -> base::Result<update::Manifest> {
    checks++;
    return offered;
  };
  base::log::Capture logs;
  // Makes the next thread start fail, the one the delayed check needs. It is set back right after
  // the call, so that later thread starts work again.
  base::testing::FailThreadStarts(1);
  app.startDelayedUpdateCheck();
  base::testing::FailThreadStarts(0);
  auto rec = logs.Find("update check skipped: no thread for it");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->level, base::log::Level::kError);
  // Goes past the delay and the check's own time limit, so a check that had been scheduled after
  // all would be due by now and show in the count.
  clock.Advance(startupCheckDelay + updateCheckTimeout);
  app.shutdown();
  EXPECT_EQ(checks.load(), 0);
  EXPECT_FALSE(cfg->Get().LastUpdateCheck) << "no check was made";
}

}  // namespace
}  // namespace kavrin
