/*
 * Shows a string as read-only text and turns pointer and key events into a selection over it.
 * Layout first runs Update, which drains the gestures and keys queued since the last frame, then
 * lays out the text and registers the input area that later events will hit. The caret and the
 * other end live in the text view; the focus and drag flags live here and carry over from frame to
 * frame. The view needs a source before it is used, so the entry points here call initialize
 * first.
 */
#include "ruvo/widget/selectable.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <variant>
#include <vector>

#include "ruvo/io/clipboard/clipboard.h"
#include "ruvo/io/key/key.h"
#include "ruvo/io/pointer/pointer.h"
#include "ruvo/io/transfer/transfer.h"
#include "ruvo/op/clip/clip.h"

namespace ruvo::widget {

// With the 9 bytes "copy this", reading 4 at offset 6 gives 3 bytes and eof, while reading 3 there
// gives ok and the next read, at 9, gives nothing and eof. An empty buffer at the end is ok.
readResult stringSource::ReadAt(std::span<char> p, int64_t off) {
  // Must come before the cast: -1 as an unsigned offset would be huge and pass for the end of the
  // text.
  if (off < 0) return {0, readStatus::invalid};
  const auto o = static_cast<uint64_t>(off);
  if (o >= s_.size()) return {0, p.empty() ? readStatus::ok : readStatus::eof};
  const size_t n = std::min<size_t>(p.size(), s_.size() - o);
  std::copy_n(s_.data() + o, n, p.data());
  return {n, n < p.size() ? readStatus::eof : readStatus::ok};
}

void Selectable::initialize() {
  if (initialized_) return;
  source_ = std::make_shared<stringSource>(std::string());
  text_.SetSource(source_);
  initialized_ = true;
}

void Selectable::SetText(std::string_view s) {
  initialize();
  // lastValue_ starts empty like the first source, so setting "" on a new Selectable also returns
  // here.
  if (s == lastValue_) return;
  source_ = std::make_shared<stringSource>(std::string(s));
  lastValue_ = s;
  text_.SetSource(source_);
}

std::string Selectable::Text() {
  initialize();
  // scratch_ also serves the copy keys, so the caller gets its own copy of it.
  text_.Text(scratch_);
  return scratch_;
}

bool Selectable::Update(const layout::Context& gtx) {
  initialize();
  // Ordering the ends makes a mere swap no change: (6, 4) and (4, 6) both give start 4, length 2.
  auto sel = [this] {
    auto [a, b] = text_.Selection();
    return std::pair<int, int>{std::min(a, b), std::abs(a - b)};
  };
  const auto before = sel();
  handleEvents(gtx);
  return sel() != before;
}

namespace {

f32::Point roundedPt(f32::Point p) { return {std::round(p.X), std::round(p.Y)}; }

}  // namespace

void Selectable::handleEvents(const layout::Context& gtx) {
  const input::Source& src = gtx.Source;
  // Clicks first, then drags, in the order they came.
  clicks_.clear();
  while (auto e = clicker_.Update(src)) clicks_.push_back(*e);
  drags_.clear();
  while (auto e = dragger_.Update(gtx.Metric, src, gesture::Both)) drags_.push_back(*e);
  for (const auto& e : clicks_) {
    // A mouse acts on the press so that a drag can select from there; other sources wait for the
    // completed click.
    const bool counts = (e.Kind == gesture::KindPress && e.Source == pointer::Source::Mouse) ||
                        (e.Kind == gesture::KindClick && e.Source != pointer::Source::Mouse);
    if (!counts) continue;
    // Read before MoveCoord moves the caret: a shift press extends from the old one.
    const int prev = text_.Selection().first;
    text_.MoveCoord(layout::FPt(e.Position));
    src.Execute(key::FocusCmd{event::Tag(this)});
    dragging_ = text_.PressSelect(prev, e.Modifiers == key::ModShift, e.NumClicks);
  }
  // Runs after the clicks, so a press and the drag that follows it work within one frame. A
  // release moves the caret too, before it ends the drag.
  for (const auto& e : drags_) {
    if (e.Source != pointer::Source::Mouse) continue;
    if (e.Kind != pointer::Drag && e.Kind != pointer::Release) continue;
    if (!dragging_) continue;
    text_.MoveCoord(roundedPt(e.Position));
    if (e.Kind == pointer::Release) dragging_ = false;
  }

  const event::Tag me(this);
  const key::Modifiers moveMods = key::ModShortcut | key::ModShift;
  // The first modifier set must be held, the second may be. What passes here still has to be
  // matched in processKey.
  const std::array<event::Filter, 12> filters{
      key::FocusFilter{me},
      key::Filter{me, {}, moveMods, key::NameLeftArrow},
      key::Filter{me, {}, moveMods, key::NameRightArrow},
      key::Filter{me, {}, moveMods, key::NameUpArrow},
      key::Filter{me, {}, moveMods, key::NameDownArrow},
      key::Filter{me, {}, key::ModShift, key::NamePageUp},
      key::Filter{me, {}, key::ModShift, key::NamePageDown},
      key::Filter{me, {}, key::ModShift, key::NameEnd},
      key::Filter{me, {}, key::ModShift, key::NameHome},
      key::Filter{me, key::ModShortcut, {}, "C"},
      key::Filter{me, key::ModShortcut, {}, "X"},
      key::Filter{me, key::ModShortcut, {}, "A"},
  };
  while (auto ev = src.Event(std::span<const event::Filter>(filters))) {
    if (const auto* fe = std::get_if<key::FocusEvent>(&*ev)) {
      focused_ = fe->Focus;
    } else if (const auto* ke = std::get_if<key::Event>(&*ev)) {
      if (focused_ && ke->State == key::State::Press) processKey(gtx, *ke);
    }
  }
}

void Selectable::processKey(const layout::Context& gtx, const key::Event& ke) {
  // In a right-to-left locale the left arrow goes forward in the text, from rune 2 to 3.
  const int dir = (gtx.Locale.Direction & layout::RTL) != 0 ? -1 : 1;
  const bool word = ke.Modifiers.Contain(key::ModShortcutAlt);
  const selectionAction act = ke.Modifiers.Contain(key::ModShift) ? selectionExtend : selectionClear;
  // An exact match, so the shortcut key together with shift goes on to the movement keys below.
  if (ke.Modifiers == key::ModShortcut) {
    if (ke.Name == "A") {
      text_.SetCaret(0, text_.Len());
    } else if (ke.Name == "C" || ke.Name == "X") {
      // X copies just as C does, since the text cannot be cut. An empty selection leaves the
      // clipboard as it was.
      text_.SelectedText(scratch_);
      if (!scratch_.empty()) {
        gtx.Source.Execute(clipboard::WriteCmd{clipboard::kTextMime, transfer::StringReader(scratch_)});
      }
    }
    // Ctrl with an arrow alone moves nothing.
    return;
  }
  auto horizontal = [&](int d) {
    if (word) {
      text_.MoveWord(d, act);
      return;
    }
    if (act == selectionClear) text_.ClearSelection();
    // Clearing moves both ends by d, so (6, 5) goes left to (5, 5); extending moves the caret
    // alone, from (5, 5) to (6, 5).
    text_.MoveCaret(d, act == selectionClear ? d : 0);
  };
  if (ke.Name == key::NameLeftArrow) {
    horizontal(-dir);
  } else if (ke.Name == key::NameRightArrow) {
    horizontal(dir);
  } else if (ke.Name == key::NameUpArrow) {
    text_.MoveLines(-1, act);
  } else if (ke.Name == key::NameDownArrow) {
    text_.MoveLines(1, act);
  } else if (ke.Name == key::NamePageUp) {
    text_.MovePages(-1, act);
  } else if (ke.Name == key::NamePageDown) {
    text_.MovePages(1, act);
  } else if (ke.Name == key::NameHome) {
    text_.MoveLineStart(act);
  } else if (ke.Name == key::NameEnd) {
    text_.MoveLineEnd(act);
  }
}

layout::Dimensions Selectable::Layout(const layout::Context& gtx, text::Shaper& lt, const font::Font& font,
                                      unit::Sp size, const op::CallOp& textMaterial,
                                      const op::CallOp& selectionMaterial) {
  // The result is dropped here, so a caller who needs to know of a change calls Update before
  // Layout.
  Update(gtx);
  text_.LineHeight = LineHeight;
  text_.LineHeightScale = LineHeightScale;
  text_.Alignment = Alignment;
  text_.MaxLines = MaxLines;
  text_.Truncator = Truncator;
  text_.WrapPolicy = WrapPolicy;
  text_.Layout(gtx, lt, font, size);
  const layout::Dimensions dims = text_.Dimensions();
  op::Ops& o = *gtx.Ops;
  // Bounds the input area as well as the painting, so the inputs have to be added before the Pop.
  auto c = op::clip::Rect{{0, 0}, dims.Size}.Push(o);
  pointer::AddCursor(o, pointer::CursorText);
  event::Op(o, event::Tag(this));
  clicker_.Add(o);
  dragger_.Add(o);
  // Painted before the text so that the glyphs stay on top. Losing focus hides the selection but
  // keeps it.
  if (focused_) text_.PaintSelection(gtx, selectionMaterial);
  text_.PaintText(gtx, textMaterial);
  c.Pop();
  return dims;
}

}  // namespace ruvo::widget
