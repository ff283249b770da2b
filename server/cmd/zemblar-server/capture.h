// The hub's screen capture: a capture backend exists only while some
// connected device is in pencil mode (input mode 3). It is opened lazily on a
// task of its own for the chosen display, handed to the device server with
// ReplaceScreen, and closed when the last device leaves pencil mode.
//
// A generation counter, raised by every stop, replacement and teardown
// claim, turns an open, a display choice or a re-share begun under an older
// generation into a close. After a failed open nothing is opened for 30 s and a single retry
// is armed for the end of that time.
//
// Every field is guarded by `mu_`; opening, closing and every call into the
// device server run with `mu_` released. `publishMu_` is held across each
// hand-over to the server together with the generation check or move that
// decides it, so the server always ends with the backend of the newest
// generation: a backend that a stop is closing is never handed over after the
// stop's "no screen", and a new one never before it. Lock order: publishMu_,
// then mu_.
//
// A backend that a re-share is working on is not closed under it: whoever
// takes it out meanwhile leaves the close to the re-share, which closes it
// once Reshare has returned.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/sync.h"
#include "base/threadset.h"
#include "server/internal/screen/screen.h"
#include "server/internal/server/registry.h"

namespace kavrin {

inline constexpr base::Duration screenRetryCooldown = std::chrono::seconds(30);
inline constexpr base::Duration warmCooldown = std::chrono::seconds(30);
inline constexpr uint8_t kInputModePencil = 3;

// What the capture lifecycle uses of the rest of the program. The hub fills
// the server and settings slots; tests replace any of them.
struct CaptureEnv {
  // Opens a capture backend (slow: it opens the desktop's capture session).
  std::function<base::Result<std::shared_ptr<screen::Backend>>(const screen::Options&)> newScreenBackend =
      screen::New;
  // The capture warm-up: whether it warmed anything.
  std::function<base::Result<bool>()> warmScreen = screen::Warm;
  // The device server's ReplaceScreen (none: no screen).
  std::function<void(std::shared_ptr<screen::Backend>)> replaceScreen;
  // The device server's connected devices.
  std::function<std::vector<server::DeviceSnapshot>()> devices;
  // The stored capture_display, and storing a new one.
  std::function<std::string()> captureDisplay;
  std::function<base::Result<void>(std::string_view)> setCaptureDisplay;
  // The user-facing effects; empty ones are skipped (there is no window or
  // notice service behind them yet).
  std::function<void(const std::string& title, const std::string& body)> notice;
  std::function<void()> refreshConfigWindow;
  std::function<void()> invalidateSettings;
  // Arms the capture retry: runs `work` on a task of its own after `in`.
  // Called with the capture's lock held, so it must not call back into it.
  // Empty: a timer of `clock`.
  std::function<base::TimerHandle(base::Duration in, std::function<void()> work)> retryAfter;
  // Cooldowns, the retry timer and the warm-up's spacing read this clock.
  base::Clock* clock = &base::Clock::Real();
};

// Spaces the capture warm-ups: one at a time, and none within warmCooldown of
// the end of the last.
class warmGate {
 public:
  explicit warmGate(base::Clock& clock) : clock_(clock) {}
  bool claim();
  void release();

 private:
  base::Clock& clock_;
  std::mutex mu_;
  bool inFlight_ = false;                 // guarded by mu_
  std::optional<base::SteadyTime> last_;  // guarded by mu_: when the last warm-up ended
};

class ScreenCapture {
 public:
  explicit ScreenCapture(CaptureEnv env);
  // Stops the retry, waits for every task it started, then stops capture.
  ~ScreenCapture();
  ScreenCapture(const ScreenCapture&) = delete;
  ScreenCapture& operator=(const ScreenCapture&) = delete;

  // Opens capture unless it is on or starting; within the cooldown after a
  // failure it only re-arms the single retry.
  void startScreenCapture();
  // Takes the backend out, tells the server there is no screen (always), and
  // closes the backend.
  void stopScreenCapture();
  // As stopScreenCapture when no connected device is in pencil mode. The
  // check and the generation move are one step under the hub lock, so a
  // device entering pencil mode meanwhile is never left without capture.
  void stopScreenCaptureUnlessPencil();
  bool anyDeviceInPencilMode();

  // Runs the warm-up hook unless the gate holds it back.
  void warmScreenCapture();
  // The same on a task of its own.
  void startWarmUp();

