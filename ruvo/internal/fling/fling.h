// Fling support for touch scrolling: a velocity estimate from the last touch
// samples by a least-squares fit, and the exponentially decaying motion that
// continues a scroll after the finger lifts. All arithmetic is single
// precision, as the fit and the decay are specified. Plain values, owned by
// the gesture that drives them.
#pragma once

#include <array>
#include <chrono>

#include "base/clock.h"
#include "ruvo/unit/unit.h"

namespace ruvo::internal::fling {

inline constexpr int historySize = 20;
inline constexpr int degree = 2;
inline constexpr base::Duration maxAge = std::chrono::milliseconds(100);
inline constexpr base::Duration maxSampleGap = std::chrono::milliseconds(40);
// Velocities in pixels per second.
inline constexpr float thresholdVelocity = 1;
inline constexpr float decayRate = 4.2f;
inline constexpr unit::Dp minFlingVelocity{50};
inline constexpr unit::Dp maxFlingVelocity{8000};

struct Estimate {
  float Velocity = 0;  // pixels per second
  float Distance = 0;  // pixels
  bool operator==(const Estimate&) const = default;
};

// The last historySize samples of one coordinate. Estimating allocates
// nothing.
class Extrapolation {
 public:
  void Sample(base::Duration t, float v);
  fling::Estimate Estimate();
  void Reset() { *this = Extrapolation(); }

 private:
  struct sample {
    base::Duration t{0};
    float v = 0;
  };

  int idx_ = 0;
  int n_ = 0;  // samples held, up to historySize
  std::array<sample, historySize> samples_{};
  float lastValue_ = 0;
  std::array<float, historySize> values_{};
  std::array<float, historySize> times_{};
};

// Fits a polynomial of `degree` to (times, values) by least squares; false
// when it cannot (too few samples, samples at equal times).
bool fit(const float* times, const float* values, int n, std::array<float, degree + 1>& coef);

// An exponentially decaying motion along one axis.
class Animation {
 public:
  // Starts a fling at `velocity` unless it is too slow; the velocity is
  // limited to the maximum.
  bool Start(unit::Metric m, base::WallTime now, float velocity);
  // The whole pixels to move since the last tick. Frame times come from a
  // clock that may be set: time that goes back between ticks counts as none.
  int Tick(base::WallTime now);
  bool Active() const { return v0_ != 0; }
  void Stop() { v0_ = 0; }

 private:
  float x_ = 0;
  base::WallTime last_;
  // Time run since the start, summed from the ticks' forward steps.
  base::Duration elapsed_{0};
  float v0_ = 0;
};

}  // namespace ruvo::internal::fling
