// Helpers for the router's tests: hand-built frames, raw events and
// draining a receiver's events.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "ruvo/io/input/router.h"
#include "ruvo/op/clip/clip.h"
#include "ruvo/op/op.h"

namespace ruvo::input::testing {

// Receivers: each is its own tag.
struct Widget {
  int id = 0;
  event::Tag tag() const { return this; }
};

// Runs a frame whose ops `record` writes, and checks it read cleanly.
inline void frame(Router& r, const std::function<void(op::Ops&)>& record) {
  op::Ops o;
  record(o);
  auto res = r.Frame(o);
  ASSERT_TRUE(res) << res.error().message();
}

// A rectangle area holding the Input ops of `tags`.
inline void area(op::Ops& o, image::Rectangle rc, std::initializer_list<event::Tag> tags) {
  auto c = op::clip::Rect{rc.Min, rc.Max}.Push(o);
  for (auto t : tags) event::Op(o, t);
  c.Pop();
}

inline pointer::Event ptr(pointer::Kind k, float x, float y, pointer::Source src = pointer::Source::Mouse,
                          pointer::ID id = 0) {
  pointer::Event e;
  e.Kind = k;
  e.Position = {x, y};
  e.Source = src;
  e.PointerID = id;
  if (k == pointer::Press || k == pointer::Move)
    e.Buttons = k == pointer::Press ? pointer::ButtonPrimary : e.Buttons;
  return e;
}

inline pointer::Filter pf(const Widget& w, pointer::Kind k, pointer::ScrollRange sx = {},
                          pointer::ScrollRange sy = {}) {
  return {w.tag(), k, sx, sy};
}

inline constexpr pointer::Kind kAllKinds = pointer::Cancel | pointer::Press | pointer::Release |
                                           pointer::Move | pointer::Drag | pointer::Enter | pointer::Leave |
                                           pointer::Scroll;

// Every event that the filters match now.
inline std::vector<event::Event> drain(Source s, std::span<const event::Filter> filters) {
  std::vector<event::Event> got;
  while (auto e = s.Event(filters)) {
    got.push_back(*e);
    if (got.size() > 1000) break;
  }
  return got;
}

template <typename... F>
requires(std::is_constructible_v<event::Filter, const F&>&&...) std::vector<event::Event> drain(
    Source s, const F&... f) {
  const std::array<event::Filter, sizeof...(F)> list{event::Filter(f)...};
  return drain(s, std::span<const event::Filter>(list));
}

// The kinds of the pointer events among `evs`, as text ("Press", "Cancel" ...).
inline std::vector<std::string> kinds(const std::vector<event::Event>& evs) {
  std::vector<std::string> out;
  for (const auto& e : evs) {
    if (const auto* p = std::get_if<pointer::Event>(&e)) {
      out.push_back(p->Kind.String());
    } else if (const auto* f = std::get_if<key::FocusEvent>(&e)) {
      out.push_back(f->Focus ? "Focus" : "Blur");
    } else if (const auto* k = std::get_if<key::Event>(&e)) {
      out.push_back("Key " + k->Name);
    } else {
      out.push_back("other");
    }
  }
  return out;
}

// Makes the receivers known with their filters: the first frame records
// them, the filters asked in between apply from the next frame on.
inline void prime(Router& r, const std::function<void(op::Ops&)>& record,
                  const std::vector<std::vector<event::Filter>>& asks) {
  Source s(&r);
  frame(r, record);
  for (const auto& a : asks) drain(s, a);
  frame(r, record);
  for (const auto& a : asks) drain(s, a);
}

}  // namespace ruvo::input::testing
