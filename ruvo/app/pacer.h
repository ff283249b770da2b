// When a window whose frames are wanted draws the next one.
//
// Frames the program asks for (animation, redraw requests) come once a
// display interval: where the swap interval paces nothing (a software
// rasteriser, a virtual screen) they would spin. Input is what a person
// waits for: a window that has not drawn for a while draws it at once, and
// a second input right after that frame is drawn at once too. While input
// keeps coming, frames come once every third of an interval at most, each
// taking all the input since the last (a pointer reporting at 240 Hz does
// not draw 240 frames a second). A window whose frames take long starts the
// next no sooner than one and a quarter frames' time after the last
// started, nor later than the display interval: frames back to back would
// hold a processor that the X server, the rasteriser's threads and the
// input's source need, and each frame would come later. (Every half
// interval, one and a half frames apart, a motion that came just after a
// frame began waited out most of two frames.)
// Animation keeps its interval, counted from the last frame of either kind.
//
// Only times go in and out: the driver reads its clock. Not safe for
// concurrent use: a window thread's.
#pragma once

#include <algorithm>
#include <chrono>

#include "base/clock.h"

namespace ruvo::app {

// The display interval animation is drawn at.
inline constexpr base::Duration kFrameInterval = std::chrono::microseconds(16667);
// The shortest interval frames keep while input comes.
inline constexpr base::Duration kInputFrameInterval = kFrameInterval / 3;

class framePacer {
 public:
  // An input event wants a frame.
  void Input() { input_ = true; }
  // The earliest time the next frame may start.
  base::SteadyTime Due() const {
    if (!base::IsSet(start_)) return {};
    if (!input_) return start_ + kFrameInterval;
    const base::Duration cost = std::max(end_ - start_, base::Duration::zero());
    return std::max(credit_ - kInputFrameInterval, start_ + std::min(cost * 5 / 4, kFrameInterval));
  }
  // A frame starts at t; it takes every input so far.
  void Started(base::SteadyTime t) {
    start_ = t;
    end_ = t;
    input_ = false;
    // A frame spends one input interval of credit; an idle window holds
    // two, one for a frame at once and one for a second right after it.
    credit_ = std::max(credit_, t) + kInputFrameInterval;
  }
  // The frame started last is presented at t.
  void Presented(base::SteadyTime t) { end_ = t; }

 private:
  base::SteadyTime start_{};   // of the last frame; unset before the first
  base::SteadyTime end_{};     // of the last frame, when it was presented
  base::SteadyTime credit_{};  // frames at input's pace may start from this less one interval
  bool input_ = false;         // input wants a frame since the last one started
};

}  // namespace ruvo::app
