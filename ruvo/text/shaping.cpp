#include "ruvo/text/shaping.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <hb-ot.h>
#include <hb.h>
#include <unicode/ubidi.h>
#include <unicode/uchar.h>
#include <unicode/uscript.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>

#include "base/text.h"
#include "ruvo/internal/debug/debug.h"
#include "ruvo/internal/fatal/fatal.h"
#include "ruvo/text/family.h"
#include "ruvo/text/fontmap.h"
#include "ruvo/text/fontscan.h"
#include "ruvo/text/wrap.h"

namespace ruvo::text {

using font::opentype::Description;

namespace {

constexpr std::string_view kDefaultTruncator = "\u2026";
// The most glyphs the shaping scratch keeps room for between paragraphs.
constexpr size_t kScratchGlyphs = 8192;

hb_script_t hbScript(int icuScript) {
  const char* name = uscript_getShortName(static_cast<UScriptCode>(icuScript));
  return name != nullptr ? hb_script_from_string(name, -1) : HB_SCRIPT_UNKNOWN;
}

int scriptOf(char32_t r) {
  UErrorCode err = U_ZERO_ERROR;
  UScriptCode s = uscript_getScript(static_cast<UChar32>(r), &err);
  return U_FAILURE(err) ? USCRIPT_COMMON : s;
}

// Runes that take the script of the piece around them. Combining marks
// (the Inherited script) are treated as Common so they stay with their base.
bool joinsNeighbours(int script) { return script == USCRIPT_COMMON || script == USCRIPT_INHERITED; }

constexpr char32_t kZeroWidthJoiner = 0x200D;

// Whether r belongs to the character before it: a combining mark, a
// variation selector, a joiner, or what a joiner joins.
bool attachesToPrevious(char32_t r, char32_t prev) {
  if (prev == kZeroWidthJoiner || r == kZeroWidthJoiner) return true;
  int8_t type = u_charType(static_cast<UChar32>(r));
  return type == U_NON_SPACING_MARK || type == U_ENCLOSING_MARK || type == U_COMBINING_SPACING_MARK ||
         u_hasBinaryProperty(static_cast<UChar32>(r), UCHAR_VARIATION_SELECTOR);
}

}  // namespace

int mapDirection(layout::TextDirection d) { return d == layout::RTL ? kEngineRTL : kEngineLTR; }
layout::TextDirection unmapDirection(int d) { return d == kEngineRTL ? layout::RTL : layout::LTR; }

GlyphID newGlyphID(int faceIndex, Int26_6 ppem, uint32_t gid) {
  if (faceIndex < 0 || faceIndex > 0xFFFF) internal::fatal::Fatal("face index out of bounds");
  if (static_cast<uint32_t>(ppem) > 0xFFFF) internal::fatal::Fatal("ppem out of bounds");
  return static_cast<GlyphID>(faceIndex) << 48 | static_cast<GlyphID>(ppem & 0xFFFF) << 32 | gid;
}

void splitGlyphID(GlyphID id, int& faceIndex, Int26_6& ppem, uint32_t& gid) {
  faceIndex = static_cast<int>(id >> 48);
  ppem = static_cast<Int26_6>((id >> 32) & 0xFFFF);
  gid = static_cast<uint32_t>(id);
}

void debugPrintf(const std::string& line) {
  if (!internal::debug::Text.load()) return;
  // The standard log flags: date and time before the message.
  fmt::print(stderr, "[text] {:%Y/%m/%d %H:%M:%S} {}\n", fmt::localtime(std::time(nullptr)), line);
}

shaperImpl::shaperImpl(bool systemFonts, const std::vector<font::FontFace>& collection) {
  fontMap = std::make_unique<FontMap>(debugPrintf);
  if (systemFonts) {
    auto dir = userCacheDir();
    if (!dir) {
      debugPrintf(fmt::format("failed resolving font cache dir: {}", dir.error().message()));
      debugPrintf("skipping system font load");
    } else if (auto res = fontMap->UseSystemFonts(*dir); !res) {
      debugPrintf(fmt::format("failed loading system fonts: {}", res.error().message()));
    }
  }
  for (const auto& f : collection) {
    Load(f);
    defaultFaces.push_back(f.Font.Typeface);
  }
  wrapper = std::make_unique<lineWrapper>();
  InitICU();
  bidiParagraph = ubidi_open();
  buffer = hb_buffer_create();
}

shaperImpl::~shaperImpl() {
  hb_buffer_destroy(buffer);
  if (bidiParagraph != nullptr) ubidi_close(bidiParagraph);
}

void shaperImpl::Load(const font::FontFace& f) {
  Description d = font::opentype::FontToDescription(f.Font);
  fontMap->AddFace(f, d, d.String());
  // The map's faces may have moved.
  lastResolved = nullptr;
  addFace(f);
}

int shaperImpl::addFace(const font::FontFace& f) {
  const void* key = f.Face->FontKey();
  if (auto it = faceToIndex.find(key); it != faceToIndex.end()) return it->second;
  debugPrintf(fmt::format("loaded face {}(style:{}, weight:{})", f.Font.Typeface, font::String(f.Font.Style),
                          static_cast<int>(f.Font.Weight)));
  int idx = static_cast<int>(faces.size());
  faceEntry e{f, f.Face->Engine(), nullptr};
  e.parsed = &e.engine->Parsed();
  faces.push_back(std::move(e));
  faceMeta.push_back(f.Font);
  faceToIndex.emplace(key, idx);
  return idx;
}

int shaperImpl::ResolveFace(char32_t r) {
  const font::FontFace* ff = fontMap->ResolveFace(r);
  if (ff == nullptr) return -1;
  // A face already added answers without describing it again: this runs for
  // every rune.
  if (ff == lastResolved) return lastResolvedIndex;
  int idx = 0;
  if (auto it = faceToIndex.find(ff->Face->FontKey()); it != faceToIndex.end()) {
    idx = it->second;
  } else {
    font::Font f = font::opentype::DescriptionToFont(fontMap->FontDescription(*ff));
    idx = addFace(font::FontFace{f, ff->Face});
  }
  lastResolved = ff;
  lastResolvedIndex = idx;
  return idx;
}

std::vector<Input> shaperImpl::splitBidi(const Input& in) {
  if (in.RunEnd <= in.RunStart || bidiParagraph == nullptr) return {in};
  // The run as UTF-16 with each unit's rune index.
  utf16.clear();
  utf16ToRune.clear();
  utf16.reserve(static_cast<size_t>(in.RunEnd - in.RunStart) + 1);
  utf16ToRune.reserve(static_cast<size_t>(in.RunEnd - in.RunStart) + 1);
  for (int i = in.RunStart; i < in.RunEnd; i++) {
    char32_t r = in.Text[i];
    if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
    utf16ToRune.push_back(i);
    if (r >= 0x10000) {
      utf16.push_back(static_cast<char16_t>(0xD800 + ((r - 0x10000) >> 10)));
      utf16.push_back(static_cast<char16_t>(0xDC00 + ((r - 0x10000) & 0x3FF)));
      utf16ToRune.push_back(i);
    } else {
      utf16.push_back(static_cast<char16_t>(r));
    }
  }
  utf16ToRune.push_back(in.RunEnd);
  UErrorCode err = U_ZERO_ERROR;
  const UBiDiLevel base = in.Direction == kEngineRTL ? 1 : 0;
  ubidi_setPara(bidiParagraph, reinterpret_cast<const UChar*>(utf16.data()),
                static_cast<int32_t>(utf16.size()), base, nullptr, &err);
  if (U_FAILURE(err)) return {in};
  std::vector<Input> out;
  int32_t pos = 0;
  const int32_t len = static_cast<int32_t>(utf16.size());
  int prevEnd = in.RunStart;
  while (pos < len) {
    int32_t limit = 0;
    UBiDiLevel level = 0;
    ubidi_getLogicalRun(bidiParagraph, pos, &limit, &level);
    if (limit <= pos) break;
    Input piece = in;
    piece.RunStart = prevEnd;
    piece.RunEnd = utf16ToRune[static_cast<size_t>(limit)];
    piece.Level = level;
    piece.Direction = (level & 1) != 0 ? kEngineRTL : kEngineLTR;
    if (piece.RunEnd > piece.RunStart) out.push_back(piece);
    prevEnd = piece.RunEnd;
    pos = limit;
  }
  if (out.empty()) return {in};
  return out;
}

std::vector<Input> shaperImpl::splitByFaces(const std::vector<Input>& ins) {
  std::vector<Input> out;
  for (const Input& in : ins) {
    if (in.RunEnd <= in.RunStart) {
      out.push_back(in);
      continue;
    }
    Input cur = in;
    cur.RunEnd = in.RunStart;
    for (int i = in.RunStart; i < in.RunEnd; i++) {
      char32_t r = in.Text[i];
      int face = ResolveFace(r);
      // A mark or joiner stays with the face of what it attaches to, when
      // that face has it.
      if (i > cur.RunStart && face != cur.Face && cur.Face >= 0) {
        int8_t type = u_charType(static_cast<UChar32>(r));
        bool attaches = type == U_NON_SPACING_MARK || type == U_ENCLOSING_MARK ||
                        type == U_COMBINING_SPACING_MARK || type == U_FORMAT_CHAR ||
                        (r >= 0xFE00 && r <= 0xFE0F);
        if (attaches && faces[cur.Face].parsed->HasRune(r)) face = cur.Face;
      }
      if (i == cur.RunStart) {
        cur.Face = face;
      } else if (face != cur.Face) {
        cur.RunEnd = i;
        out.push_back(cur);
        cur.RunStart = i;
        cur.Face = face;
      }
    }
    cur.RunEnd = in.RunEnd;
    out.push_back(cur);
  }
  return out;
}

std::vector<Input> shaperImpl::splitByScript(const std::vector<Input>& ins) {
  std::vector<Input> out;
  for (const Input& in : ins) {
    if (in.RunEnd <= in.RunStart) {
      out.push_back(in);
      continue;
    }
    int first = scriptOf(in.Text[in.RunStart]);
    for (int i = in.RunStart; i < in.RunEnd; i++) {
      int s = scriptOf(in.Text[i]);
      if (!joinsNeighbours(s)) {
        first = s;
        break;
      }
    }
    Input cur = in;
    cur.Script = first;
    for (int i = in.RunStart; i < in.RunEnd; i++) {
      int s = scriptOf(in.Text[i]);
      if (joinsNeighbours(s) || s == cur.Script) continue;
      cur.RunEnd = i;
      out.push_back(cur);
      cur.RunStart = i;
      cur.Script = s;
    }
    cur.RunEnd = in.RunEnd;
    out.push_back(cur);
  }
  return out;
}

Output shaperImpl::shapeOne(const Input& in) {
  Output o;
  shapeOne(in, o);
  return o;
}

void shaperImpl::shapeOne(const Input& in, Output& o) {
  o.Advance = 0;
  o.Glyphs.clear();
  o.LineBounds = {};
  o.VisualIndex = 0;
  o.Size = in.Size;
  o.Direction = in.Direction;
  o.Level = in.Level;
  o.RuneOffset = in.RunStart;
  o.RuneCount = in.RunEnd - in.RunStart;
  o.Face = in.Face;
  if (in.Face < 0) {
    // No loaded face has these runes: a square glyph of one em for each
    // character, so that widths and caret stops follow the text.
    for (int i = in.RunStart; i < in.RunEnd;) {
      int end = i + 1;
      while (end < in.RunEnd && attachesToPrevious(in.Text[size_t(end)], in.Text[size_t(end - 1)])) end++;
      ShapedGlyph g;
      g.ClusterIndex = i;
      g.RuneCount = end - i;
      g.GlyphCount = 1;
      g.Width = g.Height = g.XAdvance = g.YAdvance = in.Size;
      o.Glyphs.push_back(g);
      o.Advance += in.Size;
      i = end;
    }
    // Right-to-left glyphs go in visual order.
    if (in.Direction == kEngineRTL) std::reverse(o.Glyphs.begin(), o.Glyphs.end());
    o.LineBounds.Ascent = in.Size;
    return;
  }
  hb_font_t* font = faces[in.Face].engine->Font(in.Size);
  hb_font_extents_t ext{};
  hb_font_get_h_extents(font, &ext);
  o.LineBounds = {ext.ascender, ext.descender, ext.line_gap};
  if (in.RunEnd <= in.RunStart) return;

  hb_buffer_clear_contents(buffer);
  hb_buffer_add_codepoints(buffer, reinterpret_cast<const uint32_t*>(in.Text.data()),
                           static_cast<int>(in.Text.size()), static_cast<unsigned>(in.RunStart),
                           in.RunEnd - in.RunStart);
  hb_buffer_set_direction(buffer, in.Direction == kEngineRTL ? HB_DIRECTION_RTL : HB_DIRECTION_LTR);
  hb_buffer_set_script(buffer, hbScript(in.Script));
  hb_buffer_set_language(buffer, hb_language_from_string(in.Language.c_str(), -1));
  hb_shape(font, buffer, nullptr, 0);
  unsigned count = 0;
  hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buffer, &count);
  hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buffer, &count);

  // Each cluster's rune count runs to the next cluster in logical order.
  // Clusters come in logical order (reversed right to left) but for rare
  // reorderings: sorted only then, and counted in one pass.
  auto& starts = clusterStarts;
  starts.clear();
  for (unsigned i = 0; i < count; i++) starts.push_back(static_cast<int>(info[i].cluster));
  if (!std::is_sorted(starts.begin(), starts.end())) {
    if (std::is_sorted(starts.rbegin(), starts.rend())) {
      std::reverse(starts.begin(), starts.end());
    } else {
      std::sort(starts.begin(), starts.end());
    }
  }
  const int runLen = in.RunEnd - in.RunStart;
  clusterSizes.assign(static_cast<size_t>(runLen), {});
  for (size_t i = 0; i < starts.size();) {
    size_t j = i;
    while (j < starts.size() && starts[j] == starts[i]) j++;
    const int c = starts[i];
    if (c >= in.RunStart && c < in.RunEnd) {
      clusterSizes[static_cast<size_t>(c - in.RunStart)] = {(j < starts.size() ? starts[j] : in.RunEnd) - c,
                                                            static_cast<int>(j - i)};
    }
    i = j;
  }
  auto clusterRunes = [&](int c) {
    if (c >= in.RunStart && c < in.RunEnd) return clusterSizes[static_cast<size_t>(c - in.RunStart)].runes;
    auto it = std::upper_bound(starts.begin(), starts.end(), c);
    return (it == starts.end() ? in.RunEnd : *it) - c;
  };
  auto clusterGlyphs = [&](int c) {
    if (c >= in.RunStart && c < in.RunEnd) return clusterSizes[static_cast<size_t>(c - in.RunStart)].glyphs;
    auto r = std::equal_range(starts.begin(), starts.end(), c);
    return static_cast<int>(r.second - r.first);
  };
  // Room to spare: typing lengthens the paragraph by a glyph at a time, and
  // an exact fit would be a new allocation every key.
  if (o.Glyphs.capacity() < count) o.Glyphs.reserve(std::max<size_t>(count, o.Glyphs.capacity() * 2));
  for (unsigned i = 0; i < count; i++) {
    ShapedGlyph g;
    hb_glyph_extents_t ge{};
    hb_font_get_glyph_extents(font, info[i].codepoint, &ge);
    g.Width = ge.width;
    g.Height = ge.height;
    g.XBearing = ge.x_bearing;
    g.YBearing = ge.y_bearing;
    g.XAdvance = pos[i].x_advance;
    g.YAdvance = pos[i].y_advance;
    g.XOffset = pos[i].x_offset;
    g.YOffset = pos[i].y_offset;
    g.ClusterIndex = static_cast<int>(info[i].cluster);
    g.RuneCount = clusterRunes(g.ClusterIndex);
    g.GlyphCount = clusterGlyphs(g.ClusterIndex);
    g.GlyphID = info[i].codepoint;
    o.Advance += g.XAdvance;
    o.Glyphs.push_back(g);
  }
}

