// The key half of the router: key focus, the tab and directional focus
// orders, and the text-input state.
#include <algorithm>
#include <cstdlib>

#include "ruvo/io/input/router.h"

namespace ruvo::input::detail {

namespace {

// Start value for the nearest-entry search in MoveFocus. It has to exceed real horizontal
// distances, because an entry farther away than this ends the search without a candidate.
constexpr int kFarAway = 1000000;

}  // namespace

// Enters a tag in both focus orders the first time it is seen. Further ops for the same tag
// refresh only the visibility and the transform; place, area and bounds stay those of the first.
void keyQueue::inputOp(event::Tag tag, handler& h, int area, image::Rectangle bounds,
                       const f32::Affine2D& t) {
  h.key.visible = true;
  if (h.key.orderPlusOne == 0) {
    // Stored as place plus one so that 0 can mean "not in the orders": the first tag gets 1 and
    // sits at index 0.
    h.key.orderPlusOne = static_cast<int>(order_.size()) + 1;
    order_.push_back(tag);
    dirOrder_.push_back({tag, 0, area, bounds});
  }
  h.key.trans = t;
}

// Drops a focus whose handler is gone, not focusable or not visible, then rebuilds the directional
// order from this frame's entries.
void keyQueue::Frame(handlerMap& handlers, keyState& st, eventList& events) {
  if (!st.focus.Empty()) {
    auto it = handlers.find(st.focus);
    if (it == handlers.end() || !it->second.filter.focusable || !it->second.key.visible) {
      // A widget that tracks its focus must hear that it lost it; one whose
      // handler is gone has left the frame and starts afresh when it returns.
      if (it != handlers.end()) events.push_back({key::FocusEvent{false}, st.focus});
      // Cleared only after the event is queued, since the event is addressed to the old focus.
      st.focus = {};
      st.state = TextInputClose;
    }
  }
  updateFocusLayout(handlers);
}

// A stable insertion sort: the orders are nearly sorted already (recorded
// in reading order), and it needs no buffer, so a frame allocates nothing.
template <typename Less>
void stableSort(std::vector<dirFocusEntry>::iterator first, std::vector<dirFocusEntry>::iterator last,
                Less less) {
  // An empty range must leave here, as first + 1 would lie past its end.
  if (first == last) return;
  for (auto i = first + 1; i != last; ++i) {
    // Only a strictly smaller entry moves, so equal ones keep their order.
    if (!less(*i, *(i - 1))) continue;
    // Lifting the entry out leaves a hole that travels left. The first shift needs no test,
    // because the comparison above already showed that the left neighbour is larger.
    dirFocusEntry v = std::move(*i);
    auto j = i;
    do {
      *j = std::move(*(j - 1));
      --j;
    } while (j != first && less(v, *(j - 1)));
    *j = std::move(v);
  }
}

// Sorts by top edge, cuts the list into rows, sorts each row by left edge and tells the handlers
// their new index. The first sort must come before the cutting, which looks only at neighbours.
void keyQueue::updateFocusLayout(handlerMap& handlers) {
  stableSort(dirOrder_.begin(), dirOrder_.end(),
             [](const dirFocusEntry& a, const dirFocusEntry& b) { return a.bounds.Min.Y < b.bounds.Min.Y; });
  int row = 0;
  for (size_t i = 0; i < dirOrder_.size();) {
    // The row's topmost entry alone sets the limit: an entry joins if its middle is not below that
    // bottom. With a first entry from 0 to 20, one from 5 to 30 (middle 17) joins, while one from
    // 15 to 35 (middle 25) starts the next row.
    int bottom = dirOrder_[i].bounds.Max.Y;
    size_t end = i + 1;
    while (end < dirOrder_.size() &&
           (dirOrder_[end].bounds.Min.Y + dirOrder_[end].bounds.Max.Y) / 2 <= bottom)
      end++;
    stableSort(
        dirOrder_.begin() + static_cast<ptrdiff_t>(i), dirOrder_.begin() + static_cast<ptrdiff_t>(end),
        [](const dirFocusEntry& a, const dirFocusEntry& b) { return a.bounds.Min.X < b.bounds.Min.X; });
    for (size_t k = i; k < end; k++) dirOrder_[k].row = row;
    row++;
    i = end;
  }
  // MoveFocus and entryFor find an entry through this index, so it must be rewritten after the
  // sorting.
  for (size_t i = 0; i < dirOrder_.size(); i++) {
    auto it = handlers.find(dirOrder_[i].tag);
    if (it != handlers.end()) it->second.key.dirOrder = static_cast<int>(i);
  }
}

void keyQueue::Focus(handlerMap& handlers, keyState& st, event::Tag tag, eventList& events) {
  (void)handlers;
  // Asking for the current focus again sends no events and keeps the text-input state and content.
  if (tag == st.focus) return;
  // The old focus hears of its loss before the new one hears of its gain. An empty tag only takes
  // the focus away.
  if (!st.focus.Empty()) events.push_back({key::FocusEvent{false}, st.focus});
  st.focus = tag;
  if (!tag.Empty()) events.push_back({key::FocusEvent{true}, tag});
  // A request to keep the text input does not outlast a change of focus; other states carry over
  // to a non-empty tag.
  if (tag.Empty() || st.state == TextInputKeep) st.state = TextInputClose;
  st.content = {};
}

void keyQueue::MoveFocus(handlerMap& handlers, key::FocusDirection dir, keyState& st, eventList& events) {
  if (dirOrder_.empty()) return;
  int o = 0;
  int place = -1;  // the focus's place in the tab order
  if (!st.focus.Empty()) {
    auto it = handlers.find(st.focus);
    if (it != handlers.end()) {
      o = std::clamp(it->second.key.dirOrder, 0, static_cast<int>(dirOrder_.size()) - 1);
      // A handler outside the orders has 0 here, which gives -1 and counts as no focus.
      place = it->second.key.orderPlusOne - 1;
    }
  }
  const bool focused = place >= 0;
  const dirFocusEntry& f = dirOrder_[static_cast<size_t>(o)];
  const int n = static_cast<int>(dirOrder_.size());
  switch (dir) {
    case key::FocusForward:
    case key::FocusBackward: {
      int len = static_cast<int>(order_.size());
      if (len == 0) return;
      // Without a focus, forward starts at the first tag and backward at the last, which -1 wraps
      // to.
      int next = dir == key::FocusForward ? (focused ? place + 1 : 0) : (focused ? place - 1 : -1);
      // In C++ the remainder of a negative number is not positive, so len is added: for 3 tags, -1
      // gives -1, then 2.
      next = ((next % len) + len) % len;
      Focus(handlers, st, order_[static_cast<size_t>(next)], events);
      return;
    }
    case key::FocusRight:
    case key::FocusLeft: {
      int c = focused ? (dir == key::FocusRight ? o + 1 : o - 1) : o;
      if (c < 0 || c >= n) return;
      const auto& cand = dirOrder_[static_cast<size_t>(c)];
      // Left and right stop at the end of a row instead of wrapping into the next one.
      if (focused && cand.row != f.row) return;
      Focus(handlers, st, cand.tag, events);
      return;
    }
    case key::FocusUp:
    case key::FocusDown: {
      int d = dir == key::FocusUp ? -1 : 1;
      int target = focused ? f.row + d : 0;
      int fx = (f.bounds.Min.X + f.bounds.Max.X) / 2;
      int best = kFarAway;
      event::Tag cand;
      // Walks through the rest of the current row, which matches neither branch, and then along
      // the target row while the centres come no farther from fx. With fx = 50 and centres 10, 40,
      // 90 going down, the distances 40, 10, 40 pick the second. In the outermost row nothing
      // matches and the focus stays.
      for (int i = o; i >= 0 && i < n; i += d) {
        const auto& e = dirOrder_[static_cast<size_t>(i)];
        if (e.row == target) {
          int dist = std::abs((e.bounds.Min.X + e.bounds.Max.X) / 2 - fx);
          if (dist > best) break;
          best = dist;
          cand = e.tag;
        } else if (e.row == target + d) {
          break;
        }
      }
      if (!cand.Empty()) Focus(handlers, st, cand, events);
      return;
    }
  }
}

// Returns null unless the stored index still leads to an entry with this very tag. The pointer
// refers into dirOrder_, so it holds only until that list is sorted or grown.
const dirFocusEntry* keyQueue::entryFor(const handlerMap& handlers, event::Tag tag) const {
  if (tag.Empty()) return nullptr;
  auto it = handlers.find(tag);
  if (it == handlers.end() || it->second.key.orderPlusOne == 0) return nullptr;
  int i = it->second.key.dirOrder;
  if (i < 0 || static_cast<size_t>(i) >= dirOrder_.size() || dirOrder_[static_cast<size_t>(i)].tag != tag) {
    return nullptr;
  }
  return &dirOrder_[static_cast<size_t>(i)];
}

// The flag tells whether the hint differs from the one remembered by an earlier call, so asking
// twice reports a change once. Without a focused handler the remembered hint is left alone.
std::pair<key::InputHint, bool> keyQueue::InputHint(const handlerMap& handlers, const keyState& st) {
  if (st.focus.Empty()) return {key::HintAny, false};
  auto it = handlers.find(st.focus);
  if (it == handlers.end()) return {key::HintAny, false};
  auto old = hint_;
  hint_ = it->second.key.hint;
  return {hint_, hint_ != old};
}

}  // namespace ruvo::input::detail
