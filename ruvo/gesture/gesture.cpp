/*
 * Turns the pointer events routed to a gesture into clicks, whole scroll pixels or the events of a
 * drag. Each gesture uses its own address as the tag, both in Add and in the filter of Update,
 * which is how the events find it. The Update of Click and of Drag returns at the first event
 * worth reporting and keeps its progress in members, so callers repeat it until it gives nothing;
 * Scroll's Update drains the queue and returns one sum. In all three, pid_ ties a press to its
 * later events, so that a second pointer cannot continue or end it.
 */
#include "ruvo/gesture/gesture.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>

#include "ruvo/io/event/event.h"

namespace ruvo::gesture {

namespace {

// Both adds the two coordinates, so a movement of (3, 4) counts as 7.
float coordinate(Axis axis, f32::Point p) {
  switch (axis) {
    case Horizontal:
      return p.X;
    case Vertical:
      return p.Y;
    case Both:
      break;
  }
  return p.X + p.Y;
}

int roundInt(float v) { return static_cast<int>(std::round(v)); }

}  // namespace

std::string String(ClickKind k) {
  switch (k) {
    case KindPress:
      return "KindPress";
    case KindClick:
      return "KindClick";
    case KindCancel:
      return "KindCancel";
  }
  return fmt::format("ClickKind({})", static_cast<int>(k));
}

// ---- Click ----

void Click::Add(op::Ops& o) const { event::Op(o, this); }

std::optional<ClickEvent> Click::Update(input::Source src) {
  const pointer::Filter f{
      this, pointer::Press | pointer::Release | pointer::Enter | pointer::Leave | pointer::Cancel};
  while (auto ev = src.Event(f)) {
    const auto* e = std::get_if<pointer::Event>(&*ev);
    if (e == nullptr) continue;
    // Reads clicks_ at the moment of the call, so a press must update the count before it reports.
    auto full = [&](ClickKind k) {
      return ClickEvent{k, e->Position.Round(), e->Source, e->Modifiers, clicks_};
    };
    // A cancel clears press and hover but leaves clicks_ and clickedAt_ alone. Its event has no
    // position or count, and it is reported only if a press was under way.
    if (e->Kind == pointer::Cancel) {
      bool was = pressed_;
      pressed_ = hovered_ = entered_ = false;
      if (was) return ClickEvent{KindCancel};
    } else if (e->Kind == pointer::Press) {
      if (pressed_) continue;
      // An exact comparison: a mouse press with a second button held is refused, while other
      // sources pass whatever their buttons.
      if (e->Source == pointer::Source::Mouse && e->Buttons != pointer::ButtonPrimary) continue;
      // A press can come from a pointer that never entered, so it is adopted here; while one
      // pointer hovers, only that one may press.
      if (!hovered_) pid_ = e->PointerID;
      if (e->PointerID != pid_) continue;
      pressed_ = true;
      // A press timed before the last one (the event clock wrapped) starts again.
      const base::Duration since = e->Time - clickedAt_;
      // The run is timed from press to press: 1000 then 1199 is 199 ms apart and counts 2, but a
      // third press at 1399 is exactly 200 ms later and starts again at 1.
      clicks_ = since >= base::Duration{0} && since < doubleClickDuration ? clicks_ + 1 : 1;
      clickedAt_ = e->Time;
      return full(KindPress);
    } else if (e->Kind == pointer::Release) {
      if (!pressed_ || e->PointerID != pid_) continue;
      pressed_ = false;
      // Releasing outside cancels, but only for a pointer that was seen to enter; without an Enter
      // there is no hover to judge by, and the release counts as a click.
      if (entered_ && !hovered_) return ClickEvent{KindCancel};
      return full(KindClick);
    } else if (e->Kind == pointer::Enter) {
      // While pressed, pid_ stays with the pressing pointer, so another one entering changes
      // nothing.
      if (!pressed_) pid_ = e->PointerID;
      if (e->PointerID == pid_) hovered_ = entered_ = true;
    } else if (e->Kind == pointer::Leave) {
      if (!pressed_) pid_ = e->PointerID;
      if (e->PointerID == pid_) hovered_ = false;
    }
  }
  return std::nullopt;
}

// ---- Scroll ----

void Scroll::Add(op::Ops& o) const { event::Op(o, this); }

ScrollState Scroll::State() const {
  if (flinger_.Active()) return StateFlinging;
  if (dragging_) return StateDragging;
  return StateIdle;
}

int Scroll::Update(unit::Metric m, input::Source src, base::WallTime now, Axis axis,
                   pointer::ScrollRange scrollX, pointer::ScrollRange scrollY) {
  const pointer::Filter f{
      this, pointer::Press | pointer::Drag | pointer::Release | pointer::Scroll | pointer::Cancel, scrollX,
      scrollY};
  const int slop = m.Dp(touchSlop);
  int total = 0;
  while (auto ev = src.Event(f)) {
    const auto* e = std::get_if<pointer::Event>(&*ev);
    if (e == nullptr) continue;
    const float v = coordinate(axis, e->Position);
    if (e->Kind == pointer::Press) {
      if (dragging_ || e->Source != pointer::Source::Touch) continue;
      // A new touch halts a running fling, and the estimator starts afresh so that the old
      // movement does not affect the next velocity.
      flinger_.Stop();
      estimator_.Reset();
      last_ = roundInt(v);
      estimator_.Sample(e->Time, v);
      dragging_ = true;
      pid_ = e->PointerID;
    } else if (e->Kind == pointer::Drag) {
      if (!dragging_ || e->PointerID != pid_) continue;
      estimator_.Sample(e->Time, v);
      int iv = roundInt(v);
      // Positive when the finger moves towards smaller coordinates: from 50 to 46 gives 4, towards
      // the end of the content.
      int dist = last_ - iv;
      if (e->Priority == pointer::Priority::Grabbed) {
        last_ = iv;
        total += dist;
      } else if (std::abs(dist) >= slop) {
        // last_ stays: the movement so far arrives with the first grabbed event.
        src.Execute(pointer::GrabCmd{this, pid_});
      }
    } else if (e->Kind == pointer::Release) {
      if (e->PointerID != pid_) continue;
      auto est = estimator_.Estimate();
      // Strictly more than the slop, whereas the grab above already happens at the slop itself.
      if (std::abs(est.Distance) > static_cast<float>(slop)) flinger_.Start(m, now, est.Velocity);
      dragging_ = false;
    } else if (e->Kind == pointer::Cancel) {
      dragging_ = false;
    } else if (e->Kind == pointer::Scroll) {
      // Wheel fractions are kept for later: three amounts of 0.4 add up to 1.2, which yields 1 and
      // leaves 0.2. Truncation treats negative amounts the same way.
      scroll_ += coordinate(axis, e->Scroll);
      float whole = std::trunc(scroll_);
      total += static_cast<int>(whole);
      scroll_ -= whole;
    }
  }
  // Ticked after the events, so a fling stopped or started above takes effect in this call.
  total += flinger_.Tick(now);
  // The fling advances only through Update, so another frame is requested for as long as it runs.
  if (flinger_.Active()) src.Execute(op::InvalidateCmd{});
  return total;
}

// ---- Drag ----

void Drag::Add(op::Ops& o) const { event::Op(o, this); }

std::optional<pointer::Event> Drag::Update(unit::Metric m, input::Source src, Axis axis) {
  const pointer::Filter f{this, pointer::Press | pointer::Drag | pointer::Release | pointer::Cancel};
  const int slop = m.Dp(touchSlop);
  while (auto ev = src.Event(f)) {
    auto* e = std::get_if<pointer::Event>(&*ev);
    if (e == nullptr) continue;
    if (e->Kind == pointer::Release || e->Kind == pointer::Cancel) {
      pressed_ = false;
      if (!dragging_ || e->PointerID != pid_) continue;
      dragging_ = false;
      return *e;
    }
    if (e->Kind == pointer::Press) {
      if (e->Buttons != pointer::ButtonPrimary && e->Source != pointer::Source::Touch) continue;
      pressed_ = true;
      if (dragging_) continue;
      dragging_ = true;
      pid_ = e->PointerID;
      start_ = e->Position;
      return *e;
    }
    if (e->Kind == pointer::Drag) {
      if (!dragging_ || e->PointerID != pid_) continue;
      // The locked coordinate is reset before the distance is measured, so only movement along the
      // axis counts towards the slop: horizontally, a press at (10, 10) moved to (12, 30) becomes
      // (12, 10), a distance of 2.
      if (axis == Horizontal) e->Position.Y = start_.Y;
      if (axis == Vertical) e->Position.X = start_.X;
      if (e->Priority != pointer::Priority::Grabbed) {
        f32::Point d = e->Position - start_;
        float s = static_cast<float>(slop);
        // Squares are compared to avoid a root: with a slop of 3, a distance of 2 gives 4 against
        // 9 and does not grab. The event is returned below either way, so callers also see
        // movement from before the grab.
        if (d.X * d.X + d.Y * d.Y > s * s) src.Execute(pointer::GrabCmd{this, pid_});
      }
      return *e;
    }
  }
  return std::nullopt;
}

}  // namespace ruvo::gesture
