// Wheel accumulation with acceleration: one accumulator per wheel axis turns
// device pixel deltas into high-resolution wheel units and whole notches.
// Safe for concurrent use.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

#include "base/clock.h"

namespace kavrin::input {

class ScrollAccumulator {
 public:
  struct Amount {
    int32_t ticks = 0;    // accelerated high-resolution units, for smooth scrolling
    int32_t detents = 0;  // whole accelerated notches, for notched scrolling

    friend bool operator==(const Amount&, const Amount&) = default;
  };

  // Adds one wheel delta of `dy` device pixels received at `now` (a reading
  // of the backend's base::Clock). Both results are signed like dy; the carry
  // and the speed advance whichever result the caller uses.
  Amount Add(int16_t dy, base::SteadyTime now);

 private:
  std::mutex mu;
  int32_t carry = 0;                     // units not yet a whole notch; |carry| < 120
  std::optional<base::SteadyTime> last;  // time of the previous delta; none yet when empty
  double velocity = 0;                   // smoothed speed in pixels per second, signed
  double gainCarry = 0;                  // fraction of an accelerated notch not yet emitted
};

}  // namespace kavrin::input
