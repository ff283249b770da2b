/*
 * Turns touch samples into a velocity and a velocity into a decaying scroll. Sample fills a ring;
 * Estimate walks it backwards from the newest entry and passes the usable samples to fit, whose
 * linear coefficient is the velocity. Animation is independent of that: Start stores a limited
 * velocity, and Tick derives the position from the total elapsed time.
 */
#include "ruvo/internal/fling/fling.h"

#include <algorithm>
#include <cmath>

namespace ruvo::internal::fling {

void Extrapolation::Sample(base::Duration t, float v) {
  lastValue_ = v;
  samples_[static_cast<size_t>(idx_)] = {t, v};
  if (n_ < historySize) n_++;
  idx_ = (idx_ + 1) % historySize;
}

fling::Estimate Extrapolation::Estimate() {
  if (n_ == 0) return {};
  auto at = [this](int back) -> const sample& {
    // idx_ is the next slot to write, so the newest sample lies one before it. Adding 40 keeps the
    // operand positive: with idx_ 0 and back 0, 39 % 20 gives slot 19.
    return samples_[static_cast<size_t>((idx_ - 1 - back + 2 * historySize) % historySize)];
  };
  const sample& newest = at(0);
  int k = 0;
  const sample* prev = &newest;
  for (int i = 0; i < n_; i++) {
    const sample& s = at(i);
    // A sample timed after a newer one is from before the clock went back.
    if (newest.t - s.t >= maxAge || prev->t - s.t >= maxSampleGap || s.t > prev->t) break;
    // Newest minus older, against times of zero or less, so the slope is opposite in sign to the
    // finger's motion: 10 px gained in 10 ms gives value 10 at -0.01 s, or -1000 px/s.
    values_[static_cast<size_t>(k)] = newest.v - s.v;
    times_[static_cast<size_t>(k)] = std::chrono::duration<float>(s.t - newest.t).count();
    k++;
    prev = &s;
  }
  std::array<float, degree + 1> coef{};
  if (!fit(times_.data(), values_.data(), k, coef)) return {};
  return {coef[1], values_[static_cast<size_t>(k - 1)] - values_[0]};
}

bool fit(const float* times, const float* values, int n, std::array<float, degree + 1>& coef) {
  constexpr int m = degree + 1;
  if (n <= degree) return false;
  // A: one row per power of the time, one column per sample.
  std::array<std::array<float, historySize>, m> a{}, q{};
  for (int j = 0; j < n; j++) {
    float w = 1;
    for (int i = 0; i < m; i++) {
      a[static_cast<size_t>(i)][static_cast<size_t>(j)] = w;
      w *= times[j];
    }
  }
  auto dot = [n](const std::array<float, historySize>& x, const float* y) {
    float s = 0;
    for (int j = 0; j < n; j++) s += x[static_cast<size_t>(j)] * y[j];
    return s;
  };
  std::array<std::array<float, m>, m> r{};
  // Gram-Schmidt: each row loses its parts along the earlier rows and is scaled to length 1. With
  // equal times nothing is left of the second row, and the norm check refuses the fit.
  for (int i = 0; i < m; i++) {
    auto& qi = q[static_cast<size_t>(i)];
    qi = a[static_cast<size_t>(i)];
    for (int j = 0; j < i; j++) {
      const auto& qj = q[static_cast<size_t>(j)];
      float d = dot(qj, qi.data());
      for (int c = 0; c < n; c++) qi[static_cast<size_t>(c)] -= d * qj[static_cast<size_t>(c)];
    }
    float norm = std::sqrt(dot(qi, qi.data()));
    if (norm < 0.000001f) return false;
    float inv = 1 / norm;
    for (int c = 0; c < n; c++) qi[static_cast<size_t>(c)] *= inv;
    for (int j = i; j < m; j++)
      r[static_cast<size_t>(i)][static_cast<size_t>(j)] = dot(qi, a[static_cast<size_t>(j)].data());
  }
  // Back substitution, highest power first, since each coefficient needs those above it.
  for (int i = m - 1; i >= 0; i--) {
    float c = dot(q[static_cast<size_t>(i)], values);
    for (int k = m - 1; k > i; k--)
      c -= r[static_cast<size_t>(i)][static_cast<size_t>(k)] * coef[static_cast<size_t>(k)];
    coef[static_cast<size_t>(i)] = c / r[static_cast<size_t>(i)][static_cast<size_t>(i)];
  }
  return true;
}

bool Animation::Start(unit::Metric m, base::WallTime now, float velocity) {
  const float lo = static_cast<float>(m.Dp(minFlingVelocity));
  const float hi = static_cast<float>(m.Dp(maxFlingVelocity));
  if (-lo <= velocity && velocity <= lo) return false;
  if (velocity > hi) velocity = hi;
  if (velocity < -hi) velocity = -hi;
  last_ = now;
  elapsed_ = base::Duration{0};
  v0_ = velocity;
  x_ = 0;
  return true;
}

int Animation::Tick(base::WallTime now) {
  if (v0_ == 0) return 0;
  // The motion has died out long before this; the cap keeps the sum small.
  constexpr base::Duration kMaxElapsed = std::chrono::hours(1);
  if (now > last_) elapsed_ = std::min(elapsed_ + std::min(now - last_, kMaxElapsed), kMaxElapsed);
  last_ = now;
  const auto since = elapsed_;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  const double t =
      static_cast<double>(secs.count()) +
      static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count()) / 1e9;
  const float e = static_cast<float>(std::exp(-static_cast<double>(decayRate) * t));
  const float v = v0_;
  const float x = (v * e) / -decayRate - v / -decayRate;
  // x_ holds the whole pixels already handed out, so fractions carry over to later ticks. At 1000
  // px/s after 0.1 s x is about 81.7: 81 is returned and the rest waits.
  const float step = std::trunc(x - x_);
  x_ += step;
  const float cur = v * e;
  // Below 1 px/s the fling ends, but this tick's step is still returned.
  if (-thresholdVelocity < cur && cur < thresholdVelocity) v0_ = 0;
  return static_cast<int>(step);
}

}  // namespace ruvo::internal::fling
