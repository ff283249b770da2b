// textView: the text engine shared by the editor and the selectable label.
// It lays a textSource out with the shaper, keeps the layout in a glyph index
// until something that affects it changes, keeps the caret and selection as
// rune offsets snapped to grapheme clusters, moves them by grapheme, word,
// line, page and text end, scrolls, and paints text, selection and caret with
// materials its owner records. It handles no input.
//
// Used only by the task that lays out the window.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ruvo/font/font.h"
#include "ruvo/layout/layout.h"
#include "ruvo/op/op.h"
#include "ruvo/text/text.h"
#include "ruvo/unit/unit.h"
#include "ruvo/widget/index.h"

namespace ruvo::widget {

// The store behind a text view: UTF-8 bytes read by offset.
class textSource : public byteSource {
 public:
  // Whether the content changed since the last call.
  virtual bool Changed() = 0;
  // Replaces runeCount runes from byteOffset (before it when negative) by s.
  virtual void ReplaceRunes(int64_t byteOffset, int64_t runeCount, std::string_view s) = 0;
  virtual int64_t Size() const = 0;
};

enum selectionAction : uint8_t {
  // The selection's other end stays.
  selectionExtend = 0,
  // The other end follows the caret.
  selectionClear = 1,
};

// Shows every rune but a line feed as the mask rune.
class maskReader : public text::ByteReader {
 public:
  void Reset(text::ByteReader* r, char32_t mask);
  size_t Read(std::span<char> b) override;

 private:
  bool fill();

  text::ByteReader* rr_ = nullptr;
  static constexpr size_t kBufSize = 4096;
  std::unique_ptr<char[]> buf_;
  size_t pos_ = 0, len_ = 0;
  bool end_ = false;
  std::string mask_;
  std::string_view overflow_;
};

struct runeAt {
  char32_t r = 0;
  int size = 0;
  readStatus status = readStatus::ok;
};

class textView : public text::ByteReader {
 public:
  text::Alignment Alignment = text::Start;
  unit::Sp LineHeight{0};
  float LineHeightScale = 0;
  bool SingleLine = false;
  int MaxLines = 0;
  std::string Truncator;
  text::WrapPolicy WrapPolicy = text::WrapHeuristically;
  bool DisableSpaceTrim = false;
  char32_t Mask = 0;

  textView() = default;
  textView(const textView&) = delete;
  textView& operator=(const textView&) = delete;

  void SetSource(std::shared_ptr<textSource> source);
  bool Changed();
  int Len();
  // The whole text, read into buf.
  std::string& Text(std::string& buf);
  std::string& SelectedText(std::string& buf);
  int64_t ByteOffset(int runeOffset);
  runeAt ReadRuneAt(int64_t off);
  runeAt ReadRuneBefore(int64_t off);
  // The view's own byte reader over the source, at its seek cursor.
  size_t Read(std::span<char> p) override;
  readResult ReadAt(std::span<char> p, int64_t off);
  int64_t Seek(int64_t offset, int whence);
  int64_t WriteTo(std::ostream& w);
  // Replaces the runes between start and end by s; the rune count of s.
  int Replace(int start, int end, std::string_view s);

  void Layout(const layout::Context& gtx, text::Shaper& lt, const font::Font& font, unit::Sp size);
  layout::Dimensions Dimensions() const;
  layout::Dimensions FullDimensions() const { return dims_; }
  struct caretInfo {
    image::Point pos;
    int ascent = 0;
    int descent = 0;
    // The caret's run goes right to left: the glyph before it in the
    // text stands on its right.
    bool rtl = false;
  };
  caretInfo CaretInfo();

  combinedPos closestToRune(int runeIdx);
  combinedPos closestToLineCol(int line, int col);
  combinedPos closestToXY(Int26_6 x, int y);
  combinedPos closestToXYGraphemes(Int26_6 x, int y);

