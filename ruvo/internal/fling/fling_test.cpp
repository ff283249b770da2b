#include "ruvo/internal/fling/fling.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace ruvo::internal::fling {
namespace {

using namespace std::chrono_literals;

base::Duration ms(int v) { return std::chrono::milliseconds(v); }

TEST(Extrapolation, Estimates) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, float>> samples;  // (ms, coordinate)
    float velocity, distance;
  };
  const Case cases[] = {
      {"no samples", {}, 0, 0},
      {"two samples are too few", {{0, 0}, {10, 10}}, 0, 0},
      // The finger moves at 1000 px/s towards larger coordinates: the
      // estimate is negative, like the scroll it makes.
      {"steady motion", {{0, 0}, {10, 10}, {20, 20}, {30, 30}, {40, 40}}, -1000, 40},
      {"old samples are left out", {{0, 500}, {200, 0}, {210, 10}, {220, 20}}, -1000, 20},
      {"a gap ends the history", {{0, 0}, {10, 10}, {60, 11}, {70, 12}}, 0, 0},
      {"equal times cannot be fitted", {{10, 0}, {10, 5}, {10, 9}}, 0, 0},
      {"samples timed after a newer one (the clock went back) are left out",
       {{1000, 0}, {1010, 10}, {1020, 20}, {5, 30}, {15, 40}, {25, 50}},
       -1000,
       20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Extrapolation x;
    for (auto [t, v] : c.samples) x.Sample(ms(t), v);
    auto e = x.Estimate();
    EXPECT_NEAR(e.Velocity, c.velocity, 0.5f);
    EXPECT_NEAR(e.Distance, c.distance, 1e-4f);
  }
}

TEST(Extrapolation, RingKeepsTheLastTwenty) {
  Extrapolation x;
  // 30 samples 1 ms apart at 2 px per ms; only the last 20 count.
  for (int i = 0; i < 30; i++) x.Sample(ms(i), static_cast<float>(2 * i));
  auto e = x.Estimate();
  EXPECT_NEAR(e.Velocity, -2000, 1);
  EXPECT_FLOAT_EQ(e.Distance, 38);
}

TEST(Animation, StartThresholdsAndLimit) {
  unit::Metric m{1, 1};
  base::WallTime now{};
  Animation a;
  EXPECT_FALSE(a.Start(m, now, 30));
  EXPECT_FALSE(a.Start(m, now, -50));
  EXPECT_FALSE(a.Active());
  EXPECT_TRUE(a.Start(m, now, 10000));
  // Runs at 8000 px/s: its whole travel approaches 8000 / 4.2.
  int total = 0;
  int ticks = 0;
  for (auto t = now; a.Active() && ticks < 100000; ticks++) {
    t += 16ms;
    total += a.Tick(t);
  }
  EXPECT_FALSE(a.Active());
  EXPECT_NEAR(total, 8000 / 4.2, 2);
  EXPECT_LE(total, 1905);
  EXPECT_EQ(a.Tick(now + 100s), 0);
}

// A frame clock set back or forward during a fling: time that went back
// counts as none, and the motion goes on from where it was.
TEST(Animation, ClockStepsDuringAFling) {
  for (base::Duration step : std::vector<base::Duration>{-1h, -1ms, -876000h, 1h}) {
    SCOPED_TRACE(step.count());
    Animation a;
    base::WallTime now = base::WallTime{} + 1000h;
    ASSERT_TRUE(a.Start({1, 1}, now, 4200));
    int total = 0;
    for (int i = 0; i < 5; i++) total += a.Tick(now += 16ms);
    const int before = total;
    total += a.Tick(now += step);
    if (step < base::Duration{0}) {
      EXPECT_EQ(total, before);
    }
    for (int ticks = 0; a.Active() && ticks < 10000; ticks++) {
      const int d = a.Tick(now += 16ms);
      EXPECT_GE(d, 0);
      total += d;
    }
    EXPECT_FALSE(a.Active());
    EXPECT_NEAR(total, 1000, 2);
  }
}

TEST(Animation, FirstTickInSinglePrecision) {
  Animation a;
  base::WallTime now{};
  ASSERT_TRUE(a.Start({1, 1}, now, -1000));
  // X(t) = V (1 - e^(-4.2 t)) / 4.2 at t = 0.1 s, cut towards zero.
  const float e = static_cast<float>(std::exp(-static_cast<double>(4.2f) * 0.1));
  const float x = (-1000.0f * e) / -4.2f - -1000.0f / -4.2f;
  EXPECT_EQ(a.Tick(now + 100ms), static_cast<int>(std::trunc(x)));
  EXPECT_LT(a.Tick(now + 200ms), 0);
}

TEST(Animation, DpMetricScalesTheThresholds) {
  Animation a;
  // At 2 px per dp the minimum is 100 px/s.
  EXPECT_FALSE(a.Start({2, 2}, {}, 90));
  EXPECT_TRUE(a.Start({2, 2}, {}, 110));
}

}  // namespace
}  // namespace ruvo::internal::fling
