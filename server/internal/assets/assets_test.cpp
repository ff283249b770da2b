/*
 * Checks the embedded assets by taking their bytes apart. Small big-endian and little-endian
 * readers and headerOf parse the PNG and ICO data, and the tray icon test reuses headerOf on each
 * image inside the ICO. The licence tests run the entries of LicenseKeys through LicenseText, so a
 * component added to the table without an embedded text fails here.
 */
#include "server/internal/assets/assets.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>

namespace kavrin::assets {
namespace {

// PNG stores numbers high byte first. The casts come before the shifts because a byte of 0x80 or
// more, shifted by 24, does not fit in a signed int. There is no bounds check, so the caller must
// know that four bytes exist from `at` on.
uint32_t be32(std::span<const uint8_t> b, size_t at) {
  return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}
// ICO stores numbers low byte first: the bytes 0x20 0x00 read as 32.
uint16_t le16(std::span<const uint8_t> b, size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }
uint32_t le32(std::span<const uint8_t> b, size_t at) { return le16(b, at) | uint32_t(le16(b, at + 2)) << 16; }

struct pngHeader {
  uint32_t width = 0, height = 0;
  uint8_t depth = 0, colour = 0;
};

// The IHDR of a PNG file, after its signature.
std::optional<pngHeader> headerOf(std::span<const uint8_t> png) {
  static const uint8_t sig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  // 33 bytes are the 8-byte signature and a whole IHDR chunk: 4 for the length, 4 for the type, 13
  // of data and 4 for the checksum. Testing the size first keeps the fixed offsets below in
  // bounds.
  if (png.size() < 33 || std::memcmp(png.data(), sig, 8) != 0) return std::nullopt;
  if (std::memcmp(png.data() + 12, "IHDR", 4) != 0) return std::nullopt;
  return pngHeader{be32(png, 16), be32(png, 20), png[24], png[25]};
}

TEST(AppIconTest, SizesAndForm) {
  struct Case {
    int asked;
    uint32_t got;
  } cases[] = {{48, 48}, {128, 128}, {64, 128}, {0, 128}, {-1, 128}, {256, 128}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked);
    auto png = AppIconBluePNG(c.asked);
    ASSERT_TRUE(png);
    auto h = headerOf(*png);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->width, c.got);
    EXPECT_EQ(h->height, c.got);
    // 8-bit RGBA.
    EXPECT_EQ(h->depth, 8);
    EXPECT_EQ(h->colour, 6);
  }
}

TEST(TrayIconTest, IcoWithThreePNGImages) {
  auto ico = TrayICO();
  // Room for the 6-byte header and three directory entries of 16 bytes, which the reads below rely
  // on.
  ASSERT_GE(ico.size(), 6u + 3 * 16);
  EXPECT_EQ(le16(ico, 0), 0);
  EXPECT_EQ(le16(ico, 2), 1);  // icon
  ASSERT_EQ(le16(ico, 4), 3);
  const uint32_t sizes[] = {16, 32, 48};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // The entries start at bytes 6, 22 and 38.
    const size_t e = 6 + 16 * size_t(i);
    EXPECT_EQ(ico[e], sizes[i]);
    EXPECT_EQ(ico[e + 1], sizes[i]);
    EXPECT_EQ(le16(ico, e + 6), 32);  // bits per pixel
    const uint32_t len = le32(ico, e + 8), off = le32(ico, e + 12);
    // The offset is widened before the addition, so with a 64-bit size_t a huge offset and length
    // cannot wrap round and pass.
    ASSERT_LE(size_t(off) + len, ico.size());
    auto h = headerOf(ico.subspan(off, len));
    ASSERT_TRUE(h);
    EXPECT_EQ(h->width, sizes[i]);
    EXPECT_EQ(h->height, sizes[i]);
  }
}

