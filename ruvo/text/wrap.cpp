/*
 * Splits a paragraph of shaped runs into lines. breaks() marks where Unicode allows a break,
 * WrapParagraph turns glyph advances into running widths and picks each line's end, then cut()
 * copies the runs of that rune range and order() numbers them for display. Positions are rune
 * indices 0..n, with n the end of the text, so the flag and width tables hold n + 1 entries. These
 * tables are members that the next paragraph overwrites, so one wrapper serves one call at a time.
 */
#include "ruvo/text/wrap.h"

#include <unicode/ubidi.h>
#include <unicode/ubrk.h>
#include <unicode/uchar.h>

#include <algorithm>

namespace ruvo::text {

bool IsSpace(char32_t r) { return u_isUWhiteSpace(static_cast<UChar32>(r)); }

lineWrapper::lineWrapper() {
  InitICU();
  UErrorCode err = U_ZERO_ERROR;
  lineIt_ = ubrk_open(UBRK_LINE, "", nullptr, 0, &err);
  // ICU calls return at once when handed a failed status, so without this reset a failed line
  // iterator would also cost the grapheme one.
  err = U_ZERO_ERROR;
  graphemeIt_ = ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &err);
}

lineWrapper::~lineWrapper() {
  if (lineIt_ != nullptr) ubrk_close(lineIt_);
  if (graphemeIt_ != nullptr) ubrk_close(graphemeIt_);
}

// Converts the runes to UTF-16 for ICU and maps each boundary it reports back to a rune index.
// U+1F600 becomes D83D DE00, and both units map to the same rune.
void lineWrapper::breaks(std::span<const char32_t> text) {
  const size_t n = text.size();
  utf16_.clear();
  runeOf16_.clear();
  utf16_.reserve(n + 1);
  runeOf16_.reserve(n + 1);
  for (size_t i = 0; i < n; i++) {
    char32_t r = text[i];
    // Surrogates and values past Unicode's range become U+FFFD; two stray surrogates in a row
    // could otherwise read as one character.
    if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
    runeOf16_.push_back(static_cast<int>(i));
    if (r >= 0x10000) {
      utf16_.push_back(static_cast<char16_t>(0xD800 + ((r - 0x10000) >> 10)));
      utf16_.push_back(static_cast<char16_t>(0xDC00 + ((r - 0x10000) & 0x3FF)));
      runeOf16_.push_back(static_cast<int>(i));
    } else {
      utf16_.push_back(static_cast<char16_t>(r));
    }
  }
  runeOf16_.push_back(static_cast<int>(n));
  word_.assign(n + 1, 0);
  grapheme_.assign(n + 1, 0);
  hard_.assign(n + 1, 0);
  auto scan = [&](UBreakIterator* it, std::vector<uint8_t>& out, bool line) {
    if (it == nullptr) {
      std::fill(out.begin(), out.end(), 1);  // no break engine: every position
      return;
    }
    UErrorCode err = U_ZERO_ERROR;
    ubrk_setText(it, reinterpret_cast<const UChar*>(utf16_.data()), static_cast<int32_t>(utf16_.size()),
                 &err);
    if (U_FAILURE(err)) {
      std::fill(out.begin(), out.end(), 1);
      return;
    }
    for (int32_t p = ubrk_first(it); p != UBRK_DONE; p = ubrk_next(it)) {
      int ri = runeOf16_[static_cast<size_t>(p)];
      out[ri] = 1;
      if (line) {
        int32_t status = ubrk_getRuleStatus(it);
        if (status >= UBRK_LINE_HARD && status < UBRK_LINE_HARD_LIMIT) hard_[ri] = 1;
      }
    }
  };
  scan(lineIt_, word_, true);
  scan(graphemeIt_, grapheme_, false);
}

