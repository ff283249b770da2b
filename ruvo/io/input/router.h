// The per-window input router.
//
// Each frame the router reads the frame's op list: which tags exist (Input
// ops), where their pointer areas are (clip areas under their transforms,
// forming a hit tree) and which tags can take key focus, in what order.
// Between frames the window queues raw events; the router turns each into a
// state change that holds the events bound for tags. Widgets drain their
// events during layout through a Source, asking with filters until nothing
// is left, and change the router's state with commands. Nothing is called
// back. A command that reaches widgets which have already drained their
// events in this frame waits for the next frame, and the raw events queued
// after the current state are then processed again on top of it.
//
// Tags are identities the router never dereferences: see event/tag.h for
// the rule on where widget states that own tags may live.
//
// A Router is used by one task at a time (the window's) and takes no locks.
// Asking for events allocates nothing once the internal lists have grown.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "ruvo/f32/f32.h"
#include "ruvo/image/image.h"
#include "ruvo/internal/ops/ops.h"
#include "ruvo/io/clipboard/clipboard.h"
#include "ruvo/io/event/event.h"
#include "ruvo/io/key/key.h"
#include "ruvo/io/pointer/pointer.h"
#include "ruvo/io/system/system.h"
#include "ruvo/io/transfer/transfer.h"
#include "ruvo/op/op.h"

namespace ruvo::input {

// The commands a widget executes through its Source.
using Command =
    std::variant<key::FocusCmd, key::SelectionCmd, key::SnippetCmd, key::SoftKeyboardCmd, pointer::GrabCmd,
                 transfer::OfferCmd, clipboard::ReadCmd, clipboard::WriteCmd, op::InvalidateCmd>;

// A raw event routed with strict key-name matching: key events reach only
// filters that name the key (the window wraps Tab and Shift+Tab in it).
struct SystemEvent {
  event::Event Event;
};

// The soft-keyboard request for the platform, a one-shot.
enum TextInputState : uint8_t { TextInputKeep = 0, TextInputClose = 1, TextInputOpen = 2 };
// "Keep", "Close", "Open"; another value reads "TextInputState(n)".
std::string String(TextInputState s);

// What the input method needs of the focused editor.
struct EditorState {
  struct SelectionState {
    // Maps the editor's coordinates (of Caret) to window pixels.
    f32::Affine2D Transform;
    key::Range Range;
    key::Caret Caret;
    bool operator==(const SelectionState&) const = default;
  };
  SelectionState Selection;
  key::Snippet Snippet;
  bool operator==(const EditorState&) const = default;
};

class Router;

// A widget's handle on the frame's router, copied freely. The zero Source
// is inert: it yields no events and executes nothing (layouts measured off
// screen run with it).
class Source {
 public:
  Source() = default;
  explicit Source(Router* r) : r_(r) {}

  bool Enabled() const { return r_ != nullptr && !disabled_; }
  // The next waiting event that one of the filters matches.
  std::optional<event::Event> Event(std::span<const event::Filter> filters) const;
  template <typename... F>
  requires(std::is_constructible_v<event::Filter, const F&>&&...) std::optional<event::Event> Event(
      const F&... filters)
  const {
    const std::array<event::Filter, sizeof...(F)> list{event::Filter(filters)...};
    return Event(std::span<const event::Filter>(list));
  }
  // Whether tag holds key focus in the current state.
  bool Focused(event::Tag tag) const;
  // Whether tag holds key focus and it is shown: the keyboard moved the focus
  // last (as desktop toolkits show it). A pointer press hides it until the
  // keyboard moves it again. Widgets draw their focus indicator, and act on
  // keys that stand for a click, only while this holds.
  bool FocusShown(event::Tag tag) const;
  void Execute(const Command& c) const;
  // A copy that yields nothing and executes nothing.
  Source Disabled() const {
    Source s = *this;
    s.disabled_ = true;
    return s;
  }

 private:
  Router* r_ = nullptr;
  bool disabled_ = false;
};

namespace detail {

// A list of strings whose slots keep their storage when it is emptied.
class strList {
 public:
  void clear() { n_ = 0; }
  size_t size() const { return n_; }
  const std::string& operator[](size_t i) const { return v_[i]; }
  bool contains(std::string_view s) const;
  // Appends s unless listed.
  void add(std::string_view s);

