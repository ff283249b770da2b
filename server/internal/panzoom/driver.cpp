/*
 * Plays a gesture's messages as button, key and pointer injections. Handle dispatches on the
 * phase: a begin presses what the profile needs, a change swaps the held set if the intent has
 * changed and then drags or taps, and an end or cancel lets go. The engaged flag, the intent, the
 * scale already played and the leftover drag carry over between messages. Injection errors are
 * gathered and joined, so a refused call does not keep the releases after it from being sent.
 */
#include <algorithm>
#include <cmath>
#include <string>

#include "server/internal/panzoom/panzoom.h"

namespace kavrin::panzoom {
namespace {

using protocol::PanZoomCmd;
using errList = std::vector<base::Error>;

void note(errList& errs, const base::Result<void>& r) {
  if (!r) errs.push_back(r.error());
}

// Any intent other than zoom is a pan.
uint8_t intentOf(uint8_t raw) { return raw == protocol::PanZoomIntentZoom ? protocol::PanZoomIntentZoom : 0; }

}  // namespace

Driver::Driver(std::shared_ptr<input::Backend> backend, Profile profile, AnchorMapper anchorMapper)
    : backend_(std::move(backend)), profile_(std::move(profile)), anchorMapper_(std::move(anchorMapper)) {}

base::Result<void> Driver::Handle(const PanZoomCmd& cmd) {
  if (!profile_.Supported()) return base::Ok();
  errList errs;
  switch (cmd.Phase) {
    case protocol::PanZoomBegin:
      // Without this the old button would stay down: grab overwrites intent_, which release needs
      // to find what is held.
      if (active_) release(errs);
      grab(cmd, errs);
      break;
    case protocol::PanZoomChange:
      if (!active_) break;
      if (intentOf(cmd.Intent) != intent_) regrab(cmd, errs);
      apply(cmd, errs);
      break;
    case protocol::PanZoomEnd:
    case protocol::PanZoomCancel:
      if (active_) release(errs);
      break;
    default:
      break;
  }
  return base::Join(errs);
}

Driver::held Driver::heldFor(uint8_t intent) const {
  if (intent == protocol::PanZoomIntentZoom) return {profile_.ZoomButton, &profile_.ZoomModifiers};
  return {profile_.PanButton, &profile_.PanModifiers};
}

// An intent the profile cannot play leaves the gesture inactive, so changes are ignored until the
// next begin. A failed press still leaves it active, so that its end sends the releases.
void Driver::grab(const PanZoomCmd& cmd, errList& errs) {
  const uint8_t intent = intentOf(cmd.Intent);
  if (intent == protocol::PanZoomIntentZoom && profile_.zoomIsDiscrete()) {
    active_ = true;
    intent_ = intent;
    appliedScale_ = 1;
    zoomRemainder_ = 0;
    return;
  }
  const held h = heldFor(intent);
  if (h.button == 0) return;
  anchorPointer(cmd, errs);
  for (uint16_t k : *h.keys) note(errs, backend_->KeyPress(k, true));
  note(errs, backend_->MouseButton(h.button, true));
  active_ = true;
  intent_ = intent;
  appliedScale_ = 1;
  zoomRemainder_ = 0;
}

// appliedScale_ is kept here, so a gesture that goes from zoom to pan and back plays only the
// scaling beyond what it has already played.
void Driver::regrab(const PanZoomCmd& cmd, errList& errs) {
  const held old = heldFor(intent_);
  if (old.button != 0) {
    note(errs, backend_->MouseButton(old.button, false));
    releaseModifiers(*old.keys, errs);
  }
  const uint8_t intent = intentOf(cmd.Intent);
  if (intent == protocol::PanZoomIntentZoom && profile_.zoomIsDiscrete()) {
    active_ = true;
    intent_ = intent;
    zoomRemainder_ = 0;
    return;
  }
  const held next = heldFor(intent);
  if (next.button == 0) {
    active_ = false;
    return;
  }
  anchorPointer(cmd, errs);
  for (uint16_t k : *next.keys) note(errs, backend_->KeyPress(k, true));
  note(errs, backend_->MouseButton(next.button, true));
  active_ = true;
  intent_ = intent;
  zoomRemainder_ = 0;
}

void Driver::apply(const PanZoomCmd& cmd, errList& errs) {
  if (intentOf(cmd.Intent) == protocol::PanZoomIntentZoom) {
    const double s = cmd.ScaleFactor();
    if (profile_.zoomIsDiscrete()) {
      applyDiscreteZoom(s, errs);
    } else {
      applyZoom(s, errs);
    }
    return;
  }
  if (cmd.DX != 0 || cmd.DY != 0) moveDrag(cmd.DX, cmd.DY, errs);
}

void Driver::moveDrag(int16_t dx, int16_t dy, errList& errs) {
  // Raw moves keep the drag exact: pointer acceleration would scale it.
  if (auto* raw = dynamic_cast<input::RawMover*>(backend_.get())) {
    note(errs, raw->MoveMouseRaw(dx, dy));
  } else {
    note(errs, backend_->MoveMouse(dx, dy));
  }
}

// Drags by the logarithm of the change and carries the fraction. If doubling is 99.81 pixels
// upward, the first doubling moves -99 and keeps -0.81; the next makes -100.62, moves -100 and
// keeps -0.62.
void Driver::applyZoom(double s, errList& errs) {
  // The negated tests also reject NaN; the ratio has its own test because it can underflow to 0.
  if (!(s > 0) || !(appliedScale_ > 0) || !(s / appliedScale_ > 0)) return;
  double d = std::log(s / appliedScale_) * profile_.PixelsPerEFold;
  if (profile_.ZoomInIsUp) d = -d;
  d += zoomRemainder_;
  const double w = std::trunc(d);
  zoomRemainder_ = d - w;
  appliedScale_ = s;
  if (w != 0) moveDrag(0, int16_t(std::clamp(w, -32768.0, 32767.0)), errs);
}

void Driver::applyDiscreteZoom(double s, errList& errs) {
  if (!(s > 0) || !(appliedScale_ > 0) || !(profile_.ZoomStepFactor > 1) || !(s / appliedScale_ > 0)) return;
  const double steps = std::trunc(std::log(s / appliedScale_) / std::log(profile_.ZoomStepFactor));
  if (steps == 0 || !std::isfinite(steps)) return;
  const Chord& chord = steps > 0 ? profile_.ZoomInChord : profile_.ZoomOutChord;
  if (!chord.set()) return;
  const int count = int(std::min(std::fabs(steps), double(maxZoomStepsPerSample)));
  // What is not tapped now waits for later samples.
  appliedScale_ *= std::pow(profile_.ZoomStepFactor, steps > 0 ? count : -count);
  tapChord(chord, count, errs);
}

// A failed press ends the taps, but releases are still sent for every modifier and for the key
// whose press failed.
void Driver::tapChord(const Chord& chord, int count, errList& errs) {
  bool pressFailed = false;
  for (uint16_t m : chord.Modifiers) {
    auto r = backend_->KeyPress(m, true);
    if (!r) pressFailed = true;
    note(errs, r);
  }
  for (int i = 0; i < count && !pressFailed; i++) {
    auto r = backend_->KeyPress(chord.Key, true);
    if (!r) pressFailed = true;
    note(errs, r);
    note(errs, backend_->KeyPress(chord.Key, false));
  }
  releaseModifiers(chord.Modifiers, errs);
}

void Driver::releaseModifiers(const std::vector<uint16_t>& keys, errList& errs) {
  for (auto it = keys.rbegin(); it != keys.rend(); ++it) note(errs, backend_->KeyPress(*it, false));
}

// The button goes up before the modifiers, so the drag does not go on without them.
void Driver::release(errList& errs) {
  const held h = heldFor(intent_);
  active_ = false;
  zoomRemainder_ = 0;
  if (h.button == 0) return;
  note(errs, backend_->MouseButton(h.button, false));
  releaseModifiers(*h.keys, errs);
}

void Driver::anchorPointer(const PanZoomCmd& cmd, errList& errs) {
  if (!profile_.AnchorsPointer) return;
  std::pair<uint16_t, uint16_t> p{cmd.AnchorX, cmd.AnchorY};
  if (anchorMapper_) p = anchorMapper_(cmd.AnchorX, cmd.AnchorY);
  note(errs, backend_->MouseMoveAbsolute(p.first, p.second));
}

}  // namespace kavrin::panzoom
