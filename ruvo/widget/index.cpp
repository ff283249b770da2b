/*
 * Indexes a stream of shaped glyphs so that carets, lines and selections can be looked up by rune,
 * by line and column or by point. Glyph fills paragraphs with positions and lines, and starts_
 * keeps running totals that lead from a global index to a paragraph. An edit calls BeginSplice,
 * then Glyph for the new text, then EndSplice. Apart from that, graphemeReader finds cluster
 * boundaries a paragraph at a time, and textIterator measures glyphs against a viewport and paints
 * the visible ones in batches.
 */
#include "ruvo/widget/index.h"

#include <unicode/ubrk.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "base/text.h"
#include "ruvo/op/clip/clip.h"
#include "ruvo/op/paint/paint.h"
#include "ruvo/text/text.h"

namespace ruvo::widget {

Region makeRegion(const lineInfo& line, int y, Int26_6 start, Int26_6 end) {
  Region r;
  r.Bounds.Min = {fixedRound(std::min(start, end)), y - fixedCeil(line.ascent)};
  r.Bounds.Max = {fixedRound(std::max(start, end)), y + fixedFloor(line.descent)};
  r.Baseline = fixedFloor(line.descent);
  return r;
}

// starts_ has one entry more than paras_: entry k holds the totals before paragraph k, so an empty
// index still needs a zero entry.
void glyphIndex::reset() {
  paras_.clear();
  spare_.clear();
  pending_.clear();
  starts_.assign(1, start{});
  splicing_ = false;
  restartStream(0, 0);
}

void glyphIndex::restartStream(int runes, int line) {
  currentLineMin_ = INT32_MAX;
  currentLineMax_ = 0;
  currentLineGlyphs_ = 0;
  pos_ = {};
  pos_.runes = runes;
  pos_.lineCol.line = line;
  streamLines_ = line;
  clusterAdvance_ = 0;
  midCluster_ = false;
}

// Glyphs that follow go to pending_, numbered on from the totals before the first replaced
// paragraph; paras_ stays as it was until EndSplice.
void glyphIndex::BeginSplice(size_t from) {
  from = std::min(from, paras_.size());
  pending_.clear();
  splicing_ = true;
  spliceFrom_ = from;
  restartStream(starts_[from].runes, starts_[from].lines);
}

// Puts the pending paragraphs in place of those from spliceFrom_ up to, but not including, the one
// at index to. Kept paragraphs after them move by dy through yShift, so their glyphs need no
// rewriting. With three replaced and one pending, one is swapped and two are erased.
void glyphIndex::EndSplice(size_t to, int dy) {
  to = std::clamp(to, spliceFrom_, paras_.size());
  for (size_t k = to; k < paras_.size(); k++) paras_[k].yShift += dy;
  const auto at = paras_.begin() + static_cast<ptrdiff_t>(spliceFrom_);
  const size_t removed = to - spliceFrom_;
  const size_t common = std::min(removed, pending_.size());
  // Paragraphs are swapped in place where they can be; the replaced ones
  // are kept for their room.
  for (size_t i = 0; i < common; i++) std::swap(paras_[spliceFrom_ + i], pending_[i]);
  for (size_t i = 0; i < common && spare_.size() < kSpare; i++) spare_.push_back(std::move(pending_[i]));
  if (removed > common) {
    for (size_t i = common; i < removed && spare_.size() < kSpare; i++) {
      spare_.push_back(std::move(paras_[spliceFrom_ + i]));
    }
    paras_.erase(at + static_cast<ptrdiff_t>(common), at + static_cast<ptrdiff_t>(removed));
  } else if (pending_.size() > common) {
    paras_.insert(at + static_cast<ptrdiff_t>(common),
                  std::make_move_iterator(pending_.begin() + static_cast<ptrdiff_t>(common)),
                  std::make_move_iterator(pending_.end()));
  }
  pending_.clear();
  splicing_ = false;
  updateStarts(spliceFrom_);
}

// starts_[from] must already be right, as the later entries are rebuilt from it. Paragraphs of 4
// and 3 runes give rune starts 0, 4 and 7.
void glyphIndex::updateStarts(size_t from) {
  starts_.resize(paras_.size() + 1);
  for (size_t k = from; k < paras_.size(); k++) {
    const paragraph& p = paras_[k];
    start& n = starts_[k + 1];
    n.runes = starts_[k].runes + p.runes;
    n.lines = starts_[k].lines + static_cast<int>(p.lines.size());
    n.positions = starts_[k].positions + p.positions.size();
    n.glyphs = starts_[k].glyphs + p.glyphs.size();
  }
}

// Takes the last paragraph that starts at or before r. With rune starts 0 and 4, rune 3 gives 0
// and rune 4 gives 1; a rune past the end gives the last paragraph.
size_t glyphIndex::ParagraphAt(int r) const {
  if (paras_.empty()) return 0;
  const size_t i = searchFirst(paras_.size(), [&](size_t k) { return starts_[k].runes <= r; });
  return i == 0 ? 0 : i - 1;
}

int glyphIndex::ParagraphBaseline(size_t p) const {
  const paragraph& q = paras_[p];
  return q.glyphs.empty() ? 0 : q.glyphs.front().Y + q.yShift;
}

image::Rectangle glyphIndex::Bounds() const {
  image::Rectangle b;
  if (paras_.empty() || paras_[0].glyphs.empty()) return b;
  b = paras_[0].first.Add({0, paras_[0].yShift});
  auto add = [&b](image::Rectangle r) {
    b.Min.X = std::min(b.Min.X, r.Min.X);
    b.Min.Y = std::min(b.Min.Y, r.Min.Y);
    b.Max.X = std::max(b.Max.X, r.Max.X);
    b.Max.Y = std::max(b.Max.Y, r.Max.Y);
  };
  for (const paragraph& p : paras_) {
    if (p.hasInk) add(p.ink.Add({0, p.yShift}));
  }
  // The end of the stream measures as an empty glyph at the origin.
  add({});
  return b;
}

int glyphIndex::FirstBaseline() const { return paras_.empty() ? 0 : ParagraphBaseline(0); }

size_t glyphIndex::paragraphOfPosition(size_t i) const {
  // A walk over neighbouring positions mostly stays in the paragraph found last. The hint is
  // checked against the present totals, so one left from before a splice just leads to a search.
  if (hint_ < paras_.size() && starts_[hint_].positions <= i && i < starts_[hint_ + 1].positions) return hint_;
  const size_t k = searchFirst(paras_.size(), [&](size_t q) { return starts_[q].positions <= i; });
  hint_ = k == 0 ? 0 : k - 1;
  return hint_;
}

size_t glyphIndex::paragraphOfLine(size_t i) const {
  const size_t k =
      searchFirst(paras_.size(), [&](size_t q) { return starts_[q].lines <= static_cast<int>(i); });
  return k == 0 ? 0 : k - 1;
}

combinedPos glyphIndex::Position(size_t i) const {
  const size_t k = paragraphOfPosition(i);
  const paragraph& p = paras_[k];
  return place(p, k, p.positions[i - starts_[k].positions]);
}

lineInfo glyphIndex::Line(size_t i) const {
  const size_t k = paragraphOfLine(i);
  const paragraph& p = paras_[k];
  lineInfo l = p.lines[i - static_cast<size_t>(starts_[k].lines)];
  l.yOff += p.yShift;
  return l;
}

std::vector<text::Glyph> glyphIndex::AllGlyphs() const {
  std::vector<text::Glyph> out;
  GlyphsFrom(INT_MIN, [&out](const text::Glyph& g) {
    out.push_back(g);
    return true;
  });
  return out;
}

std::vector<combinedPos> glyphIndex::AllPositions() const {
  std::vector<combinedPos> out;
  for (size_t i = 0; i < PositionCount(); i++) out.push_back(Position(i));
  return out;
}

std::vector<lineInfo> glyphIndex::AllLines() const {
  std::vector<lineInfo> out;
  for (size_t i = 0; i < LineCount(); i++) out.push_back(Line(i));
  return out;
}

void glyphIndex::insertPosition(paragraph& p, const combinedPos& pos) {
  // A paragraph's first position is a rune past its predecessor's last, so
  // positions merge only within a paragraph.
  if (!p.positions.empty()) {
    // Rune 5 at x 640 followed by rune 5 at x 1280 on the same y is a direction change and stays
    // two positions. If y differs, the later one replaces the earlier, which puts the caret at the
    // start of the new line.
    combinedPos& last = p.positions.back();
    // Edges of neighbouring clusters, and the shared offset of a soft line
    // break, collapse into one position; a direction change keeps both.
    if (last.runes == pos.runes && (last.y != pos.y || last.x == pos.x)) {
      last = pos;
      return;
    }
  }
  p.positions.push_back(pos);
}

// A position is recorded where a cluster begins and, once its last glyph arrives, at each step
// through its runes. A paragraph break adds its runes but no position after them, as the next
// paragraph's first position stands there.
void glyphIndex::Glyph(const text::Glyph& g) {
  std::vector<paragraph>& out = splicing_ ? pending_ : paras_;
  if (out.empty() || out.back().closed) {
    paragraph p;
    if (splicing_ && !spare_.empty()) {
      // Typing lays one paragraph out again and again: its storage stays.
      p = std::move(spare_.back());
      spare_.pop_back();
      p.glyphs.clear();
      p.positions.clear();
      p.lines.clear();
      p.yShift = 0;
      p.closed = false;
      p.hasInk = false;
    }
    p.builtRune = pos_.runes;
    p.builtLine = streamLines_;
    out.push_back(std::move(p));
  }
  paragraph& para = out.back();
  para.glyphs.push_back(g);
  currentLineGlyphs_++;
  const uint16_t f = g.Flags;
  currentLineMin_ = std::min(currentLineMin_, g.X);
  currentLineMax_ = std::max(currentLineMax_, fixedAdd(g.X, g.Advance));
  pos_.towardOrigin = (f & text::FlagTowardOrigin) != 0;
  if (!midCluster_) {
    // Right-to-left text is entered from its right edge, which is a full advance beyond X.
    pos_.x = pos_.towardOrigin ? fixedAdd(g.X, g.Advance) : g.X;
    pos_.y = g.Y;
    pos_.ascent = g.Ascent;
    pos_.descent = g.Descent;
    insertPosition(para, pos_);
  }
  midCluster_ = (f & text::FlagClusterBreak) == 0;
  if ((f & text::FlagParagraphBreak) != 0) {
    clusterAdvance_ = 0;
    pos_.runes += g.Runes;
  }
  clusterAdvance_ = fixedAdd(clusterAdvance_, g.Advance);
  if ((f & text::FlagClusterBreak) != 0 && (f & text::FlagParagraphBreak) == 0 && g.Runes > 0) {
    pos_.y = g.Y;
    pos_.ascent = g.Ascent;
    pos_.descent = g.Descent;
    int n = g.Runes;
    int step = 1;
    if ((f & text::FlagTruncator) != 0) {
      // The hidden text is one step.
      n = 1;
      step = g.Runes;
    }
    // A one-glyph cluster of three runes, 1920 units wide at X 0, steps by 640: its positions are
    // 640, 1280 and 1920 left to right, but 1280, 640 and 0 right to left.
    int64_t per = clusterAdvance_ / n;
    int64_t adjust = 0;
    if (pos_.towardOrigin) {
      adjust = clusterAdvance_;
      per = -per;
    }
    for (int i = 1; i <= n; i++) {
      pos_.x = sat26(int64_t{g.X} + adjust + i * per);
      pos_.runes += step;
      pos_.lineCol.col += step;
      insertPosition(para, pos_);
    }
    clusterAdvance_ = 0;
  }
  // Raised after this glyph's positions are stored, so the edge that ends a run keeps the old
  // index and the edge that opens the next run gets the new one.
  if ((f & text::FlagRunBreak) != 0) pos_.runIndex++;
  if ((f & text::FlagLineBreak) != 0) {
    lineInfo li;
    li.xOff = currentLineMin_;
    li.yOff = g.Y;
    li.width = fixedSub(currentLineMax_, currentLineMin_);
    if (!para.positions.empty()) {
      li.ascent = para.positions.back().ascent;
      li.descent = para.positions.back().descent;
    }
    li.glyphs = currentLineGlyphs_;
    para.lines.push_back(li);
    streamLines_++;
    pos_.lineCol.line++;
    pos_.lineCol.col = 0;
    pos_.runIndex = 0;
    currentLineMin_ = INT32_MAX;
    currentLineMax_ = 0;
    currentLineGlyphs_ = 0;
  }
  // What a text iterator over the stream would measure.
  const image::Rectangle box{{fixedFloor(g.X), g.Y - fixedCeil(g.Ascent)},
                             {fixedCeil(int64_t{g.X} + g.Advance), g.Y + fixedCeil(g.Descent)}};
  if (para.glyphs.size() == 1) para.first = box;
  if (!(box.Max.Y < 0 || box.Max.X < 0)) {
    if (!para.hasInk) {
      para.ink = box;
      para.hasInk = true;
    } else {
      para.ink.Min.X = std::min(para.ink.Min.X, box.Min.X);
      para.ink.Min.Y = std::min(para.ink.Min.Y, box.Min.Y);
      para.ink.Max.X = std::max(para.ink.Max.X, box.Max.X);
      para.ink.Max.Y = std::max(para.ink.Max.Y, box.Max.Y);
    }
  }
  para.runes = pos_.runes - para.builtRune;
  if ((f & text::FlagParagraphBreak) != 0) para.closed = true;
  // Outside a splice the totals follow each glyph, so lookups work while the stream is still
  // coming in; inside one they wait for EndSplice.
  if (!splicing_) {
    if (starts_.size() < paras_.size() + 1) starts_.push_back(starts_.back());
    updateStarts(paras_.size() - 1);
  }
}

// Steps back one from the first position at or beyond runeIdx, then looks forward for an exact
// match; failing that, the earlier position is the answer. With positions at runes 0, 1 and 13, as
// a truncator can leave, rune 5 gives the one at 1.
std::pair<combinedPos, int> glyphIndex::closestToRune(int runeIdx) const {
  const size_t n = PositionCount();
  if (n == 0) return {combinedPos{}, 0};
  size_t i = firstPosition([&](const combinedPos& p) { return p.runes < runeIdx; });
  if (i > 0) i--;
  // Runes never decrease along the positions: past runeIdx none matches.
  for (size_t j = i; j < n; j++) {
    const combinedPos p = Position(j);
    if (p.runes == runeIdx) return {p, static_cast<int>(j)};
    if (p.runes > runeIdx) break;
  }
  return {Position(i), static_cast<int>(i)};
}

// Returns the exact place if there is one, else the last position before it. A column of INT_MAX
// therefore gives the last position stored for the line, which locate relies on.
combinedPos glyphIndex::closestToLineCol(screenPos lineCol) const {
  const size_t n = PositionCount();
  if (n == 0) return {};
  const size_t i = firstPosition([&](const combinedPos& c) {
    // Before the wanted place: an earlier line, or the same line at a
    // smaller column.
    const screenPos p = c.lineCol;
    return p.line < lineCol.line || (p.line == lineCol.line && p.col < lineCol.col);
  });
  const size_t prior = i == 0 ? 0 : i - 1;
  if (prior + 1 < n) {
    const combinedPos next = Position(prior + 1);
    if (next.lineCol == lineCol) return next;
  }
  return Position(prior);
}

combinedPos glyphIndex::closestToXY(Int26_6 x, int y) const {
  const size_t n = PositionCount();
  if (n == 0) return {};
  // Picks the line by its bottom edge, baseline plus descent. A y between two lines thus goes to
  // the lower one, and a y below the text to the last position.
  const size_t i =
      firstPosition([&](const combinedPos& p) { return int64_t{p.y} + fixedRound(p.descent) < y; });
  if (i == n) return Position(n - 1);
  auto dist = [x](const combinedPos& p) { return std::llabs(int64_t{x} - p.x); };
  const combinedPos first = Position(i);
  combinedPos best = first;
  int64_t bestDist = dist(first);
  for (size_t j = i + 1; j < n; j++) {
    const combinedPos p = Position(j);
    if (p.lineCol.line != first.lineCol.line) break;
    int64_t d = dist(p);
    // A distance under 32 units is less than half a pixel, so the scan can stop.
    if ((d + 32) >> 6 == 0) return p;
    if (d < bestDist) {
      best = p;
      bestDist = d;
    }
  }
  return best;
}

// The flag is true when there is no next position, and the last one is then returned. Two
// positions can share a rune, so the scan goes on from the first of them until the whole position
// is equal.
std::pair<combinedPos, bool> glyphIndex::incrementPosition(combinedPos pos) const {
  const size_t n = PositionCount();
  auto [cand, idx] = closestToRune(pos.runes);
  size_t i = static_cast<size_t>(idx);
  while (i < n && Position(i) != pos) i++;
  if (i + 1 < n) return {Position(i + 1), false};
  if (n == 0) return {cand, true};
  return {Position(std::min(i, n - 1)), true};
}

// Covers the runes between two ends, given in either order, with rectangles relative to the
// viewport's corner. Lines strictly between the carets are taken whole. The caret lines are walked
// run by run, because text that is contiguous in rune order can be split on screen where the
// direction changes. Equal ends give one region of zero width if their line is in view.
std::vector<Region>& glyphIndex::locate(image::Rectangle viewport, int startRune, int endRune,
                                        std::vector<Region>& regions) const {
  regions.clear();
  const combinedPos caretStart = closestToRune(std::min(startRune, endRune)).first;
  const combinedPos caretEnd = closestToRune(std::max(startRune, endRune)).first;
  const int lineCount = static_cast<int>(LineCount());
  for (int lineIdx = caretStart.lineCol.line; lineIdx < lineCount && lineIdx <= caretEnd.lineCol.line;
       lineIdx++) {
    const lineInfo line = Line(static_cast<size_t>(lineIdx));
    const combinedPos p = closestToLineCol({lineIdx, 0});
    if (int64_t{p.y} + fixedCeil(p.descent) < viewport.Min.Y) continue;
    if (int64_t{p.y} - fixedCeil(p.ascent) > viewport.Max.Y) break;
    if (lineIdx > caretStart.lineCol.line && lineIdx < caretEnd.lineCol.line) {
      regions.push_back(makeRegion(line, p.y, line.xOff, fixedAdd(line.xOff, line.width)));
      continue;
    }
    combinedPos s = lineIdx == caretStart.lineCol.line ? caretStart : p;
    const combinedPos e = lineIdx == caretEnd.lineCol.line ? caretEnd : closestToLineCol({lineIdx, INT_MAX});
    for (bool done = false; !done;) {
      if (s.runIndex == e.runIndex) {
        regions.push_back(makeRegion(line, p.y, s.x, e.x));
        break;
      }
      // Walks on from s until the direction changes or a run of the same direction holds e. A
      // left-to-right run followed by a right-to-left one that holds e gives two regions: startX
      // to prev.x here, then s.x to e.x on the next turn of the outer loop.
      const bool rtl = s.towardOrigin;
      const Int26_6 startX = s.x;
      while (true) {
        const combinedPos prev = s;
        auto [next, eof] = incrementPosition(s);
        s = next;
        if (eof) {
          regions.push_back(makeRegion(line, p.y, startX, s.x));
          done = true;
          break;
        }
        if (s.runIndex == prev.runIndex) continue;
        if (s.towardOrigin == rtl) {
          // Runs of one direction read as one region.
          if (s.runIndex == e.runIndex) {
            regions.push_back(makeRegion(line, p.y, startX, e.x));
            done = true;
            break;
          }
          continue;
        }
        regions.push_back(makeRegion(line, p.y, startX, prev.x));
        break;
      }
    }
  }
  for (Region& r : regions) r.Bounds = r.Bounds.Sub(viewport.Min);
  return regions;
}

// InitICU has to come before ubrk_open. The iterator is opened without text, which Graphemes sets
// for a paragraph when it needs one; if opening fails, it_ is null and Graphemes does without it.
graphemeReader::graphemeReader() {
  text::InitICU();
  UErrorCode err = U_ZERO_ERROR;
  it_ = ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &err);
  if (U_FAILURE(err)) it_ = nullptr;
}

