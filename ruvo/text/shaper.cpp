// The layout front end: paragraphs, the layout cache, the line model with
// vertical metrics, truncation marks, the synthetic end-of-paragraph glyph,
// alignment and the glyph iterator.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/text.h"
#include "ruvo/internal/fatal/fatal.h"
#include "ruvo/text/cache.h"
#include "ruvo/text/shaping.h"
#include "ruvo/text/text.h"

namespace ruvo::text {
namespace {

constexpr float kDefaultLineHeightScale = 1.2f;
// A line height no screen needs (65,536 px, in 26.6), low enough that the
// baselines of a long text add up inside an int.
constexpr float kMaxLineHeight = float(1 << 16) * 64;

int32_t ceil26_6(Int26_6 v) { return (v + 63) >> 6; }

// Layouts are numbered across all shapers, so that a view that compares
// numbers cannot take another shaper's layout for its own.
uint64_t nextGeneration() {
  static std::atomic<uint64_t> last{0};
  return ++last;
}

uint16_t clampRunes(int64_t n) {
  return static_cast<uint16_t>(std::clamp<int64_t>(n, 0, std::numeric_limits<uint16_t>::max()));
}

// U+000A, U+000D, U+001C-U+001E, U+0085 and U+2029 inside a paragraph are
// laid out as spaces.
void replaceControlCharacters(std::span<char32_t> runes) {
  for (char32_t& r : runes) {
    switch (r) {
      case 0x0A:
      case 0x0D:
      case 0x1C:
      case 0x1D:
      case 0x1E:
      case 0x85:
      case 0x2029:
        r = ' ';
        break;
      default:
        break;
    }
  }
}

std::vector<glyph> toRuvoGlyphs(const std::vector<ShapedGlyph>& gs, int faceIndex, Int26_6 ppem) {
  std::vector<glyph> out;
  out.reserve(gs.size());
  for (const ShapedGlyph& g : gs) {
    glyph o;
    o.id = newGlyphID(faceIndex, ppem, g.GlyphID);
    o.clusterIndex = g.ClusterIndex;
    o.glyphCount = g.GlyphCount;
    o.runeCount = g.RuneCount;
    o.xAdvance = g.XAdvance;
    o.yAdvance = g.YAdvance;
    o.xOffset = g.XOffset;
    o.yOffset = g.YOffset;
    o.bounds = {{g.XBearing, -g.YBearing}, {g.XBearing + g.Width, -g.YBearing - g.Height}};
    out.push_back(o);
  }
  return out;
}

line toLine(const WrappedLine& wl, layout::TextDirection dir) {
  line l;
  l.direction = dir;
  if (wl.empty()) return l;
  l.runs.resize(wl.size());
  l.visualOrder.assign(wl.size(), 0);
  int runeOffset = 0;
  for (size_t i = 0; i < wl.size(); i++) {
    const Output& o = wl[i];
    runLayout& r = l.runs[i];
    r.Glyphs = toRuvoGlyphs(o.Glyphs, o.Face < 0 ? 0 : o.Face, o.Size);
    r.VisualPosition = o.VisualIndex;
    r.Runes = {o.RuneCount, runeOffset};
    r.Advance = o.Advance;
    r.PPEM = o.Size;
    r.Direction = o.Direction == kEngineRTL ? layout::RTL : layout::LTR;
    r.face = o.Face;
    if (o.VisualIndex >= 0 && static_cast<size_t>(o.VisualIndex) < wl.size()) {
      l.visualOrder[o.VisualIndex] = static_cast<int>(i);
    }
    runeOffset += o.RuneCount;
    l.width += o.Advance;
    l.ascent = std::max(l.ascent, o.LineBounds.Ascent);
    l.descent = std::max(l.descent, o.LineBounds.Gap - o.LineBounds.Descent);
    l.lineHeight = std::max(l.lineHeight, o.Size);
    l.runeCount += o.RuneCount;
  }
  Int26_6 x = 0;
  for (int idx : l.visualOrder) {
    l.runs[idx].X = x;
    x += l.runs[idx].Advance;
  }
  return l;
}

// The "\n" that ended the paragraph, as a zero-width glyph at the end of
// the logical text.
void insertTrailingSyntheticNewline(line& l, int runeIndex) {
  if (l.runs.empty()) return;
  l.runeCount++;
  runLayout& r = l.runs.back();
  r.Runes.Count++;
  glyph g;
  g.clusterIndex = runeIndex;
  g.glyphCount = 0;
  g.runeCount = 1;
  if (r.Direction == layout::RTL) {
    r.Glyphs.insert(r.Glyphs.begin(), g);
  } else {
    r.Glyphs.push_back(g);
  }
}

void setTruncatedCount(runLayout& r, int truncated) {
  r.Runes.Count = truncated;
  if (!r.Glyphs.empty()) {
    // The logical last glyph: stored last, or first in a right-to-left run.
    glyph& g = r.Direction == layout::RTL ? r.Glyphs.front() : r.Glyphs.back();
    g.runeCount = truncated;
  }
}

void calculateYOffsets(std::vector<line>& lines) {
  if (lines.empty()) return;
  lines[0].yOffset = ceil26_6(lines[0].ascent);
  for (size_t i = 1; i < lines.size(); i++)
    lines[i].yOffset = lines[i - 1].yOffset + round26_6(lines[i].lineHeight);
}

std::vector<char32_t> decodeRunes(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = 0;
    out.push_back(base::DecodeRune(s.substr(i), n));
    i += n;
  }
  return out;
}

// Puts fresh in place of paragraphs [from, to): their lines, baselines and
// starts; the paragraphs after move by offsets, not laid out or looked at.
void spliceParagraphs(document& d, size_t from, size_t to,
                      std::vector<std::shared_ptr<const paragraphLayout>>& fresh) {
  const size_t lineFrom = d.lineStarts[from];
  const size_t oldLines = d.lineStarts[to] - lineFrom;
  size_t newLines = 0;
  int newRunes = 0;
  int freshWidth = 0;
  for (const auto& p : fresh) {
    newLines += p->lines.size();
    newRunes += p->runes;
    freshWidth = std::max(freshWidth, p->alignWidth);
  }
  int oldWidth = 0;
  for (size_t i = from; i < to; i++) oldWidth = std::max(oldWidth, d.paragraphs[i]->alignWidth);
  const bool tail = to < d.paragraphs.size();
  const int oldTailY = tail ? d.yOffsets[lineFrom + oldLines] : 0;
  const int runeShift = d.runeStarts[from] + newRunes - d.runeStarts[to];
  const ptrdiff_t lineShift = static_cast<ptrdiff_t>(newLines) - static_cast<ptrdiff_t>(oldLines);

  // Same-sized ranges are written over; only a change of size moves the rest.
  auto splice = [](auto& v, size_t at, size_t removed, size_t added) {
    const auto pos = v.begin() + static_cast<ptrdiff_t>(at);
    if (added < removed) {
      v.erase(pos + static_cast<ptrdiff_t>(added), pos + static_cast<ptrdiff_t>(removed));
    } else if (added > removed) {
      v.insert(pos + static_cast<ptrdiff_t>(removed), added - removed, {});
    }
  };
  splice(d.paragraphs, from, to - from, fresh.size());
  splice(d.runeStarts, from + 1, to - from, fresh.size());
  splice(d.lineStarts, from + 1, to - from, fresh.size());
  splice(d.lines, lineFrom, oldLines, newLines);
  splice(d.yOffsets, lineFrom, oldLines, newLines);
  size_t line = lineFrom;
  for (size_t i = 0; i < fresh.size(); i++) {
    const size_t k = from + i;
    for (const struct line& l : fresh[i]->lines) d.lines[line++] = &l;
    d.runeStarts[k + 1] = d.runeStarts[k] + fresh[i]->runes;
    d.lineStarts[k + 1] = d.lineStarts[k] + fresh[i]->lines.size();
    d.paragraphs[k] = std::move(fresh[i]);
  }
  for (size_t k = from + fresh.size() + 1; k < d.runeStarts.size(); k++) {
    d.runeStarts[k] += runeShift;
    d.lineStarts[k] = static_cast<size_t>(static_cast<ptrdiff_t>(d.lineStarts[k]) + lineShift);
  }
  auto baseline = [&d](size_t i) {
    return i == 0 ? ceil26_6(d.lines[0]->ascent) : d.yOffsets[i - 1] + round26_6(d.lines[i]->lineHeight);
  };
  for (size_t i = lineFrom; i < lineFrom + newLines; i++) d.yOffsets[i] = baseline(i);
  if (const size_t first = lineFrom + newLines; tail && first < d.lines.size()) {
    if (const int dy = baseline(first) - oldTailY; dy != 0) {
      for (size_t i = first; i < d.yOffsets.size(); i++) d.yOffsets[i] += dy;
    }
  }
  // The widest paragraph went only when a replaced one was it.
  if (freshWidth >= d.alignWidth) {
    d.alignWidth = freshWidth;
  } else if (oldWidth >= d.alignWidth) {
    d.alignWidth = 0;
    for (const auto& p : d.paragraphs) d.alignWidth = std::max(d.alignWidth, p->alignWidth);
  }
}

}  // namespace

