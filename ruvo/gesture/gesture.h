// Gestures: Click (press, click with a multi-click count, cancel, hover),
// Scroll (wheel amounts and touch drags as whole pixels along an axis, with
// fling) and Drag (one pointer from press to release along an axis).
//
// Each gesture is a plain value kept by its widget between frames; the zero
// value is ready. Add registers it as the input tag of the current clip
// area, Update drains its events for this frame. A gesture is its own tag,
// so it must not move while the router may hold it (see event/tag.h): keep
// it inside a widget state that stays put.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/clock.h"
#include "ruvo/image/image.h"
#include "ruvo/internal/fling/fling.h"
#include "ruvo/io/input/router.h"
#include "ruvo/io/key/key.h"
#include "ruvo/io/pointer/pointer.h"
#include "ruvo/op/op.h"
#include "ruvo/unit/unit.h"

namespace ruvo::gesture {

// Presses closer together than this count towards one multi-click run.
inline constexpr base::Duration doubleClickDuration = std::chrono::milliseconds(200);
// How far a touch moves before a scroll or drag takes the pointer.
inline constexpr unit::Dp touchSlop{3};

enum ClickKind : uint8_t { KindPress = 0, KindClick = 1, KindCancel = 2 };
// "KindPress", "KindClick", "KindCancel"; another value reads "ClickKind(n)".
std::string String(ClickKind k);

struct ClickEvent {
  ClickKind Kind = KindPress;
  image::Point Position;
  pointer::Source Source = pointer::Source::Mouse;
  key::Modifiers Modifiers;
  int NumClicks = 0;
  bool operator==(const ClickEvent&) const = default;
};

enum Axis : uint8_t { Horizontal = 0, Vertical = 1, Both = 2 };

class Click {
 public:
  void Add(op::Ops& o) const;
  bool Hovered() const { return hovered_; }
  bool Pressed() const { return pressed_; }
  // The next click event of this frame.
  std::optional<ClickEvent> Update(input::Source src);

 private:
  base::Duration clickedAt_{0};
  int clicks_ = 0;
  bool pressed_ = false;
  bool hovered_ = false;
  bool entered_ = false;
  pointer::ID pid_ = 0;
};

enum ScrollState : uint8_t { StateIdle = 0, StateDragging = 1, StateFlinging = 2 };

class Scroll {
 public:
  void Add(op::Ops& o) const;
  // The whole pixels to scroll this frame, positive towards the end of the
  // content. The ranges say how far the caller can still scroll each way.
  int Update(unit::Metric m, input::Source src, base::WallTime now, Axis axis, pointer::ScrollRange scrollX,
             pointer::ScrollRange scrollY);
  void Stop() { flinger_.Stop(); }
  ScrollState State() const;

 private:
  bool dragging_ = false;
  internal::fling::Extrapolation estimator_;
  internal::fling::Animation flinger_;
  pointer::ID pid_ = 0;
  int last_ = 0;
  float scroll_ = 0;
};

class Drag {
 public:
  void Add(op::Ops& o) const;
  // The next pointer event of the drag in this frame.
  std::optional<pointer::Event> Update(unit::Metric m, input::Source src, Axis axis);
  bool Dragging() const { return dragging_; }
  bool Pressed() const { return pressed_; }

 private:
  bool dragging_ = false;
  bool pressed_ = false;
  pointer::ID pid_ = 0;
  f32::Point start_;
};

}  // namespace ruvo::gesture
