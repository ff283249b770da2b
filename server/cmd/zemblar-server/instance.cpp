// The start's single-instance claim: the decision, its texts and the real calls behind it.
#include "server/cmd/zemblar-server/instance.h"

#include <cstdio>
#include <thread>

#include "base/log.h"
#include "base/threadset.h"
#include "server/internal/config/config.h"

namespace kavrin {

namespace si = singleinstance;

// Makes at most claimAttempts tries. Each calls acquire first and turns to activate only when the
// claim is held. The lock is set on one path only, a successful acquire, which also clears any
// error left by an earlier try.
startDecision decideStart(const claimCalls& calls) {
  startDecision d;
  bool retried = false;
  for (int attempt = 0; attempt < claimAttempts; attempt++) {
    auto lock = calls.acquire();
    if (lock) {
      d.action = startAction::startRun;
      d.lock = std::move(*lock);
      d.err.reset();
      return d;
    }
    // Any failure other than a holder means the guard itself does not work, so the program runs
    // without one. A null lock beside a set err lets claimInstance tell this case from a claim
    // that was taken.
    if (!base::Is(lock.error(), si::ErrAlreadyRunning)) {
      d.action = startAction::startRun;
      d.err = lock.error();
      return d;
    }
    auto asked = calls.activate();
    if (asked) {
      d.action = startAction::startDone;
      d.err.reset();
      return d;
    }
    d.err = asked.error();
    // A released answer uses up an attempt but not the one retry kept for an unreachable holder,
    // so released, unreachable, unreachable still gets its third try.
    if (base::Is(asked.error(), si::ErrReleased)) {
      base::log::Info("kavrin was quitting and has let the claim go; this start takes it",
                      {{"running_version", d.heldBy}});
      continue;
    }
    // A first unreachable answer earns another try, since the holder may have ended meanwhile. A
    // second one, or a holder still quitting, goes to the user.
    if (retried || base::Is(asked.error(), si::ErrQuitting)) {
      d.action = startAction::startTell;
      return d;
    }
    retried = true;
  }
  // Reached when the last attempt ended in a released or a first unreachable answer; err still
  // holds that answer.
  d.action = startAction::startTell;
  return d;
}

std::string alreadyRunningText(bool trayIcons) {
  if (!trayIcons) {
    // Without an icon the running one keeps its main window open: closing
    // it would end the program.
    return "kavrin is already running.\n\nSwitch to its window with Alt+Tab or the task bar.";
  }
  return fmt::format("kavrin is already running.\n\nUse the kavrin icon in the {} to open it.",
                     "system tray");
}

namespace {

// Both lambdas copy the options, because they are called after this function's own `o` is gone.
claimCalls realCalls(const std::string& configDir) {
  si::Options o;
  o.settingsDir = configDir;
  return claimCalls{
      .acquire = [o] { return si::Lock::Acquire(o); },
      .activate = [o] { return si::ask("show", si::quitWait, o); },
  };
}

// Until the toolkit's dialog window exists, the user reads it on the
// standard error of the start.
void tellOnStderr(const std::string& text) { std::fprintf(stderr, "%s\n", text.c_str()); }

}  // namespace

// A guard that cannot be had does not block the start: those paths return a default instanceClaim,
// with proceed true and both pointers null. Only startDone and startTell end the start.
instanceClaim claimInstance(const claimSeams& seams) {
  auto dir = seams.configDir ? seams.configDir() : config::ConfigDir();
  if (!dir) {
    base::log::Warn("single-instance guard unavailable: no config dir", {{"error", dir.error()}});
    return {};
  }
  startDecision d = decideStart(seams.calls ? seams.calls(*dir) : realCalls(*dir));
  switch (d.action) {
    case startAction::startDone:
      base::log::Info("kavrin is already running; asked it to show its window, exiting",
                      {{"config_dir", *dir}, {"running_version", d.heldBy}});
      return {.proceed = false};
    case startAction::startTell: {
      // decideStart sets err before each startTell, so ErrAlreadyRunning here is only a fallback.
      const base::Error answer = d.err.value_or(base::Error(si::ErrAlreadyRunning));
      base::log::Error("another instance of kavrin is already running; exiting",
                       {{"config_dir", *dir},
                        {"running_version", d.heldBy},
                        {"this_version", seams.version},
                        {"answer", answer}});
      (seams.tell ? seams.tell
                  : tellOnStderr)(alreadyRunningText(seams.trayIcons ? seams.trayIcons() : true));
      return {.proceed = false};
    }
    case startAction::startRun:
      break;
  }
  // startRun covers both a taken claim and a guard that failed; the lock tells them apart.
  if (!d.lock) {
    base::log::Warn("single-instance guard unavailable",
                    {{"config_dir", *dir}, {"error", d.err.value_or(base::Error("no claim"))}});
    return {};
  }
  base::log::Debug("single-instance claim held", {{"config_dir", *dir}});
  // Shared by the Listen callback and the caller, so neither has to outlive the other.
  auto later = std::make_shared<laterStarts>(1);
  // Runs on the claim's serving task: never waits; a token already queued
  // stands for this request too.
  if (auto r = d.lock->Listen([later] { later->TrySend("show"); }); !r) {
    // The claim is kept even so; the channel is still returned and merely gets no tokens from
    // later starts.
    base::log::Warn("a later start of kavrin cannot reach this one", {{"error", r.error()}});
  }
  return {.lock = std::move(d.lock), .later = std::move(later), .proceed = true};
}

// `quit` is held by reference and must live until stop() has joined the thread. A loop that has
// ended by itself still counts as joinable, so a new start takes effect only after stop().
void laterStartsTask::start(std::shared_ptr<laterStarts> show, base::Waitable& quit,
                            std::function<void()> open) {
  std::lock_guard l(mu_);
  if (task_.joinable()) return;
  try {
    task_ = base::StartThread([show = std::move(show), &quit, open = std::move(open)](std::stop_token st) {
      answerLaterStarts(show.get(), quit, open, st);
    });
  } catch (const std::system_error& err) {
    // A later start is still told that this one runs; its window stays as
    // it is.
    base::log::Error("later starts of kavrin will not open its window: no thread to answer them",
                     {{"error", err.what()}});
  }
}

// Takes the thread out under mu_ but joins it unlocked, so a slow `open` does not hold the mutex.
// task_ is left empty, which makes a second stop harmless and a new start possible. `open` runs on
// the joined thread and must not call this.
void laterStartsTask::stop() {
  std::jthread t;
  {
    std::lock_guard l(mu_);
    t = std::move(task_);
  }
  if (t.joinable()) {
    t.request_stop();
    t.join();
  }
}

namespace {

// The claim behind the start-up sequence's contract.
class heldClaim final : public InstanceClaim {
 public:
  heldClaim(std::unique_ptr<si::Lock> l, std::shared_ptr<laterStartsTask> later)
      : lock_(std::move(l)), later_(std::move(later)) {}
  void Quitting() override { lock_->Quitting(); }
  // Returns only once the loop's thread is joined, after which the caller may destroy the quit it
  // waited on. later_ may be null.
  void Release() override {
    lock_->Release();
    if (later_) later_->stop();
  }

