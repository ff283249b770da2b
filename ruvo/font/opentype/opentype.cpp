/*
 * Loads font files with FreeType and HarfBuzz and serves their coverage, outlines, images and
 * descriptions. ParseCollection opens every face of the data with both libraries and stores what
 * it learns in a shared ParsedFont; an EngineFace adds a HarfBuzz font with a size of its own on
 * top. Two locks matter: ftLibMu serialises opening and closing FreeType faces, and ftMu_ guards
 * glyph loading within one parsed font.
 */
#include "ruvo/font/opentype/opentype.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include FT_TRUETYPE_TABLES_H
#include <fmt/format.h>
#include <hb-ot.h>
#include <hb.h>

#include <algorithm>
#include <cstring>
#include <iterator>

namespace ruvo::font::opentype {
namespace {

// FreeType's library object may be shared between threads only while face
// creation and destruction are serialised.
std::mutex ftLibMu;
FT_Library ftLib = nullptr;  // guarded by ftLibMu; lives for the process

// Call with ftLibMu held. A failed start leaves the pointer null, so the next call tries again.
FT_Library library() {
  if (ftLib == nullptr && FT_Init_FreeType(&ftLib) != 0) ftLib = nullptr;
  return ftLib;
}

std::string ftErrorText(FT_Error err) {
#undef FTERRORS_H_
// FreeType's error header is a list of macro calls. With its guard undefined and these macros set,
// including it again inside the function expands to the rows of the table.
#define FT_ERRORDEF(e, v, s) {e, s},
#define FT_ERROR_START_LIST {
#define FT_ERROR_END_LIST \
  { 0, nullptr }          \
  }                       \
  ;
  static const struct {
    int code;
    const char* msg;
  } table[] =
#include FT_ERRORS_H
      for (const auto& e : table) {
    if (e.msg != nullptr && e.code == err) return e.msg;
  }
  return fmt::format("FreeType error {:#x}", err);
}

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t* p) {
  // The casts come before the shifts because a byte promoted to int could be shifted into the sign
  // bit.
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// The two arrays are paired by index, so they must change together: 700 and Bold both stand at
// index 6.
constexpr int kWeightClasses[] = {100, 200, 300, 400, 500, 600, 700, 800, 900};
constexpr font::Weight kWeights[] = {Thin,     ExtraLight, Light,     Normal, Medium,
                                     SemiBold, Bold,       ExtraBold, Black};

}  // namespace

std::string Description::String() const {
  return fmt::format("{}({}, {})", Family, Italic ? "italic" : "normal", Weight);
}

font::Style ruvoStyle(bool italic) { return italic ? Italic : Regular; }

// Only exact classes match; 450 gives Normal, not a neighbour.
font::Weight ruvoWeight(int weightClass) {
  for (size_t i = 0; i < std::size(kWeightClasses); i++) {
    if (kWeightClasses[i] == weightClass) return kWeights[i];
  }
  return Normal;
}

bool mdStyle(font::Style s) { return s == Italic; }

int mdWeight(font::Weight w) {
  for (size_t i = 0; i < std::size(kWeights); i++) {
    if (kWeights[i] == w) return kWeightClasses[i];
  }
  return 400;
}

font::Font DescriptionToFont(const Description& d) {
  return font::Font{d.Family, ruvoStyle(d.Italic), ruvoWeight(d.Weight)};
}

Description FontToDescription(const font::Font& f) {
  return Description{f.Typeface, mdStyle(f.Style), mdWeight(f.Weight), 0};
}

// The members, among them the owner of the font bytes, are destroyed after this body, so the data
// are still there while both libraries let go of their faces.
ParsedFont::~ParsedFont() {
  if (ft_ != nullptr) {
    std::lock_guard lock(ftLibMu);
    FT_Done_Face(ft_);
  }
  hb_face_destroy(hbFace_);
}

