/*
 * Runs an editable text field: it turns pointer, key, input method and clipboard events into edits
 * and caret moves, and draws the result. Update handles input until it has one event to return, so
 * an owner calls it repeatedly before Layout, which drains and discards what is left. User and
 * program edits meet in replace, which applies the filter and length limit, records history and
 * changes the text. Undo and redo replay those records through it without recording again. The
 * text, caret and scroll offset live in text_, while ime_ remembers what the input method was last
 * told.
 */
#include "ruvo/widget/editor.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>

#include "base/text.h"
#include "ruvo/internal/fatal/fatal.h"
#include "ruvo/io/clipboard/clipboard.h"
#include "ruvo/io/pointer/pointer.h"
#include "ruvo/io/semantic/semantic.h"
#include "ruvo/io/transfer/transfer.h"
#include "ruvo/op/clip/clip.h"

namespace ruvo::widget {
namespace {

using namespace std::chrono_literals;

constexpr int blinksPerSecond = 1;
constexpr base::Duration maxBlinkDuration = 10s;
// One full cycle of caret on and caret off; Layout shows the caret during the first half.
constexpr base::Duration blinkPeriod = std::chrono::duration_cast<base::Duration>(1s) / blinksPerSecond;

int runeCount(std::string_view s) { return static_cast<int>(base::RuneCount(s)); }

bool isEnter(const key::Name& n) { return n == key::NameReturn || n == key::NameEnter; }

}  // namespace

// The buffer is made on first use, and the settings are copied again on each call, so a changed
// field takes effect at the next one. The methods an owner calls therefore start here, before they
// touch text_.
void Editor::initBuffer() {
  if (!buffer_) {
    buffer_ = std::make_shared<editBuffer>();
    text_.SetSource(buffer_);
  }
  text_.Alignment = Alignment;
  text_.LineHeight = LineHeight;
  text_.LineHeightScale = LineHeightScale;
  text_.SingleLine = SingleLine;
  text_.Mask = Mask;
  text_.WrapPolicy = WrapPolicy;
  text_.DisableSpaceTrim = true;
}

std::string Editor::singleLine(std::string_view s) const {
  if (!SingleLine) return std::string(s);
  // Every character that ends a line, not only the line feed: a vertical
  // tab (a word processor's manual line break), a form feed or a line
  // separator would otherwise break the field's one line. A Windows line
  // end is one space.
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t size = 0;
    const char32_t r = base::DecodeRune(s.substr(i), size);
    if (size == 0) size = 1;
    switch (r) {
      case U'\r':
        // The line feed is taken together with the carriage return, so "a\r\nb" becomes "a b" with
        // one space.
        if (i + 1 < s.size() && s[i + 1] == '\n') size++;
        [[fallthrough]];
      case U'\n':
      case U'\v':
      case U'\f':
      case U'\u0085':
      case U'\u2028':
      case U'\u2029':
        out += ' ';
        break;
      default:
        out.append(s.substr(i, size));
        break;
    }
    i += size;
  }
  return out;
}

// Reading the flag clears it. Without that, the next processKey would report the same edit a
// second time.
EditorEvent Editor::changed() {
  text_.Changed();
  return ChangeEvent{};
}

std::optional<EditorEvent> Editor::Update(const layout::Context& gtx) {
  initBuffer();
  // Events come first, so that the selection and caret sent below are those after the input was
  // applied.
  std::optional<EditorEvent> ev = processEvents(gtx);
  // Tell the input method where the selection and caret are.
  auto [start, end] = text_.Selection();
  const auto ci = text_.CaretInfo();
  const key::Range rng{start, end};
  const key::Caret caret{{static_cast<float>(ci.pos.X), static_cast<float>(ci.pos.Y)},
                         static_cast<float>(ci.ascent),
                         static_cast<float>(ci.descent)};
  // The command goes out only when something differs from what was last sent, not on each call.
  if (rng != ime_.selection.rng || caret != ime_.selection.caret) {
    ime_.selection.rng = rng;
    ime_.selection.caret = caret;
    gtx.Source.Execute(key::SelectionCmd{event::Tag(this), rng, caret});
  }
  // The same rune range is read again, because an edit may have changed the text inside it.
  updateSnippet(gtx, ime_.start, ime_.end);
  return ev;
}

