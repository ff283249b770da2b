#include "server/internal/input/scroll.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace kavrin::input {
namespace {

using namespace std::chrono_literals;
using Amount = ScrollAccumulator::Amount;

struct Delta {
  base::Duration after;  // since the previous delta (ignored for the first)
  int16_t dy;
  Amount want;
};

struct Case {
  const char* name;
  std::vector<Delta> deltas;
};

TEST(ScrollAccumulatorTest, Cases) {
  const Case cases[] = {
      // 90 px/s stays at gain 1: the second half notch completes one notch.
      {"slow pair makes one notch", {{0ms, 30, {60, 0}}, {100ms, 30, {60, 1}}}},
      // A pause longer than the gesture gap drops the carry.
      {"pause resets the carry", {{0ms, 30, {60, 0}}, {251ms, 30, {60, 0}}}},
      {"gap of exactly 250ms keeps the gesture", {{0ms, 30, {60, 0}}, {250ms, 30, {60, 1}}}},
      // 4 ms apart: 2250 px/s, gain capped at 4.
      {"fast pair is accelerated to the cap", {{0ms, 30, {60, 0}}, {4ms, 30, {240, 4}}}},
      // Closer than 4 ms counts as 4 ms.
      {"deltas closer than the minimum interval", {{0ms, 30, {60, 0}}, {1ms, 30, {240, 4}}}},
      {"opposite delta cancels the carry",
       {{0ms, 30, {60, 0}}, {100ms, -30, {-60, 0}}, {100ms, 30, {60, 0}}}},
      {"a slow small delta is twice its pixels", {{0ms, 10, {20, 0}}}},
      {"negative whole notch", {{0ms, -60, {-120, -1}}}},
      {"several notches at once", {{0ms, 150, {300, 2}}, {300ms, 30, {60, 0}}}},
      // 20 ms apart the smoothed speed climbs (450, 765, 985.5, 1139.85 px/s), and the
      // fraction of an accelerated notch left over (0.775 after gain 1.775) joins the
      // next one (0.775 + 2.39975 gives 3).
      {"fractional gain carries between notches",
       {{0ms, 60, {120, 1}},
        {20ms, 30, {75, 0}},
        {20ms, 30, {106, 1}},
        {20ms, 30, {128, 0}},
        {20ms, 30, {143, 3}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScrollAccumulator acc;
    base::FakeClock clock;
    for (size_t i = 0; i < c.deltas.size(); ++i) {
      const Delta& d = c.deltas[i];
      if (i > 0) clock.Advance(d.after);
      EXPECT_EQ(acc.Add(d.dy, clock.SteadyNow()), d.want) << "delta " << i;
    }
  }
}

}  // namespace
}  // namespace kavrin::input