std::string String(Alignment a) {
  switch (a) {
    case Start:
      return "Start";
    case End:
      return "End";
    case Middle:
      return "Middle";
  }
  internal::fatal::Fatal("invalid Alignment");
}

std::string String(Flags f) {
  std::string out;
  auto bit = [&](Flags b, std::string_view on) { out += (f & b) != 0 ? on : "_"; };
  bit(FlagParagraphStart, "S");
  bit(FlagParagraphBreak, "P");
  bit(FlagTowardOrigin, "T");
  bit(FlagLineBreak, "L");
  bit(FlagRunBreak, "R");
  bit(FlagClusterBreak, "C");
  bit(FlagTruncator, "\u2026");
  return out;
}

Int26_6 Align(Alignment a, layout::TextDirection dir, Int26_6 width, int maxWidth) {
  if (dir == layout::RTL) {
    if (a == Start) {
      a = End;
    } else if (a == End) {
      a = Start;
    }
  }
  const int64_t room = int64_t{maxWidth} * 64 - width;
  switch (a) {
    case Start:
      return 0;
    case End:
      return static_cast<Int26_6>(room);
    case Middle:
      return static_cast<Int26_6>(room / 2);
  }
  internal::fatal::Fatal(fmt::format("unknown alignment {}", static_cast<int>(a)));
}

