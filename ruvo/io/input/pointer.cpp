// The pointer half of the router: the hit tree built while a frame's ops
// are read, and the routing of pointer events over it.
#include <algorithm>
#include <cmath>

#include "base/log.h"
#include "ruvo/internal/fatal/fatal.h"
#include "ruvo/io/input/router.h"

namespace ruvo::input::detail {

using internal::fatal::Fatal;

namespace {

constexpr int kRootExtent = 1000000;
// Clipped boxes reaching this far are wider than any window: listed apart
// from the hit grid's cells, they do not stretch it.
constexpr float kWideExtent = 100000;

bool contains(const std::vector<event::Tag>& l, event::Tag t) {
  return std::find(l.begin(), l.end(), t) != l.end();
}

void removeTag(std::vector<event::Tag>& l, event::Tag t) {
  l.erase(std::remove(l.begin(), l.end(), t), l.end());
}

// Whether the target's handler accepts a type that the source's offers.
bool accepts(const handler& target, const handler& source) {
  const auto& tm = target.filter.pointer.targetMimes();
  for (size_t i = 0; i < tm.size(); i++) {
    if (source.filter.pointer.sourceMimes().contains(tm[i])) return true;
  }
  return false;
}

}  // namespace

bool areaOp::Hit(f32::Point p) const {
  float x = p.X - static_cast<float>(rect.Min.X);
  float y = p.Y - static_cast<float>(rect.Min.Y);
  float w = static_cast<float>(rect.Dx()), h = static_cast<float>(rect.Dy());
  switch (kind) {
    case areaRect:
      return 0 <= x && x < w && 0 <= y && y < h;
    case areaEllipse: {
      float rx = w / 2, ry = h / 2;
      float dx = x - rx, dy = y - ry;
      return dx * dx / (rx * rx) + dy * dy / (ry * ry) <= 1;
    }
  }
  Fatal("invalid area kind");
}

image::Rectangle areaNode::bounds() const {
  // All four corners: under a rotation or shear the two corners Min and Max
  // alone do not bound the area.
  const float x0 = static_cast<float>(area.rect.Min.X), y0 = static_cast<float>(area.rect.Min.Y);
  const float x1 = static_cast<float>(area.rect.Max.X), y1 = static_cast<float>(area.rect.Max.Y);
  const f32::Point corners[4] = {trans.Transform({x0, y0}), trans.Transform({x1, y0}),
                                 trans.Transform({x0, y1}), trans.Transform({x1, y1})};
  f32::Point lo = corners[0], hi = corners[0];
  for (const auto& c : corners) {
    lo = {std::min(lo.X, c.X), std::min(lo.Y, c.Y)};
    hi = {std::max(hi.X, c.X), std::max(hi.Y, c.Y)};
  }
  auto clampInt = [](float v) {
    if (!(v == v)) return 0;  // NaN from a singular transform
    return static_cast<int>(std::clamp(v, -2e9f, 2e9f));
  };
  return {{clampInt(std::floor(lo.X)), clampInt(std::floor(lo.Y))},
          {clampInt(std::ceil(hi.X)), clampInt(std::ceil(hi.Y))}};
}

pointerInfo& pointerList::add(pointer::ID id) {
  if (n_ == v_.size()) v_.emplace_back();
  auto& p = v_[n_++];
  p.id = id;
  p.pressed = false;
  p.handlers.clear();
  p.last = {};
  p.entered.clear();
  p.dataSource = {};
  p.dataTarget = {};
  return p;
}

void pointerList::erase(size_t i) {
  std::rotate(v_.begin() + static_cast<ptrdiff_t>(i), v_.begin() + static_cast<ptrdiff_t>(i) + 1, end());
  n_--;
}

// ---- building the hit tree ----

void pointerQueue::Reset() {
  grid_.clear();
  hitTree_.clear();
  nareas_ = 0;
  t_ = {};
  nodePlusOne_ = 0;
  pass_ = 0;
  nodeStack_.clear();
  pushArea(areaRect, {{-kRootExtent, -kRootExtent}, {kRootExtent, kRootExtent}});
}

int pointerQueue::currentArea() const {
  if (nodePlusOne_ == 0) return -1;
  return hitTree_[static_cast<size_t>(nodePlusOne_ - 1)].area;
}

image::Rectangle pointerQueue::currentAreaBounds() const {
  int a = currentArea();
  if (a == -1) Fatal("no root area");
  return areas_[static_cast<size_t>(a)].bounds();
}

void pointerQueue::pushArea(areaKind kind, const image::Rectangle& rect) {
  const int p = currentArea();
  const int a = static_cast<int>(nareas_);
  const float x0 = static_cast<float>(rect.Min.X), y0 = static_cast<float>(rect.Min.Y);
  const float x1 = static_cast<float>(rect.Max.X), y1 = static_cast<float>(rect.Max.Y);
  // Transform's arithmetic, inline: this runs for every clip of a frame.
  // Everything is worked out in scalars and the node written field by
  // field, never read back: a load that spans several fields just stored
  // stalls until the stores are done.
  const auto m = t_.Elems();
  auto mapX = [&m](float x, float y) { return m.sx * x + m.hx * y + m.ox; };
  auto mapY = [&m](float x, float y) { return m.hy * x + m.sy * y + m.oy; };
  float loX = mapX(x0, y0), loY = mapY(x0, y0);
  float hiX = loX, hiY = loY;
  auto widen = [&](float x, float y) {
    loX = std::min(loX, x);
    loY = std::min(loY, y);
    hiX = std::max(hiX, x);
    hiY = std::max(hiY, y);
  };
  widen(mapX(x1, y0), mapY(x1, y0));
  widen(mapX(x0, y1), mapY(x0, y1));
  widen(mapX(x1, y1), mapY(x1, y1));
  float cloX = loX, cloY = loY, chiX = hiX, chiY = hiY;
  auto clipKind = clipBox::bounded;
  const clipBox* parent = p == -1 ? nullptr : &areas_[static_cast<size_t>(p)].clip;
  if (std::isnan(loX) || std::isnan(loY) || std::isnan(hiX) || std::isnan(hiY) ||
      (parent != nullptr && parent->kind == clipBox::unbounded)) {
    // A NaN box rejects nothing, so it cannot narrow the areas inside.
    clipKind = clipBox::unbounded;
  } else if (parent != nullptr && parent->kind == clipBox::never) {
    clipKind = clipBox::never;
  } else {
    if (parent != nullptr) {
      cloX = std::max(loX, parent->lo.X);
      cloY = std::max(loY, parent->lo.Y);
      chiX = std::min(hiX, parent->hi.X);
      chiY = std::min(hiY, parent->hi.Y);
    }
    if (cloX > chiX || cloY > chiY) {
      clipKind = clipBox::never;
    } else if (std::max(std::max(std::abs(cloX), std::abs(cloY)), std::max(std::abs(chiX), std::abs(chiY))) >=
               kWideExtent) {
      clipKind = clipBox::wide;
    }
  }
  if (nareas_ == areas_.size()) areas_.emplace_back();
  auto& n = areas_[nareas_++];
  n.trans = t_;
  n.lo.X = loX;
  n.lo.Y = loY;
  n.hi.X = hiX;
  n.hi.Y = hiY;
  n.clip.lo.X = cloX;
  n.clip.lo.Y = cloY;
  n.clip.hi.X = chiX;
  n.clip.hi.Y = chiY;
  n.clip.kind = clipKind;
  n.area.kind = kind;
  n.area.rect = rect;
  n.cursor = pointer::CursorDefault;
  n.parent = p;
  n.action = {};
  nodeStack_.push_back(nodePlusOne_ - 1);
  static const event::Tag none;
  addHitNode(a, none, true);
}

void pointerQueue::popArea() {
  // A pop without a push only comes from a list read after a Load.
  if (nodeStack_.empty()) return;
  nodePlusOne_ = nodeStack_.back() + 1;
  nodeStack_.pop_back();
}

void pointerQueue::inputOp(const event::Tag& tag, handler& h) {
  int area = currentArea();
  addHitNode(area, tag, pass_ > 0);
  h.pointer.areaPlusOne = area + 1;
}

void pointerQueue::cursor(pointer::Cursor c) {
  int a = currentArea();
  if (a != -1) areas_[static_cast<size_t>(a)].cursor = c;
}

void pointerQueue::actionInputOp(system::Action act) {
  int a = currentArea();
  if (a != -1) areas_[static_cast<size_t>(a)].action = act;
}

void pointerQueue::resetState() {
  t_ = {};
  pass_ = 0;
  nodeStack_.clear();
  nodePlusOne_ = hitTree_.empty() ? 0 : 1;
}

// ---- hit testing ----

std::pair<bool, pointer::Cursor> pointerQueue::hit(int area, f32::Point p) const {
  pointer::Cursor c = pointer::CursorDefault;
  // Outside the clipped box, the walk below would miss on the way up.
  if (area >= 0 && areas_[static_cast<size_t>(area)].clip.Outside(p)) {
    return {false, areas_[static_cast<size_t>(area)].cursor};
  }
  while (area != -1) {
    const auto& a = areas_[static_cast<size_t>(area)];
    if (c == pointer::CursorDefault) c = a.cursor;
    if (p.X < a.lo.X || p.X > a.hi.X || p.Y < a.lo.Y || p.Y > a.hi.Y) return {false, c};
    // Inverted here, not per area and frame: few areas are ever tested past
    // their bounds.
    if (!a.area.Hit(a.trans.Invert().Transform(p))) return {false, c};
    area = a.parent;
  }
  return {true, c};
}

// ---- the hit grid ----

namespace {

// Cells per side at most, the nodes a cell is sized for, and the share of
// the cells past which a node is listed once as wide rather than in every
// cell it meets.
constexpr int kMaxGridSide = 64;
constexpr int kNodesPerCell = 8;
constexpr int kWideShare = 8;

}  // namespace

int pointerQueue::hitGrid::cellX(float x) const {
  float c = (x - lo_.X) * scaleX_;
  return c <= 0 ? 0 : std::min(cols_ - 1, static_cast<int>(c));
}

int pointerQueue::hitGrid::cellY(float y) const {
  float c = (y - lo_.Y) * scaleY_;
  return c <= 0 ? 0 : std::min(rows_ - 1, static_cast<int>(c));
}

void pointerQueue::hitGrid::build(std::span<const hitNode> nodes, std::span<const areaNode> areas) {
  built_ = true;
  // Each node's box is its area's clipped box; a node outside every area
  // (after a pop past the root) is hit anywhere.
  static constexpr box anywhere{{}, {}, clipBox::unbounded};
  auto boxOf = [&](const hitNode& n) -> const box& {
    return n.area < 0 ? anywhere : areas[static_cast<size_t>(n.area)].clip;
  };
  if (nodes.size() == from_.size() &&
      std::equal(nodes.begin(), nodes.end(), from_.begin(), [&](const hitNode& n, const box& b) { return boxOf(n) == b; })) {
    return;
  }
  from_.clear();
  for (const auto& n : nodes) from_.push_back(boxOf(n));
  const std::span<const box> boxes(from_);
  wide_.clear();
  cellNodes_.clear();
  // The grid covers the bounded nodes.
  empty_ = true;
  for (const auto& b : boxes) {
    if (b.kind != clipBox::bounded) continue;
    if (empty_) {
      lo_ = b.lo;
      hi_ = b.hi;
      empty_ = false;
    } else {
      lo_ = {std::min(lo_.X, b.lo.X), std::min(lo_.Y, b.lo.Y)};
      hi_ = {std::max(hi_.X, b.hi.X), std::max(hi_.Y, b.hi.Y)};
    }
  }
  int side = 1;
  while (side < kMaxGridSide && side * side * kNodesPerCell < static_cast<int>(boxes.size())) side *= 2;
  cols_ = rows_ = side;
  scaleX_ = empty_ || hi_.X <= lo_.X ? 0 : static_cast<float>(cols_) / (hi_.X - lo_.X);
  scaleY_ = empty_ || hi_.Y <= lo_.Y ? 0 : static_cast<float>(rows_) / (hi_.Y - lo_.Y);
  const int cells = cols_ * rows_;
  const int wideCells = std::max(4, cells / kWideShare);
  cellStart_.assign(static_cast<size_t>(cells) + 1, 0);
  // Each node's cell span; x0 -1 when it is listed as wide or never hit.
  span_.resize(boxes.size() * 4);
  for (size_t i = 0; i < boxes.size(); i++) {
    int* sp = &span_[i * 4];
    const auto& b = boxes[i];
    sp[0] = -1;
    if (b.kind == clipBox::never) continue;
    if (b.kind == clipBox::bounded) {
      sp[0] = cellX(b.lo.X);
      sp[1] = cellY(b.lo.Y);
      sp[2] = cellX(b.hi.X);
      sp[3] = cellY(b.hi.Y);
      if ((sp[2] - sp[0] + 1) * (sp[3] - sp[1] + 1) > wideCells) sp[0] = -1;
    }
    if (sp[0] < 0) {
      wide_.push_back(static_cast<int>(i));
      continue;
    }
    for (int y = sp[1]; y <= sp[3]; y++) {
      for (int x = sp[0]; x <= sp[2]; x++) cellStart_[static_cast<size_t>(y * cols_ + x) + 1]++;
    }
  }
  for (int c = 0; c < cells; c++) cellStart_[static_cast<size_t>(c) + 1] += cellStart_[static_cast<size_t>(c)];
  cellNodes_.resize(static_cast<size_t>(cellStart_[static_cast<size_t>(cells)]));
  // Filled in tree order, so every cell's list ascends; cellStart_ is
  // advanced while filling and put back after.
  for (size_t i = 0; i < boxes.size(); i++) {
    const int* sp = &span_[i * 4];
    if (sp[0] < 0) continue;
    for (int y = sp[1]; y <= sp[3]; y++) {
      for (int x = sp[0]; x <= sp[2]; x++) {
        cellNodes_[static_cast<size_t>(cellStart_[static_cast<size_t>(y * cols_ + x)]++)] = static_cast<int>(i);
      }
    }
  }
  for (int c = cells; c > 0; c--) cellStart_[static_cast<size_t>(c)] = cellStart_[static_cast<size_t>(c) - 1];
  cellStart_[0] = 0;
}

std::pair<std::span<const int>, std::span<const int>> pointerQueue::hitGrid::at(f32::Point p) const {
  // Outside the grid (or at a NaN point) only wide nodes can be hit.
  if (empty_ || !(p.X >= lo_.X && p.X <= hi_.X && p.Y >= lo_.Y && p.Y <= hi_.Y)) return {{}, wide_};
  const auto c = static_cast<size_t>(cellY(p.Y) * cols_ + cellX(p.X));
  const auto b = static_cast<size_t>(cellStart_[c]), e = static_cast<size_t>(cellStart_[c + 1]);
  return {std::span<const int>(cellNodes_).subspan(b, e - b), wide_};
}

// Visits the nodes hit at p, topmost first, as a walk of the whole tree
// from its end would: nodes until one that does not pass, then that node's
// chain. Nodes the grid leaves out are ones the walk would find missed.
template <typename Visit>
pointer::Cursor pointerQueue::hitTest(f32::Point p, Visit visit) const {
  if (!grid_.built()) grid_.build(hitTree_, std::span<const areaNode>(areas_.data(), nareas_));
  auto [cell, wide] = grid_.at(p);
  pointer::Cursor cursor = pointer::CursorDefault;
  bool pass = true;
  // The highest node still to consider.
  int upTo = static_cast<int>(hitTree_.size()) - 1;
  size_t ci = cell.size(), wi = wide.size();
  while (upTo >= 0 && (ci > 0 || wi > 0)) {
    int idx;
    if (wi == 0 || (ci > 0 && cell[ci - 1] > wide[wi - 1])) {
      idx = cell[--ci];
    } else {
      idx = wide[--wi];
    }
    if (idx > upTo) continue;
    const auto& n = hitTree_[static_cast<size_t>(idx)];
    auto [hit, c] = this->hit(n.area, p);
    if (!hit) {
      upTo = idx - 1;
      continue;
    }
    if (cursor == pointer::CursorDefault) cursor = c;
    pass = pass && n.pass;
    upTo = pass ? idx - 1 : n.next;
    if (!visit(n)) break;
  }
  return cursor;
}

f32::Point pointerQueue::invTransform(int area, f32::Point p) const {
  if (area < 0 || static_cast<size_t>(area) >= nareas_) return p;
  return areas_[static_cast<size_t>(area)].trans.Invert().Transform(p);
}

std::pair<system::Action, bool> pointerQueue::ActionAt(f32::Point p) const {
  system::Action found;
  bool ok = false;
  hitTest(p, [&](const hitNode& n) {
    if (n.area < 0) return true;
    auto a = areas_[static_cast<size_t>(n.area)].action;
    if (a.v == 0) return true;
    found = a;
    ok = true;
    return false;
  });
  return {found, ok};
}

image::Rectangle pointerQueue::ClipFor(int area, image::Rectangle r) const {
  if (area < 0 || static_cast<size_t>(area) >= nareas_) return r;
  for (int a = areas_[static_cast<size_t>(area)].parent; a != -1; a = areas_[static_cast<size_t>(a)].parent) {
    r = r.Intersect(areas_[static_cast<size_t>(a)].bounds());
  }
  return r;
}

// ---- routing ----

void pointerQueue::Push(handlerMap& handlers, pointerState& st, pointer::Event e, eventList& events) {
  if (e.Kind == pointer::Cancel) {
    for (const auto& [tag, h] : handlers) events.push_back({pointer::Event{.Kind = pointer::Cancel}, tag});
    st.pointers.clear();
    return;
  }
  // The platform sends one kind at a time, and never what the router makes
  // itself (Enter, Drag); anything else is dropped before it touches the
  // pointer's state.
  if (e.Kind != pointer::Leave && e.Kind != pointer::Press && e.Kind != pointer::Move &&
      e.Kind != pointer::Release && e.Kind != pointer::Scroll) {
    base::log::Debug("ruvo: pointer event of a kind not routed, dropped", {{"kind", e.Kind.String()}});
    return;
  }
  size_t idx = 0;
  while (idx < st.pointers.size() && st.pointers[idx].id != e.PointerID) idx++;
  if (e.Kind == pointer::Leave) {
    // The pointer left the window: what it hovers is left. A pressed pointer
    // stays captured until its release, which hit-tests afresh.
    if (idx == st.pointers.size() || st.pointers[idx].pressed) return;
    auto& p = st.pointers[idx];
    for (const auto& tag : p.entered) {
      auto it = handlers.find(tag);
      if (it == handlers.end() || !it->second.filter.pointer.MatchesKind(pointer::Leave)) continue;
      pointer::Event le = e;
      le.Position = invTransform(it->second.pointer.areaPlusOne - 1, e.Position);
      events.push_back({le, tag});
    }
    st.pointers.erase(idx);
    return;
  }
  if (idx == st.pointers.size()) st.pointers.add(e.PointerID);
  auto& p = st.pointers[idx];
  if (e.Kind == pointer::Press) {
    deliverEnterLeave(handlers, st.cursor, p, e, events);
    p.pressed = true;
    deliverEvent(handlers, p, e, events);
  } else if (e.Kind == pointer::Move) {
    if (p.pressed) e.Kind = pointer::Drag;
    deliverEnterLeave(handlers, st.cursor, p, e, events);
    deliverEvent(handlers, p, e, events);
    if (p.pressed) startTransfer(handlers, p, events);
  } else if (e.Kind == pointer::Release) {
    deliverEvent(handlers, p, e, events);
    p.pressed = false;
    deliverEnterLeave(handlers, st.cursor, p, e, events);
    dropTransfer(handlers, p, events);
  } else {  // Scroll
    deliverEnterLeave(handlers, st.cursor, p, e, events);
    deliverEvent(handlers, p, e, events);
  }
  p.last = e;
  if (!p.pressed && p.entered.empty()) st.pointers.erase(idx);
}

void pointerQueue::deliverEnterLeave(handlerMap& handlers, pointer::Cursor& cursor, pointerInfo& p,
                                     const pointer::Event& e, eventList& events) {
  hits_.clear();
  bool test = !(e.Source == pointer::Source::Touch && !p.pressed && e.Kind != pointer::Press);
  if (test) {
    const handler* source = nullptr;
    if (!p.dataSource.Empty()) {
      auto it = handlers.find(p.dataSource);
      if (it != handlers.end()) source = &it->second;
    }
    cursor = hitTest(e.Position, [&](const hitNode& n) {
      if (n.tag.Empty()) return true;
      auto it = handlers.find(n.tag);
      if (it == handlers.end()) return true;
      if (p.pressed && !contains(p.handlers, n.tag) && (source == nullptr || !accepts(it->second, *source))) {
        return true;
      }
      if (!contains(hits_, n.tag)) hits_.push_back(n.tag);
      return true;
    });
    if (!p.pressed) p.handlers = hits_;
  }
  for (const auto& tag : p.entered) {
    if (contains(hits_, tag)) continue;
    auto it = handlers.find(tag);
    if (it == handlers.end() || !it->second.filter.pointer.MatchesKind(pointer::Leave)) continue;
    pointer::Event le = e;
    le.Kind = pointer::Leave;
    le.Position = invTransform(it->second.pointer.areaPlusOne - 1, e.Position);
    events.push_back({le, tag});
  }
  for (const auto& tag : hits_) {
    if (contains(p.entered, tag)) continue;
    auto it = handlers.find(tag);
    if (it == handlers.end() || !it->second.filter.pointer.MatchesKind(pointer::Enter)) continue;
    pointer::Event en = e;
    en.Kind = pointer::Enter;
    en.Position = invTransform(it->second.pointer.areaPlusOne - 1, e.Position);
    events.push_back({en, tag});
  }
  p.entered = hits_;
}

void pointerQueue::deliverEvent(handlerMap& handlers, pointerInfo& p, pointer::Event e, eventList& events) {
  if (p.pressed && p.handlers.size() == 1) e.Priority = pointer::Priority::Grabbed;
  f32::Point left = e.Scroll;
  for (const auto& tag : p.handlers) {
    auto it = handlers.find(tag);
    if (it == handlers.end() || !it->second.filter.pointer.MatchesKind(e.Kind)) continue;
    pointer::Event te = e;
    if (e.Kind == pointer::Scroll) {
      if (left == f32::Point{}) break;
      auto [rest, taken] = it->second.filter.pointer.clampScroll(left);
      te.Scroll = taken;
      left = rest;
    }
    te.Position = invTransform(it->second.pointer.areaPlusOne - 1, e.Position);
    events.push_back({te, tag});
  }
}

void pointerQueue::Frame(handlerMap& handlers, pointerState& st, eventList& events) {
  for (auto& p : st.pointers) deliverEnterLeave(handlers, st.cursor, p, p.last, events);
}

void pointerQueue::Deliver(handlerMap& handlers, int area, const pointer::Event& e, eventList& events) {
  int idx = static_cast<int>(hitTree_.size()) - 1;
  while (idx >= 0 && hitTree_[static_cast<size_t>(idx)].area != area) idx--;
  f32::Point left = e.Scroll;
  for (; idx >= 0; idx = hitTree_[static_cast<size_t>(idx)].next) {
    const auto& n = hitTree_[static_cast<size_t>(idx)];
    if (n.tag.Empty()) continue;
    auto it = handlers.find(n.tag);
    if (it == handlers.end() || !it->second.filter.pointer.MatchesKind(e.Kind)) continue;
    pointer::Event te = e;
    te.Position = invTransform(it->second.pointer.areaPlusOne - 1, e.Position);
    if (e.Kind != pointer::Scroll) {
      events.push_back({te, n.tag});
      return;
    }
    if (left == f32::Point{}) return;
    auto [rest, taken] = it->second.filter.pointer.clampScroll(left);
    te.Scroll = taken;
    left = rest;
    events.push_back({te, n.tag});
  }
}

void pointerQueue::grab(pointerState& st, const pointer::GrabCmd& cmd, eventList& events) {
  auto it = std::find_if(st.pointers.begin(), st.pointers.end(),
                         [&cmd](const pointerInfo& p) { return p.pressed && p.id == cmd.ID; });
  if (it == st.pointers.end() || !contains(it->handlers, cmd.Tag)) return;
  // Copy: the removal below edits this very list.
  hits_ = it->handlers;
  for (auto t = hits_.rbegin(); t != hits_.rend(); ++t) {
    if (*t == cmd.Tag) continue;
    events.push_back({pointer::Event{.Kind = pointer::Cancel}, *t});
    for (auto& p : st.pointers) {
      removeTag(p.handlers, *t);
      removeTag(p.entered, *t);
    }
  }
}

// ---- data transfer ----

void pointerQueue::startTransfer(handlerMap& handlers, pointerInfo& p, eventList& events) {
  if (!p.dataSource.Empty()) return;
  for (const auto& tag : p.entered) {
    auto it = handlers.find(tag);
    if (it == handlers.end() || it->second.filter.pointer.sourceMimes().size() == 0) continue;
    p.dataSource = tag;
    for (const auto& [t, h] : handlers) {
      if (accepts(h, it->second)) events.push_back({transfer::InitiateEvent{}, t});
    }
    return;
  }
}

void pointerQueue::dropTransfer(handlerMap& handlers, pointerInfo& p, eventList& events) {
  if (p.dataSource.Empty()) return;
  auto src = handlers.find(p.dataSource);
  if (src != handlers.end()) {
    for (const auto& tag : p.entered) {
      auto it = handlers.find(tag);
      if (it == handlers.end() || !accepts(it->second, src->second)) continue;
      p.dataTarget = tag;
      const auto& tm = it->second.filter.pointer.targetMimes();
      for (size_t i = 0; i < tm.size(); i++) {
        if (src->second.filter.pointer.sourceMimes().contains(tm[i])) {
          events.push_back({transfer::RequestEvent{tm[i]}, p.dataSource});
          return;
        }
      }
    }
  }
  cancelTransfer(handlers, p, events);
}

void pointerQueue::cancelTransfer(handlerMap& handlers, pointerInfo& p, eventList& events) {
  events.push_back({transfer::CancelEvent{}, p.dataSource});
  auto src = handlers.find(p.dataSource);
  if (src != handlers.end()) {
    for (const auto& [t, h] : handlers) {
      if (accepts(h, src->second)) events.push_back({transfer::CancelEvent{}, t});
    }
  }
  p.dataSource = {};
  p.dataTarget = {};
}

void pointerQueue::offerData(handlerMap& handlers, pointerState& st, const transfer::OfferCmd& cmd,
                             eventList& events) {
  for (auto& p : st.pointers) {
    if (p.dataSource != cmd.Tag || cmd.Tag.Empty()) continue;
    if (!p.dataTarget.Empty()) {
      auto data = cmd.Data;
      events.push_back({transfer::DataEvent{cmd.Type, [data] { return data; }}, p.dataTarget});
    }
    cancelTransfer(handlers, p, events);
    return;
  }
}

}  // namespace ruvo::input::detail
