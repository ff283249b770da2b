// The engine room behind Shaper: the face list that glyph identities point
// into, the font map, and the sequence that turns one paragraph of runes
// into wrapped lines of shaped runs. Private to the text package; one per
// Shaper, not safe for concurrent use.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "ruvo/font/font.h"
#include "ruvo/font/opentype/opentype.h"
#include "ruvo/op/op.h"
#include "ruvo/op/paint/paint.h"
#include "ruvo/text/family.h"
#include "ruvo/text/lru.h"
#include "ruvo/text/text.h"

struct hb_buffer_t;
struct UBiDi;

namespace ruvo::text {

// A 26.6 fixed-point value rounded to whole pixels.
inline int32_t round26_6(Int26_6 v) { return (v + 32) >> 6; }

class FontMap;
class lineWrapper;

// Engine directions.
inline constexpr int kEngineLTR = 0;
inline constexpr int kEngineRTL = 1;

int mapDirection(layout::TextDirection d);
layout::TextDirection unmapDirection(int d);

// One run handed to the engine.
struct Input {
  std::span<const char32_t> Text;  // the whole paragraph
  int RunStart = 0;
  int RunEnd = 0;
  int Direction = kEngineLTR;
  uint8_t Level = 0;  // bidirectional embedding level
  int Face = -1;      // index in the face list; -1 when no face has the runes
  Int26_6 Size = 0;
  int Script = 0;  // ICU script code
  std::string Language;
};

struct ShapedGlyph {
  Int26_6 Width = 0, Height = 0, XBearing = 0, YBearing = 0;
  Int26_6 XAdvance = 0, YAdvance = 0, XOffset = 0, YOffset = 0;
  int ClusterIndex = 0;
  int RuneCount = 0;
  int GlyphCount = 0;
  uint32_t GlyphID = 0;
};

struct LineBounds {
  Int26_6 Ascent = 0, Descent = 0, Gap = 0;
};

// The engine's answer for one run; glyphs of a right-to-left run are in
// visual (left-to-right) order.
struct Output {
  Int26_6 Advance = 0;
  Int26_6 Size = 0;
  std::vector<ShapedGlyph> Glyphs;
  text::LineBounds LineBounds;
  int Direction = kEngineLTR;
  uint8_t Level = 0;
  int RuneOffset = 0;
  int RuneCount = 0;
  int Face = -1;
  int VisualIndex = 0;
};

// A wrapped line: its runs in logical order.
using WrappedLine = std::vector<Output>;

struct glyph {
  GlyphID id = 0;
  int clusterIndex = 0;
  int glyphCount = 0;
  int runeCount = 0;
  Int26_6 xAdvance = 0, yAdvance = 0, xOffset = 0, yOffset = 0;
  Rectangle26_6 bounds;
};

struct Range {
  int Count = 0;
  int Offset = 0;
};

struct runLayout {
  int VisualPosition = 0;
  Int26_6 X = 0;
  std::vector<glyph> Glyphs;
  Range Runes;
  Int26_6 Advance = 0;
  Int26_6 PPEM = 0;
  layout::TextDirection Direction = layout::LTR;
  int face = -1;
  bool truncator = false;
};

struct line {
  std::vector<runLayout> runs;
  std::vector<int> visualOrder;
  Int26_6 width = 0, ascent = 0, descent = 0, lineHeight = 0;
  layout::TextDirection direction = layout::LTR;
  int runeCount = 0;
  int yOffset = 0;
};

// A laid-out paragraph as the layout cache keeps it.
struct paragraphLayout {
  std::vector<line> lines;
  int alignWidth = 0;
  // The paragraph's runes, its line feed included.
  int runes = 0;
};

struct document {
  // Lines are shared with the layout cache and never changed once stored;
  // the document's own baselines live in yOffsets.
  std::vector<std::shared_ptr<const paragraphLayout>> paragraphs;
  std::vector<const line*> lines;
  std::vector<int> yOffsets;
  // Where each paragraph starts (its first rune and line), the last
  // entries the totals.
  std::vector<int> runeStarts{0};
  std::vector<size_t> lineStarts{0};
  Alignment alignment = Start;
  int alignWidth = 0;
  int unreadRuneCount = 0;
  // Tells the layouts made apart, so that a widget knows whether this is
  // still the one it made.
  uint64_t generation = 0;
};

GlyphID newGlyphID(int faceIndex, Int26_6 ppem, uint32_t gid);
void splitGlyphID(GlyphID id, int& faceIndex, Int26_6& ppem, uint32_t& gid);

// The debug logger: "[text] " lines on standard error while text debugging
// is on.
void debugPrintf(const std::string& line);

struct bitmap {
  op::paint::ImageOp img;
  image::Point size;