bool ParsedFont::HasRune(char32_t r) const {
  // The ranges are sorted and disjoint, so only the last one starting at or before the rune can
  // hold it. With 32-126 and 160-255, rune 130 selects the first range and fails because 130 >
  // 126.
  auto it = std::upper_bound(
      runes_.begin(), runes_.end(), r,
      [](char32_t v, const std::pair<char32_t, char32_t>& range) { return v < range.first; });
  return it != runes_.begin() && r <= std::prev(it)->second;
}

bool ParsedFont::Outline(uint32_t glyph, std::vector<Segment>& out) const {
  // Loading overwrites the face's single glyph slot, so the lock is held until the outline has
  // been read from it.
  std::lock_guard lock(ftMu_);
  if (ft_ == nullptr) return false;
  // Without scaling the coordinates are in font units, and no size has to be set first.
  if (FT_Load_Glyph(ft_, glyph, FT_LOAD_NO_SCALE | FT_LOAD_NO_BITMAP | FT_LOAD_NO_HINTING) != 0) return false;
  if (ft_->glyph->format != FT_GLYPH_FORMAT_OUTLINE) return false;
  // The callbacks are C function pointers and cannot capture, so the output vector travels through
  // the user pointer. Zeroed shift and delta leave coordinates unchanged, and returning 0 lets the
  // walk continue.
  FT_Outline_Funcs funcs{};
  funcs.move_to = [](const FT_Vector* to, void* user) {
    static_cast<std::vector<Segment>*>(user)->push_back({Segment::MoveTo, {{float(to->x), float(to->y)}}});
    return 0;
  };
  funcs.line_to = [](const FT_Vector* to, void* user) {
    static_cast<std::vector<Segment>*>(user)->push_back({Segment::LineTo, {{float(to->x), float(to->y)}}});
    return 0;
  };
  funcs.conic_to = [](const FT_Vector* c, const FT_Vector* to, void* user) {
    static_cast<std::vector<Segment>*>(user)->push_back(
        {Segment::QuadTo, {{float(c->x), float(c->y)}, {float(to->x), float(to->y)}}});
    return 0;
  };
  funcs.cubic_to = [](const FT_Vector* c1, const FT_Vector* c2, const FT_Vector* to, void* user) {
    static_cast<std::vector<Segment>*>(user)->push_back(
        {Segment::CubeTo,
         {{float(c1->x), float(c1->y)}, {float(c2->x), float(c2->y)}, {float(to->x), float(to->y)}}});
    return 0;
  };
  return FT_Outline_Decompose(&ft_->glyph->outline, &funcs, &out) == 0;
}

std::optional<BitmapData> ParsedFont::Bitmap(hb_font_t* font, uint32_t glyph, int ppem) const {
  if (hasSbix_) {
    if (auto d = sbixBitmap(glyph, ppem, 0)) return d;
  }
  if (hasPNG_ && font != nullptr) {
    // HarfBuzz uses the font's ppem to choose among image sizes, so it is set before the lookup.
    hb_font_set_ppem(font, ppem, ppem);
    hb_blob_t* blob = hb_ot_color_glyph_reference_png(font, glyph);
    unsigned len = 0;
    const char* p = hb_blob_get_data(blob, &len);
    std::optional<BitmapData> out;
    // The bytes are copied because the blob is released just below; an empty blob means the glyph
    // has no PNG.
    if (len > 0) out = BitmapData{"png", std::vector<uint8_t>(p, p + len)};
    hb_blob_destroy(blob);
    return out;
  }
  return std::nullopt;
}