 private:
  std::vector<std::string> v_;
  size_t n_ = 0;
};

// A filter's data types, kept apart: few tags ever ask for transfers, and
// every frame goes over every handler's filters.
struct mimeLists {
  strList source, target;
};

struct pointerFilter {
  pointer::Kind kinds;
  pointer::ScrollRange scrollX, scrollY;

  const strList& sourceMimes() const { return mimes_ ? mimes_->source : kNoMimes.source; }
  const strList& targetMimes() const { return mimes_ ? mimes_->target : kNoMimes.target; }
  bool hasMimes() const { return mimes_ && (mimes_->source.size() > 0 || mimes_->target.size() > 0); }
  void Add(const pointer::Filter& f) {
    kinds = kinds | f.Kinds;
    scrollX = scrollX.Union(f.ScrollX);
    scrollY = scrollY.Union(f.ScrollY);
  }
  void AddSource(std::string_view type) { mimes().source.add(type); }
  void AddTarget(std::string_view type) { mimes().target.add(type); }
  void Merge(const pointerFilter& o) {
    kinds = kinds | o.kinds;
    scrollX = scrollX.Union(o.scrollX);
    scrollY = scrollY.Union(o.scrollY);
    if (o.hasMimes()) mergeMimes(o);
  }
  bool Matches(const event::Event& e) const;
  bool MatchesKind(pointer::Kind k) const { return (k.v & ~kinds.v) == 0; }
  // The part of a scroll beyond the ranges, and the part inside them.
  std::pair<f32::Point, f32::Point> clampScroll(f32::Point scroll) const;
  void clear();

 private:
  static const mimeLists kNoMimes;
  mimeLists& mimes();
  void mergeMimes(const pointerFilter& o);

  // Made at the first type asked for; kept, like the lists' storage, when
  // the filter is emptied.
  std::unique_ptr<mimeLists> mimes_;
};

struct filter {
  pointerFilter pointer;
  bool focusable = false;

  void Merge(const filter& o) {
    pointer.Merge(o.pointer);
    focusable = focusable || o.focusable;
  }
  void clear() {
    pointer.clear();
    focusable = false;
  }
};

struct pointerHandler {
  int areaPlusOne = 0;
  bool setup = false;
};

struct keyHandler {
  bool visible = false;
  bool reset = false;
  key::InputHint hint = key::HintAny;
  int orderPlusOne = 0;
  int dirOrder = 0;
  f32::Affine2D trans;
};

struct handler {
  // Active: the router's current mark, set when the tag stands in an op or
  // is asked about (0: never).
  uint32_t active = 0;
  pointerHandler pointer;
  keyHandler key;
  detail::filter filter, nextFilter, processedFilter;
  // The first waiting event bound for the tag (-1: none), valid while
  // pendingGen is the router's chain generation.
  uint32_t pendingGen = 0;
  int32_t firstPending = -1;
};

// The handlers by tag. A frame looks a handler up for every Input op and
// every question a widget asks, so tags are found through an open-addressed
// index (no division, no chain walk) over entries at stable addresses:
// references to a handler stay valid until it is erased. The order of
// iteration is unspecified and changes with erasures.
class handlerMap {
 public:
  using value_type = std::pair<const event::Tag, handler>;

  template <bool Const>
  class iter {
   public:
    using base = std::conditional_t<Const, std::vector<std::unique_ptr<value_type>>::const_iterator,
                                    std::vector<std::unique_ptr<value_type>>::iterator>;
    using ref = std::conditional_t<Const, const value_type&, value_type&>;
    iter() = default;
    explicit iter(base it) : it_(it) {}
    operator iter<true>() const requires(!Const) { return iter<true>(it_); }  // NOLINT
    ref operator*() const { return **it_; }
    auto* operator->() const { return &**it_; }
    iter& operator++() {
      ++it_;
      return *this;
    }
    bool operator==(const iter&) const = default;
    base raw() const { return it_; }

   private:
    base it_;
  };
  using iterator = iter<false>;
  using const_iterator = iter<true>;

  iterator begin() { return iterator(entries_.begin()); }
  iterator end() { return iterator(entries_.end()); }
  const_iterator begin() const { return const_iterator(entries_.cbegin()); }
  const_iterator end() const { return const_iterator(entries_.cend()); }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

