/*
 * Turns an editable text source into laid-out lines and handles the caret, selection, scrolling
 * and painting over them. Edits and changed parameters only mark the layout stale; the next
 * position query lays the text out again through makeValid. layoutText fills the glyph index, and
 * readGraphemes then builds per-paragraph tables that translate between rune offsets, byte offsets
 * and caret stops. After a single known edit, both keep the paragraphs the edit did not touch.
 * Positions are rune offsets, with bytes used just for reading the source. The view size is taken
 * in Layout, which has to run before scrolling or painting.
 */
#include "ruvo/widget/textview.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <utility>

#include "base/text.h"
#include "ruvo/op/clip/clip.h"
#include "ruvo/op/paint/paint.h"

namespace ruvo::widget {
namespace {

// The last rune of b and its size; an ill-formed ending is U+FFFD of one byte.
std::pair<char32_t, int> decodeLastRune(std::string_view b) {
  if (b.empty()) return {0xFFFD, 0};
  const size_t n = b.size();
  // Walks back over continuation bytes to the lead byte, at most 4 bytes away in UTF-8. For 61 C3
  // A9, k=1 is a continuation and k=2 decodes to size 2, so the rune is found. For C3 A9 A9 the
  // lead byte at k=3 decodes to size 2, which leaves a stray last byte: U+FFFD of size 1.
  for (size_t k = 1; k <= std::min<size_t>(4, n); k++) {
    const auto c = static_cast<unsigned char>(b[n - k]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    size_t size = 0;
    char32_t r = base::DecodeRune(b.substr(n - k), size);
    if (size == k) return {r, static_cast<int>(k)};
    break;
  }
  return {0xFFFD, 1};
}

// Half the caret's width in pixels. The floor of 1 keeps the caret 2 px wide at 1 px per dp, where
// 1 / 2 would give 0.
int caretHalfWidth(const layout::Context& gtx) { return std::max(gtx.Dp(unit::Dp(1)) / 2, 1); }


// Brings sums made in 64 bits back to int by saturating, so huge distances end at the limit
// instead of wrapping round.
int clampInt(int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, INT_MIN, INT_MAX)); }

}  // namespace

// Makes the reader ready for a new pass, reusing the buffer from earlier ones. overflow_ can be a
// view into mask_, so it has to be emptied once mask_ is rewritten. The source r is held as a bare
// pointer and must outlive the reads.
void maskReader::Reset(text::ByteReader* r, char32_t mask) {
  rr_ = r;
  if (!buf_) buf_ = std::make_unique<char[]>(kBufSize);
  pos_ = len_ = 0;
  end_ = false;
  mask_.clear();
  base::AppendRune(mask_, mask);
  overflow_ = {};
}

// Keeps at least 4 unread bytes in the buffer until the source ends, so that Read does not decode
// a rune cut by a block edge. Returns whether any bytes are left.
bool maskReader::fill() {
  if (len_ - pos_ >= 4 || end_) return len_ > pos_;
  std::copy(buf_.get() + pos_, buf_.get() + len_, buf_.get());
  len_ -= pos_;
  pos_ = 0;
  // One read may bring fewer than 4 bytes, so it is repeated; only a read of 0 bytes counts as the
  // end.
  while (len_ < 4 && !end_) {
    size_t n = rr_->Read(std::span<char>(buf_.get() + len_, kBufSize - len_));
    if (n == 0) end_ = true;
    len_ += n;
  }
  return len_ > pos_;
}

// Puts the mask in place of each rune but keeps newlines, so "é\nab" masked with '*' reads
// "*\n**". Rune counts and paragraph breaks stay those of the source, which lets rune offsets from
// the masked layout address the real text. Byte offsets do not carry over.
size_t maskReader::Read(std::span<char> b) {
  size_t n = 0;
  while (n < b.size()) {
    if (overflow_.empty()) {
      if (rr_ == nullptr || !fill()) break;
      size_t size = 0;
      char32_t r = base::DecodeRune(std::string_view(buf_.get() + pos_, len_ - pos_), size);
      pos_ += size == 0 ? 1 : size;
      overflow_ = r == U'\n' ? std::string_view("\n") : std::string_view(mask_);
    }
    // A replacement that does not fit stays in overflow_ for the next call: with a 3-byte mask and
    // 2 bytes of room, the third byte comes first next time.
    size_t k = std::min(overflow_.size(), b.size() - n);
    std::copy_n(overflow_.data(), k, b.data() + n);
    n += k;
    overflow_.remove_prefix(k);
  }
  return n;
}

void textView::SetSource(std::shared_ptr<textSource> source) {
  rr_ = std::move(source);
  invalidate();
  seekCursor_ = 0;
}

bool textView::Changed() { return rr_ != nullptr && rr_->Changed(); }

// The length in runes: the position nearest to INT_MAX is the last one. Lays the text out if it is
// stale.
int textView::Len() { return closestToRune(INT_MAX).runes; }