std::optional<EditorEvent> Editor::processEvents(const layout::Context& gtx) {
  // Queued events go out before new input is read, so a submit held back behind its change event
  // comes before anything typed later.
  if (!pending_.empty()) {
    EditorEvent e = std::move(pending_.front());
    pending_.pop_front();
    return e;
  }
  const auto before = text_.Selection();
  std::optional<EditorEvent> ev = processPointer(gtx);
  if (!ev) ev = processKey(gtx);
  // Pointer and key handlers do not report selection moves themselves; comparing before and after
  // catches them all. If there is already an event to return, the selection event waits in the
  // queue.
  if (text_.Selection() != before) {
    if (ev) {
      pending_.push_back(SelectEvent{});
    } else {
      ev = SelectEvent{};
    }
  }
  return ev;
}

std::optional<EditorEvent> Editor::processPointer(const layout::Context& gtx) {
  const image::Rectangle sb = text_.ScrollBounds();
  const image::Point off = text_.ScrollOff();
  const image::Point full = text_.FullDimensions().Size;
  const image::Point vis = text_.Dimensions().Size;
  gesture::Axis axis = gesture::Vertical;
  int smin = 0, smax = sb.Max.Y;
  pointer::ScrollRange sx, sy;
  if (SingleLine) {
    axis = gesture::Horizontal;
    smin = sb.Min.X;
    smax = sb.Max.X;
    // The range is how far the view can still move each way: with a full width of 300, a visible
    // width of 100 and an offset of 50, it is -50 to 150.
    sx = {off.X > 0 ? -off.X : 0, std::max(0, full.X - vis.X - off.X)};
  } else {
    sy = {-off.Y, std::max(0, full.Y - vis.Y - off.Y)};
  }
  const int sdist = scroller_.Update(gtx.Metric, gtx.Source, gtx.Now, axis, sx, sy);
  int soff = 0;
  if (SingleLine) {
    text_.ScrollRel(sdist, 0);
    soff = text_.ScrollOff().X;
  } else {
    text_.ScrollRel(0, sdist);
    soff = text_.ScrollOff().Y;
  }
  while (auto e = clicker_.Update(gtx.Source)) handleClick(gtx, *e);
  while (auto e = dragger_.Update(gtx.Metric, gtx.Source, gesture::Both)) {
    // Only the mouse selects by dragging; the drags of other pointers leave the selection alone.
    if (e->Source != pointer::Source::Mouse) continue;
    if (e->Kind != pointer::Drag && e->Kind != pointer::Release) continue;
    if (!dragging_) continue;
    blinkStart_ = gtx.Now;
    text_.MoveCoord({std::round(e->Position.X), std::round(e->Position.Y)});
    scrollCaret_ = true;
    if (e->Kind == pointer::Release) dragging_ = false;
  }
  // A scroll that has reached the edge it was heading for is stopped, so a fling does not run on
  // against the end of the text.
  if ((sdist > 0 && soff >= smax) || (sdist < 0 && soff <= smin)) scroller_.Stop();
  return std::nullopt;
}

void Editor::handleClick(const layout::Context& gtx, const gesture::ClickEvent& e) {
  // A mouse acts on the press, so that a drag can select from there. Other pointers act only on a
  // completed click.
  const bool counts = (e.Kind == gesture::KindPress && e.Source == pointer::Source::Mouse) ||
                      (e.Kind == gesture::KindClick && e.Source != pointer::Source::Mouse);
  if (!counts) return;
  blinkStart_ = gtx.Now;
  // Taken before MoveCoord moves the caret, because PressSelect needs the old position, for
  // example when Shift extends the selection.
  const int prev = text_.Selection().first;
  text_.MoveCoord(layout::FPt(e.Position));
  gtx.Source.Execute(key::FocusCmd{event::Tag(this)});
  if (!ReadOnly) gtx.Source.Execute(key::SoftKeyboardCmd{true});
  // While a fling is running the view is not pulled back to the caret.
  if (scroller_.State() != gesture::StateFlinging) scrollCaret_ = true;
  dragging_ = text_.PressSelect(prev, e.Modifiers == key::ModShift, e.NumClicks);
}