graphemeReader::~graphemeReader() {
  if (it_ != nullptr) ubrk_close(it_);
}

// The two offsets must name the same place, as reading goes by bytes and the reported boundaries
// by runes. The source is kept as a bare pointer and has to outlive the reads.
void graphemeReader::SetSource(byteSource* source, int64_t byteOffset, int runeOffset) {
  source_ = source;
  cursor_ = byteOffset;
  runeOffset_ = runeOffset;
  bufPos_ = bufLen_ = 0;
  bufEnd_ = false;
}

readResult graphemeReader::Read(std::span<char> p) {
  if (source_ == nullptr) return {0, readStatus::eof};
  readResult r = source_->ReadAt(p, cursor_);
  cursor_ += static_cast<int64_t>(r.n);
  return r;
}

// One rune from the buffered bytes; an ill-formed sequence is one U+FFFD per
// byte, as the shaper counts it.
bool graphemeReader::readRune(char32_t& r) {
  // Four bytes are the longest UTF-8 sequence. Having that many, or the end of the source, keeps a
  // character split between two reads from being decoded as ill-formed.
  if (bufLen_ - bufPos_ < 4 && !bufEnd_) {
    std::copy(buf_.begin() + static_cast<ptrdiff_t>(bufPos_), buf_.begin() + static_cast<ptrdiff_t>(bufLen_),
              buf_.begin());
    bufLen_ -= bufPos_;
    bufPos_ = 0;
    while (bufLen_ < 4 && !bufEnd_) {
      readResult res = Read(std::span<char>(buf_.data() + bufLen_, kBufSize - bufLen_));
      bufLen_ += res.n;
      if (res.status != readStatus::ok || res.n == 0) bufEnd_ = true;
    }
  }
  if (bufPos_ >= bufLen_) return false;
  size_t size = 0;
  r = base::DecodeRune(std::string_view(buf_.data() + bufPos_, bufLen_ - bufPos_), size);
  if (size == 0) size = 1;
  bufPos_ += size;
  paragraphBytes_ += static_cast<int64_t>(size);
  return true;
}

