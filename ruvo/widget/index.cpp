#include "ruvo/widget/index.h"

#include <unicode/ubrk.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "base/text.h"
#include "ruvo/op/clip/clip.h"
#include "ruvo/op/paint/paint.h"

namespace ruvo::widget {

Region makeRegion(const lineInfo& line, int y, Int26_6 start, Int26_6 end) {
  Region r;
  r.Bounds.Min = {fixedRound(std::min(start, end)), y - fixedCeil(line.ascent)};
  r.Bounds.Max = {fixedRound(std::max(start, end)), y + fixedFloor(line.descent)};
  r.Baseline = fixedFloor(line.descent);
  return r;
}

void glyphIndex::reset() {
  glyphs.clear();
  positions.clear();
  lines.clear();
  currentLineMin_ = 0;
  currentLineMax_ = 0;
  currentLineGlyphs_ = 0;
  pos_ = {};
  clusterAdvance_ = 0;
  midCluster_ = false;
}

glyphIndex::mark glyphIndex::Mark() const {
  mark m;
  m.glyphs = glyphs.size();
  m.positions = positions.size();
  m.lines = lines.size();
  if (!positions.empty()) m.lastPosition = positions.back();
  m.currentLineMin = currentLineMin_;
  m.currentLineMax = currentLineMax_;
  m.currentLineGlyphs = currentLineGlyphs_;
  m.pos = pos_;
  m.clusterAdvance = clusterAdvance_;
  m.midCluster = midCluster_;
  return m;
}

void glyphIndex::Restore(const mark& m) {
  glyphs.resize(std::min(glyphs.size(), m.glyphs));
  positions.resize(std::min(positions.size(), m.positions));
  lines.resize(std::min(lines.size(), m.lines));
  // A later glyph may have merged into the last position.
  if (!positions.empty()) positions.back() = m.lastPosition;
  currentLineMin_ = m.currentLineMin;
  currentLineMax_ = m.currentLineMax;
  currentLineGlyphs_ = m.currentLineGlyphs;
  pos_ = m.pos;
  clusterAdvance_ = m.clusterAdvance;
  midCluster_ = m.midCluster;
}

void glyphIndex::insertPosition(const combinedPos& pos) {
  if (!positions.empty()) {
    combinedPos& last = positions.back();
    // Edges of neighbouring clusters, and the shared offset of a soft line
    // break, collapse into one position; a direction change keeps both.
    if (last.runes == pos.runes && (last.y != pos.y || last.x == pos.x)) {
      last = pos;
      return;
    }
  }
  positions.push_back(pos);
}

void glyphIndex::Glyph(const text::Glyph& g) {
  glyphs.push_back(g);
  currentLineGlyphs_++;
  if (positions.empty()) {
    currentLineMin_ = INT32_MAX;
    currentLineMax_ = 0;
  }
  const uint16_t f = g.Flags;
  currentLineMin_ = std::min(currentLineMin_, g.X);
  currentLineMax_ = std::max(currentLineMax_, fixedAdd(g.X, g.Advance));
  pos_.towardOrigin = (f & text::FlagTowardOrigin) != 0;
  if (!midCluster_) {
    pos_.x = pos_.towardOrigin ? fixedAdd(g.X, g.Advance) : g.X;
    pos_.y = g.Y;
    pos_.ascent = g.Ascent;
    pos_.descent = g.Descent;
    insertPosition(pos_);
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
      insertPosition(pos_);
    }
    clusterAdvance_ = 0;
  }
  if ((f & text::FlagRunBreak) != 0) pos_.runIndex++;
  if ((f & text::FlagLineBreak) != 0) {
    lineInfo li;
    li.xOff = currentLineMin_;
    li.yOff = g.Y;
    li.width = fixedSub(currentLineMax_, currentLineMin_);
    if (!positions.empty()) {
      li.ascent = positions.back().ascent;
      li.descent = positions.back().descent;
    }
    li.glyphs = currentLineGlyphs_;
    lines.push_back(li);
    pos_.lineCol.line++;
    pos_.lineCol.col = 0;
    pos_.runIndex = 0;
    currentLineMin_ = INT32_MAX;
    currentLineMax_ = 0;
    currentLineGlyphs_ = 0;
  }
}

std::pair<combinedPos, int> glyphIndex::closestToRune(int runeIdx) const {
  if (positions.empty()) return {combinedPos{}, 0};
  auto it = std::lower_bound(positions.begin(), positions.end(), runeIdx,
                             [](const combinedPos& p, int r) { return p.runes < r; });
  size_t i = static_cast<size_t>(it - positions.begin());
  if (i > 0) i--;
  for (size_t j = i; j < positions.size(); j++) {
    if (positions[j].runes == runeIdx) return {positions[j], static_cast<int>(j)};
  }
  return {positions[i], static_cast<int>(i)};
}

