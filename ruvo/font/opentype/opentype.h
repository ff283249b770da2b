// Loading OpenType and TrueType data (single fonts and collections) into
// font faces, reading each face's family, style and weight from the font
// itself, and the mapping between the toolkit's style and weight and
// OpenType's.
//
// A ParsedFont is immutable once made and shared by every shaper; its one
// mutable part, the outline reader, is locked. An EngineFace belongs to one
// shaper and is not safe for concurrent use.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "ruvo/font/font.h"

struct hb_face_t;
struct hb_font_t;
struct hb_set_t;
typedef struct FT_FaceRec_* FT_Face;

namespace ruvo::font::opentype {

// A face as the font map describes it: family, italic, the OpenType weight
// class and the stretch.
struct Description {
  std::string Family;
  bool Italic = false;
  int Weight = 400;
  float Stretch = 0;

  // "family(italic, 700)": used to name faces that come from memory.
  std::string String() const;
};

// The toolkit's description of a face, and the reverse.
font::Font DescriptionToFont(const Description& d);
Description FontToDescription(const font::Font& f);
font::Style ruvoStyle(bool italic);
font::Weight ruvoWeight(int weightClass);
bool mdStyle(font::Style s);
int mdWeight(font::Weight w);

// One segment of a glyph outline in font units, y up.
struct Segment {
  enum Op : uint8_t { MoveTo, LineTo, QuadTo, CubeTo };
  Op op = MoveTo;
  // The control points and the end point; MoveTo and LineTo use only [0],
  // QuadTo [0] and [1], CubeTo all three.
  struct Pt {
    float X = 0, Y = 0;
  } pts[3];
};

// A glyph stored as an image: its format tag ("png", "jpg", "tiff" or the
// font's own tag) and the encoded bytes.
struct BitmapData {
  std::string format;
  std::vector<uint8_t> data;
};

// The shared parse of one member of font data.
class ParsedFont {
 public:
  ~ParsedFont();
  ParsedFont(const ParsedFont&) = delete;
  ParsedFont& operator=(const ParsedFont&) = delete;

  hb_face_t* HBFace() const { return hbFace_; }
  int UnitsPerEm() const { return upem_; }
  const Description& Desc() const { return desc_; }
  bool HasRune(char32_t r) const;
  // The runes the font maps, as sorted closed ranges.
  std::span<const std::pair<char32_t, char32_t>> Runes() const { return runes_; }
  // Whether the font stores glyph images (colour bitmap strikes).
  bool HasBitmaps() const { return hasSbix_ || hasPNG_; }

  // Appends the glyph's outline; false when the glyph has no vector outline.
  bool Outline(uint32_t glyph, std::vector<Segment>& out) const;
  // The glyph's image for a size of `ppem` pixels, when the font stores one.
  std::optional<BitmapData> Bitmap(hb_font_t* font, uint32_t glyph, int ppem) const;

 private:
  friend base::Result<std::vector<FontFace>> ParseCollection(std::span<const uint8_t> data,
                                                             std::shared_ptr<const void> owner);
  ParsedFont() = default;
  std::optional<BitmapData> sbixBitmap(uint32_t glyph, int ppem, int depth) const;

  std::shared_ptr<const void> owner_;  // keeps the bytes alive
  std::span<const uint8_t> data_;
  unsigned index_ = 0;
  hb_face_t* hbFace_ = nullptr;
  // The runes the font maps, as sorted closed ranges: a plain array, since
  // shapers on several threads ask at once and HarfBuzz's sets keep a
  // lookup hint that every query writes.
  std::vector<std::pair<char32_t, char32_t>> runes_;
  int upem_ = 1000;
  Description desc_;
  bool hasSbix_ = false;
  bool hasPNG_ = false;
  // FreeType faces are not safe for concurrent use; shapers of several
  // windows may read outlines at once.
  mutable std::mutex ftMu_;
  mutable FT_Face ft_ = nullptr;  // guarded by ftMu_, made on first use
};

// The shaping engine's face: a font object over a shared ParsedFont, owned
// by one shaper.
class EngineFace {
 public:
  explicit EngineFace(std::shared_ptr<const ParsedFont> parsed);
  ~EngineFace();
  EngineFace(const EngineFace&) = delete;
  EngineFace& operator=(const EngineFace&) = delete;

  const ParsedFont& Parsed() const { return *parsed_; }
  // The font object, scaled so that one em is `ppem` (26.6) units.
  hb_font_t* Font(int32_t ppem);

 private:
  std::shared_ptr<const ParsedFont> parsed_;
  hb_font_t* font_ = nullptr;
  int32_t scale_ = -1;
};

// A face of this package: the engine's parsed font and its description.
class Face : public font::Face {
 public:
  Face(std::shared_ptr<const ParsedFont> parsed, font::Font f)
      : parsed_(std::move(parsed)), font_(std::move(f)) {}
  std::shared_ptr<EngineFace> Engine() const override { return std::make_shared<EngineFace>(parsed_); }
  const void* FontKey() const override { return parsed_.get(); }
  const font::Font& Font() const { return font_; }
  const std::shared_ptr<const ParsedFont>& Parsed() const { return parsed_; }

 private:
  std::shared_ptr<const ParsedFont> parsed_;
  font::Font font_;
};

// The faces in `data`: one for a single font, one per member of a
// collection, in member order. The faces read `data` for as long as they
// live: `owner` keeps it alive for them; without an owner the faces keep a
// copy of their own.
base::Result<std::vector<FontFace>> ParseCollection(std::span<const uint8_t> data,
                                                    std::shared_ptr<const void> owner = nullptr);

}  // namespace ruvo::font::opentype