paragraphLayout shaperImpl::LayoutRunes(std::vector<char32_t>& runes, Parameters params) {
  bool hasNewline = !runes.empty() && runes.back() == '\n';
  if (hasNewline) {
    runes.pop_back();
    if (params.MaxLines != 0) params.forceTruncate = true;
  }
  replaceControlCharacters(runes);
  int truncated = 0;
  std::vector<WrappedLine> wrapped = shapeAndWrapText(runes, params, truncated);
  const bool hasTruncator =
      truncated >= 1 || (params.forceTruncate && static_cast<int>(wrapped.size()) == params.MaxLines);
  if (hasTruncator && hasNewline) {
    truncated++;
    hasNewline = false;
  }
  paragraphLayout out;
  out.lines.reserve(wrapped.size());
  for (const WrappedLine& wl : wrapped) out.lines.push_back(toLine(wl, params.Locale.Direction));
  if (!out.lines.empty()) {
    line& last = out.lines.back();
    if (hasNewline) {
      insertTrailingSyntheticNewline(last, static_cast<int>(runes.size()));
    } else if (hasTruncator && !last.runs.empty()) {
      last.runs.back().truncator = true;
      setTruncatedCount(last.runs.back(), truncated);
    }
  }
  Int26_6 base = params.LineHeight;
  if (base == 0) {
    for (const line& l : out.lines) base = std::max(base, l.lineHeight);
  }
  const float scale = params.LineHeightScale == 0 ? kDefaultLineHeightScale : params.LineHeightScale;
  // The scale is the caller's float: an infinite, NaN or negative product is
  // clamped before it becomes 26.6, with room left for the baselines' sums.
  float lh = static_cast<float>(base) / 64.f * scale * 64.f;
  if (!(lh >= 0)) lh = 0;
  const Int26_6 lineHeight = static_cast<Int26_6>(std::min(lh, kMaxLineHeight));
  for (line& l : out.lines) l.lineHeight = lineHeight;
  calculateYOffsets(out.lines);
  out.alignWidth = params.MinWidth;
  for (const line& l : out.lines) out.alignWidth = std::max(out.alignWidth, ceil26_6(l.width));
  return out;
}