// Fills the caller's buffer from the start of the source, looping because a read may be short, and
// trims it to what really arrived. Moves the cursor that Read and Seek use.
std::string& textView::Text(std::string& buf) {
  const int64_t size = rr_ ? rr_->Size() : 0;
  buf.resize(static_cast<size_t>(size));
  Seek(0, 0);
  size_t n = 0;
  while (n < buf.size()) {
    size_t k = Read(std::span<char>(buf.data() + n, buf.size() - n));
    if (k == 0) break;
    n += k;
  }
  buf.resize(n);
  return buf;
}

// caret_.start is the moving end and may lie after caret_.end, so the offsets are put in order
// before the length is taken.
std::string& textView::SelectedText(std::string& buf) {
  int64_t a = ByteOffset(caret_.start);
  int64_t b = ByteOffset(caret_.end);
  if (a > b) std::swap(a, b);
  buf.resize(static_cast<size_t>(b - a));
  readResult r = ReadAt(std::span<char>(buf.data(), buf.size()), a);
  buf.resize(r.n);
  return buf;
}

// Goes through closestToRune first, so an offset past the end gives the text's length in bytes.
int64_t textView::ByteOffset(int runeOffset) { return this->runeOffset(closestToRune(runeOffset).runes); }

runeAt textView::ReadRuneAt(int64_t off) {
  char b[4];
  readResult r = ReadAt(std::span<char>(b, 4), off);
  runeAt out;
  out.status = r.status;
  if (r.n == 0) return out;
  size_t size = 0;
  out.r = base::DecodeRune(std::string_view(b, r.n), size);
  out.size = size == 0 ? 1 : static_cast<int>(size);
  return out;
}

// Reads up to the 4 bytes that end at off and decodes the last rune in them. Near the start there
// are fewer: off 2 reads 2 bytes, and off 0 reads none.
runeAt textView::ReadRuneBefore(int64_t off) {
  int64_t start = off - 4;
  if (start < 0) start = 0;
  char b[4];
  const size_t want = static_cast<size_t>(off - start);
  readResult r = ReadAt(std::span<char>(b, want), start);
  runeAt out;
  out.status = r.status;
  if (r.n == 0) return out;
  auto [rn, size] = decodeLastRune(std::string_view(b, r.n));
  out.r = rn;
  out.size = size;
  return out;
}

// Advances seekCursor_, which layoutText also moves. A query that triggers a layout between two
// Reads therefore loses the reader's place.
size_t textView::Read(std::span<char> p) {
  readResult r = ReadAt(p, seekCursor_);
  seekCursor_ += static_cast<int64_t>(r.n);
  return r.n;
}

readResult textView::ReadAt(std::span<char> p, int64_t off) {
  if (rr_ == nullptr) return {0, readStatus::eof};
  return rr_->ReadAt(p, off);
}

// whence 0 counts from the start, 1 from the cursor and 2 from the end of the source; other values
// leave the cursor alone. The result is not clamped to the text.
int64_t textView::Seek(int64_t offset, int whence) {
  switch (whence) {
    case 0:
      seekCursor_ = offset;
      break;
    case 1:
      seekCursor_ += offset;
      break;
    case 2:
      seekCursor_ = offset + (rr_ ? rr_->Size() : 0);
      break;
    default:
      break;
  }
  return seekCursor_;
}

// Stops at the first failed write, and that block is not counted in the total.
int64_t textView::WriteTo(std::ostream& w) {
  Seek(0, 0);
  char buf[4096];
  int64_t total = 0;
  while (size_t n = Read(std::span<char>(buf, sizeof buf))) {
    w.write(buf, static_cast<std::streamsize>(n));
    if (!w) break;
    total += static_cast<int64_t>(n);
  }
  return total;
}

// Replaces the runes between start and end, in either order, and returns the rune count of s. Both
// positions are looked up before the source changes, since a later query would lay out the new
// text.
int textView::Replace(int start, int end, std::string_view s) {
  if (start > end) std::swap(start, end);
  const combinedPos startPos = closestToRune(start);
  const combinedPos endPos = closestToRune(end);
  const int64_t startOff = runeOffset(startPos.runes);
  const int replaced = endPos.runes - startPos.runes;
  const int sc = static_cast<int>(base::RuneCount(s));
  const int newEnd = startPos.runes + sc;
  if (rr_) rr_->ReplaceRunes(startOff, replaced, s);
  // Carries a caret end over the edit. Replacing runes 2 to 5 with one rune gives newEnd 3: a
  // caret at 4 goes to 3, one at 8 to 6, and one at 2 stays. With a pure insertion at the caret,
  // the caret stays in front of the new text, so the caller has to move it on.
  auto adjust = [&](int p) {
    if (p > newEnd && p <= endPos.runes) return newEnd;
    if (p > endPos.runes) return p + (newEnd - endPos.runes);
    return p;
  };
  caret_.start = adjust(caret_.start);
  caret_.end = adjust(caret_.end);
  // Has to come before edit_ is set, because it clears edit_.known.
  invalidate();
  // The queries above laid the text out, so this is the one edit since.
  // Text that is not UTF-8 is stored with other rune counts: laid out
  // afresh.
  if (base::ValidUTF8(s)) edit_ = {true, startPos.runes, endPos.runes, newEnd};
  return sc;
}