// Returns the cluster boundaries of the next paragraph, its newline included, as rune offsets in
// the whole text, or an empty list at the end. Two letters and a newline at rune 10 give 10, 11,
// 12 and 13, and the next call starts at 13. The vector is reused, so its contents last until the
// next call.
const std::vector<int>& graphemeReader::Graphemes() {
  graphemes_.clear();
  paragraph_.clear();
  paragraphBytes_ = 0;
  bool more = false;
  char32_t r = 0;
  while (true) {
    if (!readRune(r)) break;
    paragraph_.push_back(r);
    if (r == U'\n') {
      more = true;
      break;
    }
  }
  if (paragraph_.empty() && !more) return graphemes_;
  const size_t n = paragraph_.size();
  graphemes_.push_back(runeOffset_);
  // ASCII needs no segmenter: every character is a cluster, but for CR LF.
  if (std::all_of(paragraph_.begin(), paragraph_.end(), [](char32_t c) { return c < 0x80; })) {
    for (size_t i = 1; i <= n; i++) {
      // No boundary falls inside CR LF: a letter, CR and LF from rune 0 give 0, 1 and 3.
      if (i < n && paragraph_[i - 1] == U'\r' && paragraph_[i] == U'\n') continue;
      graphemes_.push_back(runeOffset_ + static_cast<int>(i));
    }
    runeOffset_ += static_cast<int>(n);
    return graphemes_;
  }
  // ICU reports boundaries in UTF-16 units, so runeOf16_ maps each unit back to its rune, with a
  // last entry for the boundary at the end.
  utf16_.clear();
  runeOf16_.clear();
  for (size_t i = 0; i < n; i++) {
    char32_t c = paragraph_[i];
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    runeOf16_.push_back(static_cast<int>(i));
    if (c >= 0x10000) {
      // U+1F600 less 0x10000 is 0xF600, whose high bits give 0xD83D and whose low ten bits give
      // 0xDE00.
      utf16_.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
      utf16_.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
      runeOf16_.push_back(static_cast<int>(i));
    } else {
      utf16_.push_back(static_cast<char16_t>(c));
    }
  }
  runeOf16_.push_back(static_cast<int>(n));
  bool segmented = false;
  if (it_ != nullptr) {
    UErrorCode err = U_ZERO_ERROR;
    ubrk_setText(it_, reinterpret_cast<const UChar*>(utf16_.data()), static_cast<int32_t>(utf16_.size()),
                 &err);
    if (U_SUCCESS(err)) {
      segmented = true;
      for (int32_t p = ubrk_next(it_); p != UBRK_DONE; p = ubrk_next(it_)) {
        int ri = runeOf16_[static_cast<size_t>(p)];
        if (ri > 0 && runeOffset_ + ri != graphemes_.back()) graphemes_.push_back(runeOffset_ + ri);
      }
    }
  }
  if (!segmented) {
    // Without a segmenter every rune is a cluster.
    for (size_t i = 1; i <= n; i++) graphemes_.push_back(runeOffset_ + static_cast<int>(i));
  }
  runeOffset_ += static_cast<int>(n);
  return graphemes_;
}

