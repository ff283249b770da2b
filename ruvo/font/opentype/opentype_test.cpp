/*
 * Checks that font bytes become faces with the right family, style, weight, rune coverage and
 * outlines, using the DejaVu fonts that basefont supplies. Most tests parse a buffer with
 * ParseCollection, cast the resulting face to this package's Face and look at the parsed font
 * behind it. Collections are not stored anywhere: makeCollection builds them in memory from single
 * fonts, so a test can damage one known byte range. The remaining tests cover who owns the bytes,
 * input that is no font, and the mapping of styles and weights in both directions.
 */
#include "ruvo/font/opentype/opentype.h"

#include <gtest/gtest.h>
#include <hb.h>

#include <cstring>

#include "ruvo/font/basefont/basefont.h"

namespace ruvo::font::opentype {
namespace {

std::vector<uint8_t> copyOf(std::span<const uint8_t> s) { return {s.begin(), s.end()}; }

uint32_t be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
void put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

// Packs single fonts into a TrueType collection: the header, then each font
// with its table offsets moved to where the font now starts.
std::vector<uint8_t> makeCollection(const std::vector<std::vector<uint8_t>>& fonts) {
  // The header takes 12 bytes plus a 4-byte offset for each font, so three fonts give 24 bytes and
  // the first font starts at 24.
  std::vector<uint8_t> out(12 + 4 * fonts.size());
  std::memcpy(out.data(), "ttcf", 4);
  put32(out.data() + 4, 0x00010000);
  put32(out.data() + 8, uint32_t(fonts.size()));
  for (size_t i = 0; i < fonts.size(); i++) {
    while (out.size() % 4 != 0) out.push_back(0);
    // Taken after the padding, so that the offset written to the header is a multiple of four and
    // points at the font's first byte.
    uint32_t base = uint32_t(out.size());
    put32(out.data() + 12 + 4 * i, base);
    out.insert(out.end(), fonts[i].begin(), fonts[i].end());
    // The pointer is formed only after the insert, which may have moved the vector's storage.
    uint8_t* f = out.data() + base;
    int numTables = f[4] << 8 | f[5];
    for (int t = 0; t < numTables; t++) {
      // Table records start after the 12-byte font header and take 16 bytes each, with the table's
      // offset at byte 8. Those offsets count from the start of the whole data, so a table at 300
      // in a font placed at 24 must read 324.
      uint8_t* rec = f + 12 + 16 * t;
      put32(rec + 8, be32(rec + 8) + base);
    }
  }
  return out;
}

TEST(OpentypeTest, SingleFontGivesOneDescribedFace) {
  auto data = basefont::FaceData(3);  // bold oblique
  auto faces = ParseCollection(data);
  ASSERT_TRUE(faces) << faces.error().message();
  ASSERT_EQ(faces->size(), 1u);
  EXPECT_EQ((*faces)[0].Font, (font::Font{"DejaVu Sans", Italic, Bold}));
  auto* f = dynamic_cast<const Face*>((*faces)[0].Face.get());
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(f->Parsed()->HasRune(U'a'));
  EXPECT_TRUE(f->Parsed()->HasRune(U'\u00e9'));
  EXPECT_FALSE(f->Parsed()->HasRune(U'\u4e00'));
  EXPECT_EQ(f->Parsed()->UnitsPerEm(), 2048);
  // Every call makes a new engine face over the same parsed font.
  auto e1 = f->Engine(), e2 = f->Engine();
  EXPECT_NE(e1, e2);
  // Compares addresses: both engine faces must refer to one ParsedFont, not to equal copies.
  EXPECT_EQ(&e1->Parsed(), &e2->Parsed());
}

TEST(OpentypeTest, CollectionMembersInOrder) {
  auto ttc = makeCollection(
      {copyOf(basefont::FaceData(0)), copyOf(basefont::FaceData(6)), copyOf(basefont::FaceData(2))});
  auto faces = ParseCollection(ttc);
  ASSERT_TRUE(faces) << faces.error().message();
  ASSERT_EQ(faces->size(), 3u);
  EXPECT_EQ((*faces)[0].Font, (font::Font{"DejaVu Sans", Regular, Normal}));
  EXPECT_EQ((*faces)[1].Font, (font::Font{"DejaVu Sans Mono", Regular, Normal}));
  EXPECT_EQ((*faces)[2].Font, (font::Font{"DejaVu Sans", Regular, Bold}));
}

TEST(OpentypeTest, DamagedMemberNamesItsIndex) {
  auto ttc = makeCollection(
      {copyOf(basefont::FaceData(0)), copyOf(basefont::FaceData(6)), copyOf(basefont::FaceData(2))});
  // Point the second member's table directory past the end of the data.
  put32(ttc.data() + 16, uint32_t(ttc.size() + 100));
  // Offset 16 is 12 + 4 * 1, the header entry of the second member; the message below counts
  // members from zero and so says 1.
  auto faces = ParseCollection(ttc);
  ASSERT_FALSE(faces);
  EXPECT_TRUE(faces.error().message().starts_with("reading font 1 of collection: "))
      << faces.error().message();
}

// Faces parsed from a caller's buffer without an owner outlive the buffer.
TEST(OpentypeTest, FacesWithoutAnOwnerKeepTheirOwnCopy) {
  std::vector<FontFace> faces;
  {
    auto bytes = copyOf(basefont::FaceData(0));
    auto parsed = ParseCollection(bytes);
    ASSERT_TRUE(parsed) << parsed.error().message();
    // Copies the faces out, because the result they came in ends with this block.
    faces = *parsed;
    std::fill(bytes.begin(), bytes.end(), 0);  // the caller reuses its buffer, then frees it
  }
  auto* f = dynamic_cast<const Face*>(faces[0].Face.get());
  ASSERT_NE(f, nullptr);
  auto engine = f->Engine();
  hb_codepoint_t gid = 0;
  // Sizes are in 26.6 units, so 16 * 64 means an em of 16 pixels.
  ASSERT_TRUE(hb_font_get_nominal_glyph(engine->Font(16 * 64), 'o', &gid));
  std::vector<Segment> segs;
  // The outline reader is made on first use, so this call reads font bytes after the caller's
  // buffer was zeroed and freed.
  ASSERT_TRUE(f->Parsed()->Outline(gid, segs));
  EXPECT_FALSE(segs.empty());
}

TEST(OpentypeTest, GarbageIsAnError) {
  std::vector<uint8_t> junk(64, 0x5a);
  EXPECT_FALSE(ParseCollection(junk));
  EXPECT_FALSE(ParseCollection({}));
}

TEST(OpentypeTest, WeightClassMapping) {
  // A class that is not one of the nine exact hundreds becomes Normal instead of its nearest
  // neighbour: 350 does not turn into Light, nor 1000 into Black.
  const std::pair<int, Weight> cases[] = {
      {100, Thin},     {200, ExtraLight}, {300, Light},     {350, Normal}, {400, Normal}, {500, Medium},
      {600, SemiBold}, {700, Bold},       {800, ExtraBold}, {900, Black},  {0, Normal},   {1000, Normal}};
  for (auto [cls, w] : cases) EXPECT_EQ(ruvoWeight(cls), w) << cls;
  for (auto [cls, w] : cases) {
    // Only the exact hundreds survive the round trip; 0, 350 and 1000 became Normal, which maps
    // back to 400.
    if (cls % 100 == 0 && cls >= 100 && cls <= 900) {
      EXPECT_EQ(mdWeight(w), cls);
    }
  }
  // Values outside the enums fall back to 400 and to upright.
  EXPECT_EQ(mdWeight(static_cast<Weight>(42)), 400);
  EXPECT_TRUE(mdStyle(Italic));
  EXPECT_FALSE(mdStyle(static_cast<Style>(7)));
  EXPECT_EQ(DescriptionToFont({"X", true, 350, 0}), (font::Font{"X", Italic, Normal}));
  auto d = FontToDescription({"Y", Regular, Black});
  EXPECT_EQ(d.Family, "Y");
  EXPECT_FALSE(d.Italic);
  EXPECT_EQ(d.Weight, 900);
}

TEST(OpentypeTest, OutlineOfALetter) {
  auto faces = ParseCollection(basefont::FaceData(0));
  ASSERT_TRUE(faces);
  auto* f = dynamic_cast<const Face*>((*faces)[0].Face.get());
  auto engine = f->Engine();
  hb_codepoint_t gid = 0;
  ASSERT_TRUE(hb_font_get_nominal_glyph(engine->Font(16 * 64), 'o', &gid));
  std::vector<Segment> segs;
  ASSERT_TRUE(f->Parsed()->Outline(gid, segs));
  ASSERT_FALSE(segs.empty());
  EXPECT_EQ(segs[0].op, Segment::MoveTo);
  int moves = 0;
  for (auto& s : segs) moves += s.op == Segment::MoveTo;
  EXPECT_EQ(moves, 2);  // outer and inner contour
  EXPECT_FALSE(f->Parsed()->Bitmap(engine->Font(1024), gid, 16));
}

}  // namespace
}  // namespace ruvo::font::opentype