// Also forgets a pending edit: once a parameter or the source changes, the old paragraphs cannot
// be reused and the next layout is a full one.
void textView::invalidate() {
  valid_ = false;
  edit_.known = false;
}

// valid_ is set only after layoutText returns, so nothing inside layoutText may call a query that
// comes back here; it would recurse.
void textView::makeValid() {
  if (valid_) return;
  layoutText(shaper_);
  valid_ = true;
}

// Compares each parameter with the one used for the last layout and invalidates only on a
// difference, so a frame in which nothing changed keeps its layout.
void textView::Layout(const layout::Context& gtx, text::Shaper& lt, const font::Font& font, unit::Sp size) {
  if (gtx.Locale.Language != params_.Locale.Language || gtx.Locale.Direction != params_.Locale.Direction) {
    params_.Locale = gtx.Locale;
    invalidate();
  }
  const Int26_6 ppem = fixedI(gtx.Sp(size));
  if (!(font == params_.Font) || ppem != params_.PxPerEm) {
    params_.Font = font;
    params_.PxPerEm = ppem;
    invalidate();
  }
  // A single line gets no width limit, so a narrower view scrolls the text rather than wrapping
  // it.
  const int maxWidth = SingleLine ? INT_MAX : gtx.Constraints.Max.X;
  if (maxWidth != params_.MaxWidth) {
    params_.MaxWidth = maxWidth;
    invalidate();
  }
  if (gtx.Constraints.Min.X != params_.MinWidth) {
    params_.MinWidth = gtx.Constraints.Min.X;
    invalidate();
  }
  if (&lt != shaper_) {
    shaper_ = &lt;
    // shaper_ is used by later queries, outside this call. The shared reference keeps the shaper
    // alive if a shared_ptr owns it; otherwise lock() gives null and the caller must keep it
    // alive.
    shaperRef_ = lt.weak_from_this().lock();
    invalidate();
  }
  if (Mask != lastMask_) {
    lastMask_ = Mask;
    invalidate();
  }
  if (Alignment != params_.Alignment || Truncator != params_.Truncator || MaxLines != params_.MaxLines ||
      WrapPolicy != params_.WrapPolicy) {
    params_.Alignment = Alignment;
    params_.Truncator = Truncator;
    params_.MaxLines = MaxLines;
    params_.WrapPolicy = WrapPolicy;
    invalidate();
  }
  const Int26_6 lh = fixedI(gtx.Sp(LineHeight));
  if (lh != params_.LineHeight) {
    params_.LineHeight = lh;
    invalidate();
  }
  // Any inequality, NaN included.
  if (!(LineHeightScale == params_.LineHeightScale)) {
    params_.LineHeightScale = LineHeightScale;
    invalidate();
  }
  if (DisableSpaceTrim != params_.DisableSpaceTrim) {
    params_.DisableSpaceTrim = DisableSpaceTrim;
    invalidate();
  }
  makeValid();
  const image::Point vs = calculateViewSize(gtx);
  // The layout does not depend on the view's size.
  viewSize_ = vs;
  caretHalf_ = caretHalfWidth(gtx);
}

image::Point textView::calculateViewSize(const layout::Context& gtx) const {
  image::Point s = dims_.Size;
  s.X = std::max(s.X, caretHalfWidth(gtx));
  return gtx.Constraints.Constrain(s);
}

