// What a start of the program does about the single-instance claim: run
// with the claim, run without a guard, or end after asking the running
// instance to show its window (or after telling the user that it runs).
// Later starts' requests for the main window arrive as tokens on a one-slot
// channel, which a loop of its own turns into window openings.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "base/chan.h"
#include "base/error.h"
#include "server/cmd/zemblar-server/seams.h"
#include "server/internal/singleinstance/singleinstance.h"

namespace kavrin {

// Claim attempts of one start.
inline constexpr int claimAttempts = 3;

enum class startAction { startRun = 0, startDone = 1, startTell = 2 };

struct startDecision {
  startAction action = startAction::startRun;
  std::unique_ptr<singleinstance::Lock> lock;  // when the claim was taken
  // The holder's version; the claim tells nothing of the holder, so it
  // stays empty.
  std::string heldBy;
  std::optional<base::Error> err;  // the last error
};

// The operations the decision is made of, as values, so that it runs
// without the real claim.
struct claimCalls {
  std::function<base::Result<std::unique_ptr<singleinstance::Lock>>()> acquire;
  // Asks the holder to show its window.
  std::function<base::Result<void>()> activate;
};

startDecision decideStart(const claimCalls& calls);

// Later starts' requests ("show": the main window), one slot.
using laterStarts = base::Chan<std::string>;

struct instanceClaim {
  std::unique_ptr<singleinstance::Lock> lock;  // none: no guard
  std::shared_ptr<laterStarts> later;          // none: no guard
  bool proceed = true;                         // false: end quietly (exit code 0)
};

// What claimInstance uses around it; empty members take the real effect.
struct claimSeams {
  // The settings folder.
  std::function<base::Result<std::string>()> configDir;
  // The claim operations, given the settings folder.
  std::function<claimCalls(const std::string& configDir)> calls;
  // Tells the user that the program already runs (the text of
  // alreadyRunningText); returns once the user has seen it.
  std::function<void(const std::string& text)> tell;
  // Whether the desktop shows tray icons (so the running one's icon can be
  // used); empty: it does.
  std::function<bool()> trayIcons;
  std::string version;  // this program's version, for the log
};

instanceClaim claimInstance(const claimSeams& seams = {});

// "kavrin is already running.\n\nUse the kavrin icon in the system tray to open it.";
// where the desktop shows no tray icons, where the running one's window is.
std::string alreadyRunningText(bool trayIcons = true);

// Until `quit` is closed (or `st` is stopped): each token on `show` opens
// (or raises) the main window through `open`. Without a show channel it
// only waits.
void answerLaterStarts(laterStarts* show, base::Waitable& quit, const std::function<void()>& open,
                       std::stop_token st = {});

// The later-start loop on a task of its own, which the claim's release
// stops and waits for, so that the loop never outlives what it waits on.
class laterStartsTask {
 public:
  void start(std::shared_ptr<laterStarts> show, base::Waitable& quit, std::function<void()> open);
  void stop();

 private:
  std::mutex mu_;
  std::jthread task_;  // guarded by mu_
};

// claimInstance in the form the start-up sequence holds it; releasing the
// claim also stops `later`.
ClaimResult claimForRun(const claimSeams& seams, std::shared_ptr<laterStartsTask> later);

}  // namespace kavrin