Shaper::Shaper() = default;
Shaper::~Shaper() = default;

SavedLayout::SavedLayout() = default;
SavedLayout::~SavedLayout() = default;
SavedLayout::SavedLayout(SavedLayout&&) noexcept = default;
SavedLayout& SavedLayout::operator=(SavedLayout&&) noexcept = default;

std::function<void(Shaper::Config&)> WithCollection(std::vector<font::FontFace> faces) {
  return [faces = std::move(faces)](Shaper::Config& c) { c.collection = faces; };
}

std::function<void(Shaper::Config&)> NoSystemFonts() {
  return [](Shaper::Config& c) { c.disableSystemFonts = true; };
}

std::unique_ptr<Shaper> NewShaper(std::initializer_list<std::function<void(Shaper::Config&)>> options) {
  auto s = std::make_unique<Shaper>();
  for (const auto& o : options) o(s->config);
  s->init();
  return s;
}

void Shaper::init() {
  if (initialized_) return;
  initialized_ = true;
  id_ = nextGeneration();
  shaper_ = std::make_unique<shaperImpl>(!config.disableSystemFonts, config.collection);
  caches_ = std::make_unique<ShaperCaches>();
}

void Shaper::LayoutString(std::string_view str, const Parameters& params) {
  init();
  layoutText(&str, nullptr, params);
}

void Shaper::Layout(ByteReader& in, const Parameters& params) {
  init();
  layoutText(nullptr, &in, params);
}

namespace {

class istreamReader : public ByteReader {
 public:
  explicit istreamReader(std::istream& in) : in_(in) {}
  size_t Read(std::span<char> buf) override {
    in_.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    return static_cast<size_t>(in_.gcount());
  }

 private:
  std::istream& in_;
};

}  // namespace

void Shaper::Layout(std::istream& in, const Parameters& params) {
  istreamReader r(in);
  Layout(r, params);
}

// Refills the read buffer when it is used up; false at the end of the text.
bool Shaper::fill() {
  if (bufPos_ < bufLen_) return true;
  bufPos_ = bufLen_ = 0;
  if (src_ == nullptr) return false;
  bufLen_ = src_->Read(std::span<char>(buf_.get(), kReadBuffer));
  if (bufLen_ > kReadBuffer) bufLen_ = 0;  // a reader that overstates ends the text
  if (bufLen_ == 0) src_ = nullptr;
  return bufLen_ > 0;
}

// Reads bytes up to and including the next "\n" into paragraph_; true when
// more text follows.
bool Shaper::readParagraph() {
  paragraph_.clear();
  while (fill()) {
    const char* at = buf_.get() + bufPos_;
    const size_t n = bufLen_ - bufPos_;
    const auto* nl = static_cast<const char*>(std::memchr(at, '\n', n));
    const size_t take = nl != nullptr ? static_cast<size_t>(nl - at) + 1 : n;
    paragraph_.append(at, take);
    bufPos_ += take;
    if (nl != nullptr) break;
  }
  return fill();
}