// Reads the source from its start, through the mask if there is one, and rebuilds index_, the
// grapheme tables and dims_. A null shaper is allowed and gives positions without shapes.
void textView::layoutText(text::Shaper* lt) {
  Seek(0, 0);
  text::ByteReader* r = this;
  if (Mask != 0) {
    maskReader_.Reset(this, Mask);
    r = &maskReader_;
  }
  if (lt != nullptr) {
    // The layout made here last, kept apart from the shaper's layouts of
    // other widgets' text (a theme's shaper is shared): only the edited
    // paragraphs need reading and shaping.
    bool edited = false;
    if (edit_.known && Mask == 0 && !paras_.empty() && lt->RestoreLayout(saved_) &&
        lt->Generation() == generation_) {
      // index_ and paraBytes_ still describe the old text here. That is fine for finding the
      // edited paragraph, because everything up to its start is the same in both texts.
      const size_t from = std::min(index_.ParagraphAt(edit_.from), paras_.size() - 1);
      Seek(paraBytes_[from], 0);
      edited = lt->LayoutEdit(*r, params_, from, edit_.newEnd, edit_.newEnd - edit_.oldEnd);
    }
    // A declined LayoutEdit may have read part of the text, so the full layout seeks back to the
    // start first.
    if (!edited) {
      Seek(0, 0);
      lt->Layout(*r, params_);
    }
    generation_ = lt->Generation();
    // layoutEdit returns false before it takes a glyph or touches index_, so the loop below still
    // gets every glyph.
    if (!edit_.known || !layoutEdit(*lt)) {
      index_.reset();
      while (auto g = lt->NextGlyph()) index_.Glyph(*g);
    }
    alignWidth_ = lt->AlignWidth();
    lt->SaveLayout(saved_);
  } else {
    index_.reset();
    // Before the first Layout: every rune gets a position at the origin.
    char buf[4096];
    std::string pending;
    while (true) {
      size_t n = r->Read(std::span<char>(buf, sizeof buf));
      pending.append(buf, n);
      size_t i = 0;
      // A rune is decoded only with 4 bytes at hand or at the end of input. If a block ends after
      // 2 bytes of a 3-byte rune, those stay in pending and are completed by the next read.
      while (i < pending.size() && (n == 0 || pending.size() - i >= 4)) {
        size_t size = 0;
        base::DecodeRune(std::string_view(pending).substr(i), size);
        i += size == 0 ? 1 : size;
        text::Glyph g;
        g.Runes = 1;
        g.Flags = text::FlagClusterBreak;
        index_.Glyph(g);
      }
      pending.erase(0, i);
      if (n == 0) break;
    }
  }
  // Has to run while edit_ is still set, since it uses the edit to decide which paragraphs to
  // keep.
  readGraphemes();
  edit_.known = false;
  const image::Rectangle bounds = index_.Bounds();
  dims_.Size = bounds.Size();
  // The baseline is measured up from the bottom: a text 40 high with its first baseline at 15 has
  // 25.
  dims_.Baseline = dims_.Size.Y - index_.FirstBaseline();
}

// Splices the newly shaped paragraphs into index_ and shifts the old ones after them by dy. In
// "ab\ncd\nef" with "x" inserted at rune 4, from is 1, and the new paragraph "cxd\n" ends at rune
// 7. Less the shift of 1, that is rune 6, where old paragraph 2 began, so paragraph 2 onwards is
// kept.
bool textView::layoutEdit(text::Shaper& lt) {
  if (params_.MaxLines != 0 || index_.Paragraphs() == 0 || lt.Paragraphs() == 0) return false;
  // Lines are placed in the width of the widest line: unless their start
  // does not depend on it, it must be the one the kept lines were placed in.
  const layout::TextDirection dir = params_.Locale.Direction;
  // Aligns in a width of 0 and of 65536: an equal result means line starts do not depend on the
  // width.
  const bool anyWidth = text::Align(params_.Alignment, dir, 0, 0) == text::Align(params_.Alignment, dir, 0, 1 << 16);
  if (!anyWidth && lt.AlignWidth() != alignWidth_) return false;
  // The paragraphs before the edit's are the same text laid out the same.
  const size_t from = std::min(index_.ParagraphAt(edit_.from), lt.Paragraphs() - 1);
  const int moved = edit_.newEnd - edit_.oldEnd;
  index_.BeginSplice(from);
  lt.SeekParagraph(from);
  size_t next = from;
  // Starts at the paragraph count, meaning no old paragraph is kept after the edit, and stays so
  // if no match is found.
  size_t keep = index_.Paragraphs();
  int dy = 0;
  while (auto g = lt.NextGlyph()) {
    index_.Glyph(*g);
    if ((g->Flags & text::FlagParagraphBreak) == 0) continue;
    next++;
    // Once the new paragraphs reach past the edit to where an old one
    // started, the rest is the old text, laid out as before but lower.
    const int at = index_.StreamRunes();
    if (at < edit_.newEnd || next >= lt.Paragraphs()) continue;
    const size_t j = index_.ParagraphAt(at - moved);
    // The start must match exactly. If the edit joined or split paragraphs so that it does not,
    // the loop goes on with the next new paragraph.
    if (j >= from && j < index_.Paragraphs() && index_.ParagraphRune(j) == at - moved) {
      keep = j;
      dy = lt.ParagraphBaseline(next) - index_.ParagraphBaseline(j);
      break;
    }
  }
  index_.EndSplice(keep, dy);
  return true;
}

