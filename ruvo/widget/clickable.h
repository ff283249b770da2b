// Click targets: Clickable (pointer and keyboard clicks with a short history
// of presses for ink effects) and Bool (a Clickable that toggles a value).
//
// Both are input tags: keep them where they are while the router may hold
// them (see event/tag.h); they cannot be copied or moved. Keyed keeps one
// per row of a list at a stable address. Used only by the task that lays out
// the window.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>

#include "base/clock.h"
#include "ruvo/gesture/gesture.h"
#include "ruvo/image/image.h"
#include "ruvo/io/event/tag.h"
#include "ruvo/io/key/key.h"
#include "ruvo/layout/layout.h"

namespace ruvo::widget {

// One press on a Clickable, for its ink.
struct Press {
  image::Point Position;
  base::WallTime Start;
  // The zero time while the press is held.
  base::WallTime End;
  bool Cancelled = false;
  bool operator==(const Press&) const = default;
};

struct Click {
  key::Modifiers Modifiers;
  int NumClicks = 0;
  bool operator==(const Click&) const = default;
};

// How long a press stays in the history after it ended.
inline constexpr base::Duration kPressLinger = std::chrono::seconds(1);
// The most presses kept: a press that never ends cannot hold the history
// open for the presses after it without limit.
inline constexpr size_t kMaxPresses = 16;

class Clickable {
 public:
  Clickable() = default;
  Clickable(const Clickable&) = delete;
  Clickable& operator=(const Clickable&) = delete;

  // Whether a click came this frame; one click per call.
  bool Clicked(const layout::Context& gtx);
  bool Hovered() const { return click_.Hovered(); }
  bool Pressed() const { return click_.Pressed(); }
  // Whether it holds key focus that the keyboard moved: its focus indicator
  // shows (see input::Source::FocusShown).
  bool FocusShown(const layout::Context& gtx) const { return gtx.Source.FocusShown(this); }
  // The presses, oldest first.
  const std::deque<Press>& History() const { return history_; }
  // Lays `w` out as the clickable area, dropping clicks not read this frame.
  layout::Dimensions Layout(const layout::Context& gtx, layout::Widget w);
  // A click area for the pointer alone, which the keyboard's focus passes
  // by: one that draws nothing (a popup's dismiss layer), where a focus
  // would be one a person cannot see.
  void SetPointerOnly(bool pointerOnly) { pointerOnly_ = pointerOnly; }

  // The forms with an explicit key tag, for widgets built on a Clickable.
  std::optional<Click> update(event::Tag tag, const layout::Context& gtx);
  layout::Dimensions layout(event::Tag tag, const layout::Context& gtx, layout::Widget w);

 private:
  void addPress(Press p);

  gesture::Click click_;
  std::deque<Press> history_;
  // The activation key held down while focused; empty when none.
  key::Name pressedKey_;
  bool pointerOnly_ = false;
};

class Bool {
 public:
  bool Value = false;

  Bool() = default;
  Bool(const Bool&) = delete;
  Bool& operator=(const Bool&) = delete;

  // Flips Value once per click of this frame; whether any came.
  bool Update(const layout::Context& gtx);
  bool Hovered() const { return clk_.Hovered(); }
  bool Pressed() const { return clk_.Pressed(); }
  bool FocusShown(const layout::Context& gtx) const { return gtx.Source.FocusShown(this); }
  const std::deque<Press>& History() const { return clk_.History(); }
  layout::Dimensions Layout(const layout::Context& gtx, layout::Widget w);

 private:
  Clickable clk_;
};

}  // namespace ruvo::widget
