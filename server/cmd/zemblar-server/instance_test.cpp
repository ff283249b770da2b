// The start's single-instance decision over scripted claim attempts.
#include "server/cmd/zemblar-server/instance.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/sync.h"
#include "base/threadset_testing.h"

namespace kavrin {
namespace {

using namespace std::chrono_literals;
namespace si = singleinstance;

// One attempt's answers: what acquire gives, and (when the claim is held)
// what activate gives.
enum class acq { ok, held, broken };
// `none` marks attempts where activate should not be called; scripted answers it like
// `unreachable`.
enum class act { none, ok, released, quitting, unreachable };

struct Attempt {
  acq a;
  act b = act::none;
};

// Turns a script into claimCalls that answer from one entry per attempt. The lambdas hold the
// script and both counters by reference, so these must outlive the returned calls.
claimCalls scripted(const std::vector<Attempt>& script, int& acquires, int& activates) {
  return claimCalls{
      .acquire = [&script, &acquires]() -> base::Result<std::unique_ptr<si::Lock>> {
        // at() throws when the decision makes more attempts than the script has, so a surplus try
        // fails the test instead of reading past the end.
        const Attempt& at = script.at(size_t(acquires++));
        switch (at.a) {
          case acq::ok:
            return std::make_unique<si::Lock>();
          case acq::held:
            return base::Fail(si::ErrAlreadyRunning);
          case acq::broken:
            break;
        }
        // Not ErrAlreadyRunning, so decideStart takes it as a guard that does not work and never
        // asks a holder.
        return base::Fail("create mutex KavrinServerInstance: access denied");
      },
      .activate = [&script, &activates, &acquires]() -> base::Result<void> {
        activates++;
        // acquire has already moved the counter on, so the current attempt is one back: in the
        // first activate acquires is 1 and entry 0 answers.
        switch (script.at(size_t(acquires - 1)).b) {
          case act::ok:
            return base::Ok();
          case act::released:
            return base::Fail(si::ErrReleased);
          case act::quitting:
            // Wrapped, so the cases also show that base::Is finds ErrQuitting inside another
            // error. The "held" prefix lets them recognise this answer by its text.
            return base::Fail(base::Wrap("held", base::Error(si::ErrQuitting)));
          case act::unreachable:
          case act::none:
            break;
        }
        // Neither released nor quitting, which decideStart treats as a holder that could not be
        // reached and tries once more.
        return base::Fail("connect to the show pipe: not found");
      },
  };
}

// Each case gives the script and the expected outcome, including how many times acquire ran. In
// "let go, then unreachable to the end" the released answer leaves the retry unused, the first
// unreachable one spends it and the second gives startTell, so attempts is 3 and the error is the
// pipe's.
TEST(DecideStart, AttemptsAndOutcomes) {
  struct Case {
    const char* name;
    std::vector<Attempt> script;
    startAction want;
    bool lock;
    int attempts;
    const char* err;  // text of the last error, or none
  } cases[] = {
      {"free", {{acq::ok}}, startAction::startRun, true, 1, nullptr},
      {"claim fails otherwise", {{acq::broken}}, startAction::startRun, false, 1, "create mutex"},
      {"holder shows its window", {{acq::held, act::ok}}, startAction::startDone, false, 1, nullptr},
      {"holder let go", {{acq::held, act::released}, {acq::ok}}, startAction::startRun, true, 2, nullptr},
      {"holder let go, the next holder shows",
       {{acq::held, act::released}, {acq::held, act::ok}},
       startAction::startDone,
       false,
       2,
       nullptr},
      {"holder quitting too long", {{acq::held, act::quitting}}, startAction::startTell, false, 1, "held"},
      {"unreachable twice",
       {{acq::held, act::unreachable}, {acq::held, act::unreachable}},
       startAction::startTell,
       false,
       2,
       "connect to the show pipe"},
      {"unreachable, then it ended",
       {{acq::held, act::unreachable}, {acq::ok}},
       startAction::startRun,
       true,
       2,
       nullptr},
      {"unreachable, then it answers",
       {{acq::held, act::unreachable}, {acq::held, act::ok}},
       startAction::startDone,
       false,
       2,
       nullptr},
      {"let go three times",
       {{acq::held, act::released}, {acq::held, act::released}, {acq::held, act::released}},
       startAction::startTell,
       false,
       3,
       "the running instance quit"},
      {"let go, then unreachable to the end",
       {{acq::held, act::released}, {acq::held, act::unreachable}, {acq::held, act::unreachable}},
       startAction::startTell,
       false,
       3,
       "connect to the show pipe"},
      {"let go twice, then unreachable once",
       {{acq::held, act::released}, {acq::held, act::released}, {acq::held, act::unreachable}},
       startAction::startTell,
       false,
       3,
       "connect to the show pipe"},
      {"unreachable, then quitting",
       {{acq::held, act::unreachable}, {acq::held, act::quitting}},
       startAction::startTell,
       false,
       2,
       "held"},
  };
  for (const auto& c : cases) {
    // The counters start at 0 for each case because acquires is also the index into the script.
    int acquires = 0, activates = 0;
    startDecision d = decideStart(scripted(c.script, acquires, activates));
    EXPECT_EQ(d.action, c.want) << c.name;
    EXPECT_EQ(d.lock != nullptr, c.lock) << c.name;
    EXPECT_EQ(acquires, c.attempts) << c.name;
    EXPECT_EQ(d.heldBy, "") << c.name;
    if (c.err) {
      ASSERT_TRUE(d.err.has_value()) << c.name;
      // rfind with position 0 can match only at the start, so this checks that the message begins
      // with the expected text.
      EXPECT_EQ(d.err->message().rfind(c.err, 0), 0u) << c.name << ": " << d.err->message();
    } else {
      // The message is read only when the expectation fails, which is just when err has a value.
      EXPECT_FALSE(d.err.has_value()) << c.name << ": " << d.err->message();
    }
  }
}

TEST(DecideStart, ATakenOverClaimIsLogged) {
  base::log::Capture logs;
  std::vector<Attempt> script = {{acq::held, act::released}, {acq::ok}};
  int acquires = 0, activates = 0;
  (void)decideStart(scripted(script, acquires, activates));
  auto r = logs.Find("kavrin was quitting and has let the claim go; this start takes it");
  ASSERT_TRUE(r.has_value());
  // "absent" tells a missing attribute from one that is there but empty.
  EXPECT_EQ(base::log::Capture::AttrOf(*r, "running_version").value_or("absent"), "");
}

TEST(AlreadyRunningText, NamesTheTrayOnlyWhereIconsShow) {
  EXPECT_EQ(alreadyRunningText(),
            "kavrin is already running.\n\nUse the kavrin icon in the system tray to open it.");
  EXPECT_EQ(alreadyRunningText(false),
            "kavrin is already running.\n\nSwitch to its window with Alt+Tab or the task bar.");
}

// The lambdas capture parameters that are references themselves, so after the return they still
// reach the test's own objects. Those must outlive the seams.
claimSeams seamsFor(std::vector<Attempt>& script, int& acquires, int& activates,
                    std::vector<std::string>& told) {
  claimSeams s;
  s.configDir = [] { return base::Result<std::string>("/settings"); };
  s.calls = [&](const std::string&) { return scripted(script, acquires, activates); };
  s.tell = [&](const std::string& text) { told.push_back(text); };
  s.version = "1.2.3";
  return s;
}

// Runs several starts in a row against one log capture. `told` gathers the messages of all but the
// start without tray icons, so its size at the end also shows which starts stayed silent.
TEST(ClaimInstance, ActsOnTheDecision) {
  base::log::Capture logs;
  std::vector<std::string> told;
  int acquires = 0, activates = 0;

  std::vector<Attempt> done = {{acq::held, act::ok}};
  auto c = claimInstance(seamsFor(done, acquires, activates, told));
  EXPECT_FALSE(c.proceed);
  EXPECT_TRUE(told.empty());
  auto r = logs.Find("kavrin is already running; asked it to show its window, exiting");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(base::log::Capture::AttrOf(*r, "config_dir").value_or(""), "/settings");

  // Without the reset acquires would still be 1, and the one-entry script would have no answer for
  // it.
  acquires = activates = 0;
  std::vector<Attempt> tell = {{acq::held, act::quitting}};
  c = claimInstance(seamsFor(tell, acquires, activates, told));
  EXPECT_FALSE(c.proceed);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0], alreadyRunningText());
  // Where the desktop shows no tray icons the message does not send the
  // person there.
  {
    acquires = activates = 0;
    std::vector<Attempt> again = {{acq::held, act::quitting}};
    std::vector<std::string> toldThere;
    claimSeams s = seamsFor(again, acquires, activates, toldThere);
    s.trayIcons = [] { return false; };
    (void)claimInstance(s);
    ASSERT_EQ(toldThere.size(), 1u);
    EXPECT_EQ(toldThere[0], alreadyRunningText(false));
  }
  // Both quitting starts above leave this record with the same version and answer, so it does not
  // matter which one is found.
  r = logs.Find("another instance of kavrin is already running; exiting");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->level, base::log::Level::kError);
  EXPECT_EQ(base::log::Capture::AttrOf(*r, "this_version").value_or(""), "1.2.3");
  // The prefix comes from the scripted holder's error, which shows that its own answer is logged
  // and not the fallback.
  EXPECT_EQ(base::log::Capture::AttrOf(*r, "answer").value_or("").rfind("held: ", 0), 0u);

  acquires = activates = 0;
  // A guard that fails lets the start go on, but with neither a lock nor a channel.
  std::vector<Attempt> broken = {{acq::broken}};
  c = claimInstance(seamsFor(broken, acquires, activates, told));
  EXPECT_TRUE(c.proceed);
  EXPECT_EQ(c.lock, nullptr);
  EXPECT_EQ(c.later, nullptr);
  EXPECT_TRUE(logs.Has(base::log::Level::kWarn, "single-instance guard unavailable"));

  // An empty claim cannot listen: the start goes on with it all the same.
  acquires = activates = 0;
  // A default-constructed Lock makes Listen fail. The warning is logged, yet both the lock and the
  // channel are returned.
  std::vector<Attempt> free = {{acq::ok}};
  c = claimInstance(seamsFor(free, acquires, activates, told));
  EXPECT_TRUE(c.proceed);
  EXPECT_NE(c.lock, nullptr);
  EXPECT_NE(c.later, nullptr);
  EXPECT_TRUE(logs.Has(base::log::Level::kWarn, "a later start of kavrin cannot reach this one"));
  // Still the one message from the quitting start: the broken and the free start tell the user
  // nothing.
  EXPECT_EQ(told.size(), 1u);
}