std::optional<EditorEvent> Editor::processKey(const layout::Context& gtx) {
  // A change made since the last call, such as by SetText, is reported before new input is read.
  // The queued input stays for the next call.
  if (text_.Changed()) return ChangeEvent{};
  const event::Tag me(this);
  const int caret = text_.Selection().first;
  bool atBeginning = caret == 0;
  bool atEnd = caret == text_.Len();
  // In right-to-left text the start lies on the right, so the two ends trade places for the left
  // and right arrows.
  if ((gtx.Locale.Direction & layout::RTL) != 0) std::swap(atBeginning, atEnd);
  const key::Modifiers moveMods = key::ModShortcutAlt | key::ModShift;
  // Rebuilt per call in storage that stays, so that draining allocates nothing.
  std::vector<event::Filter>& filters = filters_;
  filters.clear();
  const auto add = [&filters](event::Filter f) { filters.push_back(std::move(f)); };
  add(key::FocusFilter{me});
  add(transfer::TargetFilter{me, clipboard::kTextMime});
  add(key::Filter{me, {}, key::ModShift, key::NameEnter});
  add(key::Filter{me, {}, key::ModShift, key::NameReturn});
  add(key::Filter{me, key::ModShortcut, key::ModShift, "Z"});
  add(key::Filter{me, key::ModShortcut, {}, "C"});
  add(key::Filter{me, key::ModShortcut, {}, "V"});
  add(key::Filter{me, key::ModShortcut, {}, "X"});
  add(key::Filter{me, key::ModShortcut, {}, "A"});
  add(key::Filter{me, {}, moveMods, key::NameDeleteBackward});
  add(key::Filter{me, {}, moveMods, key::NameDeleteForward});
  add(key::Filter{me, {}, key::ModShortcut | key::ModShift, key::NameHome});
  add(key::Filter{me, {}, key::ModShortcut | key::ModShift, key::NameEnd});
  add(key::Filter{me, {}, key::ModShift, key::NamePageDown});
  add(key::Filter{me, {}, key::ModShift, key::NamePageUp});
  // An arrow that cannot move the caret further is not asked for, which leaves the key to others.
  // The test uses the caret as it was when this call began.
  if (!atBeginning) {
    filters.push_back(key::Filter{me, {}, moveMods, key::NameLeftArrow});
    filters.push_back(key::Filter{me, {}, moveMods, key::NameUpArrow});
  }
  if (!atEnd) {
    filters.push_back(key::Filter{me, {}, moveMods, key::NameRightArrow});
    filters.push_back(key::Filter{me, {}, moveMods, key::NameDownArrow});
  }
  int adjust = 0;
  while (auto ev = gtx.Source.Event(std::span<const event::Filter>(filters))) {
    blinkStart_ = gtx.Now;
    if (const auto* fe = std::get_if<key::FocusEvent>(&*ev)) {
      // Forgetting what was last sent makes the comparisons in Update start from an empty state,
      // so the input method is told the selection and snippet afresh.
      ime_.selection = {};
      ime_.snippet = {};
      ime_.start = ime_.end = 0;
      if (fe->Focus && !ReadOnly) gtx.Source.Execute(key::SoftKeyboardCmd{true});
    } else if (const auto* ke = std::get_if<key::Event>(&*ev)) {
      if (!gtx.Source.Focused(me) || ke->State != key::State::Press) continue;
      // With Submit set, plain Enter submits and Shift with Enter still goes on to insert a line
      // break.
      if (!ReadOnly && Submit && isEnter(ke->Name) && !ke->Modifiers.Contain(key::ModShift)) {
        return SubmitEvent{Text()};
      }
      scrollCaret_ = true;
      scroller_.Stop();
      if (auto r = command(gtx, *ke)) return r;
    } else if (const auto* se = std::get_if<key::SnippetEvent>(&*ev)) {
      updateSnippet(gtx, se->Range.Start, se->Range.End);
    } else if (const auto* ee = std::get_if<key::EditEvent>(&*ev)) {
      if (ReadOnly) continue;
      scrollCaret_ = true;
      scroller_.Stop();
      std::string s = ee->Text;
      bool submit = false;
      if (Submit) {
        // Text after the first line feed is dropped, and what comes before it is inserted ahead of
        // the submit.
        if (auto nl = s.find('\n'); nl != std::string::npos) {
          s.resize(nl);
          submit = true;
        }
      }
      s = singleLine(s);
      // If the input method sends "abc" and only one rune is accepted, adjust grows by 2, and a
      // following selection at 3 lands at 1.
      const int n = replace(ee->Range.Start, ee->Range.End, s, true);
      // What the filter and the length limit dropped shifts a selection
      // that follows in this batch.
      adjust += runeCount(s) - n;
      text_.MoveCaret(0, 0);
      if (submit) {
        // The change must reach the owner before the submit, so the submit is queued with the text
        // as it stands now.
        if (text_.Changed()) {
          pending_.push_back(SubmitEvent{Text()});
          return ChangeEvent{};
        }
        return SubmitEvent{Text()};
      }
    } else if (const auto* sel = std::get_if<key::SelectionEvent>(&*ev)) {
      scrollCaret_ = true;
      scroller_.Stop();
      const int start = sel->Range.Start - adjust;
      const int end = sel->Range.End - adjust;
      adjust = 0;
      text_.SetCaret(start, end);
    } else if (const auto* de = std::get_if<transfer::DataEvent>(&*ev)) {
      scrollCaret_ = true;
      scroller_.Stop();
      if (!de->Open) continue;
      auto rc = de->Open();
      if (!rc) continue;
      auto content = transfer::ReadAll(*rc);
      rc->Close();
      if (!content) continue;  // a paste that cannot be read is dropped
      if (Insert(*content) > 0) return changed();
    }
  }
  // Edits from the input method do not return at once, so several in one batch end up as a single
  // change event.
  if (text_.Changed()) return ChangeEvent{};
  return std::nullopt;
}