// Reads grapheme boundaries from the unmasked source, from the edited paragraph until a new
// paragraph ends where an old one began. In the tables, entry k is where paragraph k starts and
// the extra last entry is the total, which is why the searches stop at end() - 1.
void textView::readGraphemes() {
  const bool partial = edit_.known && !paras_.empty();
  size_t from = 0;
  size_t keep = paras_.size();
  if (partial) from = std::min(static_cast<size_t>(std::upper_bound(paraRunes_.begin(), paraRunes_.end() - 1,
                                                                    edit_.from) -
                                                   paraRunes_.begin()),
                               paras_.size()) -
                      1;
  const int moved = edit_.newEnd - edit_.oldEnd;
  paragraphReader_.SetSource(rr_.get(), paraBytes_[from], paraRunes_[from]);
  std::vector<textParagraph> fresh;
  while (true) {
    const std::vector<int>& g = paragraphReader_.Graphemes();
    if (g.empty()) break;
    textParagraph p;
    // Boundaries arrive as offsets in the whole text and are stored relative to the paragraph, so
    // kept paragraphs need no change when they shift. Boundaries 3, 4, 5, 6, 7 become 4 runes with
    // ends 1, 2, 3, 4.
    p.runes = g.back() - g.front();
    p.bytes = paragraphReader_.ParagraphBytes();
    p.graphemes.reserve(g.size() - 1);
    for (size_t i = 1; i < g.size(); i++) p.graphemes.push_back(g[i] - g.front());
    fresh.push_back(std::move(p));
    if (!partial || g.back() < edit_.newEnd) continue;
    const int old = g.back() - moved;
    auto it = std::lower_bound(paraRunes_.begin() + static_cast<ptrdiff_t>(from), paraRunes_.end() - 1, old);
    if (it != paraRunes_.end() - 1 && *it == old) {
      keep = static_cast<size_t>(it - paraRunes_.begin());
      break;
    }
  }
  paras_.erase(paras_.begin() + static_cast<ptrdiff_t>(from), paras_.begin() + static_cast<ptrdiff_t>(keep));
  paras_.insert(paras_.begin() + static_cast<ptrdiff_t>(from), std::make_move_iterator(fresh.begin()),
                std::make_move_iterator(fresh.end()));
  paraRunes_.resize(paras_.size() + 1);
  paraBytes_.resize(paras_.size() + 1);
  paraGraphemes_.resize(paras_.size() + 1);
  // Running sums, redone from the first replaced paragraph on; earlier entries still hold.
  for (size_t k = from; k < paras_.size(); k++) {
    paraRunes_[k + 1] = paraRunes_[k] + paras_[k].runes;
    paraBytes_[k + 1] = paraBytes_[k] + paras_[k].bytes;
    paraGraphemes_[k + 1] = paraGraphemes_[k] + paras_[k].graphemes.size();
  }
}

// Boundary 0 is the text's start, and boundary i the end of the i-th grapheme. For "ab\n" and "cd"
// the grapheme table is 0, 3, 5: boundary 4 becomes index 3, falls in paragraph 1, and gives 3 + 1
// = rune 4.
int textView::grapheme(size_t i) const {
  if (i == 0) return 0;
  i--;
  const size_t k = searchFirst(paras_.size(), [&](size_t q) { return paraGraphemes_[q] <= i; }) - 1;
  return paraRunes_[k] + paras_[k].graphemes[i - paraGraphemes_[k]];
}

std::vector<int> textView::graphemes() {
  makeValid();
  std::vector<int> out;
  for (size_t i = 0; i < graphemeCount(); i++) out.push_back(grapheme(i));
  return out;
}

layout::Dimensions textView::Dimensions() const {
  // Keeps the first baseline at its distance from the top: with a text 40 high, baseline 25 and a
  // view 100 high, the result is 100 - 15 = 85.
  return {viewSize_, viewSize_.Y - (dims_.Size.Y - dims_.Baseline)};
}

// Gives the caret in view coordinates, with the scroll offset taken off. Ascent and descent round
// up so the caret covers the whole line.
textView::caretInfo textView::CaretInfo() {
  const combinedPos p = closestToRune(caret_.start);
  return {{fixedRound(p.x) - scrollOff_.X, p.y - scrollOff_.Y}, fixedCeil(p.ascent), fixedCeil(p.descent),
          p.towardOrigin};
}

combinedPos textView::closestToRune(int runeIdx) {
  makeValid();
  return index_.closestToRune(runeIdx).first;
}

combinedPos textView::closestToLineCol(int line, int col) {
  makeValid();
  return index_.closestToLineCol({line, col});
}

combinedPos textView::closestToXY(Int26_6 x, int y) {
  makeValid();
  return index_.closestToXY(x, y);
}

// A glyph position can fall inside a grapheme, so this compares the boundary at or after it with
// its neighbour on the other side and takes the nearer in x. For rune 2 inside a grapheme from 1
// to 3, the candidates are 3 and 1; a tie goes to the first.
combinedPos textView::closestToXYGraphemes(Int26_6 x, int y) {
  const combinedPos p = closestToXY(x, y);
  const int first = moveByGraphemes(p.runes, 0);
  const int second = moveByGraphemes(first, first > p.runes ? -1 : 1);
  const combinedPos fp = closestToRune(first);
  const combinedPos sp = closestToRune(second);
  if (std::llabs(int64_t{sp.x} - x) < std::llabs(int64_t{fp.x} - x)) return sp;
  return fp;
}