// Covers both ends of claimForRun: a start that must end gets neither a claim nor a channel, and
// one that runs gets both.
TEST(ClaimInstance, TheStartUpHoldsTheClaimThroughItsContract) {
  std::vector<std::string> told;
  int acquires = 0, activates = 0;
  std::vector<Attempt> done = {{acq::held, act::ok}};
  ClaimResult r = claimForRun(seamsFor(done, acquires, activates, told), nullptr);
  EXPECT_FALSE(r.proceed);
  EXPECT_EQ(r.claim, nullptr);
  EXPECT_EQ(r.laterStarts, nullptr);

  acquires = activates = 0;
  std::vector<Attempt> free = {{acq::ok}};
  auto later = std::make_shared<laterStartsTask>();
  r = claimForRun(seamsFor(free, acquires, activates, told), later);
  EXPECT_TRUE(r.proceed);
  ASSERT_NE(r.claim, nullptr);
  ASSERT_NE(r.laterStarts, nullptr);

  // The loop waits on a quit that is never closed; the release ends it, so
  // the quit channel can go right after.
  auto quit = std::make_unique<base::Chan<bool>>(1);
  std::atomic<int> opened{0};
  later->start(r.laterStarts, *quit, [&] { opened++; });
  r.claim->Quitting();
  // Release joins the loop's thread before it returns, so destroying `quit` on the next line
  // leaves no one waiting on it.
  r.claim->Release();
  quit.reset();
  // Releasing again must do no harm: the first call took the thread out of the task, so there is
  // nothing left to join.
  r.claim->Release();
  EXPECT_EQ(opened.load(), 0);
}