 private:
  std::unique_ptr<si::Lock> lock_;
  std::shared_ptr<laterStartsTask> later_;
};

}  // namespace

// Does not start the loop: the caller passes laterStarts to later->start itself. Without a lock
// r.claim stays null and `later` is not kept.
ClaimResult claimForRun(const claimSeams& seams, std::shared_ptr<laterStartsTask> later) {
  instanceClaim c = claimInstance(seams);
  ClaimResult r;
  r.proceed = c.proceed;
  if (c.lock) r.claim = std::make_unique<heldClaim>(std::move(c.lock), std::move(later));
  r.laterStarts = std::move(c.later);
  return r;
}

void answerLaterStarts(laterStarts* show, base::Waitable& quit, const std::function<void()>& open,
                       std::stop_token st) {
  for (;;) {
    // A closed channel stays ready, so waiting on a closed `show` would spin; from then on only
    // `quit` is waited for.
    const int got = show && !show->Closed() ? base::WaitAny({show, &quit}, st) : base::WaitAny({&quit}, st);
    // Asks `quit` itself rather than which channel woke the loop, so a quit wins over a token that
    // is waiting too.
    if (got < 0 || quit.Ready()) return;
    // The token is taken before `open` runs, so a request that comes during the opening finds the
    // slot free and leads to one more.
    if (show && show->TryRecv()) {
      base::log::Info("a later start of kavrin asked for the main window");
      open();
    }
  }
}

}  // namespace kavrin
