/*
 * Turns window events into per-tag events and keeps the state they lead to. A queued event is
 * applied to a copy of the last state; its results join waiting_, and the new state becomes a
 * change of its own. Event hands results out in order, and taking one moves change 0 forward, so
 * state() trails lastState() while events wait. execute applies a command at change 0 and replays
 * the raw events behind it, or defers it to Frame. Frame drops unread events, rereads the op list,
 * forgets unused handlers, then runs deferred commands and replays. next_ and events_ are shared
 * scratch.
 */
#include "ruvo/io/input/router.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/log.h"
#include "ruvo/internal/fatal/fatal.h"

namespace ruvo::input {

namespace iops = internal::ops;
using detail::eventList;
using detail::inputState;
using detail::stateChange;
using internal::fatal::Fatal;

namespace {

// Save slots past this many mean a corrupted list, not a real frame.
constexpr size_t kMaxSaveSlots = 1 << 16;

// Joins several lambdas into one callable for std::visit, where overload resolution picks the
// lambda for the variant's current type. A generic lambda serves as the fallback, since an exact
// match is preferred to a template.
template <class... F>
struct overloaded : F... {
  using F::operator()...;
};
template <class... F>
overloaded(F...) -> overloaded<F...>;

// These events are matched by the filter's focusable flag and not by its pointer part. key::Event
// is deliberately not among them: it carries no tag and is matched by keyFilterMatch.
bool isFocusEvent(const event::Event& e) {
  return std::holds_alternative<key::FocusEvent>(e) || std::holds_alternative<key::EditEvent>(e) ||
         std::holds_alternative<key::SnippetEvent>(e) || std::holds_alternative<key::SelectionEvent>(e);
}

// An empty Focus in the filter accepts any focus. The modifiers must include all of Required and
// nothing beyond Required and Optional: with Ctrl required and Shift optional, Ctrl and Ctrl+Shift
// match, while Shift alone or Ctrl+Alt do not.
bool keyFilterMatch(event::Tag focus, const key::Filter& f, const key::Event& e, bool system) {
  if (!f.Focus.Empty() && f.Focus != focus) return false;
  // A filter without a name takes any key, except for a system event, which is matched only by a
  // filter that has its exact name.
  if ((!f.Name.empty() || system) && f.Name != e.Name) return false;
  if (!e.Modifiers.Contain(f.Required)) return false;
  return (e.Modifiers & ~(f.Required | f.Optional)).v == 0;
}

bool contains(const std::vector<event::Tag>& l, event::Tag t) {
  return std::find(l.begin(), l.end(), t) != l.end();
}

// A range may run backwards, with Start after End; the bounds tests need it in ascending order.
key::Range normalised(key::Range r) {
  if (r.Start > r.End) std::swap(r.Start, r.End);
  return r;
}

// Returned by reference while there are no changes yet. It is static, so the reference stays
// valid, and const, so that no caller can write into the shared empty state.
const inputState& zeroState() {
  static const inputState z;
  return z;
}

}  // namespace

std::string String(TextInputState s) {
  switch (s) {
    case TextInputKeep:
      return "Keep";
    case TextInputClose:
      return "Close";
    case TextInputOpen:
      return "Open";
  }
  // Reached for a value outside the three names, which is printed by number, for example
  // TextInputState(7).
  return fmt::format("TextInputState({})", static_cast<int>(s));
}

// ---- Source ----

std::optional<event::Event> Source::Event(std::span<const event::Filter> filters) const {
  // A source that is not enabled answers as if nothing were waiting, and the filters do not reach
  // the router, so asking leaves no trace there.
  if (!Enabled()) return std::nullopt;
  return r_->Event(filters);
}

bool Source::Focused(event::Tag tag) const { return Enabled() && r_->Focused(tag); }

bool Source::FocusShown(event::Tag tag) const { return Enabled() && r_->FocusShown(tag); }

void Source::Execute(const Command& c) const {
  // A command given through a source that is not enabled is dropped without notice.
  if (Enabled()) r_->execute(c);
}

// ---- filters ----

namespace detail {

// Only the first n_ strings are live. Those behind them are spare storage from earlier use and
// must not be compared.
bool strList::contains(std::string_view s) const {
  for (size_t i = 0; i < n_; i++) {
    if (v_[i] == s) return true;
  }
  return false;
}

// Keeps the list free of duplicates. A spare string behind the live ones is overwritten by assign,
// which can reuse its buffer, before the vector is made to grow.
void strList::add(std::string_view s) {
  if (contains(s)) return;
  if (n_ < v_.size()) {
    v_[n_].assign(s);
  } else {
    v_.emplace_back(s);
  }
  n_++;
}

const mimeLists pointerFilter::kNoMimes;

// Allocates the lists on first use. Code that reads mimes_ directly has to allow for null, as
// clear does.
mimeLists& pointerFilter::mimes() {
  if (!mimes_) mimes_ = std::make_unique<mimeLists>();
  return *mimes_;
}

// The other filter must have its lists, as its pointer is followed without a check. Types already
// present are not added twice.
void pointerFilter::mergeMimes(const pointerFilter& o) {
  auto& m = mimes();
  for (size_t i = 0; i < o.mimes_->source.size(); i++) m.source.add(o.mimes_->source[i]);
  for (size_t i = 0; i < o.mimes_->target.size(); i++) m.target.add(o.mimes_->target[i]);
}

// Pointer events match by kind. Initiate and cancel go to any filter with transfer types, a
// request to one that offers the type as a source, and data to one that accepts it as a target.
// Focus and key events give false here, so callers sort those out first.
bool pointerFilter::Matches(const event::Event& e) const {
  return std::visit(
      overloaded{
          [this](const pointer::Event& p) { return MatchesKind(p.Kind); },
          [this](const transfer::InitiateEvent&) { return hasMimes(); },
          [this](const transfer::CancelEvent&) { return hasMimes(); },
          [this](const transfer::RequestEvent& r) { return sourceMimes().contains(r.Type); },
          [this](const transfer::DataEvent& d) { return targetMimes().contains(d.Type); },
          [](const auto&) { return false; },
      },
      e);
}

// Splits a scroll into what is left over (first) and what this range takes (second), axis by axis.
// With a range of -50 to 50, 80 gives 30 left and 50 taken, and -1200 gives -1150 left and -50
// taken. A range of 0 to 0 takes nothing.
std::pair<f32::Point, f32::Point> pointerFilter::clampScroll(f32::Point scroll) const {
  auto clamp = [](float v, pointer::ScrollRange r) -> std::pair<float, float> {
    float lo = static_cast<float>(r.Min), hi = static_cast<float>(r.Max);
    if (v > hi) return {v - hi, hi};
    if (v < lo) return {v - lo, lo};
    return {0, v};
  };
  auto [lx, tx] = clamp(scroll.X, scrollX);
  auto [ly, ty] = clamp(scroll.Y, scrollY);
  return {{lx, ly}, {tx, ty}};
}

void pointerFilter::clear() {
  kinds = {};
  scrollX = scrollY = {};
  // The lists are emptied but kept allocated for reuse, so a set mimes_ does not mean that there
  // are any types.
  if (mimes_) {
    mimes_->source.clear();
    mimes_->target.clear();
  }
}

}  // namespace detail

// ---- handlers by tag ----

namespace detail {

// Rebuilds the hash index from entries_. slots must be a power of two, because slots - 1 serves as
// the mask, and larger than the number of entries, or the probe for a free slot would not end.
void handlerMap::reindex(size_t slots) {
  index_.assign(slots, slot{});
  const size_t mask = slots - 1;
  for (size_t i = 0; i < entries_.size(); i++) {
    size_t s = slotOf(entries_[i]->first);
    while (index_[s].pos >= 0) s = (s + 1) & mask;
    index_[s] = {entries_[i]->first, static_cast<int32_t>(i)};
  }
}

// Adds a handler for a tag that must not be there yet: no look-up is done, and a second entry for
// the same tag would be hidden behind the first.
std::pair<handler&, bool> handlerMap::insert(event::Tag t) {
  // Keeps the index at most half full, so probe runs stay short and find a free slot. 16 slots
  // hold 8 entries; the ninth makes 18 > 16 and doubles the index to 32.
  if ((entries_.size() + 1) * 2 > index_.size()) reindex(std::max<size_t>(16, index_.size() * 2));
  // Each entry has its own allocation, so a handler's address does not change when the vector
  // grows or entries change places. The lists of seen tags rely on this.
  entries_.push_back(std::make_unique<value_type>(t, handler{}));
  const size_t mask = index_.size() - 1;
  size_t s = slotOf(t);
  while (index_[s].pos >= 0) s = (s + 1) & mask;
  index_[s] = {t, static_cast<int32_t>(entries_.size() - 1)};
  return {entries_.back()->second, true};
}

// Removes an entry in constant time on average by moving the last one into its place. The order of
// entries_ changes, and the returned iterator points at the moved entry, which a loop has not
// visited yet.
handlerMap::iterator handlerMap::erase(iterator it) {
  const auto pos = static_cast<int32_t>(it.raw() - entries_.begin());
  const size_t mask = index_.size() - 1;
  // Free the entry's slot, shifting back the probe run after it so that
  // every remaining tag is still found from its home slot.
  size_t hole = slotOf(entries_[static_cast<size_t>(pos)]->first);
  while (index_[hole].pos != pos) hole = (hole + 1) & mask;
  for (size_t s = (hole + 1) & mask; index_[s].pos >= 0; s = (s + 1) & mask) {
    // Distances are taken through the mask, so runs that wrap past the end work too. With the hole
    // at 5 and s at 7, a home of 6 gives 1 against 2 and the tag stays, as moving it before its
    // home would lose it. A home of 5 gives 2 against 2 and it moves.
    size_t home = slotOf(index_[s].tag);
    // Movable into the hole when its home is not in (hole, s].
    if (((s - home) & mask) >= ((s - hole) & mask)) {
      index_[hole] = index_[s];
      hole = s;
    }
  }
  index_[hole] = slot{};
  // The last entry takes the erased one's place.
  const auto last = static_cast<int32_t>(entries_.size() - 1);
  // Skipped when the erased entry is itself the last: its slot is already freed, and the search
  // below would not end. Otherwise the slot must be found before the entry is moved, since the tag
  // is read from it.
  if (pos != last) {
    size_t s = slotOf(entries_[static_cast<size_t>(last)]->first);
    while (index_[s].pos != last) s = (s + 1) & mask;
    index_[s].pos = pos;
    entries_[static_cast<size_t>(pos)] = std::move(entries_[static_cast<size_t>(last)]);
  }
  entries_.pop_back();
  return iterator(entries_.begin() + pos);
}

}  // namespace detail

// ---- asking for events ----

detail::handler& Router::stateFor(event::Tag tag) {
  // Finds or creates the handler for a tag. Event leaves out filters with an empty target before
  // coming here; an empty tag that still arrives stops the program.
  if (tag.Empty()) Fatal("internal error: nil tag");
  auto [h, made] = handlers_.get(tag);
  // Events may already wait for a tag that had no handler.
  if (made) pendingStale_ = true;
  // Marks the handler as used, which saves it from the sweep in the next Frame.
  markActive(h);
  return h;
}

// Looks the tag up and notes its handler at place i of a list of seen tags.
detail::handler& Router::lookUp(std::vector<seenInput>& seen, size_t i, const event::Tag& tag) {
  auto& h = stateFor(tag);
  // i is meant to be at most the list's size: past the end the entry is appended, wherever i
  // points. The list keeps a plain pointer to the handler, valid until that handler is erased.
  if (i < seen.size()) {
    seen[i] = {tag, &h};
  } else {
    seen.push_back({tag, &h});
  }
  return h;
}

// Gives the head of the handler's chain by reference, so that take can move it. A head from an
// older generation is reset to -1 here, on first use, which spares chainPending a pass over all
// handlers.
int32_t& Router::firstPending(detail::handler& h) {
  if (h.pendingGen != pendingGen_) {
    h.pendingGen = pendingGen_;
    h.firstPending = -1;
  }
  return h.firstPending;
}

// Links the waiting events into one chain per tag, plus one for key events, which have no tag.
// nextPending_ holds the index of the next event, -1 at the end. Tags a, b, a give a the chain 0,
// 2 and b the chain 1. Does nothing until something sets pendingStale_.
void Router::chainPending() {
  if (!pendingStale_) return;
  pendingStale_ = false;
  if (++pendingGen_ == 0) {
    // Wrapped: no handler may keep a chain that looks current.
    for (auto& [tag, h] : handlers_) h.pendingGen = 0;
    pendingGen_ = 1;
  }
  keyPending_ = -1;
  nextPending_.assign(waiting_.size(), -1);
  // From the back, so that each chain's head ends at its first event.
  for (size_t i = waiting_.size(); i-- > 0;) {
    const auto& te = waiting_[i];
    if (te.taken) continue;
    int32_t* head = nullptr;
    if (std::holds_alternative<key::Event>(te.event)) {
      head = &keyPending_;
    } else if (!te.tag.Empty()) {
      // An event whose tag has no handler stays out of the chains. When stateFor creates that
      // handler it marks the chains stale, so the event is linked then.
      auto it = handlers_.find(te.tag);
      if (it != handlers_.end()) head = &firstPending(it->second);
    }
    if (head == nullptr) continue;
    nextPending_[i] = *head;
    *head = static_cast<int32_t>(i);
  }
}

// Binary search for the first change whose end lies past pos; the ends do not decrease. With ends
// 2, 2 and 5, position 1 belongs to change 0 and position 2 to change 2. A position past all ends
// gives nchanges_.
size_t Router::changeAt(size_t pos) const {
  size_t lo = 0, hi = nchanges_;
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    if (pos < changes_[mid]->end) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return lo;
}

// The state as far as handlers have read: change 0 moves forward when take hands out an event of a
// later change.
const inputState& Router::state() const { return nchanges_ == 0 ? zeroState() : changes_[0]->state; }

// The state after everything queued so far, read or not. New raw events build on this one.
const inputState& Router::lastState() const {
  return nchanges_ == 0 ? zeroState() : changes_[nchanges_ - 1]->state;
}

bool Router::Focused(event::Tag tag) const { return !tag.Empty() && state().key.focus == tag; }

// The shown flag is set by MoveFocus and cleared by a pointer press, so focus given by a press is
// not shown.
bool Router::FocusShown(event::Tag tag) const { return Focused(tag) && state().key.shown; }

// Answers one question of a handler: collects the filters by tag, merges them into the handlers,
// greets new receivers, then looks for the first waiting event that matches. Callers ask again
// until they get nullopt, and that last answer is recorded because it decides whether later
// commands must wait.
std::optional<event::Event> Router::Event(std::span<const event::Filter> filters) {
  // A single pointer filter with a target takes the shorter path, which must keep to the same
  // steps as the general one below.
  if (filters.size() == 1) {
    const auto* p = std::get_if<pointer::Filter>(&filters[0]);
    if (p != nullptr && !p->Target.Empty()) return pointerEvent(*p);
  }
  nscratch_ = 0;
  scratchKey_.clear();
  // Finds or adds the scratch filter of a tag. The list may grow on the next call, so the returned
  // reference is good only for immediate use.
  auto entry = [this](const event::Tag& t) -> detail::filter& {
    for (size_t i = 0; i < nscratch_; i++) {
      if (scratchFilters_[i].tag == t) return scratchFilters_[i].f;
    }
    if (nscratch_ == scratchFilters_.size()) scratchFilters_.emplace_back();
    auto& e = scratchFilters_[nscratch_++];
    e.tag = t;
    // The slot may hold the filter of an earlier question.
    e.f.clear();
    return e.f;
  };
  for (const auto& f : filters) {
    std::visit(overloaded{
                   [this](const key::Filter& k) { scratchKey_.push_back(k); },
                   [&entry](const key::FocusFilter& k) {
                     if (!k.Target.Empty()) entry(k.Target).focusable = true;
                   },
                   [&entry](const pointer::Filter& p) {
                     if (!p.Target.Empty()) entry(p.Target).pointer.Add(p);
                   },
                   [&entry](const transfer::SourceFilter& s) {
                     if (!s.Target.Empty()) entry(s.Target).pointer.AddSource(s.Type);
                   },
                   [&entry](const transfer::TargetFilter& t) {
                     if (!t.Target.Empty()) entry(t.Target).pointer.AddTarget(t.Type);
                   },
               },
               f);
  }
  // One look-up per tag: handlers stay where they are until the next frame.
  for (size_t i = 0; i < nscratch_; i++) {
    auto& e = scratchFilters_[i];
    e.h = &askedHandler(e.tag);
    // filter takes effect for events queued from now on; nextFilter becomes filter at the next
    // Frame. Without the second merge the interest would end with this frame.
    e.h->filter.Merge(e.f);
    e.h->nextFilter.Merge(e.f);
  }
  auto handlerOf = [this](event::Tag t) -> detail::handler& {
    for (size_t i = 0; i < nscratch_; i++) {
      if (scratchFilters_[i].tag == t) return *scratchFilters_[i].h;
    }
    Fatal("internal error: filter tag without a handler");
  };
  // Key filters are kept as a set: a widget asks with the same ones until
  // it is answered nothing.
  for (const auto& k : scratchKey_) {
    if (std::find(keyFilter_.begin(), keyFilter_.end(), k) == keyFilter_.end()) keyFilter_.push_back(k);
    if (std::find(keyNextFilter_.begin(), keyNextFilter_.end(), k) == keyNextFilter_.end()) {
      keyNextFilter_.push_back(k);
    }
  }
  // A new receiver starts from a clean focus and pointer state.
  for (const auto& f : filters) {
    if (const auto* ff = std::get_if<key::FocusFilter>(&f); ff != nullptr && !ff->Target.Empty()) {
      auto& h = handlerOf(ff->Target);
      if (!h.key.reset) {
        // Set before returning, so that the next call gets past this greeting. The return cuts the
        // call short: the other filters are merged by now, but their greetings wait for the
        // following calls.
        h.key.reset = true;
        return key::FocusEvent{false};
      }
    } else if (const auto* pf = std::get_if<pointer::Filter>(&f); pf != nullptr && !pf->Target.Empty()) {
      auto& h = handlerOf(pf->Target);
      if (!h.pointer.setup) {
        h.pointer.setup = true;
        // The setup flag is set even when Cancel is not asked for; in that case the search just
        // goes on.
        if (h.filter.pointer.MatchesKind(pointer::Cancel)) return pointer::Event{.Kind = pointer::Cancel};
      }
    }
  }
  // The first match in the order the events were made: the asking tags'
  // chains (and the key events' when asked) walked together.
  chainPending();
  // While a command is deferred, only the events of change 0 are handed out. Later ones were
  // worked out without that command and are made anew by the replay in Frame.
  const size_t limit = nchanges_ == 0 ? 0 : changes_[deferring_ ? 0 : nchanges_ - 1]->end;
  int32_t keyNext = scratchKey_.empty() ? -1 : keyPending_;
  // These are walking positions, separate from the chains' heads: passing over an event that does
  // not match must not lose it for the next question.
  for (size_t s = 0; s < nscratch_; s++) scratchFilters_[s].next = firstPending(*scratchFilters_[s].h);
  for (;;) {
    // Picks the lowest position among the chains, so events come out in the order they were made.
    // Chains 0, 3 and 1 are visited as 0, 1, 3.
    int32_t pos = keyNext;
    taggedFilter* from = nullptr;
    for (size_t s = 0; s < nscratch_; s++) {
      auto& e = scratchFilters_[s];
      if (e.next >= 0 && (pos < 0 || e.next < pos)) {
        pos = e.next;
        from = &e;
      }
    }
    // Positions only rise, so the first one past the limit ends the search, as does the end of all
    // chains.
    if (pos < 0 || static_cast<size_t>(pos) >= limit) break;
    const auto upos = static_cast<size_t>(pos);
    if (from != nullptr) {
      from->next = nextPending_[upos];
    } else {
      keyNext = nextPending_[upos];
    }
    auto& te = waiting_[upos];
    // An event taken from the middle of a chain stays linked, so the walk can still come across
    // it.
    if (te.taken) continue;
    bool match = false;
    if (from == nullptr) {
      const auto& ke = std::get<key::Event>(te.event);
      // The focus is taken from the change that made the key event, not from the current state, so
      // a key typed before a focus change is judged by the old focus.
      const auto focus = changes_[changeAt(upos)]->state.key.focus;
      match = std::any_of(scratchKey_.begin(), scratchKey_.end(),
                          [&](const key::Filter& k) { return keyFilterMatch(focus, k, ke, false); });
    } else {
      match = isFocusEvent(te.event) ? from->f.focusable : from->f.pointer.Matches(te.event);
    }
    if (!match) continue;
    return take(upos, from == nullptr ? keyPending_ : firstPending(*from->h));
  }
  // These filters have now been answered with nothing in this frame. mustDefer reads this record,
  // so it must be written on this path and not when an event is returned.
  for (size_t s = 0; s < nscratch_; s++) scratchFilters_[s].h->processedFilter.Merge(scratchFilters_[s].f);
  return std::nullopt;
}

// Event with one pointer filter, the question of every gesture: the same
// steps with one tag, one chain and no key filters.
std::optional<event::Event> Router::pointerEvent(const pointer::Filter& p) {
  detail::filter f;
  f.pointer.Add(p);
  auto& h = askedHandler(p.Target);
  h.filter.Merge(f);
  h.nextFilter.Merge(f);
  if (!h.pointer.setup) {
    h.pointer.setup = true;
    if (h.filter.pointer.MatchesKind(pointer::Cancel)) return pointer::Event{.Kind = pointer::Cancel};
  }
  chainPending();
  const size_t limit = nchanges_ == 0 ? 0 : changes_[deferring_ ? 0 : nchanges_ - 1]->end;
  for (int32_t pos = firstPending(h); pos >= 0 && static_cast<size_t>(pos) < limit;
       pos = nextPending_[static_cast<size_t>(pos)]) {
    const auto upos = static_cast<size_t>(pos);
    const auto& te = waiting_[upos];
    // Only pointer filters were added to f, so its focusable flag keeps its default, and the
    // pointer part decides about the rest.
    if (te.taken || (isFocusEvent(te.event) ? !f.focusable : !f.pointer.Matches(te.event))) continue;
    return take(upos, firstPending(h));
  }
  h.processedFilter.Merge(f);
  return std::nullopt;
}

// Hands out the waiting event at pos; head is the first of its chain,
// which moves past it.
std::optional<event::Event> Router::take(size_t pos, int32_t& head) {
  // The head moves only when its own event is taken. One taken further along is recognised by its
  // taken flag instead.
  if (head == static_cast<int32_t>(pos)) head = nextPending_[pos];
  auto& te = waiting_[pos];
  std::optional<event::Event> out(std::move(te.event));
  te.taken = true;
  // The handler has now seen this event, so the state it belongs to becomes the current one, along
  // with the states before it.
  collapseState(changeAt(pos));
  return out;
}

// Change 0 takes the state of change i and the events of changes 1 to i.
void Router::collapseState(size_t i) {
  if (i == 0 || i >= nchanges_) return;
  // Swapped and not copied: slot i is dropped below, and the old state's storage goes with it for
  // reuse.
  std::swap(changes_[0]->state, changes_[i]->state);
  // Unread events of the merged changes are not lost: they count as change 0's from here on and
  // can still be handed out.
  changes_[0]->end = changes_[i]->end;
  // Move the dropped slots behind the live ones, keeping their storage.
  std::rotate(changes_.begin() + 1, changes_.begin() + static_cast<ptrdiff_t>(i) + 1,
              changes_.begin() + static_cast<ptrdiff_t>(nchanges_));
  // With four live changes 0 to 3 and i = 2, the rotation gives 0, 3, 1, 2 and two stay live.
  nchanges_ -= i;
}

// ---- raw events ----

stateChange& Router::appendChange() {
  // Reuses a spare slot where there is one. The state in a reused slot is the old one, so the
  // caller has to set it.
  if (nchanges_ == changes_.size()) changes_.push_back(std::make_unique<stateChange>());
  auto& c = *changes_[nchanges_++];
  c.event.reset();
  c.system = false;
  c.end = waiting_.size();
  return c;
}

// Records the outcome of an event or a command and empties the list of events. A raw event that
// reached someone gets a change of its own, so it can be replayed. A command, or an event without
// a receiver, is folded into the last change and leaves nothing to replay.
void Router::changeState(const event::Event* raw, bool system, const inputState& st, eventList& events) {
  pendingStale_ = true;
  for (auto& te : events) {
    auto* d = std::get_if<transfer::DataEvent>(&te.event);
    if (d == nullptr) continue;
    std::shared_ptr<transfer::ReadCloser> s = d->Open ? d->Open() : nullptr;
    // An Open that hands out the same stream again keeps one entry.
    size_t idx = transfers_.size();
    // Receivers of the same data may get the same stream. One entry means that the first to open
    // it takes it and that Frame does not close it twice. Null streams are not compared.
    for (size_t k = 0; k < transfers_.size(); k++) {
      if (transfers_[k] != nullptr && transfers_[k] == s) idx = k;
    }
    if (idx == transfers_.size()) transfers_.push_back(s);
    d->Open = [this, idx]() {
      // The first Open takes the stream and leaves null in its place, so the handler owns it, and
      // Frame closes just those that nobody took.
      return idx < transfers_.size() ? std::exchange(transfers_[idx], nullptr) : nullptr;
    };
  }
  // Change 0 is the base without a raw event; collectReplay starts after it.
  if (nchanges_ == 0) appendChange();
  if (raw != nullptr && !events.empty()) {
    auto& c = appendChange();
    c.event = *raw;
    c.system = system;
    // The raw event keeps the window's own Open: a replay, after the frame
    // has closed this round's streams, opens the data again.
    c.state = st;
    for (auto& e : events) waiting_.push_back(std::move(e));
    c.end = waiting_.size();
  } else {
    auto& c = *changes_[nchanges_ - 1];
    if (&c.state != &st) c.state = st;
    for (auto& e : events) waiting_.push_back(std::move(e));
    c.end = waiting_.size();
  }
  events.clear();
}

// Applies one raw event to a copy of the last state and collects the events it makes. The result
// tells whether any were made, which the window learns for system events.
bool Router::processEvent(const event::Event& e, bool system) {
  next_ = lastState();
  events_.clear();
  std::visit(overloaded{
                 [&](const transfer::DataEvent& d) {
                   for (const auto& t : next_.clipboard.receivers) events_.push_back({d, t});
                   // A request for clipboard data is served once; a tag that wants more has to ask
                   // again.
                   next_.clipboard.receivers.clear();
                 },
                 [&](const key::FocusEvent& f) {
                   if (!next_.key.focus.Empty()) events_.push_back({f, next_.key.focus});
                 },
                 [&](const key::EditEvent& f) {
                   if (!next_.key.focus.Empty()) events_.push_back({f, next_.key.focus});
                 },
                 [&](const key::SelectionEvent& f) {
                   if (!next_.key.focus.Empty()) events_.push_back({f, next_.key.focus});
                 },
                 [&](const key::SnippetEvent& f) {
                   key::SnippetEvent w = f;
                   key::Range r = normalised(f.Range);
                   key::Range sn = next_.key.content.Snippet.Range;
                   key::Range ns = normalised(sn);
                   auto in = [&ns](int v) { return v >= ns.Start && v < ns.End; };
                   // Widens a request that begins or ends inside the current snippet to cover
                   // both. With a snippet of 10 to 20, asking for 15 to 30 becomes 10 to 30.
                   // Asking for 20 to 30 stays as it is, since End is exclusive.
                   if (in(r.Start) || in(r.End)) {
                     if (sn.Start < w.Range.Start) w.Range.Start = sn.Start;
                     if (sn.End > w.Range.End) w.Range.End = sn.End;
                   }
                   if (!next_.key.focus.Empty()) events_.push_back({w, next_.key.focus});
                 },
                 [&](const pointer::Event& p) {
                   if (p.Kind == pointer::Press) next_.key.shown = false;
                   pointer_.Push(handlers_, next_.pointer, p, events_);
                 },
                 [&](const key::Event& k) {
                   for (const auto& f : keyFilter_) {
                     if (keyFilterMatch(next_.key.focus, f, k, system)) {
                       // Added once, however many filters match, and with an empty tag: Event
                       // decides which asker gets it. A key that no filter wants is dropped here.
                       events_.push_back({k, {}});
                       break;
                     }
                   }
                 },
                 // What the router hands to handlers and never takes from a
                 // window (the transfer's initiate, request and cancel).
                 [&](const auto&) {
                   base::log::Debug("ruvo: event not routed, dropped", {{"variant", int(e.index())}});
                 },
             },
             e);
  // Read before changeState, which clears the list.
  const bool matched = !events_.empty();
  changeState(&e, system, next_, events_);
  return matched;
}

void Router::Queue(const event::Event& e) { processEvent(e, false); }

bool Router::Queue(const SystemEvent& e) { return processEvent(e.Event, true); }

// ---- commands ----

bool Router::mustDefer(const eventList& events) const {
  // True when a receiver of one of these events has already been answered with nothing for such an
  // event in this frame. It may not ask again before the next Frame, which clears unread events,
  // so the event would be lost.
  for (const auto& te : events) {
    auto it = handlers_.find(te.tag);
    if (it == handlers_.end()) continue;
    const auto& pf = it->second.processedFilter;
    if (isFocusEvent(te.event) ? pf.focusable : pf.pointer.Matches(te.event)) return true;
  }
  return false;
}

// Lists the raw events that led past change 0, in order, each with its system flag.
void Router::collectReplay(std::vector<std::pair<event::Event, bool>>& out) {
  out.clear();
  for (size_t i = 1; i < nchanges_; i++) {
    if (changes_[i]->event) out.emplace_back(*changes_[i]->event, changes_[i]->system);
  }
}

void Router::execute(const Command& c) {
  // Once one command waits, the later ones wait behind it, so that they run in the order given.
  if (deferring_) {
    commands_.push_back(c);
    return;
  }
  // Starts from the state the caller has read up to, not from the last one: the command takes
  // effect between the events already handed out and those still waiting.
  next_ = state();
  events_.clear();
  executeCommand(c, next_, events_);
  // When deferred, next_ and events_ are simply abandoned and the command runs again in Frame. The
  // wakeup and clipboard commands, which write to members directly, make no events and so are not
  // run twice.
  if (mustDefer(events_)) {
    deferring_ = true;
    commands_.push_back(c);
    return;
  }
  pendingStale_ = true;
  // Replay is itself a kind of queueing: take the raw events out first.
  std::vector<std::pair<event::Event, bool>> replay;
  std::swap(replay, replay_);
  collectReplay(replay);
  if (nchanges_ > 1) {
    // Events past change 0 were worked out without this command. They are thrown away, and the
    // replay below makes them again on top of the new state.
    waiting_.erase(waiting_.begin() + static_cast<ptrdiff_t>(changes_[0]->end), waiting_.end());
    nchanges_ = 1;
  }
  changeState(nullptr, false, next_, events_);
  for (const auto& [e, system] : replay) processEvent(e, system);
  // Hands the buffer back, so that its storage serves the next command.
  std::swap(replay, replay_);
}

void Router::writeClipboard(const clipboard::WriteCmd& c) {
  if (c.Data == nullptr) return;
  auto data = transfer::ReadAll(*c.Data);
  // Closed whether or not the read worked. After a failed read an earlier write still waiting for
  // the window is kept; a successful one replaces it.
  c.Data->Close();
  if (!data) return;
  clipWrite_.emplace(c.Type, std::move(*data));
}

void Router::executeCommand(const Command& c, inputState& st, eventList& events) {
  std::visit(
      overloaded{
          [&](const transfer::OfferCmd& o) { pointer_.offerData(handlers_, st.pointer, o, events); },
          [&](const key::FocusCmd& f) { key_.Focus(handlers_, st.key, f.Tag, events); },
          [&](const op::InvalidateCmd& inv) {
            // Keeps the earliest time asked for: requests for 5 s and then 3 s wake at 3 s, and so
            // does the reverse order.
            if (!wakeup_ || inv.At < wakeupTime_) {
              wakeup_ = true;
              wakeupTime_ = inv.At;
            }
          },
          [&](const key::SelectionCmd& s) {
            // A command from a tag that does not hold the focus is ignored, so an editor that has
            // lost it cannot overwrite the state of the one that has it.
            if (s.Tag.Empty() || s.Tag != st.key.focus) return;
            st.key.content.Selection.Range = s.Range;
            st.key.content.Selection.Caret = s.Caret;
          },
          [&](const key::SoftKeyboardCmd& s) { st.key.state = s.Show ? TextInputOpen : TextInputClose; },
          [&](const clipboard::WriteCmd& w) { writeClipboard(w); },
          [&](const key::SnippetCmd& s) {
            if (s.Tag.Empty() || s.Tag != st.key.focus) return;
            st.key.content.Snippet = s.Snippet;
          },
          [&](const clipboard::ReadCmd& r) {
            if (r.Tag.Empty()) return;
            if (!contains(st.clipboard.receivers, r.Tag)) st.clipboard.receivers.push_back(r.Tag);
            // Asked again even when the tag already waits: a read that found
            // nothing brings no event, and the tag would otherwise wait (and
            // its pastes be ignored) for good.
            clipRequested_ = true;
          },
          [&](const pointer::GrabCmd& g) { pointer_.grab(st.pointer, g, events); },
      },
      c);
}

// ---- frames ----

base::Result<void> Router::Frame(const op::Ops& ops) {
  // The order below matters: old events and marks go first, then the op list is read, unused
  // handlers are dropped, deferred commands run, raw events are replayed on top of them, and only
  // then are pointers and focus checked against the new areas.
  pendingStale_ = true;
  replay_.clear();
  // With commands waiting, the state stays where the handlers got to, and the raw events after it
  // are kept for replay. Otherwise the last state is adopted and unread events are dropped.
  if (deferring_) {
    collectReplay(replay_);
  } else if (nchanges_ > 1) {
    std::swap(changes_[0]->state, changes_[nchanges_ - 1]->state);
  }
  waiting_.clear();
  if (nchanges_ == 0) appendChange();
  nchanges_ = 1;
  changes_[0]->event.reset();
  changes_[0]->end = 0;

  // Streams that no handler opened are closed here, before the replay may open the data again.
  for (auto& s : transfers_) {
    if (s != nullptr) s->Close();
  }
  transfers_.clear();
  deferring_ = false;

  for (auto& [tag, h] : handlers_) {
    // What was asked since the previous frame becomes the active filter, and the list for the
    // coming frame starts empty. A handler that stops asking therefore loses its filter.
    std::swap(h.filter, h.nextFilter);
    h.nextFilter.clear();
    h.processedFilter.clear();
    h.pointer.areaPlusOne = 0;
    h.key.visible = false;
    h.key.orderPlusOne = 0;
    h.key.hint = key::HintAny;
  }
  std::swap(keyFilter_, keyNextFilter_);
  keyNextFilter_.clear();

  // An error is kept and returned at the end, so the frame is finished even with a faulty op list.
  auto result = collect(ops);

  // The sweep is needed only if some handler was neither asked for nor recorded since the last
  // frame.
  if (nactive_ < handlers_.size()) {
    for (auto it = handlers_.begin(); it != handlers_.end();) {
      if (it->second.active != activeMark_) {
        // No step forward here: the returned place holds the entry moved from the end, which still
        // has to be checked.
        it = handlers_.erase(it);
      } else {
        ++it;
      }
    }
    // These lists hold plain pointers to handlers, some of which may just have been erased.
    inputs_.clear();
    asks_.clear();
  }
  // Unmarks every handler at once. The marks left on the handlers are all
  // the old one, so a wrap cannot make them current.
  if (++activeMark_ == 0) activeMark_ = 1;
  nactive_ = 0;

  for (const auto& c : commands_) {
    // Each command builds on the result of the one before, so a focus change is seen by a
    // selection command after it.
    next_ = lastState();
    events_.clear();
    executeCommand(c, next_, events_);
    changeState(nullptr, false, next_, events_);
  }
  commands_.clear();

  std::vector<std::pair<event::Event, bool>> replay;
  std::swap(replay, replay_);
  for (const auto& [e, system] : replay) processEvent(e, system);
  replay.clear();
  std::swap(replay, replay_);

  // Comes after the commands and the replay, so that enters, leaves and lost focus are judged by
  // the final state and the new areas.
  next_ = lastState();
  events_.clear();
  pointer_.Frame(handlers_, next_.pointer, events_);
  key_.Frame(handlers_, next_.key, events_);
  changeState(nullptr, false, next_, events_);
  // From here on state() and lastState() agree, although the events made in this frame still wait
  // to be read.
  collapseState(nchanges_ - 1);
  return result;
}

// Walks the op list once, keeping the current transform in t, and feeds areas, tags, cursors and
// actions to the pointer and key queues. A fault found here does not stop the reading, so the rest
// of the scene still gets its input.
base::Result<void> Router::collect(const op::Ops& ops) {
  reader_.Reset(&ops.Internal);
  ninputs_ = 0;
  nasks_ = 0;
  transStack_.clear();
  pointer_.Reset();
  key_.Reset();
  f32::Affine2D t;
  std::optional<base::Error> fault;
  auto refuse = [&fault](std::string what) {
    // The first fault is the one reported; later ones may merely follow from it.
    if (!fault) fault = base::Error(std::move(what));
  };
  while (auto e = reader_.Decode()) {
    const auto data = e->Data;
    switch (data[0]) {
      case iops::TypeTransform: {
        auto [op, push] = iops::DecodeTransform(data);
        // Without push the transform simply changes the current one, and no matching pop is
        // expected.
        if (push) transStack_.push_back(t);
        t = t.Mul(op);
        pointer_.setTrans(t);
        break;
      }
      case iops::TypePopTransform:
        if (transStack_.empty()) {
          refuse("op list: pop of the transform stack with nothing pushed");
          break;
        }
        t = transStack_.back();
        transStack_.pop_back();
        pointer_.setTrans(t);
        break;
      case iops::TypePass:
        pointer_.pass();
        break;
      case iops::TypePopPass:
        pointer_.popPass();
        break;
      case iops::TypeInput: {
        const auto tag = event::Tag::FromRef(e->Refs[0]);
        auto& h = inputHandler(tag);
        pointer_.inputOp(tag, h);
        // Only tags that asked with a focus filter enter the key order. The pointer queue comes
        // first here, then the current area is read for the key entry.
        if (h.filter.focusable) {
          int area = pointer_.currentArea();
          key_.inputOp(tag, h, area, pointer_.currentAreaBounds(), t);
        }
        break;
      }
      case iops::TypeKeyInputHint: {
        auto& h = stateFor(event::Tag::FromRef(e->Refs[0]));
        h.key.hint = static_cast<key::InputHint>(data[1]);
        break;
      }
      case iops::TypeSave: {
        // As an unsigned number a negative id becomes huge and is refused by the same range check.
        auto id = static_cast<uint32_t>(iops::DecodeSave(data));
        if (id >= kMaxSaveSlots) {
          refuse(fmt::format("op list: save slot {} out of range", id));
          break;
        }
        // Slots skipped by the growth hold a default transform.
        if (savedTrans_.size() <= id) savedTrans_.resize(id + 1);
        savedTrans_[id] = t;
        break;
      }
      case iops::TypeLoad: {
        auto id = static_cast<uint32_t>(iops::DecodeLoad(data));
        if (id >= savedTrans_.size()) {
          refuse(fmt::format("op list: load of slot {} never saved", id));
          break;
        }
        t = savedTrans_[id];
        // The reset comes before setTrans, so that the loaded transform is the one in force
        // afterwards.
        pointer_.resetState();
        pointer_.setTrans(t);
        break;
      }
      case iops::TypeClip: {
        iops::ClipOp c;
        c.Decode(data);
        pointer_.pushArea(c.Shape == iops::Ellipse ? detail::areaEllipse : detail::areaRect, c.Bounds);
        break;
      }
      case iops::TypePopClip:
        pointer_.popArea();
        break;
      case iops::TypeCursor:
        pointer_.cursor(static_cast<pointer::Cursor>(data[1]));
        break;
      case iops::TypeActionInput:
        pointer_.actionInputOp(system::Action{data[1]});
        break;
      default:
        break;
    }
  }
  // A decoding error goes before a fault of the loop, since it means the list could not be read to
  // its end.
  if (reader_.Err()) return std::unexpected(*reader_.Err());
  if (fault) return std::unexpected(*fault);
  return {};
}

// ---- questions of the window ----

bool Router::hasWaiting() const {
  // A change after change 0 is created only with events, and taking one of them would have merged
  // it into change 0. So its mere existence means something waits.
  if (nchanges_ > 1) return true;
  if (nchanges_ == 0) return false;
  return std::any_of(waiting_.begin(), waiting_.begin() + static_cast<ptrdiff_t>(changes_[0]->end),
                     [](const detail::taggedEvent& te) { return !te.taken; });
}

// Answers when the window should draw again. Waiting events ask for a frame at once, with a
// default time, and go before a timed request. The timed request is used up by this call in either
// case.
std::pair<base::WallTime, bool> Router::WakeupTime() {
  bool wake = wakeup_;
  wakeup_ = false;
  if (hasWaiting()) return {base::WallTime{}, true};
  if (wake) return {wakeupTime_, true};
  return {base::WallTime{}, false};
}

pointer::Cursor Router::Cursor() const { return state().pointer.cursor; }

std::optional<std::pair<std::string, std::string>> Router::WriteClipboard() {
  // Hands the text over once; a second call gives nothing until another write.
  return std::exchange(clipWrite_, {});
}

bool Router::ClipboardRequested() {
  // True once after a read command, and only if some tag still waits: data that arrived in between
  // has already emptied the list of receivers.
  bool r = clipRequested_ && !lastState().clipboard.receivers.empty();
  clipRequested_ = false;
  return r;
}

// ---- key focus ----

void Router::MoveFocus(key::FocusDirection dir) {
  next_ = lastState();
  events_.clear();
  key_.MoveFocus(handlers_, dir, next_.key, events_);
  // Focus moved by direction is to be made visible; the next pointer press clears this again.
  if (!next_.key.focus.Empty()) next_.key.shown = true;
  changeState(nullptr, false, next_, events_);
}

// Sends a scroll straight to the area of the focused handler, without passing a raw event through
// the pointer queue's Push. Does nothing when there is no entry for the focus.
void Router::ScrollFocus(image::Point dist) {
  const auto& st = lastState();
  const auto* entry = key_.entryFor(handlers_, st.key.focus);
  if (entry == nullptr) return;
  pointer::Event e{.Kind = pointer::Scroll, .Source = pointer::Source::Touch};
  e.Scroll = {static_cast<float>(dist.X), static_cast<float>(dist.Y)};
  next_ = st;
  events_.clear();
  pointer_.Deliver(handlers_, entry->area, e, events_);
  changeState(nullptr, false, next_, events_);
}

// Scrolls just far enough to bring the focused area into view, within the clip that applies to it.
void Router::RevealFocus(image::Rectangle viewport) {
  const auto* entry = key_.entryFor(handlers_, lastState().key.focus);
  if (entry == nullptr) return;
  image::Rectangle b = entry->bounds;
  image::Rectangle v = pointer_.ClipFor(entry->area, viewport);
  // Takes the distances between the near edges and between the far edges. An area at 120 to 140 in
  // a view of 0 to 100 gives 120 and 40, so 40. One at -30 to -10 gives -30 and -110, so -30.
  // Opposite signs mean that it fits or spans the view, and give 0.
  auto axis = [](int a, int c) {
    int hi = std::max(a, c);
    if (hi < 0) return hi;
    int lo = std::min(a, c);
    return lo > 0 ? lo : 0;
  };
  image::Point dist{axis(b.Min.X - v.Min.X, b.Max.X - v.Max.X), axis(b.Min.Y - v.Min.Y, b.Max.Y - v.Max.Y)};
  ScrollFocus(dist);
}

TextInputState Router::TextInputState() {
  if (nchanges_ == 0) return TextInputKeep;
  auto s = changes_[0]->state.key.state;
  // The request is reported once. The last change is reset as well, so that the same request does
  // not come back when its state moves into change 0.
  changes_[0]->state.key.state = TextInputKeep;
  changes_[nchanges_ - 1]->state.key.state = TextInputKeep;
  return s;
}

std::pair<key::InputHint, bool> Router::TextInputHint() { return key_.InputHint(handlers_, state().key); }

EditorState Router::EditorState() const {
  const auto& k = state().key;
  // The type is qualified because inside the class the method of the same name hides it. The
  // transform is not part of the state: it is taken from the handler, and stays as it is in the
  // content when the focused tag has none.
  input::EditorState s = k.content;
  if (!k.focus.Empty()) {
    auto it = handlers_.find(k.focus);
    if (it != handlers_.end()) s.Selection.Transform = it->second.key.trans;
  }
  return s;
}

}  // namespace ruvo::input