// Turns a rune offset into a byte offset. r must not be negative, as the search would then find no
// paragraph; callers here pass positions from closestToRune.
int64_t textView::runeOffset(int r) {
  makeValid();
  if (paras_.empty()) return 0;
  // From the start of the rune's paragraph, a block of bytes at a time.
  const size_t k = static_cast<size_t>(std::upper_bound(paraRunes_.begin(), paraRunes_.end() - 1, r) -
                                       paraRunes_.begin()) -
                   1;
  int runes = paraRunes_[k];
  int64_t bytes = paraBytes_[k];
  char buf[256];
  while (runes < r) {
    const readResult rr = ReadAt(std::span<char>(buf, sizeof buf), bytes);
    if (rr.n == 0) break;  // past the end: the text's length
    size_t i = 0;
    while (runes < r && i < rr.n) {
      // A rune the block may cut is read again at the next block's start.
      if (rr.n - i < 4 && i > 0) break;
      // With i at 0 even fewer than 4 bytes are decoded, so the text's last runes are taken one
      // per read and each pass moves forward.
      size_t size = 0;
      base::DecodeRune(std::string_view(buf + i, rr.n - i), size);
      i += size == 0 ? 1 : size;
      runes++;
    }
    bytes += static_cast<int64_t>(i);
  }
  return bytes;
}

// Snaps offset forward to a grapheme boundary and then moves n boundaries, stopping at the ends of
// the text. With boundaries 0, 1, 3 and offset 2, n = 0 gives 3 and n = -1 gives 1.
int textView::moveByGraphemes(int offset, int n) {
  makeValid();
  const size_t count = graphemeCount();
  if (count == 0) return offset;
  // The first boundary at or after offset: in the paragraph that ends
  // there or after it.
  int64_t idx = 0;
  if (offset > 0) {
    const size_t k = searchFirst(paras_.size(), [&](size_t q) { return paraRunes_[q + 1] < offset; });
    if (k == paras_.size()) {
      idx = static_cast<int64_t>(count);
    } else {
      const std::vector<int>& ends = paras_[k].graphemes;
      const int rel = offset - paraRunes_[k];
      // The 1 stands for the boundary at the text's start, which no paragraph lists among its
      // ends.
      idx = 1 + static_cast<int64_t>(paraGraphemes_[k]) +
            (std::lower_bound(ends.begin(), ends.end(), rel) - ends.begin());
    }
  }
  idx += n;
  idx = std::clamp<int64_t>(idx, 0, static_cast<int64_t>(count) - 1);
  return closestToRune(grapheme(static_cast<size_t>(idx))).runes;
}

void textView::clampCursorToGraphemes() {
  caret_.start = moveByGraphemes(caret_.start, 0);
  caret_.end = moveByGraphemes(caret_.end, 0);
}

void textView::SetCaret(int start, int end) {
  caret_.start = closestToRune(start).runes;
  caret_.end = closestToRune(end).runes;
  clampCursorToGraphemes();
}

// Moving sideways drops the column that MoveLines and MovePages try to hold.
void textView::MoveCaret(int startDelta, int endDelta) {
  caret_.xoff = 0;
  caret_.start = moveByGraphemes(caret_.start, startDelta);
  caret_.end = moveByGraphemes(caret_.end, endDelta);
}

// Maps a point in the view to the text and moves only the caret's start, so the other end can
// anchor a selection. Clamping comes before the casts because converting an out-of-range double is
// undefined. In 1/64 px, x 10.5 with a scroll of 20 is 672 + 1280 = 1952, or 30.5 px.
void textView::MoveCoord(f32::Point pos) {
  const double fx = std::clamp(static_cast<double>(pos.X) * 64, double{INT32_MIN}, double{INT32_MAX});
  const Int26_6 x = fixedAdd(static_cast<Int26_6>(fx), int64_t{scrollOff_.X} * 64);
  const double fy = std::clamp(static_cast<double>(pos.Y), double{INT_MIN}, double{INT_MAX});
  const int64_t y = static_cast<int64_t>(fy) + scrollOff_.Y;
  caret_.start = closestToXYGraphemes(x, clampInt(y)).runes;
  caret_.xoff = 0;
}

// Keeps the wanted column in xoff as the distance from where the caret landed. From x 80 onto a
// line that ends at 50, xoff becomes 30, and the next longer line is again searched at 80.
void textView::MoveLines(int distance, selectionAction act) {
  const combinedPos c = closestToRune(caret_.start);
  const Int26_6 x = fixedAdd(c.x, caret_.xoff);
  const combinedPos row = closestToLineCol(clampInt(int64_t{c.lineCol.line} + distance), 0);
  const combinedPos p = closestToXYGraphemes(x, row.y);
  caret_.start = p.runes;
  caret_.xoff = fixedSub(x, p.x);
  applySelAct(act);
}

void textView::MovePages(int pages, selectionAction act) {
  const combinedPos c = closestToRune(caret_.start);
  const Int26_6 x = fixedAdd(c.x, caret_.xoff);
  const combinedPos p = closestToXYGraphemes(x, clampInt(int64_t{c.y} + int64_t{pages} * viewSize_.Y));
  caret_.start = p.runes;
  caret_.xoff = fixedSub(x, p.x);
  applySelAct(act);
}

