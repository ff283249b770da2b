/*
 * Converts pen samples into digitizer reports or synthetic pointer records, and decides per stroke
 * which of the two devices gets them. Input asks routeFor for the stroke's route, maps the sample
 * onto the digitizer's display and writes the report; whatever is not written there falls through
 * to sendSynthetic. The route is fixed by the first sample that is in range or touching and
 * cleared by the first that is neither, so samples must arrive in order. The conversion functions
 * keep no state.
 */
#include "server/internal/input/sendinput/pen.h"

#include <algorithm>

#include "base/log.h"

namespace kavrin::input::sendinput {

namespace {

constexpr uint32_t syntheticPressureMax = 1024;

// The eraser bit alone does not count: flags 4 end a stroke just as flags 0 do.
bool present(uint8_t flags) { return (flags & (penBitInRange | penBitTouching)) != 0; }

}  // namespace

std::optional<std::pair<uint16_t, uint16_t>> vmultiPenPoint(uint16_t x, uint16_t y,
                                                            const virtualDesktop& desk,
                                                            const vmulti::Rect& display) {
  if (desk.width <= 0 || desk.height <= 0 || !display.Valid()) return std::nullopt;
  const int64_t dispW = display.Width(), dispH = display.Height();
  // 65535 times the pen's desktop pixel relative to the display's corner.
  const int64_t rx = int64_t(desk.x) * 65535 + int64_t(x) * desk.width - int64_t(display.Left) * 65535;
  const int64_t ry = int64_t(desk.y) * 65535 + int64_t(y) * desk.height - int64_t(display.Top) * 65535;
  if (rx < -penEdgeSlack || ry < -penEdgeSlack || rx > (dispW + 1) * 65535 || ry > (dispH + 1) * 65535) {
    return std::nullopt;
  }
  // The clamp pulls the slack pixel onto the edge. For a width of 1920, rx = -65535 divides to
  // -34, which the cast alone would wrap to 65502, the far side.
  const auto tx = static_cast<uint16_t>(std::clamp<int64_t>(rx / dispW, 0, 65535));
  const auto ty = static_cast<uint16_t>(std::clamp<int64_t>(ry / dispH, 0, 65535));
  return std::pair{tx, ty};
}

int8_t vmultiTilt(int16_t tilt) {
  const int64_t num = int64_t(tilt) * vmultiTiltLogicalMax;
  const int64_t den = vmultiTiltDegreesMax * 100;
  // Ceiling division for either sign.
  int64_t v = num / den;
  // Integer division truncates toward zero, which is already the ceiling of a negative quotient,
  // so only a positive one with a remainder is raised: a tilt of 100 gives 12700 / 11430 style
  // quotients of 1 and then 2, while -100 stays at -1.
  if (num % den != 0 && num > 0) ++v;
  // An int16_t reaches 327.67 degrees, whose 463 would not fit the byte.
  return static_cast<int8_t>(std::clamp<int64_t>(v, -vmultiTiltLogicalMax, vmultiTiltLogicalMax));
}

vmultiPenValues penInputVMulti(const PenSample& s, uint16_t tx, uint16_t ty, uint16_t maxPressure) {
  vmultiPenValues v;
  const bool eraser = (s.flags & penBitEraser) != 0;
  if ((s.flags & penBitInRange) != 0) v.buttons |= vmulti::BtnInRange;
  if (eraser) v.buttons |= vmulti::BtnInvert;
  if ((s.flags & penBitTouching) != 0) v.buttons |= eraser ? vmulti::BtnEraser : vmulti::BtnPress;
  v.x = static_cast<uint16_t>(int64_t(tx) * vmultiCoordMax / 65535);
  v.y = static_cast<uint16_t>(int64_t(ty) * vmultiCoordMax / 65535);
  v.pressure = static_cast<uint16_t>(int64_t(s.pressure) * maxPressure / 65535);
  v.tiltX = vmultiTilt(s.tiltX);
  v.tiltY = vmultiTilt(s.tiltY);
  return v;
}

syntheticPenRecord syntheticPenSample(const PenSample& s, uint32_t prevFlags, const virtualDesktop& desk) {
  syntheticPenRecord r;
  const bool touching = (s.flags & penBitTouching) != 0;
  // Only the contact bit of the previous record matters here, so the caller has to pass back the
  // pointerFlags it last got.
  const bool wasTouching = (prevFlags & pointerFlagInContact) != 0;
  if ((s.flags & penBitInRange) != 0)
    r.pointerFlags |= pointerFlagInRange | pointerFlagPrimary | pointerFlagConfidence;
  if (touching) r.pointerFlags |= pointerFlagInContact | pointerFlagFirstButton;
  if (touching && !wasTouching) {
    r.pointerFlags |= pointerFlagDown;
  } else if (!touching && wasTouching) {
    r.pointerFlags |= pointerFlagUp;
  } else {
    r.pointerFlags |= pointerFlagUpdate;
  }
  // Scaling by width - 1 puts 65535 on the last pixel: origin -1920 and width 3840 give 1919. A
  // width of 0 has to skip this, since width - 1 would become a huge unsigned number.
  r.px = desk.width > 1 ? desk.x + static_cast<int32_t>(uint64_t(s.x) * uint64_t(desk.width - 1) / 65535)
                        : desk.x;
  r.py = desk.height > 1 ? desk.y + static_cast<int32_t>(uint64_t(s.y) * uint64_t(desk.height - 1) / 65535)
                         : desk.y;
  if ((s.flags & penBitEraser) != 0) {
    r.penFlags = touching ? penFlagInverted | penFlagEraser : penFlagInverted;
  }
  r.penMask = penMaskPressure | penMaskRotation | penMaskTiltX | penMaskTiltY;
  r.pressure = uint32_t(s.pressure) * syntheticPressureMax / 65535;
  r.rotation = s.rotation / 100;
  r.tiltX = s.tiltX / 100;
  r.tiltY = s.tiltY / 100;
  return r;
}

void penRouter::setDigitizer(std::unique_ptr<vmulti::Device> d) {
  vmultiDev_ = std::move(d);
  penRoute_ = penRouteUndecided;
  penDisplay_ = {};
  if (!vmultiDev_) return;
  base::log::Info(msg("vmulti pen device opened"), {{"report_id", vmultiDev_->ReportID()},
                                                    {"max_pressure", vmultiDev_->MaxPressure()},
                                                    {"barrel_rotation", false}});
  auto r = vmultiDev_->DisplayRect();
  if (!r) {
    base::log::Warn(msg("could not read which display the pen digitizer is mapped to"),
                    {{"error", r.error()}});
  } else {
    base::log::Info(msg("pen digitizer is mapped to a display"),
                    {{"left", r->Left}, {"top", r->Top}, {"right", r->Right}, {"bottom", r->Bottom}});
  }
}

void penRouter::createSynthetic() {
  if (!penDev_ && host_.createSynthetic) penDev_ = host_.createSynthetic();
}

base::Result<void> penRouter::Input(const PenSample& s) {
  if (vmultiDev_ && routeFor(s) == penRouteVMulti) {
    // Still unset when an ending sample comes before any stroke has begun, because routeFor then
    // returns the digitizer without reading the display.
    if (!penDisplay_.Valid()) penDisplay_ = digitizerDisplay();
    // Off the digitizer's display: this one sample goes to the synthetic
    // pen, the stroke keeps its route.
    if (auto point = vmultiPenPoint(s.x, s.y, host_.desktop(), penDisplay_)) {
      const vmultiPenValues v = penInputVMulti(s, point->first, point->second, vmultiDev_->MaxPressure());
      auto w = vmultiDev_->WritePenReport(v.buttons, v.x, v.y, v.pressure, v.tiltX, v.tiltY);
      // The ending sample may have to release both devices: the digitizer by this write, the
      // synthetic pen if an earlier sample of the stroke wandered there.
      if (w) return present(s.flags) ? w : endSyntheticWander();
      base::log::Warn(msg("vmulti pen write failed, falling back to synthetic pointer"),
                      {{"error", w.error()}});
      (void)vmultiDev_->Close();
      // From here the sample falls through to sendSynthetic, so it is still sent on, and with no
      // digitizer left later samples skip routeFor.
      vmultiDev_.reset();
      penRoute_ = penRouteUndecided;
      createSynthetic();
    }
  }
  return sendSynthetic(s);
}

uint8_t penRouter::routeFor(const PenSample& s) {
  if (!present(s.flags)) {
    // The ending sample goes where the stroke went.
    const uint8_t route = penRoute_ == penRouteUndecided ? uint8_t{penRouteVMulti} : penRoute_;
    penRoute_ = penRouteUndecided;
    return route;
  }
  if (penRoute_ != penRouteUndecided) return penRoute_;
  // Read once per stroke: a mapping that changes midway counts from the next stroke on.
  penDisplay_ = digitizerDisplay();
  if (vmultiPenPoint(s.x, s.y, host_.desktop(), penDisplay_)) {
    penRoute_ = penRouteVMulti;
  } else {
    penRoute_ = penRouteSynthetic;
    base::log::Info(
        msg("pen is aimed outside the digitizer's display, injecting as a synthetic pointer for this "
            "stroke"));
  }
  return penRoute_;
}

vmulti::Rect penRouter::digitizerDisplay() {
  if (vmultiDev_) {
    auto r = vmultiDev_->DisplayRect();
    if (r) return *r;
    if (!penDisplayWarned_) {
      penDisplayWarned_ = true;
      base::log::Warn(msg("cannot tell which display the pen digitizer is mapped to, assuming the primary; a "
                          "stroke may arrive on the wrong screen"),
                      {{"error", r.error()}});
    }
  }
  return host_.primaryDisplay();
}

base::Result<void> penRouter::sendSynthetic(const PenSample& s) {
  if (!penDev_) {
    if (penDevTried_) return base::Fail("pen device not available");
    // Set before the attempt, so a failure is remembered and later samples fail at once instead of
    // trying to create a device each time.
    penDevTried_ = true;
    if (host_.createSynthetic) penDev_ = host_.createSynthetic();
    if (!penDev_) return base::Fail("pen device not available");
  }
  auto r = penDev_->Send(s);
  if (r) {
    // Recorded only after a successful send, so a removal that failed can be tried again when a
    // later digitizer stroke ends.
    syntheticPresent_ = present(s.flags);
    syntheticX_ = s.x;
    syntheticY_ = s.y;
  }
  return r;
}

base::Result<void> penRouter::endSyntheticWander() {
  if (!syntheticPresent_ || !penDev_) return base::Ok();
  // Where it last was: it must not be dragged onto the digitizer's display.
  return sendSynthetic(PenSample{.flags = 0, .x = syntheticX_, .y = syntheticY_});
}

input::PenSupport penRouter::Support() const {
  // A device in hand outranks penDevTried_, which also stays set after a successful creation on
  // demand.
  if (vmultiDev_) return PenTablet;
  if (penDev_) return PenPointer;
  if (penDevTried_) return PenNone;
  if (host_.syntheticAvailable && !host_.syntheticAvailable()) return PenNone;
  return PenPointer;
}

void penRouter::Close() {
  if (vmultiDev_) (void)vmultiDev_->Close();
  vmultiDev_.reset();
  penDev_.reset();
}

}  // namespace kavrin::input::sendinput