// The glyph's image in the sbix strike that best fits `ppem`: the smallest
// strike at least that large, else the largest. Font files come from the
// system, so every offset is checked against the table's length.
std::optional<BitmapData> ParsedFont::sbixBitmap(uint32_t glyph, int ppem, int depth) const {
  hb_blob_t* blob = hb_face_reference_table(hbFace_, HB_TAG('s', 'b', 'i', 'x'));
  unsigned len = 0;
  const auto* t = reinterpret_cast<const uint8_t*>(hb_blob_get_data(blob, &len));
  std::optional<BitmapData> out;
  const uint32_t numGlyphs = hb_face_get_glyph_count(hbFace_);
  // Every return after this point goes through here, so the table reference is released on each
  // path.
  auto done = [&] {
    hb_blob_destroy(blob);
    return out;
  };
  if (len < 8 || glyph >= numGlyphs) return done();
  const uint32_t numStrikes = be32(t + 4);
  // Dividing the length avoids the overflow that multiplying an untrusted count by 4 could cause.
  if (numStrikes == 0 || numStrikes > (len - 8) / 4) return done();
  int64_t best = -1;
  int bestPPEM = 0;
  for (uint32_t i = 0; i < numStrikes; i++) {
    uint32_t off = be32(t + 8 + 4 * i);
    // The first test keeps the subtraction in the second from wrapping below zero.
    if (off > len || len - off < 4) continue;
    int sp = be16(t + off);
    // For ppem 40 and strikes 20, 96, 64, 32: 20 is taken first, 96 replaces it as large enough,
    // 64 replaces that as a closer fit, and 32 is passed over.
    bool better =
        best < 0 || (sp >= ppem && (bestPPEM < ppem || sp < bestPPEM)) || (bestPPEM < ppem && sp > bestPPEM);
    if (better) {
      best = off;
      bestPPEM = sp;
    }
  }
  if (best < 0) return done();
  const uint64_t strike = static_cast<uint64_t>(best);
  // A strike has a 4-byte header and then one offset per glyph plus a final one, so a glyph's data
  // run from its own offset to the next; glyph 5 has its entry at strike + 24. The sums are 64-bit
  // so that they cannot wrap.
  const uint64_t entry = strike + 4 + 4 * static_cast<uint64_t>(glyph);
  if (entry + 8 > len) return done();
  const uint64_t start = strike + be32(t + entry), end = strike + be32(t + entry + 4);
  // The record needs 8 bytes before its payload: two 2-byte origin offsets and the format tag. A
  // glyph without an image has equal offsets and ends here.
  if (start > end || end > len || end - start < 8) return done();
  const uint8_t* g = t + start;
  const uint32_t tag = be32(g + 4);
  const uint8_t* payload = g + 8;
  const size_t n = end - start - 8;
  if (tag == HB_TAG('d', 'u', 'p', 'e')) {
    // A duplicate names another glyph whose image to use. Only one such step is followed, so
    // records that point at each other cannot recurse forever.
    if (n >= 2 && depth == 0) out = sbixBitmap(be16(payload), ppem, depth + 1);
    return done();
  }
  std::string format;
  if (tag == HB_TAG('p', 'n', 'g', ' ')) {
    format = "png";
  } else if (tag == HB_TAG('j', 'p', 'g', ' ')) {
    format = "jpg";
  } else if (tag == HB_TAG('t', 'i', 'f', 'f')) {
    format = "tiff";
  } else {
    format.assign(reinterpret_cast<const char*>(g + 4), 4);
  }
  out = BitmapData{format, std::vector<uint8_t>(payload, payload + n)};
  return done();
}

EngineFace::EngineFace(std::shared_ptr<const ParsedFont> parsed) : parsed_(std::move(parsed)) {
  font_ = hb_font_create(parsed_->HBFace());
  hb_ot_font_set_funcs(font_);
}

// The font goes before parsed_ is released, since members are destroyed after this body.
EngineFace::~EngineFace() { hb_font_destroy(font_); }

hb_font_t* EngineFace::Font(int32_t ppem) {
  // The size is in 26.6 fixed point: 16 pixels arrive as 1024, which is kept as the scale and
  // shifted down to a ppem of 16.
  if (ppem != scale_) {
    hb_font_set_scale(font_, ppem, ppem);
    hb_font_set_ppem(font_, static_cast<unsigned>(ppem) >> 6, static_cast<unsigned>(ppem) >> 6);
    scale_ = ppem;
  }
  return font_;
}

