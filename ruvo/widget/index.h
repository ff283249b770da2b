// The machinery under the text widgets: glyphIndex records a laid-out text's
// caret positions and lines while its glyphs stream by, graphemeReader finds
// the grapheme-cluster boundaries of a text source, and textIterator decides
// which glyphs are visible, measures them and paints them in batches.
//
// Coordinates are pixels of the text's own space (x right, y down, origin at
// the top-left corner); y values of glyphs and positions are baselines.
// Everything here belongs to the task that lays out the window.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "ruvo/image/image.h"
#include "ruvo/layout/layout.h"
#include "ruvo/op/op.h"
#include "ruvo/text/text.h"

struct UBreakIterator;

namespace ruvo::widget {

using text::Int26_6;

// 26.6 helpers. Sums and differences of positions are taken in 64 bits and
// saturated back, so that a huge width (a single line's unbounded maximum)
// never wraps around.
inline int fixedFloor(int64_t v) { return static_cast<int>(v >> 6); }
inline int fixedCeil(int64_t v) { return static_cast<int>((v + 63) >> 6); }
inline int fixedRound(int64_t v) { return static_cast<int>((v + 32) >> 6); }
inline Int26_6 sat26(int64_t v) {
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<Int26_6>(v);
}
inline Int26_6 fixedAdd(Int26_6 a, int64_t b) { return sat26(int64_t{a} + b); }
inline Int26_6 fixedSub(Int26_6 a, int64_t b) { return sat26(int64_t{a} - b); }
// Whole pixels as 26.6, saturated.
inline Int26_6 fixedI(int64_t px) { return sat26(px * 64); }

// The first index in [0, n) for which before(i) is false, before(i) being
// true for a leading part of the indices only.
template <class Before>
size_t searchFirst(size_t n, Before before) {
  size_t lo = 0;
  while (n > 0) {
    const size_t half = n / 2;
    if (before(lo + half)) {
      lo += half + 1;
      n -= half + 1;
    } else {
      n = half;
    }
  }
  return lo;
}

struct screenPos {
  int line = 0;
  int col = 0;
  bool operator==(const screenPos&) const = default;
};

// One caret position.
struct combinedPos {
  // Rune offset from the start of the text.
  int runes = 0;
  screenPos lineCol;
  Int26_6 x = 0;
  // Baseline of the position's line.
  int y = 0;
  Int26_6 ascent = 0, descent = 0;
  // Index of the position's run within its line.
  int runIndex = 0;
  // The run progresses toward the origin (right to left).
  bool towardOrigin = false;
  bool operator==(const combinedPos&) const = default;
};

struct lineInfo {
  Int26_6 xOff = 0;
  int yOff = 0;
  Int26_6 width = 0;
  Int26_6 ascent = 0, descent = 0;
  int glyphs = 0;
};

// A selection rectangle and the distance from its line's baseline down to
// its bottom edge.
struct Region {
  image::Rectangle Bounds;
  int Baseline = 0;
  bool operator==(const Region&) const = default;
};

Region makeRegion(const lineInfo& line, int y, Int26_6 start, Int26_6 end);

// Caret positions, one per rune boundary, and lines of one layout, kept per
// paragraph: an edit lays out again only the paragraphs it touched and moves
// the ones after them (their runes, lines and baselines) by changing their
// offsets, without touching their entries.
class glyphIndex {
 public:
  void reset();
  // Adds the next glyph of the stream.
  void Glyph(const text::Glyph& g);

  // The glyphs added after BeginSplice(from) replace paragraphs [from, to)
  // at EndSplice, which moves the paragraphs from `to` on down by dy pixels.
  // The stream must start at paragraph `from`'s first glyph.
  void BeginSplice(size_t from);
  void EndSplice(size_t to, int dy);
  // The glyph stream's rune offset so far (during a splice, in the new text).
  int StreamRunes() const { return pos_.runes; }