TEST(TrayIconTest, PixmapsAreTheMark) {
  auto maps = TrayPixmaps();
  ASSERT_EQ(maps.size(), 3u);
  const int sizes[] = {16, 32, 48};
  for (size_t i = 0; i < maps.size(); ++i) {
    const int s = maps[i].size;
    SCOPED_TRACE(s);
    EXPECT_EQ(s, sizes[i]);
    ASSERT_EQ(maps[i].rgba.size(), size_t(s) * s * 4);
    // Four bytes per pixel, row by row: in the 16-pixel image, pixel (8, 2) starts at byte (2 * 16
    // + 8) * 4 = 160.
    auto px = [&](int x, int y) { return maps[i].rgba.subspan((size_t(y) * s + x) * 4, 4); };
    // Round corners are clear; the middle of the square's edge is solid blue;
    // the stem of the mark is white.
    EXPECT_EQ(px(0, 0)[3], 0);
    EXPECT_EQ(px(s - 1, s - 1)[3], 0);
    auto edge = px(s / 2, 2);
    EXPECT_EQ(edge[3], 255);
    // Byte 2 is blue and byte 0 is red, so swapped channels would fail here.
    EXPECT_GT(edge[2], edge[0]);
    // The column is 5, 11 or 17 for the three sizes, as the fraction is cut off.
    auto stem = px(int(0.36 * s), s / 2);
    EXPECT_EQ(stem[3], 255);
    EXPECT_GT(stem[0], 200);
    EXPECT_GT(stem[1], 200);
  }
}

// Every component of the licence table has its text, taken from the
// copyright file of the package that installed it.
TEST(LicenseTest, EveryKeyHasItsText) {
  ASSERT_FALSE(LicenseKeys().empty());
  for (const auto& [name, key] : LicenseKeys()) {
    SCOPED_TRACE(name);
    auto text = LicenseText(key);
    // ASSERT ends the test here, so a failed result is not dereferenced below.
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_GT(text->size(), 200u);
    // Without its first letter the word matches in either case.
    EXPECT_NE(text->find("opyright"), std::string::npos);
  }
  // Texts made of several packages' files name each package.
  auto ext = LicenseText("x11-extensions");
  ASSERT_TRUE(ext);
  // A backward search from position 0 can match only at the very start of the text.
  EXPECT_EQ(ext->rfind("libxext", 0), 0u);
  // The line break in front requires the name to begin a line.
  EXPECT_NE(ext->find("\nlibxfixes"), std::string::npos);
  // The DejaVu fonts built into the toolkit name their designers.
  auto dejavu = LicenseText("dejavu");
  ASSERT_TRUE(dejavu);
  EXPECT_NE(dejavu->find("Bitstream"), std::string::npos);
}

TEST(LicenseTest, TextsAreTheLicencesNotThePackaging) {
  for (const auto& [name, key] : LicenseKeys()) {
    auto text = LicenseText(key);
    ASSERT_TRUE(text) << name;
    for (const char* field : {"Format: https://www.debian.org", "Upstream-Name:", "Files: debian/", "Source: http"})
      EXPECT_EQ(text->find(field), std::string::npos) << name << ": " << field;
  }
  struct Case {
    const char* key;
    const char* holder;
    const char* licence;
  };
  for (const Case& c : {Case{"fmt", "Copyright 2012-2020 Victor Zverovich", "Permission is hereby granted"},
                        Case{"lz4", "Yann Collet", "Redistribution and use in source and binary forms"},
                        Case{"tabler-icons", "Paweł Kuna", "Permission is hereby granted"}}) {
    auto text = LicenseText(c.key);
    ASSERT_TRUE(text) << c.key;
    EXPECT_NE(text->find(c.holder), std::string::npos) << c.key;
    EXPECT_NE(text->find(c.licence), std::string::npos) << c.key;
  }
}

TEST(LicenseTest, UnknownKey) {
  auto text = LicenseText("no-such-component");
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(), "licenses/no-such-component.txt: not embedded");
}

}  // namespace
}  // namespace kavrin::assets