std::optional<EditorEvent> Editor::command(const layout::Context& gtx, const key::Event& k) {
  const event::Tag me(this);
  const bool editable = !ReadOnly;
  const bool shift = k.Modifiers.Contain(key::ModShift);
  const selectionAction act = shift ? selectionExtend : selectionClear;
  // Turns left and right into steps through the text: in right-to-left text the left arrow moves
  // forward.
  const int d = (gtx.Locale.Direction & layout::RTL) != 0 ? -1 : 1;
  if (k.Modifiers.Contain(key::ModShortcut)) {
    if (k.Name == "V") {
      // This only asks for the clipboard; the content arrives later as a DataEvent, which
      // processKey inserts.
      if (editable) gtx.Source.Execute(clipboard::ReadCmd{me});
    } else if (k.Name == "C" || k.Name == "X") {
      // A masked field's text stays where it is: neither copied nor cut.
      if (Mask != 0) return std::nullopt;
      text_.SelectedText(scratch_);
      if (!scratch_.empty()) {
        gtx.Source.Execute(clipboard::WriteCmd{clipboard::kTextMime, transfer::StringReader(scratch_)});
        // There is a selection here, and Delete counts it as the one cluster, so nothing beyond it
        // is removed. A read-only field has copied by now and skips the removal.
        if (k.Name == "X" && editable && Delete(1) != 0) return changed();
      }
    } else if (k.Name == "A") {
      text_.SetCaret(0, text_.Len());
    } else if (k.Name == "Z") {
      if (editable) return shift ? redo() : undo();
    } else if (k.Name == key::NameHome) {
      text_.MoveTextStart(act);
    } else if (k.Name == key::NameEnd) {
      text_.MoveTextEnd(act);
    }
    return std::nullopt;
  }
  if (isEnter(k.Name)) {
    // Insert passes the line feed through singleLine, so in a single-line field Enter gives a
    // space.
    if (editable && Insert("\n") != 0) return changed();
  } else if (k.Name == key::NameDeleteBackward) {
    if (editable && Delete(-1) != 0) return changed();
  } else if (k.Name == key::NameDeleteForward) {
    if (editable && Delete(1) != 0) return changed();
  } else if (k.Name == key::NameUpArrow) {
    text_.MoveLines(-1, act);
  } else if (k.Name == key::NameDownArrow) {
    text_.MoveLines(1, act);
  } else if (k.Name == key::NameLeftArrow) {
    // With Shift only the first caret position moves and the other end stays as the anchor;
    // without it the selection is dropped and both move together.
    if (shift) {
      text_.MoveCaret(-d, 0);
    } else {
      text_.ClearSelection();
      text_.MoveCaret(-d, -d);
    }
  } else if (k.Name == key::NameRightArrow) {
    if (shift) {
      text_.MoveCaret(d, 0);
    } else {
      text_.ClearSelection();
      text_.MoveCaret(d, d);
    }
  } else if (k.Name == key::NamePageUp) {
    text_.MovePages(-1, act);
  } else if (k.Name == key::NamePageDown) {
    text_.MovePages(1, act);
  } else if (k.Name == key::NameHome) {
    text_.MoveLineStart(act);
  } else if (k.Name == key::NameEnd) {
    text_.MoveLineEnd(act);
  }
  return std::nullopt;
}