  size_t Bytes() const { return static_cast<size_t>(size.X) * static_cast<size_t>(size.Y) * 4; }
};

// The most that decoded glyph images may take in each of the bitmap caches.
// Colour fonts come from the user's font folders: a hostile one could
// otherwise fill memory with large images.
inline constexpr size_t kBitmapCacheBytes = size_t{64} << 20;

class shaperImpl {
 public:
  shaperImpl(bool systemFonts, const std::vector<font::FontFace>& collection);
  ~shaperImpl();

  void Load(const font::FontFace& f);
  int ResolveFace(char32_t r);
  // Wraps and shapes one paragraph (without its newline): the lines and the
  // count of runes cut off by truncation.
  std::vector<WrappedLine> shapeAndWrapText(std::span<char32_t> runes, const Parameters& params,
                                            int& truncated);
  // Line layout of one paragraph (runes may end with "\n").
  paragraphLayout LayoutRunes(std::vector<char32_t>& runes, Parameters params);

  // Builders behind Shaper::Shape and Shaper::Bitmaps.
  op::clip::PathSpec Shape(op::Ops& ops, std::span<const Glyph> glyphs);
  // `bytes` gets the size of the images the call draws.
  op::CallOp Bitmaps(op::Ops& ops, std::span<const Glyph> glyphs, size_t& bytes);

  // Test access.
  size_t FaceCount() const { return faces.size(); }
  const font::Font& FaceMeta(int i) const { return faceMeta[i]; }
  const std::vector<std::string>& DefaultFaces() const { return defaultFaces; }

  // The runs, in a buffer of the shaper's that the next call reuses.
  std::vector<Output>& shapeText(Int26_6 ppem, const layout::Locale& locale, std::span<const char32_t> runes);
  std::vector<Input> splitBidi(const Input& in);
  std::vector<Input> splitByFaces(const std::vector<Input>& ins);
  std::vector<Input> splitByScript(const std::vector<Input>& ins);
  Output shapeOne(const Input& in);
  // The same into `out`, reusing its glyph list's room.
  void shapeOne(const Input& in, Output& out);

 private:
  struct faceEntry {
    font::FontFace face;
    std::shared_ptr<font::opentype::EngineFace> engine;
    const font::opentype::ParsedFont* parsed = nullptr;
  };
  int addFace(const font::FontFace& f);

  std::unique_ptr<FontMap> fontMap;
  std::vector<faceEntry> faces;
  std::unordered_map<const void*, int> faceToIndex;
  std::vector<font::Font> faceMeta;
  std::vector<std::string> defaultFaces;
  parser familyParser;
  std::unique_ptr<lineWrapper> wrapper;
  UBiDi* bidiParagraph = nullptr;
  hb_buffer_t* buffer = nullptr;
  std::vector<Output> outScratchBuf;
  std::vector<char32_t> scratchRunes;
  std::u16string utf16;
  std::vector<int> utf16ToRune;
  // Scratch of shapeOne: the glyphs' clusters in logical order, and each
  // cluster's rune and glyph counts by rune of the run.
  std::vector<int> clusterStarts;
  struct clusterSize {
    int runes = 0, glyphs = 0;
  };
  std::vector<clusterSize> clusterSizes;
  // The face last resolved and its index: runs of text keep their face.
  const font::FontFace* lastResolved = nullptr;
  int lastResolvedIndex = -1;
  lru<GlyphID, std::optional<bitmap>> bitmapGlyphCache{kBitmapCacheBytes};
};

}  // namespace ruvo::text
