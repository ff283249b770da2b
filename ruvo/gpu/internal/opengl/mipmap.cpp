#include "ruvo/gpu/internal/opengl/mipmap.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace ruvo::gpu::internal::opengl {

namespace {

double mipDecode(double s) { return s <= 0.04045 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4); }

// Linear light of every sRGB byte, and the sRGB byte nearest to each of
// 65536 steps of linear light (fine enough that the nearest byte is the one
// an exact encoding would round to, also in the darks).
struct mipSRGBTables {
  std::array<float, 256> linear{};
  std::vector<uint8_t> encode;

  mipSRGBTables() : encode(65536) {
    for (int i = 0; i < 256; ++i) linear[size_t(i)] = float(mipDecode(i / 255.0));
    // Byte k covers the linear values whose encoding rounds to k: up to
    // the decoding of k + 1/2.
    int k = 0;
    for (int v = 0; v < 65536; ++v) {
      while (k < 255 && v / 65535.0 >= mipDecode((k + 0.5) / 255.0)) ++k;
      encode[size_t(v)] = uint8_t(k);
    }
  }
};

const mipSRGBTables& mipTables() {
  static const mipSRGBTables t;
  return t;
}

// Where a texel of a level of n texels along an axis samples the level
// above with m: the two texels and the weight of the second.
struct mipTap {
  int i0, i1;
  float w;
};

std::vector<mipTap> mipTaps(int m, int n) {
  std::vector<mipTap> out(static_cast<size_t>(n));
  for (int x = 0; x < n; ++x) {
    const double u = (x + 0.5) * m / n - 0.5;
    const double f = std::floor(u);
    const int i = int(f);
    out[size_t(x)] = {std::clamp(i, 0, m - 1), std::clamp(i + 1, 0, m - 1), float(u - f)};
  }
  return out;
}

}  // namespace

image::Point NextLevelSize(image::Point s) { return {std::max(1, s.X / 2), std::max(1, s.Y / 2)}; }

void NextLevel(std::span<const uint8_t> src, image::Point s, bool srgb, std::vector<uint8_t>& dst) {
  const image::Point d = NextLevelSize(s);
  dst.resize(size_t(d.X) * size_t(d.Y) * 4);
  const mipSRGBTables& t = mipTables();
  // Colour channels as linear light (or plain fractions), alpha as a fraction.
  std::array<std::array<float, 256>, 4> in{};
  for (int i = 0; i < 256; ++i) {
    const float plain = float(i) / 255.0f;
    in[0][size_t(i)] = in[1][size_t(i)] = in[2][size_t(i)] = srgb ? t.linear[size_t(i)] : plain;
    in[3][size_t(i)] = plain;
  }
  const std::vector<mipTap> xs = mipTaps(s.X, d.X);
  const std::vector<mipTap> ys = mipTaps(s.Y, d.Y);
  const size_t stride = size_t(s.X) * 4;
  for (int y = 0; y < d.Y; ++y) {
    const mipTap ty = ys[size_t(y)];
    const uint8_t* r0 = &src[size_t(ty.i0) * stride];
    const uint8_t* r1 = &src[size_t(ty.i1) * stride];
    uint8_t* out = &dst[size_t(y) * size_t(d.X) * 4];
    for (int x = 0; x < d.X; ++x) {
      const mipTap tx = xs[size_t(x)];
      const size_t a = size_t(tx.i0) * 4, b = size_t(tx.i1) * 4;
      for (size_t c = 0; c < 4; ++c) {
        const auto& lut = in[c];
        const float top = lut[r0[a + c]] + (lut[r0[b + c]] - lut[r0[a + c]]) * tx.w;
        const float bottom = lut[r1[a + c]] + (lut[r1[b + c]] - lut[r1[a + c]]) * tx.w;
        const float v = std::clamp(top + (bottom - top) * ty.w, 0.0f, 1.0f);
        out[size_t(x) * 4 + c] =
            srgb && c < 3 ? t.encode[size_t(std::lround(v * 65535.0f))] : uint8_t(std::lround(v * 255.0f));
      }
    }
  }
}

}  // namespace ruvo::gpu::internal::opengl
