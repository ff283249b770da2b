/*
 * Checks the downscalers against plain loops that compute the same averages one byte at a time,
 * and against small cases worked by hand. Random images come from fixed seeds, so a failure
 * repeats. The half and block paths must match their references exactly, while the separable path
 * is held to a tolerance because it rounds twice. The remaining cases pin down the weights, the
 * clamping, empty sizes and the reuse of a caller's buffer.
 */
#include "server/internal/streamer/downscale.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace kavrin::streamer {
namespace {

// A random image with padding between rows, so strides are exercised.
Image randomImage(int w, int h, uint32_t seed, int pad = 12) {
  // pad is in bytes, so the default 12 adds three pixels to the allocated row. Narrowing Width
  // afterwards leaves the stride as it was, and the padding is filled with random bytes too, so a
  // scaler that reads past the row's end or ignores the stride gives a mismatch.
  Image img = Image::Owned(w + pad / 4, h);
  img.Width = w;
  std::mt19937 rng(seed);
  for (auto& b : img.Pix) b = static_cast<uint8_t>(rng());
  return img;
}

uint8_t px(const Image& img, int x, int y, int c) {
  return img.Pix[static_cast<size_t>(y) * img.Stride + x * 4 + c];
}

// The 2 x 2 average written straight from its definition.
std::vector<uint8_t> halfReference(const Image& src) {
  const int dw = (src.Width + 1) / 2, dh = (src.Height + 1) / 2;
  std::vector<uint8_t> out(static_cast<size_t>(dw) * dh * 4);
  for (int y = 0; y < dh; ++y) {
    // An odd height leaves the last destination row with one source row, which is then used twice:
    // height 3 gives rows 2 and 2 for y = 1.
    const int r0 = 2 * y, r1 = std::min(2 * y + 1, src.Height - 1);
    for (int x = 0; x < dw; ++x) {
      for (int c = 0; c < 4; ++c) {
        int v;
        if (2 * x + 1 < src.Width) {
          v = (px(src, 2 * x, r0, c) + px(src, 2 * x + 1, r0, c) + px(src, 2 * x, r1, c) +
               px(src, 2 * x + 1, r1, c) + 2) >>
              2;
        } else {
          v = (px(src, 2 * x, r0, c) + px(src, 2 * x, r1, c) + 1) >> 1;
        }
        out[(static_cast<size_t>(y) * dw + x) * 4 + c] = static_cast<uint8_t>(v);
      }
    }
  }
  return out;
}

// Averages kx by ky blocks, rounding to nearest. The source sides must be multiples of kx and ky,
// or the leftover pixels would be dropped.
std::vector<uint8_t> blockReference(const Image& src, int kx, int ky) {
  const int dw = src.Width / kx, dh = src.Height / ky;
  std::vector<uint8_t> out(static_cast<size_t>(dw) * dh * 4);
  const unsigned n = kx * ky;
  for (int y = 0; y < dh; ++y)
    for (int x = 0; x < dw; ++x)
      for (int c = 0; c < 4; ++c) {
        unsigned sum = 0;
        for (int j = 0; j < ky; ++j)
          for (int i = 0; i < kx; ++i) sum += px(src, kx * x + i, ky * y + j, c);
        out[(static_cast<size_t>(y) * dw + x) * 4 + c] = static_cast<uint8_t>((sum + n / 2) / n);
      }
  return out;
}

std::vector<uint8_t> bytesOf(const Image& img) { return {img.Pix.begin(), img.Pix.end()}; }

TEST(Avg2x2RowTest, VectorMatchesFormulaOnRandomRows) {
  std::mt19937 rng(1);
  // Lengths 0 to 67 cover rows shorter than one vector step and every tail length from 0 to 3
  // behind many whole steps. The buffers hold exactly 2n source and n destination pixels.
  for (int n = 0; n <= 67; ++n) {
    for (int round = 0; round < 20; ++round) {
      std::vector<uint8_t> r0(n * 8), r1(n * 8), got(n * 4);
      for (auto& b : r0) b = static_cast<uint8_t>(rng());
      for (auto& b : r1) b = static_cast<uint8_t>(rng());
      // All bytes at 255 give the largest sum, 1022 with the rounding term, which would show a
      // lane too narrow to hold it.
      if (round == 0) std::fill(r0.begin(), r0.end(), 255), std::fill(r1.begin(), r1.end(), 255);
      avg2x2Row(got.data(), r0.data(), r1.data(), n);
      for (int i = 0; i < n * 4; ++i) {
        const int c = i % 4, s = (i / 4) * 8 + c;
        ASSERT_EQ(got[i], (r0[s] + r0[s + 4] + r1[s] + r1[s + 4] + 2) >> 2) << "n " << n << " byte " << i;
      }
    }
  }
}

TEST(Avg2x2RowTest, RoundingTable) {
  // Sums around the rounding steps: 0 + 0 + 0 + 1 + 2 = 3 shifts to 0, 1 + 1 + 0 + 0 + 2 = 4
  // shifts to 1, and 254 + 3 * 255 + 2 = 1021 shifts to 255.
  struct Case {
    uint8_t a, b, c, d, want;
  } cases[] = {{255, 255, 255, 255, 255}, {0, 0, 0, 1, 0}, {1, 1, 0, 0, 1},          {0, 1, 1, 1, 1},
               {0, 0, 1, 1, 1},           {0, 0, 0, 2, 1}, {254, 255, 255, 255, 255}};
  for (const auto& k : cases) {
    // Eight output pixels so both the vector and the scalar tail see the case.
    std::vector<uint8_t> r0(64), r1(64), got(32);
    for (int p = 0; p < 8; ++p)
      for (int c = 0; c < 4; ++c) {
        // a and b are neighbours in the upper row, c and d the two pixels below them. The four
        // channels carry the same value, so all 32 output bytes must agree.
        r0[p * 8 + c] = k.a, r0[p * 8 + 4 + c] = k.b, r1[p * 8 + c] = k.c, r1[p * 8 + 4 + c] = k.d;
      }
    avg2x2Row(got.data(), r0.data(), r1.data(), 8);
    for (uint8_t g : got)
      EXPECT_EQ(g, k.want) << int(k.a) << "," << int(k.b) << "," << int(k.c) << "," << int(k.d);
  }
}

TEST(ScaleBGRATest, HalfMatchesReferenceOnRandomImages) {
  // The sizes mix odd and even sides. 1 x 1 has nothing but the edge column, 7 x 1 averages its
  // single row with itself, and the wide ones run many vector steps.
  const std::pair<int, int> sizes[] = {{1, 1},  {2, 2},   {5, 3},     {7, 1},      {9, 9},
                                       {16, 5}, {33, 17}, {257, 130}, {1920, 270}, {1366, 768}};
  uint32_t seed = 10;
  for (auto [w, h] : sizes) {
    Image src = randomImage(w, h, seed++);
    Image got = scaleBGRA(src, (w + 1) / 2, (h + 1) / 2, nullptr);
    // A tight stride matters here because bytesOf takes the whole buffer, padding included, and
    // the reference has none.
    EXPECT_EQ(got.Stride, (w + 1) / 2 * 4);
    ASSERT_EQ(bytesOf(got), halfReference(src)) << w << "x" << h;
  }
}

TEST(ScaleBGRATest, OddEdges) {
  // Width 5: destination column 2 averages source column 4 over two rows.
  Image src = Image::Owned(5, 3);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 5; ++x)
      for (int c = 0; c < 4; ++c) src.Pix[y * 20 + x * 4 + c] = static_cast<uint8_t>(10 * x + 50 * y + c);
  Image got = scaleBGRA(src, 3, 2, nullptr);
  EXPECT_EQ(px(got, 2, 0, 0), (40 + 90 + 1) >> 1);
  // Height 3: destination row 1 averages source row 2 with itself.
  EXPECT_EQ(px(got, 0, 1, 1), (101 + 111 + 101 + 111 + 2) >> 2);
  EXPECT_EQ(px(got, 2, 1, 3), (143 + 143 + 1) >> 1);
}