  size_t Paragraphs() const { return paras_.size(); }
  // The last paragraph that starts at or before rune r (0 when none).
  size_t ParagraphAt(int r) const;
  int ParagraphRune(size_t p) const { return starts_[p].runes; }
  // The baseline of paragraph p's first line.
  int ParagraphBaseline(size_t p) const;
  // The ink box of the text as a text iterator over the whole stream
  // measures it (the first glyph, the glyphs not above or left of the
  // origin, and the origin), and the first glyph's baseline.
  image::Rectangle Bounds() const;
  int FirstBaseline() const;

  size_t PositionCount() const { return starts_.back().positions; }
  combinedPos Position(size_t i) const;
  size_t LineCount() const { return starts_.back().lines; }
  lineInfo Line(size_t i) const;
  size_t GlyphCount() const { return starts_.back().glyphs; }
  // Calls f with each glyph, at its place, from the first line whose bottom
  // is at or below y, until f returns false.
  template <class F>
  void GlyphsFrom(int y, F&& f) const;
  // Copies of the whole index, for tests and tools.
  std::vector<text::Glyph> AllGlyphs() const;
  std::vector<combinedPos> AllPositions() const;
  std::vector<lineInfo> AllLines() const;

  std::pair<combinedPos, int> closestToRune(int runeIdx) const;
  combinedPos closestToLineCol(screenPos lineCol) const;
  combinedPos closestToXY(Int26_6 x, int y) const;
  // The position after pos, and whether the index ended instead.
  std::pair<combinedPos, bool> incrementPosition(combinedPos pos) const;
  // The selection rectangles of a rune range relative to viewport.Min,
  // written into `regions` from length 0.
  std::vector<Region>& locate(image::Rectangle viewport, int startRune, int endRune,
                              std::vector<Region>& regions) const;

 private:
  // Entries keep the runes, line numbers and baselines they were laid out
  // at; the paragraph's place now is its start below plus yShift.
  struct paragraph {
    std::vector<text::Glyph> glyphs;
    std::vector<combinedPos> positions;
    std::vector<lineInfo> lines;
    int runes = 0;
    int builtRune = 0, builtLine = 0;
    int yShift = 0;
    // Ended by a paragraph break.
    bool closed = false;
    image::Rectangle first;
    image::Rectangle ink;
    bool hasInk = false;
  };
  // Where each paragraph starts in the whole index, and (last) the totals.
  struct start {
    int runes = 0;
    int lines = 0;
    size_t positions = 0;
    size_t glyphs = 0;
  };
  size_t paragraphOfPosition(size_t i) const;
  // The first position for which before(position) is false, before being
  // true for a leading part of the positions: a search among the
  // paragraphs, then within one.
  template <class Before>
  size_t firstPosition(Before before) const;
  size_t paragraphOfLine(size_t i) const;
  combinedPos place(const paragraph& p, size_t k, combinedPos c) const {
    c.runes += starts_[k].runes - p.builtRune;
    c.lineCol.line += starts_[k].lines - p.builtLine;
    c.y += p.yShift;
    return c;
  }
  void insertPosition(paragraph& p, const combinedPos& pos);
  void restartStream(int runes, int line);
  void updateStarts(size_t from);

  std::vector<paragraph> paras_;
  std::vector<start> starts_{1};
  // The paragraph of the last position looked up: lookups come in runs.
  mutable size_t hint_ = 0;
  // The paragraphs of a splice in progress, and where they go.
  std::vector<paragraph> pending_;
  // Replaced paragraphs whose storage the next splice reuses.
  static constexpr size_t kSpare = 4;
  std::vector<paragraph> spare_;
  bool splicing_ = false;
  size_t spliceFrom_ = 0;
  int streamLines_ = 0;

