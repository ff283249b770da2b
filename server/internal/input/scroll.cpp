#include "server/internal/input/scroll.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "server/internal/input/input.h"

namespace kavrin::input {

namespace {

// Speeds up to this many pixels per second scroll one to one; above it the
// gain grows by one per further gainSlope pixels per second, up to accelMaxGain.
constexpr double accelThreshold = 300;
constexpr double gainSlope = 600;
// Weight of the newest instantaneous speed in the smoothed speed.
constexpr double velocitySmoothing = 0.3;

}  // namespace

ScrollAccumulator::Amount ScrollAccumulator::Add(int16_t dy, base::SteadyTime now) {
  std::lock_guard lock(mu);
  if (!last || now - *last > scrollGestureGap) {
    carry = 0;
    velocity = 0;
    gainCarry = 0;
  } else {
    const base::Duration dt = std::max<base::Duration>(now - *last, accelMinInterval);
    const double seconds = std::chrono::duration<double>(dt).count();
    velocity += velocitySmoothing * (dy / seconds - velocity);
  }
  last = now;

  const int32_t units = int32_t{dy} * HiResPerDetent / PixelsPerDetent;
  const int32_t total = carry + units;
  const int32_t whole = total / HiResPerDetent;
  carry = total - whole * HiResPerDetent;

  const double speed = std::abs(velocity);
  const double gain =
      speed <= accelThreshold ? 1 : std::min(accelMaxGain, 1 + (speed - accelThreshold) / gainSlope);

  Amount out;
  out.ticks = gain == 1 ? units : static_cast<int32_t>(std::trunc(units * gain));
  if (whole != 0) {
    gainCarry += whole * gain;
    out.detents = static_cast<int32_t>(std::trunc(gainCarry));
    gainCarry -= out.detents;
  }
  return out;
}

}  // namespace kavrin::input