combinedPos glyphIndex::closestToLineCol(screenPos lineCol) const {
  if (positions.empty()) return {};
  auto it =
      std::lower_bound(positions.begin(), positions.end(), lineCol, [](const combinedPos& p, screenPos w) {
        // Before the wanted place: an earlier line, or the same line at a
        // smaller column.
        return p.lineCol.line < w.line || (p.lineCol.line == w.line && p.lineCol.col < w.col);
      });
  size_t i = static_cast<size_t>(it - positions.begin());
  size_t prior = i == 0 ? 0 : i - 1;
  if (prior + 1 < positions.size() && positions[prior + 1].lineCol == lineCol) return positions[prior + 1];
  return positions[prior];
}

combinedPos glyphIndex::closestToXY(Int26_6 x, int y) const {
  if (positions.empty()) return {};
  auto it = std::lower_bound(positions.begin(), positions.end(), y, [](const combinedPos& p, int want) {
    return int64_t{p.y} + fixedRound(p.descent) < want;
  });
  if (it == positions.end()) return positions.back();
  size_t i = static_cast<size_t>(it - positions.begin());
  auto dist = [x](const combinedPos& p) { return std::llabs(int64_t{x} - p.x); };
  size_t best = i;
  int64_t bestDist = dist(positions[i]);
  for (size_t j = i + 1; j < positions.size() && positions[j].lineCol.line == positions[i].lineCol.line;
       j++) {
    int64_t d = dist(positions[j]);
    if ((d + 32) >> 6 == 0) return positions[j];
    if (d < bestDist) {
      best = j;
      bestDist = d;
    }
  }
  return positions[best];
}

std::pair<combinedPos, bool> glyphIndex::incrementPosition(combinedPos pos) const {
  auto [cand, idx] = closestToRune(pos.runes);
  size_t i = static_cast<size_t>(idx);
  while (i < positions.size() && positions[i] != pos) i++;
  if (i + 1 < positions.size()) return {positions[i + 1], false};
  if (positions.empty()) return {cand, true};
  return {positions[std::min(i, positions.size() - 1)], true};
}

std::vector<Region>& glyphIndex::locate(image::Rectangle viewport, int startRune, int endRune,
                                        std::vector<Region>& regions) const {
  regions.clear();
  const combinedPos caretStart = closestToRune(std::min(startRune, endRune)).first;
  const combinedPos caretEnd = closestToRune(std::max(startRune, endRune)).first;
  for (int lineIdx = caretStart.lineCol.line;
       lineIdx < static_cast<int>(lines.size()) && lineIdx <= caretEnd.lineCol.line; lineIdx++) {
    const lineInfo& line = lines[static_cast<size_t>(lineIdx)];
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

graphemeReader::graphemeReader() {
  UErrorCode err = U_ZERO_ERROR;
  it_ = ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &err);
  if (U_FAILURE(err)) it_ = nullptr;
}

graphemeReader::~graphemeReader() {
  if (it_ != nullptr) ubrk_close(it_);
}

void graphemeReader::SetSource(byteSource* source) {
  source_ = source;
  cursor_ = 0;
  runeOffset_ = 0;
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
  return true;
}

const std::vector<int>& graphemeReader::Graphemes() {
  graphemes_.clear();
  paragraph_.clear();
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
      if (i < n && paragraph_[i - 1] == U'\r' && paragraph_[i] == U'\n') continue;
      graphemes_.push_back(runeOffset_ + static_cast<int>(i));
    }
    runeOffset_ += static_cast<int>(n);
    return graphemes_;
  }
  utf16_.clear();
  runeOf16_.clear();
  for (size_t i = 0; i < n; i++) {
    char32_t c = paragraph_[i];
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    runeOf16_.push_back(static_cast<int>(i));
    if (c >= 0x10000) {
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
    if (linesSeen == maxLines && (f & text::FlagParagraphBreak) != 0) return false;
  }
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
  return ok && !(top > viewport.Max.Y);
}

bool textIterator::paintGlyph(const layout::Context& gtx, text::Shaper& shaper, const text::Glyph& g,
                              glyphBatch& batch) {
  const bool visibleOrBefore = processGlyph(g, true);
  if (visible) {
    if (batch.n == 0) {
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
    shaper.Bitmaps(batch.span()).Add(o);
    t.Pop();
    batch.n = 0;
  }
  return visibleOrBefore;
}

}  // namespace ruvo::widget
