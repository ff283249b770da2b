/*
 * Runs one device's gesture from begin to end, and lets go of it when its messages stop coming. A
 * begin picks the profile from the window under the anchor and builds a fresh Driver; each later
 * message goes to that driver and then re-arms or stops the watchdog. The timer only passes on a
 * generation number, which is compared with gen_ under the owner's lock, so an expiry overtaken by
 * a newer message does nothing. Timeout, new begin and destruction share one release path.
 */
#include "base/log.h"
#include "server/internal/panzoom/panzoom.h"

namespace kavrin::panzoom {

namespace log = base::log;

Gesture::Gesture(GestureEnv env, std::string deviceID, std::function<void(uint64_t)> onIdle)
    : env_(std::move(env)), deviceID_(std::move(deviceID)), onIdle_(std::move(onIdle)) {}

// A gesture still engaged when its session goes (a teardown that overtook
// the message that engaged it) lets go of what it holds.
Gesture::~Gesture() { releaseLocked(); }

void Gesture::handleLocked(const protocol::PanZoomCmd& cmd) {
  if (cmd.Phase == protocol::PanZoomBegin) {
    stopWatchdogLocked();
    // The previous gesture's end never arrived.
    if (activeLocked()) releaseLocked();
    const std::string app = focusGestureWindow(cmd);
    Profile profile = ProfileFor(app, env_.os);
    if (!profile.Supported()) {
      log::Debug("PANZOOM: no mapping for application", {{"device", deviceID_}, {"app", app}});
      // With no driver, the rest of this gesture's messages are dropped and the watchdog stays
      // stopped until a begin finds a profile.
      driver_.reset();
      return;
    }
    log::Debug("PANZOOM: gesture start", {{"device", deviceID_}, {"app", app}, {"profile", profile.Name}});
    driver_ = std::make_unique<Driver>(env_.input, std::move(profile), env_.anchorMapper);
    // The backend gets the size before Handle plays the begin, which may move the pointer to an
    // absolute position.
    syncInputDesktopSize();
  }
  if (!driver_) return;
  if (auto r = driver_->Handle(cmd); !r) {
    log::Warn("PANZOOM apply error", {{"device", deviceID_}, {"error", r.error()}});
  }
  if (cmd.Phase == protocol::PanZoomEnd || cmd.Phase == protocol::PanZoomCancel) {
    stopWatchdogLocked();
    driver_.reset();
  } else {
    armWatchdogLocked();
  }
}

void Gesture::releaseStaleLocked(uint64_t generation) {
  // A message that came after the timer fired has stopped or re-armed it.
  if (generation != gen_) return;
  log::Warn("PANZOOM gesture timed out, releasing", {{"device", deviceID_}});
  releaseLocked();
}

void Gesture::releaseLocked() {
  stopWatchdogLocked();
  // Taking the driver out first leaves the gesture inactive whatever the cancel below returns.
  std::unique_ptr<Driver> d = std::move(driver_);
  if (!d || !d->Active()) return;
  log::Debug("PANZOOM: releasing gesture", {{"device", deviceID_}});
  protocol::PanZoomCmd cancel;
  cancel.Phase = protocol::PanZoomCancel;
  if (auto r = d->Handle(cancel); !r) {
    log::Warn("PANZOOM release error", {{"device", deviceID_}, {"error", r.error()}});
  }
}

std::string Gesture::focusGestureWindow(const protocol::PanZoomCmd& cmd) {
  std::string app;
  auto* focuser = dynamic_cast<window::Focuser*>(env_.window.get());
  if (focuser != nullptr) {
    if (auto at = anchorToGlobalPixels(cmd.AnchorX, cmd.AnchorY)) {
      auto info = focuser->FocusAt(at->first, at->second);
      if (info) {
        app = info->AppID;
      } else {
        log::Debug("PANZOOM: focus failed", {{"x", at->first}, {"y", at->second}, {"error", info.error()}});
      }
    }
  }
  if (app.empty() && env_.lastAppID) app = env_.lastAppID();
  return app;
}

std::optional<std::pair<int32_t, int32_t>> Gesture::anchorToGlobalPixels(uint16_t ax, uint16_t ay) {
  if (!env_.capturePosition) return std::nullopt;
  auto pos = env_.capturePosition();
  if (!pos) return std::nullopt;
  const auto [left, top, width, height] = *pos;
  if (width <= 0 || height <= 0) return std::nullopt;
  // An anchor of 65535 on a display 1920 wide at left 100 gives 100 + 1919, its last column.
  return std::pair{left + protocol::PositionPixel(ax, width), top + protocol::PositionPixel(ay, height)};
}

void Gesture::syncInputDesktopSize() {
  auto* sizer = dynamic_cast<input::DesktopSizer*>(env_.input.get());
  if (sizer == nullptr || !env_.desktopSize) return;
  if (auto size = env_.desktopSize()) sizer->SetDesktopSize(size->first, size->second);
}

void Gesture::armWatchdogLocked() {
  stopWatchdogLocked();
  const uint64_t generation = gen_;
  // The callback holds a copy of onIdle_ instead of this, so it reads no gesture state outside the
  // owner's lock.
  timer_ = env_.clock->AfterFunc(panZoomIdleTimeout, [onIdle = onIdle_, generation] {
    if (onIdle) onIdle(generation);
  });
}

void Gesture::stopWatchdogLocked() {
  // Stopping can come too late for a timer that has already fired; the raised number is what makes
  // that expiry stale.
  gen_++;
  if (timer_) timer_->Stop();
  timer_.reset();
}

}  // namespace kavrin::panzoom