void Editor::updateSnippet(const layout::Context& gtx, int start, int end) {
  // The range may come from the input method reversed or past the end of the text, so it is put in
  // order and clamped before it is turned into byte offsets.
  if (start > end) std::swap(start, end);
  const int len = text_.Len();
  start = std::clamp(start, 0, len);
  end = std::clamp(end, 0, len);
  ime_.start = start;
  ime_.end = end;
  const int64_t from = text_.ByteOffset(start);
  const int64_t to = text_.ByteOffset(end);
  imeScratch_.resize(static_cast<size_t>(to - from));
  const readResult r = text_.ReadAt(std::span<char>(imeScratch_.data(), imeScratch_.size()), from);
  // Both offsets lie within the text, so a short read means that text_ and its source disagree,
  // and going on would send a wrong snippet.
  if (r.n != imeScratch_.size()) internal::fatal::Fatal("e.rr.Read truncated data");
  const key::Range rng{start, end};
  // Update calls this each time, so the command is sent only when the range or its text has
  // changed.
  if (rng == ime_.snippet.Range && imeScratch_ == ime_.snippet.Text) return;
  ime_.snippet.Range = rng;
  if (imeScratch_ != ime_.snippet.Text) ime_.snippet.Text = imeScratch_;
  gtx.Source.Execute(key::SnippetCmd{event::Tag(this), ime_.snippet});
}