  iterator find(event::Tag t) {
    int32_t i = lookup(t);
    return i < 0 ? end() : iterator(entries_.begin() + i);
  }
  const_iterator find(event::Tag t) const {
    int32_t i = lookup(t);
    return i < 0 ? end() : const_iterator(entries_.cbegin() + i);
  }
  // The handler of t, made empty when t has none.
  handler& operator[](event::Tag t) { return get(t).first; }
  // The handler of t and whether it was made now.
  std::pair<handler&, bool> get(event::Tag t) {
    if (int32_t i = lookup(t); i >= 0) return {entries_[static_cast<size_t>(i)]->second, false};
    return insert(t);
  }
  // Removes the entry; the returned iterator is the next one to visit (the
  // last entry takes the erased one's place).
  iterator erase(iterator it);

 private:
  size_t slotOf(event::Tag t) const { return t.Hash() & (index_.size() - 1); }
  int32_t lookup(event::Tag t) const {
    if (index_.empty()) return -1;
    const size_t mask = index_.size() - 1;
    for (size_t s = slotOf(t);; s = (s + 1) & mask) {
      const auto& sl = index_[s];
      if (sl.pos < 0) return -1;
      if (sl.tag == t) return sl.pos;
    }
  }
  void reindex(size_t slots);
  std::pair<handler&, bool> insert(event::Tag t);

  std::vector<std::unique_ptr<value_type>> entries_;
  // entries_ positions by hash slot, linear probing; pos -1 is free. Kept at
  // most half full. The tag is kept beside its position so that a probe
  // does not reach into the entries.
  struct slot {
    event::Tag tag;
    int32_t pos = -1;
  };
  std::vector<slot> index_;
};

// One event bound for one tag (key events carry the empty tag). A taken
// event stays in the list, moved from, until the frame clears it: taking
// one from the middle of a frame's events then moves no others.
struct taggedEvent {
  event::Event event;
  event::Tag tag;
  bool taken = false;
};
using eventList = std::vector<taggedEvent>;

struct pointerInfo {
  pointer::ID id = 0;
  bool pressed = false;
  std::vector<event::Tag> handlers;  // receivers, in delivery order
  pointer::Event last;
  std::vector<event::Tag> entered;  // topmost first
  event::Tag dataSource, dataTarget;
};

// The tracked pointers. Entries past size() are spare: a pointer that comes
// and goes reuses one with its lists' storage, so routing does not allocate.
class pointerList {
 public:
  size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  pointerInfo& operator[](size_t i) { return v_[i]; }
  const pointerInfo& operator[](size_t i) const { return v_[i]; }
  std::vector<pointerInfo>::iterator begin() { return v_.begin(); }
  std::vector<pointerInfo>::iterator end() { return v_.begin() + static_cast<ptrdiff_t>(n_); }
  std::vector<pointerInfo>::const_iterator begin() const { return v_.begin(); }
  std::vector<pointerInfo>::const_iterator end() const { return v_.begin() + static_cast<ptrdiff_t>(n_); }
  pointerInfo& add(pointer::ID id);
  void erase(size_t i);
  void clear() { n_ = 0; }