bool textIterator::processGlyph(const text::Glyph& g, bool ok) {
  const uint16_t f = g.Flags;
  if (maxLines > 0) {
    if ((f & text::FlagTruncator) != 0 && (f & text::FlagClusterBreak) != 0) truncated = g.Runes;
    if ((f & text::FlagLineBreak) != 0) linesSeen++;
    // The paragraph break that ends the last permitted line stops the walk before it is measured,
    // so it leaves bounds and padding alone.
    if (linesSeen == maxLines && (f & text::FlagParagraphBreak) != 0) return false;
  }
  // Padding records how far ink reaches outside the logical box. An advance of 640 with ink up to
  // 704 needs one pixel on the right; an ascent of 640 with ink 704 above the baseline gives -1 at
  // the top.
  padding.Min.X = std::min(padding.Min.X, fixedFloor(g.Bounds.Min.X));
  padding.Max.X = std::max(padding.Max.X, fixedCeil(int64_t{g.Bounds.Max.X} - g.Advance));
  padding.Min.Y = std::min(padding.Min.Y, fixedFloor(int64_t{g.Ascent} + g.Bounds.Min.Y));
  padding.Max.Y = std::max(padding.Max.Y, fixedCeil(int64_t{g.Bounds.Max.Y} - g.Descent));
  const int left = fixedFloor(g.X);
  const int right = fixedCeil(int64_t{g.X} + g.Advance);
  const int top = g.Y - fixedCeil(g.Ascent);
  const int bottom = g.Y + fixedCeil(g.Descent);
  if (!first) {
    first = true;
    baseline = g.Y;
    bounds = {{left, top}, {right, bottom}};
  }
  visible =
      !(bottom < viewport.Min.Y || top > viewport.Max.Y || right < viewport.Min.X || left > viewport.Max.X);
  if (visible) {
    bounds.Min.X = std::min(bounds.Min.X, left);
    bounds.Min.Y = std::min(bounds.Min.Y, top);
    bounds.Max.X = std::max(bounds.Max.X, right);
    bounds.Max.Y = std::max(bounds.Max.Y, bottom);
  }
  // A glyph that starts below the viewport ends the walk; one above it or to a side may still be
  // followed by visible ones.
  return ok && !(top > viewport.Max.Y);
}