// Replaces the runes from start to end, in either order, with as much of s as the limit and the
// filter allow. Returns the number of runes text_.Replace reports, which may be fewer than s has.
// Callers set the caret themselves afterwards.
int Editor::replace(int start, int end, std::string_view s, bool addHistory) {
  // The buffer keeps one U+FFFD per run of bytes that are not UTF-8; the rune
  // counts here and the undo record must see the text it will hold.
  std::string valid;
  if (!base::ValidUTF8(s)) {
    valid = base::ToValidUTF8(s);
    s = valid;
  }
  if (start > end) std::swap(start, end);
  const int el = text_.Len();
  start = std::clamp(start, 0, el);
  end = std::clamp(end, 0, el);
  const int replaceSize = end - start;
  std::string accepted;
  accepted.reserve(s.size());
  int sc = 0;
  for (size_t i = 0; i < s.size();) {
    size_t size = 0;
    base::DecodeRune(s.substr(i), size);
    if (size == 0) size = 1;
    const std::string_view r = s.substr(i, size);
    i += size;
    // The replaced runes free their room first: with MaxLen 5, four runes in the text and two of
    // them selected, three new runes fit.
    if (MaxLen > 0 && el - replaceSize + sc >= MaxLen) break;
    if (!Filter.empty() && Filter.find(r) == std::string::npos) continue;
    accepted += r;
    sc++;
  }
  // An edit that removes nothing and inserts nothing (Backspace at the
  // start, Delete at the end, text the limit or the filter dropped) is no
  // undo step, and what could be redone stays.
  if (addHistory && (replaceSize > 0 || !accepted.empty())) {
    // The old text has to be read before text_.Replace, as the record needs it to undo the edit.
    const int64_t from = text_.ByteOffset(start);
    const int64_t to = text_.ByteOffset(end);
    std::string removed(static_cast<size_t>(to - from), '\0');
    removed.resize(text_.ReadAt(std::span<char>(removed.data(), removed.size()), from).n);
    // A new edit ends the chance to redo, so the records from nextHistoryIdx_ on are removed and
    // their bytes taken off the total.
    while (history_.size() > nextHistoryIdx_) {
      historyBytes_ -= history_.back().ApplyContent.size() + history_.back().ReverseContent.size();
      history_.pop_back();
    }
    historyBytes_ += accepted.size() + removed.size();
    history_.push_back(modification{start, accepted, std::move(removed)});
    nextHistoryIdx_++;
    trimHistory();
  }
  const int n = text_.Replace(start, end, accepted);
  const int newEnd = start + n;
  // Keeps the snippet range on the same text. When runes 2 to 5 are replaced by one rune, newEnd
  // is 3: position 7 becomes 5, position 4 falls inside the removed part and becomes 3, and 2
  // stays.
  auto adjust = [&](int p) {
    if (p > end) return p + (newEnd - end);
    if (p > newEnd) return newEnd;
    return p;
  };
  ime_.start = adjust(ime_.start);
  ime_.end = adjust(ime_.end);
  return n;
}

// Drops the oldest records until both limits hold, but keeps the newest even if it alone is too
// large. The index goes down with each one to stay on the same record. It runs right after a push,
// when the index equals the size, so it cannot fall below 1.
void Editor::trimHistory() {
  while (history_.size() > 1 && (historyBytes_ > historyLimit_ || history_.size() > historyRecordLimit_)) {
    historyBytes_ -= history_.front().ApplyContent.size() + history_.front().ReverseContent.size();
    history_.pop_front();
    nextHistoryIdx_--;
  }
}

// Records before nextHistoryIdx_ can be undone and those from it on can be redone, so undo and
// redo only step the index and leave the list alone.
std::optional<EditorEvent> Editor::undo() {
  if (nextHistoryIdx_ == 0) return std::nullopt;
  const modification m = history_[nextHistoryIdx_ - 1];
  // The range is what the edit had put in: if it replaced "x" at rune 3 with "ab", runes 3 to 5
  // become "x" again and that "x" is selected.
  replace(m.StartRune, m.StartRune + runeCount(m.ApplyContent), m.ReverseContent, false);
  text_.SetCaret(m.StartRune + runeCount(m.ReverseContent), m.StartRune);
  nextHistoryIdx_--;
  return changed();
}

std::optional<EditorEvent> Editor::redo() {
  if (nextHistoryIdx_ >= history_.size()) return std::nullopt;
  const modification m = history_[nextHistoryIdx_];
  replace(m.StartRune, m.StartRune + runeCount(m.ReverseContent), m.ApplyContent, false);
  text_.SetCaret(m.StartRune + runeCount(m.ApplyContent), m.StartRune);
  nextHistoryIdx_++;
  return changed();
}