  // Display choice. Capturing `displayID` now when capture is active (the
  // old backend stays on a failed open, reported false), else only storing it.
  bool selectCaptureDisplay(const std::string& displayID);
  // Re-shares in place: the backend's next display. `toast` gets the outcome
  // text and whether it is an error.
  void cycleScreen(const std::function<void(const std::string& text, bool isError)>& toast);
  // The identity of the display being captured, as one of `displays`: the
  // stored display when the backend does not say, the primary when neither
  // is attached, else empty.
  std::string capturedDisplayID(const std::vector<screen::Display>& displays);

  // Waits until no short task of this capture runs (opens, retries,
  // warm-ups; not the stream watcher, which runs as long as its backend).
  void waitIdle() {
    tasks_.Wait();
    threads_.JoinEnded();
  }
  // The published (or publishing) backend; for tests.
  std::shared_ptr<screen::Backend> currentBackend();

 private:
  // Claims the start and opens on a task of its own. onlyForPencil: only
  // while some connected device is in pencil mode, checked with the claim.
  // `why` is logged once the start is claimed.
  void start(bool onlyForPencil, std::string_view why);
  void openScreenBackend(uint64_t gen);
  void scheduleScreenRetryLocked(base::Duration in);
  void cancelScreenRetryLocked();
  void retryDue();
  void publishScreenBackend(const std::shared_ptr<screen::Backend>& backend, uint64_t gen);
  void watchScreenStream(const std::shared_ptr<screen::Backend>& backend, uint64_t gen);
  void streamWatcher(std::stop_token st, std::shared_ptr<screen::Backend> backend);
  bool claimScreenTeardown(const std::shared_ptr<screen::Backend>& backend);
  // Installs `newBackend` when the generation is still `expectGen`, else
  // closes it; false then.
  bool replaceScreenBackend(std::shared_ptr<screen::Backend> newBackend, uint64_t expectGen);
  // Closes a backend taken out of screenBackend_, unless a re-share is
  // working on it (the re-share closes it then).
  void closeTakenBackend(std::shared_ptr<screen::Backend> backend);
  void releaseReshareSource();
  void stop(bool unlessPencil);
  bool pencilLocked();
  void storeCaptureDisplay(const std::string& displayID);
  void rememberCaptureDisplay(const std::shared_ptr<screen::Backend>& b);
  void saveCaptureDisplay(const std::string& displayID);
  void handToServer(std::shared_ptr<screen::Backend> backend);
  // Runs `task` on a thread of its own, counted in `wg` (tasks_ by default);
  // false once the capture is being destroyed, or when no thread could be
  // made for it (the task never runs).
  bool spawn(std::function<void()> task);
  bool spawn(std::function<void()> task, base::WaitGroup& wg);
  // The same with life_->mu held and the capture alive.
  bool startLocked(std::function<void()> task, base::WaitGroup& wg);
  void notice(const std::string& title, const std::string& body);
  void refreshConfigWindow();

  CaptureEnv env_;
  base::Clock& clock_;
  warmGate warm_;

  std::mutex publishMu_;  // orders hand-overs to the server; taken before mu_
  std::mutex mu_;
  std::shared_ptr<screen::Backend> screenBackend_;     // guarded by mu_
  bool screenStarting_ = false;                        // guarded by mu_
  uint64_t screenGen_ = 0;                             // guarded by mu_
  std::optional<base::SteadyTime> screenFailedAt_;     // guarded by mu_
  base::TimerHandle screenRetry_;                      // guarded by mu_
  std::shared_ptr<std::stop_source> screenWatchStop_;  // guarded by mu_
  bool resharing_ = false;                             // guarded by mu_
  std::shared_ptr<screen::Backend> reshareSource_;     // guarded by mu_: the backend Reshare runs on
  bool reshareSourceTaken_ = false;                    // guarded by mu_: it was taken out meanwhile

  // The retry timer may fire while the capture is being destroyed; it asks
  // `life_` before it starts a task.
  struct lifeline {
    std::mutex mu;
    bool alive = true;  // guarded by mu
  };
  std::shared_ptr<lifeline> life_ = std::make_shared<lifeline>();
  base::WaitGroup tasks_;
  base::WaitGroup watchers_;
  // The threads of both; joined by the destructor once their counts are
  // back to zero, the ended ones earlier.
  base::ThreadSet threads_;
};

}  // namespace kavrin
