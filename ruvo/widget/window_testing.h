// For widget tests: a window without a platform. Each frame lays a widget
// out at 1 px per dp with the router as its input, then hands the op list to
// the router as a window does; events are queued by hand.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "base/clock.h"
#include "ruvo/io/input/router.h"
#include "ruvo/io/key/key.h"
#include "ruvo/io/pointer/pointer.h"
#include "ruvo/layout/layout.h"
#include "ruvo/op/op.h"

namespace ruvo::widget::testing {

struct Window {
  input::Router r;
  op::Ops ops;
  image::Point size{400, 300};
  base::WallTime now = base::WallTime{} + std::chrono::hours(1000);
  float pxPerDp = 1;

  layout::Context gtx() {
    layout::Context c;
    c.Constraints = {{}, size};
    c.Metric = {pxPerDp, pxPerDp};
    c.Now = now;
    c.Ops = &ops;
    c.Source = input::Source(&r);
    return c;
  }
  // Lays `w` out into a fresh list and hands it to the router.
  layout::Dimensions frame(const std::function<layout::Dimensions(layout::Context)>& w) {
    ops.Reset();
    layout::Dimensions d = w(gtx());
    auto res = r.Frame(ops);
    EXPECT_TRUE(res) << (res ? "" : res.error().message());
    return d;
  }
  void advance(base::Duration d) { now += d; }

  // The pointer at (x, y); time stamps follow `now`.
  pointer::Event ptr(pointer::Kind k, float x, float y) const {
    pointer::Event e;
    e.Kind = k;
    e.Position = {x, y};
    e.Time = std::chrono::duration_cast<base::Duration>(now.time_since_epoch());
    if (k == pointer::Press) e.Buttons = pointer::ButtonPrimary;
    return e;
  }
  void press(float x, float y) { r.Queue(ptr(pointer::Press, x, y)); }
  void release(float x, float y) { r.Queue(ptr(pointer::Release, x, y)); }
  void move(float x, float y) { r.Queue(ptr(pointer::Move, x, y)); }
  // A move with the primary button held: the router makes it a drag.
  void drag(float x, float y) {
    pointer::Event e = ptr(pointer::Move, x, y);
    e.Buttons = pointer::ButtonPrimary;
    r.Queue(e);
  }
  void cancel() { r.Queue(pointer::Event{.Kind = pointer::Cancel}); }
  void key(const key::Name& name, key::State s, key::Modifiers m = {}) { r.Queue(key::Event{name, m, s}); }
};

}  // namespace ruvo::widget::testing
