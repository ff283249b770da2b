/*
 * Tests the damage steps one at a time and then as a chain. The tables cover record parsing,
 * clipping, merging, buffer recognition and the choice of the damage-only copy. The chain test
 * feeds dirty edges through those same functions in the order a capture needs, then compares every
 * pixel of the output with the surface or with a filler value.
 */
#include "server/internal/screen/damage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "base/bytes.h"

namespace kavrin::screen {
namespace {

// Packs the values as little-endian 32-bit words, the layout the parser reads; negative values
// keep their two's complement bits.
std::vector<uint8_t> records(std::initializer_list<int32_t> values) {
  std::vector<uint8_t> out(values.size() * 4);
  size_t i = 0;
  for (int32_t v : values) base::StoreLE32(out.data() + 4 * i++, static_cast<uint32_t>(v));
  return out;
}

// Merging swaps the last rectangle into freed places, so results are compared as sorted lists and
// not by position.
std::vector<Rect> sorted(std::vector<Rect> v) {
  std::sort(v.begin(), v.end(), [](const Rect& a, const Rect& b) {
    return std::tie(a.X, a.Y, a.W, a.H) < std::tie(b.X, b.Y, b.W, b.H);
  });
  return v;
}

// The expected list also fixes the order: move destinations come ahead of dirty rectangles.
TEST(DamageRecordsTest, MoveCountsOnlyItsDestination) {
  auto moves = records({5, 5, 10, 20, 30, 40,              // source point, then destination edges
                        0, 0, 50, 50, 40, 60});            // inverted destination: dropped
  auto dirty = records({100, 100, 300, 200, 7, 7, 7, 9});  // second one is empty: dropped
  dirty.push_back(0xAA);                                   // trailing partial record
  std::vector<Rect> out;
  appendDamageRecords(moves, dirty, out);
  EXPECT_EQ(out, (std::vector<Rect>{{10, 20, 20, 20}, {100, 100, 200, 100}}));
}

// On the whole screen the second rectangle keeps 1920 - 1900 = 20 columns and 1080 - 1000 = 80
// rows, while the third starts beyond the right edge and is dropped.
TEST(DamageForCaptureTest, Table) {
  const std::vector<Rect> surface = {{100, 100, 200, 100}, {1900, 1000, 100, 100}, {3000, 0, 10, 10}};
  struct Case {
    std::string name;
    bool known, sameRegion;
    Rect region;
    bool wantKnown;
    std::vector<Rect> want;
  } cases[] = {
      {"whole screen", true, true, {0, 0, 1920, 1080}, true, {{100, 100, 200, 100}, {1900, 1000, 20, 80}}},
      {"sub-region clips and shifts", true, true, {200, 150, 1000, 500}, true, {{0, 0, 100, 50}}},
      {"nothing inside", true, true, {500, 500, 10, 10}, true, {}},
      {"unknown surface damage", false, true, {0, 0, 1920, 1080}, false, {}},
      {"region changed", true, false, {0, 0, 1920, 1080}, false, {}},
  };
  for (const auto& c : cases) {
    std::vector<Rect> out = {{1, 1, 1, 1}};  // stale content must go
    EXPECT_EQ(
        damageForCapture(surface, c.known, c.sameRegion, c.region.X, c.region.Y, c.region.W, c.region.H, out),
        c.wantKnown)
        << c.name;
    EXPECT_EQ(out, c.want) << c.name;
  }
}

// The case with the passed box needs a second pass. The first box skips the one at x = 50, then
// merges with {2, 0, 50, 2} and reaches x = 52, so it now overlaps the box it skipped; the next
// pass joins them into {0, 0, 54, 4}.
TEST(MergeOverlapsTest, Table) {
  struct Case {
    std::string name;
    std::vector<Rect> in, want;
  } cases[] = {
      {"overlap merges", {{0, 0, 10, 10}, {5, 5, 10, 10}}, {{0, 0, 15, 15}}},
      {"shared edge stays apart", {{0, 0, 10, 10}, {10, 0, 10, 10}}, {{0, 0, 10, 10}, {10, 0, 10, 10}}},
      {"bridge joins all three", {{0, 0, 10, 10}, {20, 0, 10, 10}, {5, 0, 20, 5}}, {{0, 0, 30, 10}}},
      {"grown box catches one it passed", {{0, 0, 4, 4}, {50, 0, 4, 4}, {2, 0, 50, 2}}, {{0, 0, 54, 4}}},
      {"disjoint untouched", {{0, 0, 1, 1}, {5, 5, 1, 1}}, {{0, 0, 1, 1}, {5, 5, 1, 1}}},
      {"empty", {}, {}},
  };
  for (auto& c : cases) {
    mergeOverlaps(c.in);
    EXPECT_EQ(sorted(c.in), sorted(c.want)) << c.name;
    // Checks the property itself as well as the expected list, because the damage-only copy
    // depends on no pair overlapping.
    for (size_t i = 0; i < c.in.size(); ++i)
      for (size_t k = i + 1; k < c.in.size(); ++k) EXPECT_FALSE(overlaps(c.in[i], c.in[k])) << c.name;
  }
}

// Each refusal changes one thing from the recorded call: the address, the byte count or the sides.
// Swapping 100 x 50 to 50 x 100 keeps the byte count, so only the stored sides can tell the two
// apart.
TEST(ConvTargetTest, HoldsOnlyTheRecordedBuffer) {
  std::vector<uint8_t> buf(100 * 50 * 4), other(100 * 50 * 4);
  convTarget t;
  EXPECT_FALSE(t.holds(buf, 100, 50));
  t.record(buf, 100, 50);
  EXPECT_TRUE(t.holds(buf, 100, 50));
  EXPECT_FALSE(t.holds(other, 100, 50));
  EXPECT_FALSE(t.holds(std::span<const uint8_t>(buf).first(buf.size() - 4), 100, 50));
  EXPECT_FALSE(t.holds(buf, 50, 100));
  EXPECT_FALSE(t.holds({}, 100, 50));
  t.record({}, 100, 50);  // an empty buffer clears the record
  EXPECT_FALSE(t.holds(buf, 100, 50));
}

// The size case asks for 200 x 50, which has as many bytes as the recorded 100 x 100, so the
// refusal comes from the sides. The right edge case ends at 95 + 6 = 101, one pixel too far.
TEST(CanConvertDamageOnlyTest, Table) {
  std::vector<uint8_t> buf(100 * 100 * 4), other(100 * 100 * 4);
  struct Case {
    std::string name;
    bool known;
    bool otherBuffer;
    int cw, ch;
    std::vector<Rect> damage;
    bool want;
  } cases[] = {
      {"small damage", true, false, 100, 100, {{10, 10, 20, 20}, {50, 50, 10, 10}}, true},
      {"empty known list copies nothing", true, false, 100, 100, {}, true},
      {"just under three quarters", true, false, 100, 100, {{0, 0, 100, 74}}, true},
      {"exactly three quarters", true, false, 100, 100, {{0, 0, 100, 75}}, false},
      {"unknown damage", false, false, 100, 100, {{0, 0, 1, 1}}, false},
      {"another buffer", true, true, 100, 100, {{0, 0, 1, 1}}, false},
      {"another size", true, false, 200, 50, {{0, 0, 1, 1}}, false},
      {"outside right edge", true, false, 100, 100, {{95, 0, 6, 1}}, false},
      {"negative origin", true, false, 100, 100, {{-1, 0, 5, 5}}, false},
      {"zero width", true, false, 100, 100, {{0, 0, 0, 5}}, false},
      {"overlapping", true, false, 100, 100, {{0, 0, 10, 10}, {5, 5, 10, 10}}, false},
  };
  for (const auto& c : cases) {
    // A fresh target for each row keeps one case from affecting the next.
    convTarget t;
    t.record(buf, 100, 100);
    EXPECT_EQ(canConvertDamageOnly(t, c.otherBuffer ? other : buf, c.cw, c.ch, c.known, c.damage), c.want)
        << c.name;
  }
}

// The whole capture path of one frame: damage records of the surface,
// clipped to a whole-screen region, merged, tested and copied.
TEST(CopyDamagedRegionRowsTest, CopiesExactlyTheDamagedRows) {
  constexpr int kW = 1920, kH = 1080, kPitch = kW * 4 + 256;  // a row pitch wider than the image
  // The fixed seed gives the same surface on every run, so a failure can be repeated. Random bytes
  // make a copy from a wrong offset very unlikely to match.
  std::mt19937 rng(7);
  std::vector<uint8_t> surface(static_cast<size_t>(kPitch) * kH);
  for (auto& b : surface) b = static_cast<uint8_t>(rng());

  // The second case has 700 + 380 + 10 = 1090 damaged rows, and its first two rectangles meet only
  // at the corner (64, 700), so they are not merged. In the third, the edges 40, 30, 90, 400
  // become {8, 14, 50, 370} relative to the region at (32, 16).
  struct Case {
    std::string name;
    std::vector<int32_t> dirtyEdges;
    Rect region;
  } cases[] = {
      {"one dirty rectangle", {100, 100, 300, 200}, {0, 0, kW, kH}},
      {"many rows spread over workers",
       {0, 0, 64, 700, 64, 700, 1920, 1080, 500, 10, 520, 20},
       {0, 0, kW, kH}},
      {"offset region", {40, 30, 90, 400, 1000, 0, 1100, 300}, {32, 16, 1280, 720}},
  };
  for (const auto& c : cases) {
    const int cw = c.region.W, ch = c.region.H;
    // The 0xEE filler marks pixels the copy must leave alone.
    std::vector<uint8_t> dst(static_cast<size_t>(cw) * ch * 4, 0xEE);
    std::vector<uint8_t> dirty(c.dirtyEdges.size() * 4);
    for (size_t i = 0; i < c.dirtyEdges.size(); ++i)
      base::StoreLE32(dirty.data() + 4 * i, static_cast<uint32_t>(c.dirtyEdges[i]));
    std::vector<Rect> surfaceRects, damage;
    appendDamageRecords({}, dirty, surfaceRects);
    ASSERT_TRUE(damageForCapture(surfaceRects, true, true, c.region.X, c.region.Y, cw, ch, damage));
    mergeOverlaps(damage);
    convTarget t;
    // Stands in for an earlier capture that filled dst; without this record the damage-only test
    // would refuse the buffer.
    t.record(dst, cw, ch);
    ASSERT_TRUE(canConvertDamageOnly(t, dst, cw, ch, true, damage)) << c.name;
    copyDamagedRegionRows(dst, surface.data(), kPitch, c.region.X, c.region.Y, cw * 4, damage);

    size_t written = 0;
    for (int y = 0; y < ch; ++y) {
      for (int x = 0; x < cw; ++x) {
        const bool inside = std::any_of(damage.begin(), damage.end(), [&](const Rect& r) {
          return x >= r.X && x < r.X + r.W && y >= r.Y && y < r.Y + r.H;
        });
        const uint8_t* got = &dst[(static_cast<size_t>(y) * cw + x) * 4];
        // The source is addressed by the padded pitch and the region's offset, while dst is tight
        // and starts at the region's corner.
        const uint8_t* src = &surface[static_cast<size_t>(c.region.Y + y) * kPitch + (c.region.X + x) * 4];
        if (inside) {
          ++written;
          ASSERT_TRUE(std::equal(got, got + 4, src)) << c.name << " at " << x << "," << y;
        } else {
          ASSERT_TRUE(std::all_of(got, got + 4, [](uint8_t b) { return b == 0xEE; }))
              << c.name << " wrote outside the damage at " << x << "," << y;
        }
      }
    }
    // As the merged rectangles do not overlap, the sum of their areas must equal the number of
    // pixels found inside them. A larger sum would mean some pixel was covered twice.
    size_t area = 0;
    for (const Rect& r : damage) area += static_cast<size_t>(r.W) * r.H;
    EXPECT_EQ(written, area) << c.name;
  }
}

TEST(CopyDamagedRegionRowsTest, DirtyEdgesBecomeOneRectangle) {
  std::vector<Rect> surfaceRects, damage;
  appendDamageRecords({}, records({100, 100, 300, 200}), surfaceRects);
  ASSERT_TRUE(damageForCapture(surfaceRects, true, true, 0, 0, 1920, 1080, damage));
  EXPECT_EQ(damage, (std::vector<Rect>{{100, 100, 200, 100}}));
}

// Three pixels of 4 bytes give a stride of 12, and two such rows give 24 bytes. A negative side
// must yield an empty buffer and not a huge size from the unsigned conversion.
TEST(ImageTest, OwnedIsZeroFilled) {
  Image img = Image::Owned(3, 2);
  EXPECT_EQ(img.Stride, 12);
  ASSERT_EQ(img.Pix.size(), 24u);
  EXPECT_TRUE(std::all_of(img.Pix.begin(), img.Pix.end(), [](uint8_t b) { return b == 0; }));
  EXPECT_TRUE(Image::Owned(-1, 5).Pix.empty());
}

}  // namespace
}  // namespace kavrin::screen