std::vector<WrappedLine> lineWrapper::WrapParagraph(const WrapConfig& cfg, Int26_6 maxWidth,
                                                    std::span<const char32_t> text,
                                                    std::span<const Output> runs, int& truncated) {
  truncated = 0;
  std::vector<WrappedLine> lines;
  if (runs.empty()) return lines;
  const int n = static_cast<int>(text.size());
  if (n == 0) {
    lines.emplace_back(runs.begin(), runs.end());
    order(lines.back(), cfg.Direction);
    return lines;
  }
  breaks(text);
  clusterStart_.assign(n + 1, 0);
  std::vector<Int26_6> adv(n, 0);
  for (const Output& r : runs) {
    if (r.RuneOffset >= 0 && r.RuneOffset < n) clusterStart_[r.RuneOffset] = 1;
    for (const ShapedGlyph& g : r.Glyphs) {
      if (g.ClusterIndex < 0 || g.ClusterIndex >= n) continue;
      // Runes inside a cluster keep a 0, so no line starts within a ligature: a glyph for "fi" at
      // rune 3 sets entry 3 but not 4. Rune 3 carries the whole advance, and several glyphs of one
      // cluster add up.
      clusterStart_[g.ClusterIndex] = 1;
      adv[g.ClusterIndex] += g.XAdvance;
    }
  }
  clusterStart_[0] = clusterStart_[n] = 1;
  prefix_.assign(n + 1, 0);
  lastInk_.assign(n + 1, 0);
  for (int i = 0; i < n; i++) {
    prefix_[i + 1] = prefix_[i] + adv[i];
    // White space repeats the previous entry, which lets it hang: with advances of 10, "ab cd" up
    // to position 3 measures to lastInk_[3] = 2, so 20 and not 30.
    lastInk_[i + 1] = IsSpace(text[i]) ? lastInk_[i] : i + 1;
  }
  // Trailing white space hangs past the line's end.
  auto fitWidth = [&](int s, int p) { return prefix_[std::max(lastInk_[p], s)] - prefix_[s]; };
  auto isWord = [&](int p) { return p == n || (clusterStart_[p] && word_[p]); };
  auto isGrapheme = [&](int p) { return p == n || (clusterStart_[p] && grapheme_[p]); };
  // Where white space ends (the line-break rules keep some such places
  // whole, a space before "/" say; spaces that forbid a break still do).
  auto afterSpace = [&](int p) {
    if (p == n) return true;
    // In a run of spaces only the place after the last one counts: in "a  b" position 3 qualifies,
    // position 2 does not.
    if (!clusterStart_[p] || IsSpace(text[p])) return false;
    const char32_t before = text[p - 1];
    return hard_[p] || (IsSpace(before) && before != 0xA0 && before != 0x2007 && before != 0x202F);
  };

  std::vector<std::pair<int, int>> spans;
  for (int s = 0; s < n;) {
    // The best ones are the furthest breaks that fit, the first ones the nearest whether they fit
    // or not, used when none fits so that the line still moves forward.
    int bestWord = -1, bestGraph = -1, firstWord = -1, firstGraph = -1, bestSpace = -1;
    for (int p = s + 1; p <= n; p++) {
      const bool fits = fitWidth(s, p) <= maxWidth;
      if (fits && afterSpace(p)) bestSpace = p;
      if (isWord(p)) {
        if (firstWord < 0) firstWord = p;
        if (fits) bestWord = p;
      }
      if (isGrapheme(p)) {
        if (firstGraph < 0) firstGraph = p;
        if (fits) bestGraph = p;
      }
      // A mandatory break ends the search, so no line runs past it. Each hard_ place is also
      // marked in word_, so firstWord is set by now.
      if (p < n && hard_[p] && clusterStart_[p]) break;
      // Widths only grow from here; stop once nothing more can fit and the
      // fallbacks are known.
      if (!fits && firstWord >= 0 && firstGraph >= 0) break;
    }
    int e = -1;
    // WrapWords lets a word wider than maxWidth overflow. The other policies fall back to grapheme
    // breaks and overflow only when even the first of those is too far.
    switch (cfg.BreakPolicy) {
      case WrapWords:
        e = bestWord > 0 ? bestWord : firstWord;
        break;
      case WrapGraphemes:
        e = bestGraph > 0 ? bestGraph : firstGraph;
        break;
      case WrapSpaces:
        e = bestSpace > 0 ? bestSpace : (bestGraph > 0 ? bestGraph : firstGraph);
        break;
      default:
        e = bestWord > 0 ? bestWord : (bestGraph > 0 ? bestGraph : firstGraph);
        break;
    }
    if (e <= s) e = n;
    spans.emplace_back(s, e);
    s = e;
  }

  const int maxLines = cfg.TruncateAfterLines;
  // With TextContinues, text that fills exactly maxLines lines counts as cut too, so the truncator
  // shows that more follows.
  const bool truncate = maxLines > 0 && (static_cast<int>(spans.size()) > maxLines ||
                                         (cfg.TextContinues && static_cast<int>(spans.size()) == maxLines));
  if (truncate) spans.resize(maxLines);
  for (size_t i = 0; i < spans.size(); i++) {
    auto [s, e] = spans[i];
    const bool last = i + 1 == spans.size();
    if (last && truncate) {
      int p = e;
      if (cfg.Truncator != nullptr) {
        // The longest head of the line that leaves room for the truncator.
        const Int26_6 tw = cfg.Truncator->Advance;
        // Starting from s leaves the truncator alone on the line when no text fits beside it.
        p = s;
        for (int q = s; q <= e; q++) {
          if ((q == s || q == e || (clusterStart_[q] && grapheme_[q])) &&
              prefix_[q] - prefix_[s] + tw <= maxWidth) {
            p = q;
          }
        }
        // The truncator follows the last word, not the space after it.
        p = std::max(lastInk_[p], s);
      }
      truncated = n - p;
      WrappedLine l = cut(runs, s, p, false, text);
      if (cfg.Truncator != nullptr) {
        Output t = *cfg.Truncator;
        t.RuneOffset = p;
        // The paragraph's own level makes order() place the truncator at the line's reading end:
        // on the right in left-to-right text, on the left in right-to-left.
        t.Level = cfg.Direction == kEngineRTL ? 1 : 0;
        l.push_back(std::move(t));
      }
      order(l, cfg.Direction);
      lines.push_back(std::move(l));
      break;
    }
    const bool trim = !cfg.DisableTrailingWhitespaceTrim && e < n;
    lines.push_back(cut(runs, s, e, trim, text));
    order(lines.back(), cfg.Direction);
  }
  return lines;
}