 private:
  std::vector<pointerInfo> v_;
  size_t n_ = 0;
};

struct pointerState {
  pointer::Cursor cursor = pointer::CursorDefault;
  pointerList pointers;
};

struct keyState {
  event::Tag focus;
  // Whether the focus is shown: the keyboard moved it last, and no pointer
  // press came since. A window starts with no pointer press.
  bool shown = true;
  TextInputState state = TextInputKeep;
  EditorState content;
};

struct clipboardState {
  std::vector<event::Tag> receivers;
};

struct inputState {
  clipboardState clipboard;
  keyState key;
  pointerState pointer;
};

enum areaKind : uint8_t { areaRect = 0, areaEllipse = 1 };

struct areaOp {
  areaKind kind = areaRect;
  image::Rectangle rect;
  bool Hit(f32::Point p) const;
};

// An area's bounds in window pixels cut by those of every area it is in: a
// point outside misses the area. Wide for boxes reaching far past any
// window (the root's); unbounded, with no box, under a NaN from a singular
// transform; never for an empty one.
struct clipBox {
  f32::Point lo, hi;
  enum : uint8_t { bounded, wide, unbounded, never } kind = bounded;
  bool operator==(const clipBox& o) const {
    return lo.X == o.lo.X && lo.Y == o.lo.Y && hi.X == o.hi.X && hi.Y == o.hi.Y && kind == o.kind;
  }
  bool Outside(f32::Point p) const {
    return kind == never || (kind != unbounded && (p.X < lo.X || p.X > hi.X || p.Y < lo.Y || p.Y > hi.Y));
  }
};

struct areaNode {
  f32::Affine2D trans;
  // The mapped corners' bounds in window pixels: a point outside misses
  // without a transform.
  f32::Point lo, hi;
  clipBox clip;
  areaOp area;
  pointer::Cursor cursor = pointer::CursorDefault;
  int parent = -1;
  system::Action action;
  // The rectangle's four corners mapped to window pixels, rounded outwards.
  image::Rectangle bounds() const;
};

struct hitNode {
  int next = -1;
  int area = -1;
  event::Tag tag;
  bool pass = false;
};

// Routes pointer events over the hit tree of the last frame. Every
// operation updates the state it is handed and appends the events it makes.
class pointerQueue {
 public:
  // The collector's side: rebuilding the hit tree while the ops are read.
  void Reset();
  void setTrans(const f32::Affine2D& t) { t_ = t; }
  void pushArea(areaKind kind, const image::Rectangle& rect);
  void popArea();
  void pass() { pass_++; }
  void popPass() {
    if (pass_ > 0) pass_--;
  }
  void inputOp(const event::Tag& tag, handler& h);
  void cursor(pointer::Cursor c);
  void actionInputOp(system::Action a);
  void resetState();
  int currentArea() const;
  image::Rectangle currentAreaBounds() const;

  void Push(handlerMap& handlers, pointerState& st, pointer::Event e, eventList& events);
  void Frame(handlerMap& handlers, pointerState& st, eventList& events);
  void Deliver(handlerMap& handlers, int area, const pointer::Event& e, eventList& events);
  void grab(pointerState& st, const pointer::GrabCmd& cmd, eventList& events);
  void offerData(handlerMap& handlers, pointerState& st, const transfer::OfferCmd& cmd, eventList& events);
  std::pair<system::Action, bool> ActionAt(f32::Point p) const;
  image::Rectangle ClipFor(int area, image::Rectangle r) const;
  f32::Point invTransform(int area, f32::Point p) const;
  template <typename Visit>
  pointer::Cursor hitTest(f32::Point p, Visit visit) const;

  size_t numAreas() const { return nareas_; }

 private:
  std::pair<bool, pointer::Cursor> hit(int area, f32::Point p) const;
  void addHitNode(int area, const event::Tag& tag, bool pass) {
    grid_.clear();
    hitTree_.push_back({nodePlusOne_ - 1, area, tag, pass});
    nodePlusOne_ = static_cast<int>(hitTree_.size());
  }
  void deliverEnterLeave(handlerMap& handlers, pointer::Cursor& cursor, pointerInfo& p,
                         const pointer::Event& e, eventList& events);
  void deliverEvent(handlerMap& handlers, pointerInfo& p, pointer::Event e, eventList& events);
  void startTransfer(handlerMap& handlers, pointerInfo& p, eventList& events);
  void dropTransfer(handlerMap& handlers, pointerInfo& p, eventList& events);
  void cancelTransfer(handlerMap& handlers, pointerInfo& p, eventList& events);

  // Which hit nodes a point may hit: a grid over the frame's areas whose
  // cells list, in tree order, the nodes whose clipped bounds meet the cell,
  // beside the nodes too wide for it. A hit test then visits a handful of
  // nodes instead of the whole tree. Built at the frame's first hit test.
  class hitGrid {
   public:
    void clear() { built_ = false; }
    bool built() const { return built_; }
    using box = clipBox;
    void build(std::span<const hitNode> nodes, std::span<const areaNode> areas);
    // The candidates for p, in tree order, as a list of cell nodes and the
    // wide nodes, both ascending.
    std::pair<std::span<const int>, std::span<const int>> at(f32::Point p) const;

   private:
    int cellX(float x) const;
    int cellY(float y) const;