// For each word, skips spaces, takes one step, then runs to the next space or the end of the text.
// In "foo bar", moving by 1 from 0 stops at 3 and then at 7; moving by -1 from 7 stops at 4.
void textView::MoveWord(int distance, selectionAction act) {
  const int dir = distance < 0 ? -1 : 1;
  const int words = distance < 0 ? -distance : distance;
  auto atEnd = [&] {
    const int off = closestToRune(caret_.start).runes;
    return dir < 0 ? off == 0 : off == Len();
  };
  auto ahead = [&] {
    const int64_t b = ByteOffset(caret_.start);
    return dir > 0 ? ReadRuneAt(b).r : ReadRuneBefore(b).r;
  };
  // Each step moves one grapheme; a step that cannot move ends the walk.
  auto step = [&] {
    const int before = caret_.start;
    MoveCaret(dir, 0);
    return caret_.start != before;
  };
  for (int w = 0; w < words; w++) {
    while (text::IsSpace(ahead()) && !atEnd()) {
      if (!step()) break;
    }
    step();
    while (!text::IsSpace(ahead()) && !atEnd()) {
      if (!step()) break;
    }
  }
  applySelAct(act);
  clampCursorToGraphemes();
}

// Expects the caret's start to be at the press already, with prev its place before. When
// extending, the farther of the old ends becomes the anchor: for prev 10, end 4 and a press at 5,
// the distance 1 is less than 5, so 5 to 10 is selected. Returns true only for a press that
// selected no word or line.
bool textView::PressSelect(int prev, bool extend, int numClicks) {
  if (extend) {
    auto [start, end] = Selection();
    if (std::abs(end - start) < std::abs(start - prev)) SetCaret(start, prev);
  } else {
    ClearSelection();
  }
  if (numClicks == 2) {
    SelectWord();
    return false;
  }
  if (numClicks >= 3) {
    MoveLineStart(selectionClear);
    MoveLineEnd(selectionExtend);
    return false;
  }
  return true;
}

void textView::SelectWord() {
  const int64_t b = ByteOffset(caret_.start);
  const runeAt before = ReadRuneBefore(b);
  const runeAt after = ReadRuneAt(b);
  // At a word's first rune, moving back would reach the previous word. In "foo bar" a caret at 4
  // stays, while one at 5 goes back to 4; both then select 4 to 7.
  const bool atWordStart = after.size > 0 && !text::IsSpace(after.r) && (before.size == 0 || text::IsSpace(before.r));
  if (!atWordStart) MoveWord(-1, selectionClear);
  ClearSelection();
  MoveWord(1, selectionExtend);
}

void textView::MoveLineStart(selectionAction act) {
  const combinedPos p = closestToLineCol(closestToRune(caret_.start).lineCol.line, 0);
  caret_.start = p.runes;
  // Cancels the line's own start, so moving up or down next aims at x 0 even from a centred line.
  caret_.xoff = fixedSub(0, p.x);
  applySelAct(act);
  clampCursorToGraphemes();
}

void textView::MoveLineEnd(selectionAction act) {
  const combinedPos p = closestToLineCol(closestToRune(caret_.start).lineCol.line, INT_MAX);
  caret_.start = p.runes;
  caret_.xoff = fixedSub(fixedI(params_.MaxWidth), p.x);
  applySelAct(act);
  clampCursorToGraphemes();
}

void textView::MoveTextStart(selectionAction act) {
  const combinedPos a = closestToRune(caret_.end);
  caret_.start = 0;
  caret_.end = a.runes;
  caret_.xoff = fixedSub(0, a.x);
  applySelAct(act);
  clampCursorToGraphemes();
}

void textView::MoveTextEnd(selectionAction act) {
  const combinedPos p = closestToRune(INT_MAX);
  caret_.start = p.runes;
  caret_.xoff = fixedSub(fixedI(params_.MaxWidth), p.x);
  applySelAct(act);
  clampCursorToGraphemes();
}

// A line that starts left of the origin allows negative scrolling: with an offset of -30, text 200
// wide and a view of 100, x runs from -30 to 70. Max is negative when the text is smaller than the
// view.
image::Rectangle textView::ScrollBounds() const {
  image::Rectangle b;
  if (SingleLine) {
    if (index_.LineCount() > 0 && index_.Line(0).xOff < 0) b.Min.X = fixedFloor(index_.Line(0).xOff);
    b.Max.X = dims_.Size.X + b.Min.X - viewSize_.X;
  } else {
    b.Max.Y = dims_.Size.Y - viewSize_.Y;
  }
  return b;
}

void textView::ScrollRel(int dx, int dy) {
  scrollAbs(clampInt(int64_t{scrollOff_.X} + dx), clampInt(int64_t{scrollOff_.Y} + dy));
}