WrappedLine lineWrapper::cut(std::span<const Output> runs, int s, int e, bool trim,
                             std::span<const char32_t> text) const {
  (void)text;
  WrappedLine out;
  const int inkEnd = trim ? std::max(lastInk_[e], s) : e;
  for (const Output& r : runs) {
    const int a = r.RuneOffset, b = r.RuneOffset + r.RuneCount;
    if (b <= s || a >= e) continue;
    Output c;
    c.Size = r.Size;
    c.LineBounds = r.LineBounds;
    c.Direction = r.Direction;
    c.Level = r.Level;
    c.Face = r.Face;
    // Clusters run monotonically through a run's glyphs (descending in a
    // right-to-left run), so the line's glyphs are one contiguous span.
    const bool rtl = r.Direction == kEngineRTL;
    auto before = [&](const ShapedGlyph& g, int v) { return rtl ? g.ClusterIndex >= v : g.ClusterIndex < v; };
    // In a right-to-left run the bounds swap roles: with clusters 5 4 3 2 1 0 and the range [2,
    // 4), first lands on 3 and last on 1, which keeps 3 and 2.
    auto first = std::partition_point(r.Glyphs.begin(), r.Glyphs.end(),
                                      [&](const ShapedGlyph& g) { return before(g, rtl ? e : s); });
    auto last = std::partition_point(first, r.Glyphs.end(),
                                     [&](const ShapedGlyph& g) { return before(g, rtl ? s : e); });
    c.Glyphs.reserve(static_cast<size_t>(last - first));
    for (const ShapedGlyph& g : std::span(first, last)) {
      if (g.ClusterIndex < s || g.ClusterIndex >= e) continue;
      ShapedGlyph k = g;
      // Trimmed space keeps its glyph without an advance, so the line narrows while its runes stay
      // accounted for.
      if (g.ClusterIndex >= inkEnd) k.XAdvance = 0;
      c.Advance += k.XAdvance;
      c.Glyphs.push_back(k);
    }
    c.RuneOffset = std::max(a, s);
    c.RuneCount = std::min(b, e) - c.RuneOffset;
    out.push_back(std::move(c));
  }
  return out;
}

// Sets VisualIndex and leaves the runs in logical order. Levels 0 1 1 0 give the visual order 0 2
// 1 3, so the third run gets index 1.
void lineWrapper::order(WrappedLine& line, int direction) const {
  if (line.empty()) return;
  std::vector<UBiDiLevel> levels;
  bool mixed = false;
  for (const Output& r : line) {
    levels.push_back(r.Level);
    mixed = mixed || r.Level != line.front().Level;
  }
  std::vector<int32_t> visual(line.size());
  if (!mixed && (levels.front() & 1) == 0) {
    for (size_t i = 0; i < line.size(); i++) line[i].VisualIndex = static_cast<int>(i);
    return;
  }
  (void)direction;
  ubidi_reorderVisual(levels.data(), static_cast<int32_t>(levels.size()), visual.data());
  for (size_t v = 0; v < visual.size(); v++) line[visual[v]].VisualIndex = static_cast<int>(v);
}

}  // namespace ruvo::text