  std::pair<int, int> Selection() const { return {caret_.start, caret_.end}; }
  int SelectionLen() const {
    return caret_.start > caret_.end ? caret_.start - caret_.end : caret_.end - caret_.start;
  }
  void ClearSelection() { caret_.end = caret_.start; }
  void SetCaret(int start, int end);
  void MoveCaret(int startDelta, int endDelta);
  void MoveCoord(f32::Point pos);
  void MoveLines(int distance, selectionAction act);
  void MovePages(int pages, selectionAction act);
  void MoveWord(int distance, selectionAction act);
  void MoveLineStart(selectionAction act);
  void MoveLineEnd(selectionAction act);
  void MoveTextStart(selectionAction act);
  void MoveTextEnd(selectionAction act);
  // Selects the word at the caret: from the start of the word the caret
  // touches to its end, the caret after it. A caret at the very start of a
  // word selects that word, not the one before the space.
  void SelectWord();
  // A pointer press that moved the caret from `prev`: with `extend` (Shift)
  // the old selection's end farther from the press stays its anchor, else the
  // selection goes; a double press selects the word, a triple the line.
  // Returns whether a drag that follows extends the selection.
  bool PressSelect(int prev, bool extend, int numClicks);

  image::Rectangle ScrollBounds() const;
  image::Point ScrollOff() const { return scrollOff_; }
  void ScrollRel(int dx, int dy);
  void scrollAbs(int x, int y);
  void ScrollToCaret();

  void PaintText(const layout::Context& gtx, const op::CallOp& material);
  void PaintSelection(const layout::Context& gtx, const op::CallOp& material);
  // hintWidth: the width of a hint drawn in place of empty text, in pixels
  // (0: none).
  void PaintCaret(const layout::Context& gtx, const op::CallOp& material, int hintWidth = 0);

  // The layout's glyph index, current after any query.
  const glyphIndex& index() {
    makeValid();
    return index_;
  }
  // The grapheme cluster boundaries, a copy (for tests).
  std::vector<int> graphemes();

 private:
  void invalidate();
  void makeValid();
  void layoutText(text::Shaper* lt);
  // Lays out the paragraphs an edit touched; false when it cannot.
  bool layoutEdit(text::Shaper& lt);
  void readGraphemes();
  image::Point calculateViewSize(const layout::Context& gtx) const;
  int64_t runeOffset(int r);
  size_t graphemeCount() const { return paraGraphemes_.back() + (paras_.empty() ? 0 : 1); }
  int grapheme(size_t i) const;
  int moveByGraphemes(int offset, int n);
  void clampCursorToGraphemes();
  void applySelAct(selectionAction act) {
    if (act == selectionClear) caret_.end = caret_.start;
  }

  text::Parameters params_;
  text::Shaper* shaper_ = nullptr;
  // Keeps shaper_ alive when a shared_ptr owns it: the view lays out again
  // from input handling, before the next Layout hands it the current shaper,
  // and a window may have dropped the old one (a theme rebuilt) by then.
  std::shared_ptr<text::Shaper> shaperRef_;
  int64_t seekCursor_ = 0;
  std::shared_ptr<textSource> rr_;
  maskReader maskReader_;
  graphemeReader paragraphReader_;
  char32_t lastMask_ = 0;
  image::Point viewSize_;
  // The caret's half width at the last layout.
  int caretHalf_ = 1;
  bool valid_ = false;
  std::vector<Region> regions_;
  layout::Dimensions dims_;
  glyphIndex index_;
  int alignWidth_ = 0;
  // The shaper's layout this view made last, and the layout itself.
  uint64_t generation_ = 0;
  text::SavedLayout saved_;
  // The text's paragraphs (each up to and with its line feed): their size
  // and the ends of their grapheme clusters from their first rune; and
  // where each starts, the last entries the totals.
  struct textParagraph {
    int runes = 0;
    int64_t bytes = 0;
    std::vector<int> graphemes;
  };
  std::vector<textParagraph> paras_;
  std::vector<int> paraRunes_{0};
  std::vector<int64_t> paraBytes_{0};
  std::vector<size_t> paraGraphemes_{0};
  // The text that edits changed since the last layout: runes [from, oldEnd)
  // of that layout's text are runes [from, newEnd) now.
  struct {
    bool known = false;
    int from = 0, oldEnd = 0, newEnd = 0;
  } edit_;
  struct {
    int start = 0;
    int end = 0;
    Int26_6 xoff = 0;
  } caret_;
  image::Point scrollOff_;
};

}  // namespace ruvo::widget