// The runes of the rest of the text, read into the paragraph buffer (its
// paragraph is laid out by then).
size_t Shaper::countUnreadRunes() {
  paragraph_.clear();
  while (fill()) {
    paragraph_.append(buf_.get() + bufPos_, bufLen_ - bufPos_);
    bufPos_ = bufLen_;
  }
  return base::RuneCount(paragraph_);
}

void Shaper::layoutText(std::string_view* str, ByteReader* in, const Parameters& params) {
  line_ = run_ = glyph_ = 0;
  advance_ = 0;
  done_ = false;
  brokeParagraph_ = false;
  if (txt_ == nullptr) txt_ = std::make_unique<document>();
  document& d = *txt_;
  d.paragraphs.clear();
  d.lines.clear();
  d.yOffsets.clear();
  d.runeStarts.assign(1, 0);
  d.lineStarts.assign(1, 0);
  d.alignWidth = 0;
  d.unreadRuneCount = 0;
  d.alignment = params.Alignment;
  d.generation = nextGeneration();
  if (in != nullptr) {
    if (buf_ == nullptr) buf_ = std::make_unique<char[]>(kReadBuffer);
    src_ = in;
    bufPos_ = bufLen_ = 0;
  }

  int maxLines = params.MaxLines;
  std::string_view rest = str != nullptr ? *str : std::string_view();
  while (true) {
    std::string_view para;
    bool more = false;
    if (str != nullptr) {
      size_t nl = rest.find('\n');
      para = nl == std::string_view::npos ? rest : rest.substr(0, nl + 1);
      rest.remove_prefix(para.size());
      more = !rest.empty();
    } else {
      more = readParagraph();
      para = paragraph_;
    }
    if (para.empty() && !d.lines.empty()) break;
    layoutParagraph(para, params, maxLines, more && maxLines > 0);
    if (maxLines > 0) {
      maxLines -= static_cast<int>(d.paragraphs.back()->lines.size());
      if (maxLines <= 0) {
        if (str != nullptr) {
          d.unreadRuneCount = static_cast<int>(base::RuneCount(rest));
        } else if (more) {
          d.unreadRuneCount = static_cast<int>(countUnreadRunes());
        }
        break;
      }
    }
    if (!more) break;
  }
  src_ = nullptr;
  setBaselines(d);
}

// Baselines over the whole document.
void Shaper::setBaselines(document& d) {
  d.yOffsets.resize(d.lines.size());
  for (size_t i = 0; i < d.lines.size(); i++) {
    d.yOffsets[i] =
        i == 0 ? ceil26_6(d.lines[0]->ascent) : d.yOffsets[i - 1] + round26_6(d.lines[i]->lineHeight);
  }
}

void Shaper::layoutParagraph(std::string_view para, const Parameters& params, int maxLines,
                             bool forceTruncate) {
  std::shared_ptr<const paragraphLayout> pl = paragraphOf(para, params, maxLines, forceTruncate, true);
  auto& d = *txt_;
  for (const line& l : pl->lines) d.lines.push_back(&l);
  d.alignWidth = std::max(d.alignWidth, pl->alignWidth);
  d.runeStarts.push_back(d.runeStarts.back() + pl->runes);
  d.lineStarts.push_back(d.lineStarts.back() + pl->lines.size());
  d.paragraphs.push_back(std::move(pl));
}

