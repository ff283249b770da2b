// The window's copy of what the input method sees of the focused editor, and
// the conversion between the toolkit's rune offsets and the UTF-16 offsets
// that system input methods use.
#include <algorithm>
#include <cmath>
#include <string>

#include "base/text.h"
#include "ruvo/app/driver.h"
#include "ruvo/app/window_impl.h"

namespace ruvo::app {

namespace {

// The byte offset of rune n of s (the length when s is shorter).
size_t runeOffset(std::string_view s, int n) {
  size_t off = 0;
  // A zero or negative n yields offset 0; Replace relies on that when an edit begins before the
  // snippet.
  for (; n > 0 && off < s.size(); n--) {
    size_t size = 0;
    base::DecodeRune(s.substr(off), size);
    off += std::max<size_t>(size, 1);
  }
  return off;
}

int utf16Len(char32_t r) { return r > 0xFFFF && r <= 0x10FFFF ? 2 : 1; }

}  // namespace

image::Point editorState::CaretPoint() const {
  const auto& sel = state.Selection;
  // The descent is added before the transform so that it scales with the text: position (10, 20),
  // descent 4, scale 2 and offset 5 give (25, 53).
  const f32::Point p = sel.Transform.Transform({sel.Caret.Pos.X, sel.Caret.Pos.Y + sel.Caret.Descent});
  return {static_cast<int>(std::floor(p.X + 0.5f)), static_cast<int>(std::floor(p.Y + 0.5f))};
}

void editorState::Replace(key::Range r, std::string_view text) {
  if (r.Start > r.End) std::swap(r.Start, r.End);
  const int n = static_cast<int>(base::RuneCount(text));
  const int newEnd = r.Start + n;
  const int diff = newEnd - r.End;
  // Positions past the replaced range shift by diff, those inside it are pulled back to newEnd at
  // most, and the rest stay. Deleting {2, 5} gives newEnd 2 and diff -3, so 3 becomes 2 and 6
  // becomes 3.
  auto adjust = [&](int& p) {
    if (p > r.End) {
      p += diff;
    } else if (newEnd < p && p <= r.End) {
      p = newEnd;
    }
  };
  adjust(state.Selection.Range.Start);
  adjust(state.Selection.Range.End);
  if (compose.Start != -1) {
    adjust(compose.Start);
    adjust(compose.End);
  }
  key::Snippet& s = state.Snippet;
  // An edit that only touches an edge still extends the snippet; across a gap the text between is
  // unknown, so the old snippet is dropped.
  if (r.End < s.Range.Start || r.Start > s.Range.End) s = key::Snippet{{r.Start, r.Start}, ""};
  std::string t(s.Text.substr(0, runeOffset(s.Text, r.Start - s.Range.Start)));
  t += text;
  // With snippet {2, 7} "hello" and r {3, 5}, the kept parts are "h" and "lo".
  if (r.End < s.Range.End) t += s.Text.substr(runeOffset(s.Text, r.End - s.Range.Start));
  s.Range.Start = std::min(r.Start, s.Range.Start);
  s.Range.End = s.Range.Start + static_cast<int>(base::RuneCount(t));
  s.Text = std::move(t);
}

int editorState::UTF16Index(int runes) const {
  if (runes == -1) return -1;
  const key::Snippet& s = state.Snippet;
  // Offsets outside the snippet count one unit per rune: nothing better is
  // known of the text there.
  if (runes < s.Range.Start) return runes;
  int chars = s.Range.Start;
  runes -= s.Range.Start;
  size_t off = 0;
  while (runes > 0 && off < s.Text.size()) {
    size_t size = 0;
    const char32_t r = base::DecodeRune(std::string_view(s.Text).substr(off), size);
    off += std::max<size_t>(size, 1);
    runes--;
    chars += utf16Len(r);
  }
  // Runes left over lie past the snippet and count one unit each.
  return chars + runes;
}

int editorState::RunesIndex(int chars) const {
  if (chars == -1) return -1;
  const key::Snippet& s = state.Snippet;
  if (chars < s.Range.Start) return chars;
  int runes = s.Range.Start;
  chars -= s.Range.Start;
  size_t off = 0;
  while (chars > 0 && off < s.Text.size()) {
    size_t size = 0;
    const char32_t r = base::DecodeRune(std::string_view(s.Text).substr(off), size);
    off += std::max<size_t>(size, 1);
    // A unit offset inside a surrogate pair takes chars to -1, which the final max turns into 0.
    chars -= utf16Len(r);
    runes++;
  }
  return runes + std::max(chars, 0);
}

void callbacks::EditorReplace(key::Range r, std::string_view text) {
  w_->imeState.Replace(r, text);
  if (w_->drv == nullptr) return;
  w_->drv->Loop().ProcessEvent(event::Event(key::EditEvent{r, std::string(text)}));
  // Tested again because handling the edit event may have cleared drv.
  if (w_->drv == nullptr) return;
  w_->drv->Loop().ProcessEvent(event::Event(key::SnippetEvent{w_->imeState.state.Snippet.Range}));
}

void callbacks::EditorInsert(std::string_view text) {
  // Copied first, since EditorReplace moves the stored selection.
  const key::Range sel = w_->imeState.state.Selection.Range;
  EditorReplace(sel, text);
  const int caret = std::min(sel.Start, sel.End) + static_cast<int>(base::RuneCount(text));
  SetEditorSelection({caret, caret});
}

}  // namespace ruvo::app