  Int26_6 currentLineMin_ = 0;
  Int26_6 currentLineMax_ = 0;
  int currentLineGlyphs_ = 0;
  combinedPos pos_;
  Int26_6 clusterAdvance_ = 0;
  bool midCluster_ = false;
};

template <class Before>
size_t glyphIndex::firstPosition(Before before) const {
  const size_t k = searchFirst(paras_.size(), [&](size_t q) {
    const paragraph& p = paras_[q];
    return p.positions.empty() || before(place(p, q, p.positions.back()));
  });
  if (k == paras_.size()) return PositionCount();
  const paragraph& p = paras_[k];
  return starts_[k].positions +
         searchFirst(p.positions.size(), [&](size_t j) { return before(place(p, k, p.positions[j])); });
}

template <class F>
void glyphIndex::GlyphsFrom(int y, F&& f) const {
  bool found = false;
  for (const paragraph& p : paras_) {
    size_t g = 0;
    if (!found) {
      for (const lineInfo& l : p.lines) {
        if (int64_t{l.yOff} + p.yShift + fixedCeil(l.descent) >= y) {
          found = true;
          break;
        }
        g += static_cast<size_t>(l.glyphs);
      }
      // Glyphs after the last line break (a stream cut short) follow it.
      if (!found && g < p.glyphs.size()) found = true;
      if (!found) continue;
    }
    for (; g < p.glyphs.size(); g++) {
      text::Glyph gl = p.glyphs[g];
      gl.Y += p.yShift;
      if (!f(gl)) return;
    }
  }
}

// Read-at access to the UTF-8 bytes of a text.
enum class readStatus : uint8_t { ok = 0, eof = 1, invalid = 2 };
struct readResult {
  size_t n = 0;
  readStatus status = readStatus::ok;
};

class byteSource {
 public:
  virtual ~byteSource() = default;
  virtual readResult ReadAt(std::span<char> p, int64_t off) = 0;
};

// Grapheme-cluster boundaries of a source, one paragraph at a time.
class graphemeReader {
 public:
  graphemeReader();
  ~graphemeReader();
  graphemeReader(const graphemeReader&) = delete;
  graphemeReader& operator=(const graphemeReader&) = delete;

  // Reads from byte offset `byteOffset`, which is rune offset `runeOffset`
  // and the start of a paragraph.
  void SetSource(byteSource* source, int64_t byteOffset = 0, int runeOffset = 0);
  // The next paragraph's start offset and the end offset of each of its
  // clusters (absolute rune offsets); empty at the end of the text.
  const std::vector<int>& Graphemes();
  // The bytes of the paragraph Graphemes last returned.
  int64_t ParagraphBytes() const { return paragraphBytes_; }
  // Reads from the source at the cursor and advances it.
  readResult Read(std::span<char> p);

 private:
  bool readRune(char32_t& r);

  UBreakIterator* it_ = nullptr;
  std::vector<int> graphemes_;
  std::vector<char32_t> paragraph_;
  byteSource* source_ = nullptr;
  int64_t cursor_ = 0;
  int runeOffset_ = 0;
  int64_t paragraphBytes_ = 0;
  static constexpr size_t kBufSize = 4096;
  std::array<char, kBufSize> buf_{};
  size_t bufPos_ = 0, bufLen_ = 0;
  bool bufEnd_ = false;
  std::u16string utf16_;
  std::vector<int> runeOf16_;
};

// Up to 32 glyphs painted together, in a fixed buffer.
struct glyphBatch {
  static constexpr size_t kCap = 32;
  std::array<text::Glyph, kCap> buf;
  size_t n = 0;
  std::span<const text::Glyph> span() const { return {buf.data(), n}; }
};

// Follows a glyph stream: visibility, measurement and painting.
struct textIterator {
  image::Rectangle viewport;
  int maxLines = 0;
  op::CallOp material;

  int truncated = 0;
  int linesSeen = 0;
  f32::Point lineOff;
  image::Rectangle padding;
  image::Rectangle bounds;
  bool visible = false;
  bool first = false;
  int baseline = 0;

  // Measures the glyph; false once the stream has passed below the viewport
  // or the line limit is reached.
  bool processGlyph(const text::Glyph& g, bool ok);
  // Measures the glyph and paints the batch when it is full, at a line end
  // or at the end of the visible part.
  bool paintGlyph(const layout::Context& gtx, text::Shaper& shaper, const text::Glyph& g, glyphBatch& batch);
};

}  // namespace ruvo::widget