base::Result<std::vector<FontFace>> ParseCollection(std::span<const uint8_t> data,
                                                    std::shared_ptr<const void> owner) {
  if (owner == nullptr) {
    // The faces outlive this call; the caller's bytes may not.
    auto copy = std::make_shared<const std::vector<uint8_t>>(data.begin(), data.end());
    // The span is pointed at the copy before the pointer is moved; moving a shared_ptr does not
    // move the bytes.
    data = *copy;
    owner = std::move(copy);
  }
  FT_Long count = 0;
  {
    std::lock_guard lock(ftLibMu);
    FT_Library lib = library();
    if (lib == nullptr) return base::Fail("font engine unavailable");
    FT_Face probe = nullptr;
    // Index -1 asks FreeType only to recognise the format and report the number of faces.
    FT_Error err = FT_New_Memory_Face(lib, data.data(), static_cast<FT_Long>(data.size()), -1, &probe);
    if (err != 0) return base::Fail(ftErrorText(err));
    count = probe->num_faces;
    FT_Done_Face(probe);
  }
  // The blob refers to the bytes without owning them; each ParsedFont keeps them alive through
  // owner_. Every HarfBuzz face takes its own reference, so the local one can be dropped at the
  // end.
  hb_blob_t* blob =
      hb_blob_create(reinterpret_cast<const char*>(data.data()), static_cast<unsigned>(data.size()),
                     HB_MEMORY_MODE_READONLY, nullptr, nullptr);
  std::vector<FontFace> faces;
  for (FT_Long i = 0; i < count; i++) {
    FT_Face ft = nullptr;
    FT_Error err;
    {
      // The lock ends before the error is handled: returning drops the faces parsed so far, which
      // can run ~ParsedFont, and that takes the same non-recursive mutex.
      std::lock_guard lock(ftLibMu);
      err = FT_New_Memory_Face(library(), data.data(), static_cast<FT_Long>(data.size()), i, &ft);
    }
    if (err != 0) {
      hb_blob_destroy(blob);
      return base::Fail(fmt::format("reading font {} of collection: {}", i, ftErrorText(err)));
    }
    auto pf = std::shared_ptr<ParsedFont>(new ParsedFont());
    pf->owner_ = owner;
    pf->data_ = data;
    pf->index_ = static_cast<unsigned>(i);
    pf->ft_ = ft;
    pf->hbFace_ = hb_face_create(blob, static_cast<unsigned>(i));
    pf->upem_ = static_cast<int>(hb_face_get_upem(pf->hbFace_));
    if (pf->upem_ <= 0) pf->upem_ = 1000;
    hb_set_t* unicodes = hb_set_create();
    hb_face_collect_unicodes(pf->hbFace_, unicodes);
    // Starting both ends at the invalid value makes the first call begin at the lowest range.
    // Ranges arrive in ascending order, which HasRune's binary search relies on.
    for (hb_codepoint_t first = HB_SET_VALUE_INVALID, last = HB_SET_VALUE_INVALID;
         hb_set_next_range(unicodes, &first, &last);) {
      pf->runes_.emplace_back(first, last);
    }
    hb_set_destroy(unicodes);
    pf->hasPNG_ = hb_ot_color_has_png(pf->hbFace_);
    hb_blob_t* sbix = hb_face_reference_table(pf->hbFace_, HB_TAG('s', 'b', 'i', 'x'));
    // An absent table comes back as an empty blob, so its length tells whether there is one.
    pf->hasSbix_ = hb_blob_get_length(sbix) > 0;
    hb_blob_destroy(sbix);

    Description& d = pf->desc_;
    // FreeType may report no family name, and a string must not be built from a null pointer.
    d.Family = ft->family_name != nullptr ? ft->family_name : "";
    d.Italic = (ft->style_flags & FT_STYLE_FLAG_ITALIC) != 0;
    d.Weight = 400;
    // FreeType marks a missing OS/2 table with version 0xFFFF; the weight then stays at 400, which
    // maps to Normal.
    if (auto* os2 = static_cast<TT_OS2*>(FT_Get_Sfnt_Table(ft, FT_SFNT_OS2));
        os2 != nullptr && os2->version != 0xFFFF) {
      d.Weight = os2->usWeightClass;
    }
    font::Font f = DescriptionToFont(d);
    faces.push_back(FontFace{f, std::make_shared<Face>(pf, f)});
  }
  hb_blob_destroy(blob);
  return faces;
}

}  // namespace ruvo::font::opentype