// Gathers visible glyphs and draws them when a line ends, the batch is full or the walk stops. The
// caller must pass the same batch from glyph to glyph, as those still in it have not been drawn.
bool textIterator::paintGlyph(const layout::Context& gtx, text::Shaper& shaper, const text::Glyph& g,
                              glyphBatch& batch) {
  const bool visibleOrBefore = processGlyph(g, true);
  if (visible) {
    if (batch.n == 0) {
      // The first glyph places the whole batch. Its X goes from 64ths to pixels, while Y is in
      // whole pixels already.
      lineOff = {static_cast<float>(g.X) / 64.f - static_cast<float>(viewport.Min.X),
                 static_cast<float>(g.Y - viewport.Min.Y)};
    }
    batch.buf[batch.n++] = g;
  }
  if ((g.Flags & text::FlagLineBreak) != 0 || batch.n == glyphBatch::kCap || !visibleOrBefore) {
    op::Ops& o = *gtx.Ops;
    auto t = op::Affine(f32::Affine2D{}.Offset(lineOff)).Push(o);
    auto path = shaper.Shape(batch.span());
    auto c = op::clip::Outline{path}.Op().Push(o);
    material.Add(o);
    op::paint::PaintOp{}.Add(o);
    c.Pop();
    // Bitmaps are drawn once the outline clip is popped, as it would cut them, but still under the
    // offset.
    shaper.Bitmaps(batch.span()).Add(o);
    t.Pop();
    batch.n = 0;
  }
  return visibleOrBefore;
}

}  // namespace ruvo::widget
