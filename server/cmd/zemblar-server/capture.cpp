// The hub's screen capture: the warm-up gate, the backend's opening, hand-over and closing.
#include "server/cmd/zemblar-server/capture.h"

#include <chrono>
#include <thread>
#include <utility>

#include "base/chan.h"
#include "base/log.h"

namespace kavrin {

namespace log = base::log;

// ---- warmGate ----

bool warmGate::claim() {
  std::lock_guard lock(mu_);
  if (inFlight_) return false;
  if (last_ && clock_.SteadyNow() - *last_ < warmCooldown) return false;
  inFlight_ = true;
  return true;
}

void warmGate::release() {
  std::lock_guard lock(mu_);
  inFlight_ = false;
  last_ = clock_.SteadyNow();
}

// ---- ScreenCapture ----

ScreenCapture::ScreenCapture(CaptureEnv env) : env_(std::move(env)), clock_(*env_.clock), warm_(clock_) {}

ScreenCapture::~ScreenCapture() {
  {
    std::lock_guard lock(life_->mu);
    life_->alive = false;
  }
  std::shared_ptr<std::stop_source> watch;
  {
    std::lock_guard lock(mu_);
    cancelScreenRetryLocked();
    watch = std::move(screenWatchStop_);
  }
  if (watch) watch->request_stop();
  watchers_.Wait();
  tasks_.Wait();
  threads_.JoinAll();
  // An open that finished meanwhile may have published its backend; nobody
  // else is left to close it.
  std::shared_ptr<screen::Backend> left;
  {
    std::lock_guard lock(mu_);
    left = std::move(screenBackend_);
    ++screenGen_;
    // An open that failed meanwhile armed a retry; it would find the lifeline
    // cut, but need not stay pending.
    cancelScreenRetryLocked();
  }
  if (left) {
    handToServer(nullptr);
    closeTakenBackend(std::move(left));
  }
}

void ScreenCapture::startScreenCapture() { start(false, {}); }

void ScreenCapture::start(bool onlyForPencil, std::string_view why) {
  uint64_t gen = 0;
  {
    std::unique_lock lock(mu_);
    if (screenBackend_ || screenStarting_) return;
    // Checked in the same step as the claim: a stop after the check moves
    // the generation this open runs under, so the open ends in a close.
    if (onlyForPencil && !pencilLocked()) return;
    if (screenFailedAt_) {
      base::Duration since = clock_.SteadyNow() - *screenFailedAt_;
      if (since < screenRetryCooldown) {
        base::Duration rest = screenRetryCooldown - since;
        scheduleScreenRetryLocked(rest);
        lock.unlock();
        log::Info("screen: skipping capture start (cooldown after failure)",
                  {{"retry_in", base::Duration(std::chrono::floor<std::chrono::seconds>(rest))}});
        return;
      }
    }
    screenStarting_ = true;
    gen = screenGen_;
  }
  if (!why.empty()) log::Info(why);
  log::Info("screen: starting capture (lazy init)");
  if (!spawn([this, gen] { openScreenBackend(gen); })) {
    std::lock_guard lock(mu_);
    screenStarting_ = false;
  }
}

void ScreenCapture::openScreenBackend(uint64_t gen) {
  screen::Options opts;
  opts.DisplayID = env_.captureDisplay ? env_.captureDisplay() : std::string();
  opts.WholeFrameCopies = false;
  auto opened = env_.newScreenBackend(opts);
  if (!opened || !*opened) {
    base::Error err = opened ? base::Error("screen: no capture backend") : opened.error();
    log::Warn("screen capture failed", {{"error", err}, {"retry_in", screenRetryCooldown}});
    std::lock_guard lock(mu_);
    screenStarting_ = false;
    screenFailedAt_ = clock_.SteadyNow();
    scheduleScreenRetryLocked(screenRetryCooldown);
    return;
  }
  std::shared_ptr<screen::Backend> backend = std::move(*opened);
  {
    std::unique_lock lock(mu_);
    screenStarting_ = false;
    if (gen != screenGen_) {
      // A stop or a replacement came while this was opening. A device that
      // entered pencil mode after that stop had its start skipped, since this
      // open was still running: start again for it, if one still is.
      lock.unlock();
      log::Info("screen: backend superseded before publish; dropping");
      (void)backend->Close();
      start(true, "screen: restarting capture (still in pencil mode)");
      return;
    }
    screenBackend_ = backend;
    screenFailedAt_.reset();
    cancelScreenRetryLocked();
  }
  log::Info("screen: capture backend ready (lazy init)");
  publishScreenBackend(backend, gen);
}

void ScreenCapture::scheduleScreenRetryLocked(base::Duration in) {
  if (screenRetry_) screenRetry_->Stop();
  // The retry may come while this capture is being destroyed: it touches the
  // capture only while alive, counted in tasks_ so the destructor waits.
  if (env_.retryAfter) {
    screenRetry_ = env_.retryAfter(in, [this, life = life_] {
      {
        std::lock_guard lock(life->mu);
        if (!life->alive) return;
        tasks_.Add();
      }
      retryDue();
      tasks_.Done();
    });
    return;
  }
  // The clock's callbacks must be short: the work gets a thread of its own.
  screenRetry_ = clock_.AfterFunc(in, [this, life = life_] {
    std::lock_guard lock(life->mu);
    if (!life->alive) return;
    (void)startLocked([this] { retryDue(); }, tasks_);
  });
}

void ScreenCapture::cancelScreenRetryLocked() {
  if (screenRetry_) screenRetry_->Stop();
  screenRetry_.reset();
}

void ScreenCapture::retryDue() {
  {
    std::lock_guard lock(mu_);
    if (screenBackend_ || screenStarting_) return;
    if (!pencilLocked()) {
      log::Info("screen: the capture retry came due with nobody in pencil mode; dropping it");
      return;
    }
  }
  start(true, "screen: retrying capture now the cooldown has passed");
}

void ScreenCapture::publishScreenBackend(const std::shared_ptr<screen::Backend>& backend, uint64_t gen) {
  {
    // The generation check and the hand-over are one step with respect to a
    // stop, whose "no screen" also goes through publishMu_.
    std::lock_guard pub(publishMu_);
    bool current = false;
    {
      std::lock_guard lock(mu_);
      current = gen == screenGen_;
    }
    if (!current) {
      // Whoever moved the generation took this backend out and closes it.
      log::Info("screen: backend superseded before publish; dropping");
      return;
    }
    if (env_.replaceScreen) env_.replaceScreen(backend);
  }
  // The main window offers to change the shared screen while one is captured.
  refreshConfigWindow();
  watchScreenStream(backend, gen);
}

void ScreenCapture::watchScreenStream(const std::shared_ptr<screen::Backend>& backend, uint64_t gen) {
  if (!dynamic_cast<screen::StreamWatcher*>(backend.get())) return;
  auto stop = std::make_shared<std::stop_source>();
  bool current = false;
  {
    std::lock_guard lock(mu_);
    if (gen == screenGen_) {
      screenWatchStop_ = stop;
      current = true;
    }
  }
  if (!current) {
    stop->request_stop();
    log::Info("screen: backend superseded before watch; not watching");
    return;
  }
  (void)spawn([this, st = stop->get_token(), backend] { streamWatcher(st, backend); }, watchers_);
}

void ScreenCapture::streamWatcher(std::stop_token st, std::shared_ptr<screen::Backend> backend) {
  auto died = dynamic_cast<screen::StreamWatcher&>(*backend).StreamDied();
  if (!died) return;
  if (base::WaitAny({died.get()}, st) != 0) return;
  {
    // As in a stop: the claim's generation move and the "no screen" are one
    // step with respect to publications.
    std::unique_lock pub(publishMu_);
    if (!claimScreenTeardown(backend)) {
      pub.unlock();
      log::Info("screen: stream died on a superseded backend; ignoring");
      return;
    }
    log::Info("screen: stream died externally, cleaning up");
    if (env_.replaceScreen) env_.replaceScreen(nullptr);
  }
  refreshConfigWindow();
  closeTakenBackend(backend);
  start(true, "screen: restarting capture (still in pencil mode)");
}

bool ScreenCapture::claimScreenTeardown(const std::shared_ptr<screen::Backend>& backend) {
  std::lock_guard lock(mu_);
  if (!backend || screenBackend_ != backend) return false;
  screenBackend_.reset();
  ++screenGen_;
  screenWatchStop_.reset();
  return true;
}

void ScreenCapture::stopScreenCapture() { stop(false); }

void ScreenCapture::stopScreenCaptureUnlessPencil() { stop(true); }

void ScreenCapture::stop(bool unlessPencil) {
  std::shared_ptr<screen::Backend> old;
  {
    // The "no screen" is ordered with the generation move: an open begun
    // after the move publishes after it, never before.
    std::lock_guard pub(publishMu_);
    std::shared_ptr<std::stop_source> watch;
    {
      std::lock_guard lock(mu_);
      if (unlessPencil && pencilLocked()) return;
      old = std::move(screenBackend_);
      screenBackend_.reset();
      ++screenGen_;
      watch = std::move(screenWatchStop_);
      screenWatchStop_.reset();
      cancelScreenRetryLocked();
    }
    if (watch) watch->request_stop();
    if (env_.replaceScreen) env_.replaceScreen(nullptr);
  }
  if (old) {
    log::Info("screen: capture stopped");
    closeTakenBackend(std::move(old));
  }
}

bool ScreenCapture::anyDeviceInPencilMode() {
  std::lock_guard lock(mu_);
  return pencilLocked();
}

// Read under mu_ on purpose: a stop's pencil check and its generation move
// are one step, so a device entering pencil mode in between is never left
// without capture. This holds only because the device server never calls
// into the hub while it holds its device-list lock.
bool ScreenCapture::pencilLocked() {
  if (!env_.devices) return false;
  for (const auto& d : env_.devices()) {
    if (d.Connected && d.InputMode == kInputModePencil) return true;
  }
  return false;
}

bool ScreenCapture::replaceScreenBackend(std::shared_ptr<screen::Backend> newBackend, uint64_t expectGen) {
  std::shared_ptr<screen::Backend> old;
  std::shared_ptr<std::stop_source> watch;
  bool current = false;
  uint64_t gen = 0;
  {
    std::lock_guard lock(mu_);
    current = screenGen_ == expectGen;
    if (current) {
      old = std::move(screenBackend_);
      screenBackend_ = newBackend;
      gen = ++screenGen_;
      watch = std::move(screenWatchStop_);
      screenWatchStop_.reset();
    }
  }
  if (!current) {
    // A stop or another replacement came while the new backend was being
    // opened; installing it now would bring capture back after the stop.
    log::Info("screen: backend superseded before publish; dropping");
    (void)newBackend->Close();
    return false;
  }
  if (watch) watch->request_stop();
  publishScreenBackend(newBackend, gen);
  // Only after the server has the new one.
  if (old) closeTakenBackend(std::move(old));
  log::Info("screen backend replaced");
  return true;
}

void ScreenCapture::closeTakenBackend(std::shared_ptr<screen::Backend> backend) {
  {
    std::lock_guard lock(mu_);
    if (backend == reshareSource_) {
      reshareSourceTaken_ = true;
      return;
    }
  }
  (void)backend->Close();
}

void ScreenCapture::releaseReshareSource() {
  std::shared_ptr<screen::Backend> taken;
  {
    std::lock_guard lock(mu_);
    if (reshareSourceTaken_) taken = reshareSource_;
    reshareSource_.reset();
    reshareSourceTaken_ = false;
  }
  if (taken) (void)taken->Close();
}

void ScreenCapture::handToServer(std::shared_ptr<screen::Backend> backend) {
  std::lock_guard pub(publishMu_);
  if (env_.replaceScreen) env_.replaceScreen(std::move(backend));
}

std::shared_ptr<screen::Backend> ScreenCapture::currentBackend() {
  std::lock_guard lock(mu_);
  return screenBackend_;
}

// ---- Warm-up ----

void ScreenCapture::warmScreenCapture() {
  if (!warm_.claim()) return;
  base::SteadyTime start = clock_.SteadyNow();
  auto warmed = env_.warmScreen ? env_.warmScreen() : base::Result<bool>(false);
  if (!warmed) {
    log::Debug("screen: capture warm-up skipped", {{"error", warmed.error()}});
  } else if (*warmed) {
    auto took = std::chrono::round<std::chrono::milliseconds>(clock_.SteadyNow() - start);
    log::Info("screen: capture warmed", {{"took", base::Duration(took)}});
  }
  warm_.release();
}

void ScreenCapture::startWarmUp() {
  (void)spawn([this] { warmScreenCapture(); });
}

// ---- Display choice ----

bool ScreenCapture::selectCaptureDisplay(const std::string& displayID) {
  bool active = false;
  uint64_t gen = 0;
  {
    std::lock_guard lock(mu_);
    active = screenBackend_ || screenStarting_;
    gen = screenGen_;
  }
  if (active) {
    screen::Options opts;
    opts.DisplayID = displayID;
    opts.WholeFrameCopies = false;
    auto opened = env_.newScreenBackend(opts);
    if (!opened || !*opened) {
      base::Error err = opened ? base::Error("screen: no capture backend") : opened.error();
      log::Error("could not capture the selected display", {{"display", displayID}, {"error", err}});
      notice("kavrin could not capture that display",
             "Another program may be capturing it. kavrin is still sending the display it was using before.");
      refreshConfigWindow();
      return false;
    }
    storeCaptureDisplay(displayID);
    // A stop meanwhile closes the new backend; the choice stays stored for
    // the next start.
    replaceScreenBackend(std::move(*opened), gen);
  } else {
    storeCaptureDisplay(displayID);
  }
  refreshConfigWindow();
  return true;
}

void ScreenCapture::saveCaptureDisplay(const std::string& displayID) {
  if (!env_.setCaptureDisplay) return;
  if (auto r = env_.setCaptureDisplay(displayID); !r) {
    log::Error("could not save the capture display", {{"display", displayID}, {"error", r.error()}});
    notice("kavrin could not save the capture display",
           "The display you picked is in use now, but kavrin will go back to the main display when it "
           "restarts.");
  }
}

void ScreenCapture::storeCaptureDisplay(const std::string& displayID) {
  saveCaptureDisplay(displayID);
  if (env_.invalidateSettings) env_.invalidateSettings();
}

void ScreenCapture::rememberCaptureDisplay(const std::shared_ptr<screen::Backend>& b) {
  auto* ident = dynamic_cast<screen::DisplayIdentifier*>(b.get());
  if (!ident) return;
  std::string id = ident->DisplayID();
  std::string stored = env_.captureDisplay ? env_.captureDisplay() : std::string();
  if (id.empty() || id == stored) return;
  saveCaptureDisplay(id);
  if (env_.invalidateSettings) env_.invalidateSettings();
}

void ScreenCapture::cycleScreen(const std::function<void(const std::string& text, bool isError)>& toast) {
  std::shared_ptr<screen::Backend> current;
  uint64_t gen = 0;
  {
    std::lock_guard lock(mu_);
    if (resharing_) return;
    resharing_ = true;
    current = screenBackend_;
    gen = screenGen_;
    // A stop while Reshare runs leaves the close of this backend to us.
    reshareSource_ = current;
    reshareSourceTaken_ = false;
  }
  struct clearResharing {
    ScreenCapture* c;
    ~clearResharing() {
      c->releaseReshareSource();
      std::lock_guard lock(c->mu_);
      c->resharing_ = false;
    }
  } clear{this};

  auto* resharer = dynamic_cast<screen::Resharer*>(current.get());
  if (!resharer || !resharer->CanReshare()) return;
  auto next = resharer->Reshare();
  releaseReshareSource();
  if (!next || !*next) {
    base::Error err = next ? base::Error("screen: no capture backend") : next.error();
    log::Error("reshare screen failed", {{"error", err}});
    if (toast) toast("Screen selection failed", true);
    refreshConfigWindow();
    return;
  }
  std::shared_ptr<screen::Backend> backend = std::move(*next);
  if (!replaceScreenBackend(backend, gen)) {
    // Capture stopped or moved on while re-sharing: nothing changed.
    refreshConfigWindow();
    return;
  }
  rememberCaptureDisplay(backend);
  if (toast) toast("Screen changed", false);
  refreshConfigWindow();
}

std::string ScreenCapture::capturedDisplayID(const std::vector<screen::Display>& displays) {
  std::shared_ptr<screen::Backend> b;
  {
    std::lock_guard lock(mu_);
    b = screenBackend_;
  }
  std::string candidate;
  if (auto* ident = dynamic_cast<screen::DisplayIdentifier*>(b.get())) candidate = ident->DisplayID();
  if (candidate.empty() && env_.captureDisplay) candidate = env_.captureDisplay();
  if (!candidate.empty()) {
    for (const auto& d : displays) {
      if (d.ID == candidate) return candidate;
    }
  }
  for (const auto& d : displays) {
    if (d.Primary) return d.ID;
  }
  return "";
}

// ---- Helpers ----

bool ScreenCapture::spawn(std::function<void()> task) { return spawn(std::move(task), tasks_); }

bool ScreenCapture::spawn(std::function<void()> task, base::WaitGroup& wg) {
  std::lock_guard lock(life_->mu);
  if (!life_->alive) return false;
  return startLocked(std::move(task), wg);
}

bool ScreenCapture::startLocked(std::function<void()> task, base::WaitGroup& wg) {
  // The task and what it holds are gone before Done: the destructor may
  // close what is left once the count is back to zero.
  return threads_.Start(std::move(task), wg);
}

void ScreenCapture::notice(const std::string& title, const std::string& body) {
  if (env_.notice) env_.notice(title, body);
}

void ScreenCapture::refreshConfigWindow() {
  if (env_.refreshConfigWindow) env_.refreshConfigWindow();
}

}  // namespace kavrin