// The task that answers later starts, when the system has no thread for it
// (none left to give): logged, and a later start's request opens nothing;
// stopping it is harmless, and a start after that answers. The throw ended
// the program.
TEST(LaterStartsTask, WithoutAThreadItIsLoggedAndNothingOpens) {
  base::log::Capture logs;
  auto show = std::make_shared<laterStarts>(1);
  base::Chan<bool> quit(1);
  std::atomic<int> opened{0};
  laterStartsTask later;
  base::testing::FailThreadStarts(1);
  later.start(show, quit, [&] { opened++; });
  // Lifted before the second start below, which needs a real thread.
  base::testing::FailThreadStarts(0);
  auto rec = logs.Find("later starts of kavrin will not open its window: no thread to answer them");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->level, base::log::Level::kError);
  // No loop is running, so the token stays in the slot until the second start finds it.
  ASSERT_TRUE(show->TrySend("show"));
  later.stop();
  EXPECT_EQ(opened.load(), 0);

  // Holds the test until `open` has run. Without it stop() could end the loop before the token is
  // taken, and opened would stay 0.
  base::WaitGroup answered;
  answered.Add();
  later.start(show, quit, [&] {
    opened++;
    answered.Done();
  });
  answered.Wait();
  later.stop();
  // One token was sent, so the loop opens once; the failed start added nothing.
  EXPECT_EQ(opened.load(), 1);
}