std::vector<Output>& shaperImpl::shapeText(Int26_6 ppem, const layout::Locale& locale,
                                          std::span<const char32_t> runes) {
  Input in;
  in.Text = runes;
  in.RunStart = 0;
  in.RunEnd = static_cast<int>(runes.size());
  in.Direction = mapDirection(locale.Direction);
  in.Level = in.Direction == kEngineRTL ? 1 : 0;
  in.Size = ppem;
  in.Script = USCRIPT_COMMON;
  in.Language = locale.Language;
  std::vector<Input> pieces;
  if (runes.empty()) {
    // An empty line still needs metrics: give it the first face.
    in.Face = faces.empty() ? -1 : 0;
    pieces.push_back(in);
  } else {
    pieces = splitByScript(splitByFaces(splitBidi(in)));
  }
  // The runs' glyph lists keep their room from paragraph to paragraph.
  outScratchBuf.resize(pieces.size());
  for (size_t i = 0; i < pieces.size(); i++) shapeOne(pieces[i], outScratchBuf[i]);
  return outScratchBuf;
}

std::vector<WrappedLine> shaperImpl::shapeAndWrapText(std::span<char32_t> runes, const Parameters& params,
                                                      int& truncated) {
  WrapConfig cfg;
  cfg.Direction = mapDirection(params.Locale.Direction);
  cfg.TruncateAfterLines = params.MaxLines;
  cfg.TextContinues = params.forceTruncate;
  cfg.BreakPolicy = params.WrapPolicy;
  cfg.DisableTrailingWhitespaceTrim = params.DisableSpaceTrim;

  std::vector<std::string> families = defaultFaces;
  if (!params.Font.Typeface.empty()) {
    if (auto parsed = familyParser.parse(params.Font.Typeface); parsed) {
      families = std::move(*parsed);
    } else {
      debugPrintf(fmt::format("Unable to parse typeface {}: {}", base::Quote(params.Font.Typeface),
                              parsed.error().message()));
    }
  }
  if (families.empty()) families.emplace_back();
  fontMap->SetQuery(std::move(families), font::opentype::mdStyle(params.Font.Style),
                    font::opentype::mdWeight(params.Font.Weight));

  std::optional<Output> truncator;
  if (params.MaxLines > 0) {
    std::string_view t = params.Truncator.empty() ? kDefaultTruncator : std::string_view(params.Truncator);
    scratchRunes.clear();
    for (size_t i = 0; i < t.size();) {
      size_t n = 0;
      scratchRunes.push_back(base::DecodeRune(t.substr(i), n));
      i += n;
    }
    std::vector<char32_t> truncRunes = scratchRunes;
    const auto& outs = shapeText(params.PxPerEm, params.Locale, truncRunes);
    if (!outs.empty()) truncator = outs.front();
  }
  cfg.Truncator = truncator ? &*truncator : nullptr;
  // Not copied: the glyphs of a long paragraph are large.
  const std::vector<Output>& runs = shapeText(params.PxPerEm, params.Locale, runes);
  // Widgets may pass an unbounded width; keep it within the 26.6 range.
  const int64_t maxWidth = std::clamp<int64_t>(int64_t{params.MaxWidth} * 64, 0, INT32_MAX);
  std::vector<WrappedLine> lines =
      wrapper->WrapParagraph(cfg, static_cast<Int26_6>(maxWidth), runes, runs, truncated);
  // The lines have copies of the glyphs: a very long paragraph's room goes.
  for (Output& o : outScratchBuf) {
    if (o.Glyphs.capacity() > kScratchGlyphs) o.Glyphs = {};
  }
  return lines;
}

}  // namespace ruvo::text