    bool built_ = false;
    bool empty_ = true;
    f32::Point lo_, hi_;
    float scaleX_ = 0, scaleY_ = 0;
    int cols_ = 0, rows_ = 0;
    std::vector<int> cellStart_, cellNodes_, wide_, span_;
    // The boxes the grid was built from: a frame like the last one (the
    // usual case) keeps the grid.
    std::vector<box> from_;
  };

  std::vector<hitNode> hitTree_;
  // areas_[0, nareas_) are this frame's; later entries are spare, kept so
  // that a frame writes each area once instead of building it anew.
  std::vector<areaNode> areas_;
  size_t nareas_ = 0;
  mutable hitGrid grid_;
  // The collect state.
  f32::Affine2D t_;
  int nodePlusOne_ = 0;
  int pass_ = 0;
  std::vector<int> nodeStack_;
  // Scratch for hit lists.
  std::vector<event::Tag> hits_;
};

struct dirFocusEntry {
  event::Tag tag;
  int row = 0;
  int area = 0;
  image::Rectangle bounds;
};

// Key focus: the tab order and the directional order of the last frame.
class keyQueue {
 public:
  void Reset() {
    order_.clear();
    dirOrder_.clear();
  }
  void inputOp(event::Tag tag, handler& h, int area, image::Rectangle bounds, const f32::Affine2D& t);
  void Frame(handlerMap& handlers, keyState& st, eventList& events);
  void Focus(handlerMap& handlers, keyState& st, event::Tag tag, eventList& events);
  void MoveFocus(handlerMap& handlers, key::FocusDirection dir, keyState& st, eventList& events);
  const dirFocusEntry* entryFor(const handlerMap& handlers, event::Tag tag) const;
  std::pair<key::InputHint, bool> InputHint(const handlerMap& handlers, const keyState& st);

 private:
  void updateFocusLayout(handlerMap& handlers);

  std::vector<event::Tag> order_;
  std::vector<dirFocusEntry> dirOrder_;
  key::InputHint hint_ = key::HintAny;
};

// The changes share one list of events in the order they were made: a
// change's events run from the previous change's end to its own.
struct stateChange {
  std::optional<event::Event> event;  // the raw event that made the change
  bool system = false;
  inputState state;
  size_t end = 0;
};

}  // namespace detail

class Router {
 public:
  Router() = default;
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Reads the frame's op list. A list that breaks the op-list contract (a
  // pop of the transform stack with nothing pushed, a load of a slot never
  // saved, malformed bytes) is read as far as it makes sense and reported.
  base::Result<void> Frame(const op::Ops& ops);
  // Routes raw events of the platform.
  void Queue(const event::Event& e);
  // A system event (a Tab that moves the focus unless a handler takes it):
  // whether a handler's filter took it.
  bool Queue(const SystemEvent& e);

  // The time of the next frame: at once (the zero time) when events wait,
  // else the earliest InvalidateCmd time since the last call; ok false when
  // neither.
  std::pair<base::WallTime, bool> WakeupTime();
  pointer::Cursor Cursor() const;
  // Data that a WriteCmd left since the last call.
  std::optional<std::pair<std::string, std::string>> WriteClipboard();
  bool ClipboardRequested();
  std::pair<system::Action, bool> ActionAt(f32::Point p) const { return pointer_.ActionAt(p); }

  void MoveFocus(key::FocusDirection dir);
  void RevealFocus(image::Rectangle viewport);
  void ScrollFocus(image::Point dist);
  input::TextInputState TextInputState();
  std::pair<key::InputHint, bool> TextInputHint();
  input::EditorState EditorState() const;

 private:
  friend class Source;

  std::optional<event::Event> Event(std::span<const event::Filter> filters);
  std::optional<event::Event> pointerEvent(const pointer::Filter& p);
  std::optional<event::Event> take(size_t pos, int32_t& head);
  bool Focused(event::Tag tag) const;
  bool FocusShown(event::Tag tag) const;
  void execute(const Command& c);