// The claim lives under the settings folder's options, so without a folder `calls` must not be
// reached at all; the start still goes ahead.
TEST(ClaimInstance, NoSettingsFolderMeansNoGuard) {
  base::log::Capture logs;
  claimSeams s;
  s.configDir = [] { return base::Result<std::string>(base::Fail("HOME environment variable not set")); };
  s.calls = [](const std::string&) -> claimCalls {
    ADD_FAILURE() << "no claim without a settings folder";
    return {};
  };
  auto c = claimInstance(s);
  EXPECT_TRUE(c.proceed);
  EXPECT_EQ(c.lock, nullptr);
  EXPECT_EQ(c.later, nullptr);
  EXPECT_TRUE(logs.Has(base::log::Level::kWarn, "single-instance guard unavailable: no config dir"));
}

// The real claim at a place of the test's own: requests that come before
// the loop takes the token open the window once.
TEST(LaterStarts, RequestsThatComeTogetherOpenOneWindow) {
  // Random parts in the folder and the claim name keep this run from meeting another one, or a
  // kavrin that is really running.
  std::random_device rd;
  const auto dir = std::filesystem::temp_directory_path() / ("kavrin-later-" + std::to_string(rd()));
  std::filesystem::create_directories(dir);
  si::Options o;
  o.name = "KavrinTestLater-" + std::to_string(rd());
  o.folder = (dir / "run").string();
  o.session = "t";
  claimSeams s;
  s.configDir = [&] { return base::Result<std::string>(dir.string()); };
  s.calls = [&](const std::string&) {
    return claimCalls{.acquire = [&] { return si::Lock::Acquire(o); },
                      .activate = [&] { return si::ask("show", si::quitWait, o); }};
  };
  auto claim = claimInstance(s);
  ASSERT_TRUE(claim.proceed);
  ASSERT_NE(claim.later, nullptr);

  // A second start with the same settings is told to end.
  auto second = claimInstance(s);
  EXPECT_FALSE(second.proceed);
  EXPECT_TRUE(si::ask("show", si::quitWait, o).has_value());
  // The second start and the direct ask both came while no loop was running. The first filled the
  // slot and the other found it full, so a single token stands for both.
  EXPECT_EQ(claim.later->Len(), 1u);

  base::log::Capture logs;
  // Nothing is ever sent on it; closing it is the only signal.
  base::Chan<int> quit(0);
  std::mutex mu;
  std::condition_variable cv;
  int opened = 0;  // guarded by mu
  std::jthread loop([&] {
    answerLaterStarts(claim.later.get(), quit, [&] {
      std::lock_guard l(mu);
      opened++;
      cv.notify_all();
    });
  });
  {
    std::unique_lock l(mu);
    // The predicate also holds when the window opened before this wait began, so an early notify
    // is not lost.
    ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return opened >= 1; }));
  }
  EXPECT_TRUE(logs.Has(base::log::Level::kInfo, "a later start of kavrin asked for the main window"));

  // One more after the loop took the token opens once more.
  EXPECT_TRUE(si::ask("show", si::quitWait, o).has_value());
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return opened >= 2; }));
  }
  // Closing is what ends the loop: it was given no stop token, so the join below relies on this
  // line.
  quit.Close();
  loop.join();
  // Read without mu because the joined loop can no longer write. Three requests were made, and the
  // two that shared a token count once.
  EXPECT_EQ(opened, 2);
  // Released before the removal below, since the claim's own folder lies inside `dir`.
  claim.lock->Release();
  // With an error code remove_all does not throw, so a file left behind does not fail the test.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

TEST(LaterStarts, WithoutAGuardTheLoopOnlyWaitsForQuit) {
  base::Chan<int> quit(0);
  // The close may come before the loop has begun to wait; a closed channel stays ready, so the
  // loop ends either way.
  std::jthread loop([&] { answerLaterStarts(nullptr, quit, [] { ADD_FAILURE() << "opened"; }); });
  quit.Close();
  loop.join();

  // A quit that came first ends the loop at once, even with a token waiting.
  laterStarts show(1);
  show.TrySend("show");
  // Runs on the test's own thread with `quit` already closed, so it has to return by itself and
  // leave the token untaken.
  answerLaterStarts(&show, quit, [] { ADD_FAILURE() << "opened after quit"; });
}

}  // namespace
}  // namespace kavrin