void textView::scrollAbs(int x, int y) {
  scrollOff_ = {x, y};
  const image::Rectangle b = ScrollBounds();
  // The lower bound is applied last, so it wins when Max lies below it, as with text smaller than
  // the view.
  scrollOff_.X = std::max(std::min(scrollOff_.X, b.Max.X), b.Min.X);
  scrollOff_.Y = std::max(std::min(scrollOff_.Y, b.Max.Y), 0);
}

// Scrolls by the least that shows the caret: back if it lies before the view, on if it lies past
// the far edge. With a view 100 high, no scroll, a baseline at 120 and a descent of 5, it moves by
// 25.
void textView::ScrollToCaret() {
  const combinedPos c = closestToRune(caret_.start);
  if (SingleLine) {
    int64_t d = int64_t{fixedFloor(c.x)} - scrollOff_.X;
    if (d >= 0) {
      // At the end, room for the caret, which stands clear of the text.
      const int room = caret_.start == Len() ? (caretHalf_ + 1) / 2 + 2 * caretHalf_ : 0;
      // room matches how far PaintCaret reaches beyond the text's end, 3 px for a half width of 1.
      // The two formulas have to change together.
      d = int64_t{fixedCeil(c.x)} + room - scrollOff_.X - viewSize_.X;
      if (d < 0) d = 0;
    }
    ScrollRel(clampInt(d), 0);
  } else {
    int64_t d = int64_t{c.y} - fixedCeil(c.ascent) - scrollOff_.Y;
    if (d >= 0) {
      d = int64_t{c.y} + fixedCeil(c.descent) - scrollOff_.Y - viewSize_.Y;
      if (d < 0) d = 0;
    }
    ScrollRel(0, clampInt(d));
  }
}

// The glyphs are recorded first because the clip needs it.padding, which is read only after they
// have been gone through; the recording is then replayed inside that clip.
void textView::PaintText(const layout::Context& gtx, const op::CallOp& material) {
  op::Ops& o = *gtx.Ops;
  auto m = op::Record(o);
  textIterator it{.viewport = {scrollOff_, scrollOff_ + viewSize_}, .material = material};
  glyphBatch batch;
  if (shaper_ != nullptr) {
    index_.GlyphsFrom(it.viewport.Min.Y,
                      [&](const text::Glyph& g) { return it.paintGlyph(gtx, *shaper_, g, batch); });
  }
  op::CallOp call = m.Stop();
  auto c = op::clip::Rect{it.padding.Min, viewSize_ + it.padding.Max}.Push(o);
  call.Add(o);
  c.Pop();
}

void textView::PaintSelection(const layout::Context& gtx, const op::CallOp& material) {
  op::Ops& o = *gtx.Ops;
  auto c = op::clip::Rect{{0, 0}, viewSize_}.Push(o);
  index_.locate({scrollOff_, scrollOff_ + viewSize_}, caret_.start, caret_.end, regions_);
  for (const Region& r : regions_) {
    auto rc = op::clip::Rect{r.Bounds.Min, r.Bounds.Max}.Push(o);
    material.Add(o);
    op::paint::PaintOp{}.Add(o);
    rc.Pop();
  }
  c.Pop();
}

void textView::PaintCaret(const layout::Context& gtx, const op::CallOp& material, int hintWidth) {
  const int h = caretHalfWidth(gtx);
  const caretInfo ci = CaretInfo();
  // Centred on the boundary between two glyphs. After the last one it
  // stands clear of it (centred on the end, it touched the last glyph):
  // on its right, or on its left where the text runs right to left.
  // In an empty line with a hint centred or at the end, it stands just
  // before the hint rather than through it.
  int x = ci.pos.X - h;
  // (A view no wider than its text keeps it inside.)
  if (caret_.start == Len()) {
    // With h = 1 and the text ending at 50, the caret covers 51 to 53; running right to left and
    // ending at 20, it covers 17 to 19.
    x = ci.rtl ? std::max(std::min(ci.pos.X - (h + 1) / 2 - 2 * h, x), 0)
               : std::max(std::min(ci.pos.X + (h + 1) / 2, viewSize_.X - 2 * h), x);
  }
  if (Len() == 0 && hintWidth > 0 && Alignment != text::Start) {
    const int start = Alignment == text::Middle ? (viewSize_.X - hintWidth) / 2 : viewSize_.X - hintWidth;
    x = std::max(start - (h + 1) / 2 - 2 * h, 0);
  }
  image::Rectangle r{{x, ci.pos.Y - ci.ascent}, {x + 2 * h, ci.pos.Y + ci.descent}};
  // Cut to the view, so a caret scrolled out of sight paints nothing.
  r = r.Intersect({{0, 0}, viewSize_});
  if (r.Empty()) return;
  op::Ops& o = *gtx.Ops;
  auto c = op::clip::Rect{r.Min, r.Max}.Push(o);
  material.Add(o);
  op::paint::PaintOp{}.Add(o);
  c.Pop();
}

}  // namespace ruvo::widget