std::shared_ptr<const paragraphLayout> Shaper::paragraphOf(std::string_view para, const Parameters& params,
                                                           int maxLines, bool forceTruncate, bool keep) {
  // Looked up through a view of the parameters: a hit copies nothing.
  const layoutKeyRef ref{&params, para, maxLines, forceTruncate};
  std::shared_ptr<const paragraphLayout> pl;
  if (auto* hit = caches_->layoutCache.Get(ref)) {
    pl = *hit;
  } else {
    Parameters p = params;
    p.MaxLines = maxLines;
    p.forceTruncate = forceTruncate;
    std::vector<char32_t> runes = decodeRunes(para);
    const int count = static_cast<int>(runes.size());
    paragraphLayout out = shaper_->LayoutRunes(runes, p);
    out.runes = count;
    pl = std::make_shared<const paragraphLayout>(std::move(out));
    if (keep) caches_->layoutCache.Put(makeLayoutKey(ref), pl);
  }
  return pl;
}

size_t Shaper::Paragraphs() const { return txt_ == nullptr ? 0 : txt_->paragraphs.size(); }

void Shaper::SeekParagraph(size_t p) {
  if (txt_ == nullptr || p >= txt_->paragraphs.size()) return;
  line_ = txt_->lineStarts[p];
  run_ = glyph_ = 0;
  advance_ = 0;
  done_ = false;
  brokeParagraph_ = p > 0;
}

int32_t Shaper::ParagraphBaseline(size_t p) const {
  if (txt_ == nullptr || p >= txt_->paragraphs.size()) return 0;
  const size_t line = txt_->lineStarts[p];
  return line < txt_->yOffsets.size() ? txt_->yOffsets[line] : 0;
}

int Shaper::AlignWidth() const { return txt_ == nullptr ? 0 : txt_->alignWidth; }

uint64_t Shaper::Generation() const { return txt_ == nullptr ? 0 : txt_->generation; }

bool Shaper::LayoutEdit(ByteReader& in, const Parameters& params, size_t para, int editEnd, int moved) {
  init();
  if (txt_ == nullptr || txt_->paragraphs.empty() || params.MaxLines != 0) return false;
  document& d = *txt_;
  para = std::min(para, d.paragraphs.size());
  line_ = run_ = glyph_ = 0;
  advance_ = 0;
  done_ = false;
  brokeParagraph_ = false;
  d.generation = nextGeneration();
  d.alignment = params.Alignment;
  d.unreadRuneCount = 0;
  if (buf_ == nullptr) buf_ = std::make_unique<char[]>(kReadBuffer);
  src_ = &in;
  bufPos_ = bufLen_ = 0;
  // The new paragraphs replace the old ones from `para` up to the first
  // old one that starts where a new one does past the edit (`keep`): the
  // rest is the old text, moved.
  fresh_.clear();
  const size_t oldCount = d.paragraphs.size();
  size_t keep = oldCount;
  int at = d.runeStarts[para];
  while (true) {
    const bool more = readParagraph();
    if (paragraph_.empty() && (para > 0 || !fresh_.empty())) break;
    // Each keystroke's text of the paragraph is laid out once: kept in
    // the cache, every one of them would stay, a whole paragraph's glyphs
    // a key, and the memory for the next would be new every time.
    fresh_.push_back(paragraphOf(paragraph_, params, 0, false, false));
    at += fresh_.back()->runes;
    if (!more) break;
    if (at < editEnd) continue;
    const auto starts = d.runeStarts.begin();
    const auto end = starts + static_cast<ptrdiff_t>(oldCount);
    const auto old = std::lower_bound(starts + static_cast<ptrdiff_t>(para), end, at - moved);
    if (old != end && *old == at - moved) {
      keep = static_cast<size_t>(old - starts);
      break;
    }
  }
  src_ = nullptr;
  spliceParagraphs(d, para, keep, fresh_);
  fresh_.clear();
  return true;
}

void Shaper::SaveLayout(SavedLayout& to) {
  init();
  // Another shaper's layout names other faces: it never becomes this one's.
  if (to.shaper_ != id_) to.doc_.reset();
  std::swap(txt_, to.doc_);
  to.shaper_ = id_;
  done_ = true;
}

bool Shaper::RestoreLayout(SavedLayout& from) {
  init();
  if (from.shaper_ != id_ || from.doc_ == nullptr) return false;
  std::swap(txt_, from.doc_);
  line_ = run_ = glyph_ = 0;
  advance_ = 0;
  done_ = false;
  brokeParagraph_ = false;
  return true;
}

