/*
 * Drives a framePacer through tables of steps on a simulated clock and checks how long each frame
 * has to wait. A step moves the clock, may report input, asks for the due time, then starts and
 * presents a frame at the times that follow from it. The pacer and the clock carry over from one
 * step to the next, so the order of steps within a case matters; a new case starts with fresh
 * ones.
 */
#include "ruvo/app/pacer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace ruvo::app {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

constexpr base::Duration kInput = kInputFrameInterval;

// One step: the clock moves on by `after` from the end of the last frame,
// then input comes (or the program asks for a frame); the frame may start
// `wait` later, and takes `takes`.
struct step {
  const char* what;
  base::Duration after;
  bool input;
  // Zero also stands for a due time that has already passed.
  base::Duration wait;
  // Decides the pause after this frame when input comes next: 8 ms makes the next one due 10 ms
  // after the start, 2 ms after the end, while 14 ms would give 17.5 ms and is capped at the
  // display interval.
  base::Duration takes{};
};

struct pacingCase {
  const char* name;
  std::vector<step> steps;
};

// The idle case, traced: a frame at T sets the credit to T + kInput, so input at T + 1 ms is due
// at T, at once. That frame raises the credit to T + 2 kInput, so input at T + 2 ms is due at T +
// kInput, a wait of kInput less 2 ms.
TEST(FramePacer, InputAtOnceWhenIdleAnimationAtTheInterval) {
  const std::vector<pacingCase> cases = {
      {"animation",
       {{"first frame at once", milliseconds(0), false, {}},
        {"asked for right after: waits out the interval", milliseconds(1), false,
         kFrameInterval - milliseconds(1)},
        {"asked for late: at once", milliseconds(40), false, {}}}},
      {"input into an idle window",
       {{"first frame", milliseconds(0), false, {}},
        {"input a second later: at once", milliseconds(1000), true, {}},
        {"input 1 ms after that frame: at once as well", milliseconds(1), true, {}},
        {"a third at once would stream: an input interval after the first", milliseconds(1), true,
         kInput - milliseconds(2)}}},
      {"input just after an animation frame",
       {{"animation frame", milliseconds(0), false, {}},
        {"animation frame, an interval on", kFrameInterval, false, {}},
        {"input 2 ms after it: at once, not at the next interval", milliseconds(2), true, {}}}},
      {"input twice as fast as frames may come: every input interval, two inputs a frame",
       {{"first frame", milliseconds(0), false, {}},
        {"input", milliseconds(500), true, {}},
        {"input", kInput / 2, true, {}},
        {"input", kInput / 2, true, {}},
        {"input", kInput / 2, true, kInput / 2},
        {"input", kInput / 2, true, kInput / 2},
        {"input", kInput / 2, true, kInput / 2}}},
      {"frames of 8 ms under streaming input: a quarter as long again between them",
       {{"first frame", milliseconds(0), false, {}},
        {"input", milliseconds(500), true, {}, milliseconds(8)},
        {"input during that frame: 2 ms after it ends", {}, true, milliseconds(2), milliseconds(8)},
        {"input during that frame: 2 ms after it ends", {}, true, milliseconds(2), milliseconds(8)}}},
      {"frames of 2 ms under streaming input: an input interval apart once the idle credit is spent",
       {{"first frame", milliseconds(0), false, {}},
        {"input", milliseconds(500), true, {}, milliseconds(2)},
        {"input during that frame: a quarter of its time after it", {}, true, microseconds(500),
         milliseconds(2)},
        {"input during that frame: an input interval after the first", {}, true, kInput - microseconds(4500),
         milliseconds(2)},
        {"input during that frame: an input interval after the last", {}, true, kInput - milliseconds(2),
         milliseconds(2)}}},
      {"frames of 14 ms under streaming input: no further apart than the interval",
       {{"first frame", milliseconds(0), false, {}},
        {"input", milliseconds(500), true, {}, milliseconds(14)},
        {"input during that frame", {}, true, kFrameInterval - milliseconds(14), milliseconds(14)},
        {"input during that frame", {}, true, kFrameInterval - milliseconds(14), milliseconds(14)}}},
      {"a long frame does not hold back input that comes after a pause",
       {{"first frame", milliseconds(0), false, {}, milliseconds(14)},
        {"input 100 ms later: at once", milliseconds(100), true, {}}}},
      {"animation after input keeps its interval from the last frame",
       {{"first frame", milliseconds(0), false, {}},
        {"input", milliseconds(500), true, {}},
        {"animation asked for 3 ms later", milliseconds(3), false, kFrameInterval - milliseconds(3)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    framePacer p;
    // Starts well away from the clock's zero, since the pacer takes a default time to mean that no
    // frame has started yet.
    base::SteadyTime now{std::chrono::seconds(100)};
    for (const auto& s : c.steps) {
      SCOPED_TRACE(s.what);
      now += s.after;
      if (s.input) p.Input();
      const base::SteadyTime due = p.Due();
      EXPECT_EQ(std::max(due - now, base::Duration::zero()), s.wait);
      // A frame that had to wait starts when it was due, so the next step's `after` counts from
      // there and not from the input.
      now = std::max(now, due);
      p.Started(now);
      now += s.takes;
      p.Presented(now);
    }
  }
}

}  // namespace
}  // namespace ruvo::app