layout::Dimensions Editor::Layout(const layout::Context& gtx, text::Shaper& lt, const font::Font& font,
                                  unit::Sp size, const op::CallOp& textMaterial,
                                  const op::CallOp& selectMaterial) {
  initBuffer();
  // Input is applied before the text is laid out, so this frame shows it. Events still unread by
  // the owner are lost here.
  while (Update(gtx)) {
  }
  text_.Layout(gtx, lt, font, size);

  text_.ScrollRel(0, 0);
  if (scrollCaret_) {
    scrollCaret_ = false;
    // The caret's place is known only after the new layout, so the scroll waits in scrollCaret_
    // until now.
    text_.ScrollToCaret();
  }
  const layout::Dimensions visible = text_.Dimensions();
  op::Ops& o = *gtx.Ops;
  const event::Tag me(this);
  // The cursor shape, the tags and the painting below are all confined to the visible area until
  // the Pop.
  auto c = op::clip::Rect{{0, 0}, visible.Size}.Push(o);
  pointer::AddCursor(o, pointer::CursorText);
  event::Op(o, me);
  key::InputHintOp{me, InputHint}.Add(o);
  scroller_.Add(o);
  clicker_.Add(o);
  dragger_.Add(o);

  showCaret_ = false;
  const bool focused = gtx.Source.Focused(me);
  if (focused) {
    const base::Duration dt = gtx.Now - blinkStart_;
    if (dt < maxBlinkDuration) {
      const base::Duration half = blinkPeriod / 2;
      // Asks for a frame at the next half period: at 1200 ms since blinkStart_ that is 300 ms
      // away, at 1500 ms. After maxBlinkDuration no more frames are asked for and the caret stays
      // on.
      gtx.Source.Execute(op::InvalidateCmd{gtx.Now + (half - dt % half)});
    }
    showCaret_ = dt >= maxBlinkDuration || dt % blinkPeriod < blinkPeriod / 2;
  }
  semantic::Add(o, semantic::Editor);
  if (text_.Len() > 0) {
    // The selection is painted first so that the text lies over it, and only while the field has
    // focus.
    if (focused) text_.PaintSelection(gtx, selectMaterial);
    text_.PaintText(gtx, textMaterial);
  }
  if (gtx.Source.Enabled() && showCaret_ && !ReadOnly) text_.PaintCaret(gtx, textMaterial, HintWidth);
  c.Pop();
  return visible;
}

int Editor::Len() {
  initBuffer();
  return text_.Len();
}

std::string Editor::Text() {
  initBuffer();
  text_.Text(scratch_);
  return scratch_;
}

void Editor::SetText(std::string_view s) {
  initBuffer();
  const std::string t = singleLine(s);
  // Goes through replace like typed text, so the filter and the length limit apply and the step
  // can be undone.
  replace(0, text_.Len(), t, true);
  SetCaret(0, 0);
}

int Editor::Insert(std::string_view s) {
  initBuffer();
  const std::string t = singleLine(s);
  auto [start, end] = text_.Selection();
  const int moves = replace(start, end, t, true);
  text_.MoveCaret(0, 0);
  // The caret goes behind the new text: one rune put over the selection from 2 to 5 leaves it at
  // 3.
  const int pos = std::min(start, end) + moves;
  text_.SetCaret(pos, pos);
  scrollCaret_ = true;
  return moves;
}

int Editor::Delete(int graphemeClusters) {
  initBuffer();
  if (graphemeClusters == 0) return 0;
  auto [start, end] = text_.Selection();
  // An existing selection counts as one cluster: Delete(3) removes it and two clusters more, and
  // Delete(1) removes just the selection.
  if (start != end) graphemeClusters -= graphemeClusters > 0 ? 1 : -1;
  // Only the second end moves, which stretches the selection over the clusters to remove.
  text_.MoveCaret(0, graphemeClusters);
  std::tie(start, end) = text_.Selection();
  replace(start, end, "", true);
  text_.MoveCaret(0, 0);
  text_.ClearSelection();
  // The sign depends on which end came first, so callers compare the result with zero.
  return end - start;
}

std::pair<int, int> Editor::Selection() {
  initBuffer();
  return text_.Selection();
}

void Editor::SetCaret(int start, int end) {
  initBuffer();
  text_.SetCaret(start, end);
  scrollCaret_ = true;
  // A running fling would otherwise carry the view away from the caret just placed.
  scroller_.Stop();
}

void Editor::ClearSelection() {
  initBuffer();
  text_.ClearSelection();
}

size_t Editor::Read(std::span<char> p) {
  initBuffer();
  return text_.Read(p);
}

int64_t Editor::Seek(int64_t offset, int whence) {
  initBuffer();
  return text_.Seek(offset, whence);
}

int64_t Editor::WriteTo(std::ostream& w) {
  initBuffer();
  return text_.WriteTo(w);
}

}  // namespace ruvo::widget