std::optional<Glyph> Shaper::NextGlyph() {
  init();
  if (done_ || txt_ == nullptr) return std::nullopt;
  const document& d = *txt_;
  while (true) {
    if (line_ >= d.lines.size()) {
      if (brokeParagraph_) {
        brokeParagraph_ = false;
        return pararagraphStart_;
      }
      return std::nullopt;
    }
    const line& l = *d.lines[line_];
    if (run_ >= l.runs.size()) {
      line_++;
      run_ = glyph_ = 0;
      advance_ = 0;
      continue;
    }
    const Int26_6 align = Align(d.alignment, l.direction, l.width, d.alignWidth);
    const runLayout& r = l.runs[run_];
    if (line_ == 0 && run_ == 0 && r.Glyphs.empty()) {
      done_ = true;
      Glyph g;
      g.X = align;
      g.Y = d.yOffsets[0];
      g.Ascent = l.ascent;
      g.Descent = l.descent;
      g.Flags = FlagLineBreak | FlagRunBreak | FlagClusterBreak;
      return g;
    }
    if (glyph_ >= r.Glyphs.size()) {
      run_++;
      glyph_ = 0;
      advance_ = 0;
      continue;
    }
    const bool rtl = r.Direction == layout::RTL;
    const size_t gi = rtl ? r.Glyphs.size() - 1 - glyph_ : glyph_;
    const glyph& g = r.Glyphs[gi];
    Int26_6 pen;
    if (rtl) {
      advance_ += g.xAdvance;
      pen = r.Advance - advance_;
    } else {
      pen = advance_;
      advance_ += g.xAdvance;
    }
    Glyph out;
    out.ID = g.id;
    out.X = pen + align + r.X;
    out.Y = d.yOffsets[line_];
    out.Ascent = l.ascent;
    out.Descent = l.descent;
    out.Advance = g.xAdvance;
    out.Offset = {g.xOffset, g.yOffset};
    out.Bounds = g.bounds;
    const bool lastInRun = glyph_ + 1 == r.Glyphs.size();
    const bool lastRun = run_ + 1 == l.runs.size();
    if (r.truncator) out.Flags |= FlagTruncator;
    if (lastInRun) out.Flags |= FlagRunBreak;
    if (lastInRun && lastRun) out.Flags |= FlagLineBreak;
    bool clusterEnd = lastInRun;
    if (!lastInRun && !r.truncator) {
      const glyph& next = rtl ? r.Glyphs[gi - 1] : r.Glyphs[gi + 1];
      clusterEnd = next.clusterIndex != g.clusterIndex;
    }
    if (clusterEnd) {
      out.Flags |= FlagClusterBreak;
      int64_t runes = g.runeCount;
      if (r.truncator && lastInRun) runes += d.unreadRuneCount;
      out.Runes = clampRunes(runes);
    }
    if (rtl) out.Flags |= FlagTowardOrigin;
    if (brokeParagraph_) {
      out.Flags |= FlagParagraphStart;
      brokeParagraph_ = false;
    }
    if (g.glyphCount == 0) {
      out.Flags |= FlagParagraphBreak;
      brokeParagraph_ = true;
      if (line_ + 1 == d.lines.size()) {
        pararagraphStart_ = Glyph{};
        pararagraphStart_.Ascent = out.Ascent;
        pararagraphStart_.Descent = out.Descent;
        pararagraphStart_.Flags = FlagLineBreak | FlagRunBreak | FlagClusterBreak | FlagParagraphStart;
        pararagraphStart_.X = Align(d.alignment, l.direction, 0, d.alignWidth);
        pararagraphStart_.Y = out.Y + round26_6(l.lineHeight);
      }
    }
    glyph_++;
    return out;
  }
}

}  // namespace ruvo::text