TEST(ScaleBGRATest, IntegerMatchesBlockReference) {
  struct Case {
    // Block sizes are 3 x 3 twice, 4 x 1, 1 x 1 (a plain copy) and 4 x 3, so both odd and even
    // divisors are rounded. None of these is an exact half, which would take the other path.
    int w, h, dw, dh;
  } cases[] = {{6, 6, 2, 2}, {30, 21, 10, 7}, {12, 4, 3, 4}, {7, 7, 7, 7}, {100, 60, 25, 20}};
  uint32_t seed = 40;
  for (const auto& c : cases) {
    Image src = randomImage(c.w, c.h, seed++);
    ASSERT_EQ(bytesOf(scaleBGRA(src, c.dw, c.dh, nullptr)), blockReference(src, c.w / c.dw, c.h / c.dh))
        << c.w << "x" << c.h << " -> " << c.dw << "x" << c.dh;
  }
}

TEST(ScaleBGRATest, SeparableAreaWeights) {
  // 3 x 2 -> 2 x 2 (not a half, since the height stays): horizontal weights
  // (1, 0.5) and (0.5, 1) over a sum of 1.5, vertical weights 1.
  Image src = Image::Owned(3, 2);
  const uint8_t values[] = {0, 30, 90};
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) std::fill_n(&src.Pix[y * 12 + x * 4], 4, values[x]);
  Image got = scaleBGRA(src, 2, 2, nullptr);
  // (0 * 1 + 30 * 0.5) / 1.5 is 10, and below it (30 * 0.5 + 90 * 1) / 1.5 is 70.
  EXPECT_EQ(px(got, 0, 0, 0), 10);
  EXPECT_EQ(px(got, 1, 1, 2), 70);

  // 5 x 5 -> 2 x 2 takes this path; a flat image stays flat, and random
  // content stays within rounding of the exact area average.
  Image flat = Image::Owned(5, 5);
  std::fill(flat.Pix.begin(), flat.Pix.end(), 255);
  for (uint8_t b : scaleBGRA(flat, 2, 2, nullptr).Pix) EXPECT_EQ(b, 255);

  Image rnd = randomImage(5, 5, 77);
  Image small = scaleBGRA(rnd, 2, 2, nullptr);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 2; ++x)
      for (int c = 0; c < 4; ++c) {
        double sum = 0;
        for (int sy = 0; sy < 5; ++sy)
          for (int sx = 0; sx < 5; ++sx) {
            // The overlap of the destination's 2.5-wide span with source pixel sx; a pixel outside
            // the span would come out negative and counts as 0.
            const double wx =
                std::max(0.0, std::min(2.5 * x + 2.5, sx + 1.0) - std::max(2.5 * x, double(sx)));
            const double wy =
                std::max(0.0, std::min(2.5 * y + 2.5, sy + 1.0) - std::max(2.5 * y, double(sy)));
            sum += wx * wy * px(rnd, sx, sy, c);
          }
        // 6.25 is the area 2.5 * 2.5. Each pass rounds by at most 0.5, and averaging does not
        // enlarge the first error, so 1.0 bounds the two together.
        EXPECT_NEAR(px(small, x, y, c), sum / 6.25, 1.0);
      }
}