  detail::handler& stateFor(event::Tag tag);
  void markActive(detail::handler& h) {
    if (h.active != activeMark_) {
      h.active = activeMark_;
      nactive_++;
    }
  }
  // The handler of the frame's next Input op, and of a tag a question
  // names: where the last frame's was, else looked up.
  detail::handler& inputHandler(const event::Tag& tag) {
    const size_t i = ninputs_++;
    if (i < inputs_.size() && inputs_[i].tag == tag) {
      auto& h = *inputs_[i].h;
      markActive(h);
      return h;
    }
    return lookUp(inputs_, i, tag);
  }
  detail::handler& askedHandler(const event::Tag& tag) {
    if (nasks_ > 0 && asks_[nasks_ - 1].tag == tag) {
      auto& h = *asks_[nasks_ - 1].h;
      markActive(h);
      return h;
    }
    if (nasks_ < asks_.size() && asks_[nasks_].tag == tag) {
      auto& h = *asks_[nasks_++].h;
      markActive(h);
      return h;
    }
    return lookUp(asks_, nasks_++, tag);
  }
  struct seenInput;
  detail::handler& lookUp(std::vector<seenInput>& seen, size_t i, const event::Tag& tag);
  int32_t& firstPending(detail::handler& h);
  void chainPending();
  size_t changeAt(size_t pos) const;
  const detail::inputState& state() const;
  const detail::inputState& lastState() const;
  bool hasWaiting() const;
  // Whether the event went to any handler.
  bool processEvent(const event::Event& e, bool system);
  void changeState(const event::Event* raw, bool system, const detail::inputState& st,
                   detail::eventList& events);
  detail::stateChange& appendChange();
  void collapseState(size_t i);
  void executeCommand(const Command& c, detail::inputState& st, detail::eventList& events);
  bool mustDefer(const detail::eventList& events) const;
  void collectReplay(std::vector<std::pair<event::Event, bool>>& out);
  base::Result<void> collect(const op::Ops& ops);
  void writeClipboard(const clipboard::WriteCmd& c);

  std::vector<f32::Affine2D> savedTrans_;
  std::vector<f32::Affine2D> transStack_;
  detail::handlerMap handlers_;
  // Handlers marked active since the last frame carry activeMark_; a frame
  // in which all of them were (the usual case) erases none without looking.
  uint32_t activeMark_ = 1;
  size_t nactive_ = 0;
  // The handlers of the last frames' Input ops, in op order: a frame like
  // the last finds each op's handler without a look-up. Emptied whenever a
  // handler is erased.
  struct seenInput {
    event::Tag tag;
    detail::handler* h = nullptr;
  };
  std::vector<seenInput> inputs_;
  size_t ninputs_ = 0;
  // The same for the tags questions name, in the order asked since the
  // frame (a tag asked again at once counts once).
  std::vector<seenInput> asks_;
  size_t nasks_ = 0;
  detail::pointerQueue pointer_;
  detail::keyQueue key_;
  std::vector<key::Filter> keyFilter_, keyNextFilter_;
  // Clipboard queue.
  bool clipRequested_ = false;
  std::optional<std::pair<std::string, std::string>> clipWrite_;
  // changes_[0, nchanges_) are live; later slots keep their storage. Held
  // by pointer: collapsing moves slots about, which is then cheap.
  std::vector<std::unique_ptr<detail::stateChange>> changes_;
  size_t nchanges_ = 0;
  // The live changes' events; the last live change ends at its end.
  detail::eventList waiting_;
  internal::ops::Reader reader_;
  bool wakeup_ = false;
  base::WallTime wakeupTime_;
  std::vector<Command> commands_;
  std::vector<std::shared_ptr<transfer::ReadCloser>> transfers_;
  bool deferring_ = false;
  // The waiting events chained by tag: each handler holds its first, each
  // event the next one for the same tag; key events form a chain of their
  // own. A question walks only its tags' chains. They are made again before
  // a question when events were added or dropped other than by answering.
  bool pendingStale_ = true;
  uint32_t pendingGen_ = 0;
  std::vector<int32_t> nextPending_;
  int32_t keyPending_ = -1;

  // Scratch, kept for its storage.
  struct taggedFilter {
    event::Tag tag;
    detail::filter f;
    detail::handler* h = nullptr;
    int32_t next = -1;  // the next waiting event of the tag to look at
  };
  std::vector<taggedFilter> scratchFilters_;
  size_t nscratch_ = 0;
  std::vector<key::Filter> scratchKey_;
  detail::inputState next_;
  detail::eventList events_;
  std::vector<std::pair<event::Event, bool>> replay_;
  std::vector<event::Tag> handlerTags_;
};

}  // namespace ruvo::input