TEST(BuildBoxWeightsTest, ThreeToTwo) {
  boxWeights bw = buildBoxWeights(3, 2);
  // The spans are [0, 1.5) and [1.5, 3), so sample 1 is shared, half to each. These weights are
  // exact in binary, which is why they can be compared with equality.
  EXPECT_EQ(bw.start, (std::vector<int32_t>{0, 1}));
  EXPECT_EQ(bw.count, (std::vector<int32_t>{2, 2}));
  EXPECT_EQ(bw.off, (std::vector<int32_t>{0, 2}));
  EXPECT_EQ(bw.wt, (std::vector<float>{1, 0.5f, 0.5f, 1}));
  EXPECT_FLOAT_EQ(bw.inv[0], 1 / 1.5f);
}

TEST(Clamp8Test, Table) {
  struct Case {
    float v;
    // 0.99 and 254.9 show that clamp8 drops the fraction; callers that want rounding add 0.5
    // first.
    uint8_t want;
  } cases[] = {{-3.5f, 0}, {0.99f, 0}, {1.0f, 1}, {254.9f, 254}, {255.4f, 255}, {1e9f, 255}, {NAN, 0}};
  for (const auto& c : cases) EXPECT_EQ(clamp8(c.v), c.want) << c.v;
}

TEST(ScaleBGRATest, DegenerateSizesGiveZeroFilledImages) {
  Image src = randomImage(4, 4, 3);
  Image zero = scaleBGRA(src, 0, 5, nullptr);
  EXPECT_TRUE(zero.Pix.empty());
  Image none = Image::Owned(0, 0);
  Image filled = scaleBGRA(none, 3, 2, nullptr);
  // 3 * 2 pixels of four bytes: the destination size is honoured even though the source has no
  // pixels.
  ASSERT_EQ(filled.Pix.size(), 24u);
  EXPECT_TRUE(std::all_of(filled.Pix.begin(), filled.Pix.end(), [](uint8_t b) { return b == 0; }));
}

TEST(ScaleBGRATest, WritesIntoLargeEnoughBuffer) {
  Image src = randomImage(8, 8, 5);
  std::vector<uint8_t> big(1000), small(10);
  Image a = scaleBGRA(src, 4, 4, &big);
  EXPECT_EQ(a.Pix.data(), big.data());
  // The buffer shrinks to the 4 * 4 * 4 bytes of the result, while the 10-byte one is too small
  // and is left alone.
  EXPECT_EQ(big.size(), 64u);
  Image b = scaleBGRA(src, 4, 4, &small);
  EXPECT_NE(b.Pix.data(), small.data());
  EXPECT_EQ(bytesOf(a), bytesOf(b));
}

}  // namespace
}  // namespace kavrin::streamer
