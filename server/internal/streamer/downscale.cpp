/*
 * Resamples images of four bytes per pixel by averaging, with the filter picked from the size
 * ratio. scaleBGRA sets up the destination and picks the path: the half path runs halfRegionInto
 * over bands of rows, which leaves each row to avg2x2Row; the block path sums whole source pixels;
 * the separable path takes its weights from buildBoxWeights and makes a horizontal, then a
 * vertical pass. Bands write disjoint destination rows and share only data that is read-only
 * during the pass, so the banding does not affect the bytes.
 */
#include "server/internal/streamer/downscale.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "server/internal/parallel/parallel.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kavrin::streamer {
namespace {

constexpr int kBytesPerPixel = 4;
constexpr int kSimdPixels = 4;  // output pixels per vector step

size_t imageBytes(int w, int h) {
  // Widening to size_t before the product keeps a large image from overflowing int.
  return (w > 0 && h > 0) ? static_cast<size_t>(w) * static_cast<size_t>(h) * kBytesPerPixel : 0;
}

// An image of w x h over `into` when it is large enough, else over a new buffer.
Image newImageInto(int w, int h, std::vector<uint8_t>* into) {
  const size_t need = imageBytes(w, h);
  if (into == nullptr || into->capacity() < need) return Image::Owned(w, h);
  // The capacity check above means this resize does not reallocate. Old bytes stay in the buffer,
  // so a scaler has to write every destination byte. The view is good only while the vector lives
  // and is not reallocated.
  into->resize(need);
  Image img;
  img.Pix = std::span<uint8_t>(into->data(), need);
  img.Width = w;
  img.Height = h;
  img.Stride = w * kBytesPerPixel;
  return img;
}

const uint8_t* rowOf(const Image& img, int y) { return img.Pix.data() + static_cast<size_t>(y) * img.Stride; }
uint8_t* rowOf(Image& img, int y) { return img.Pix.data() + static_cast<size_t>(y) * img.Stride; }

void avg2x2Scalar(uint8_t* dst, const uint8_t* row0, const uint8_t* row1, int n) {
  for (int i = 0; i < n * kBytesPerPixel; ++i) {
    // For i = 5, c is 1 and s is 4 * 2 + 1 = 9, channel 1 of source pixel 2; s + 4 = 13 is the
    // same channel of pixel 3.
    const int c = i & 3, s = (i - c) * 2 + c;  // channel c of source pixel 2x, and of 2x + 1 at s + 4
    dst[i] = static_cast<uint8_t>((row0[s] + row0[s + 4] + row1[s] + row1[s + 4] + 2) >> 2);
  }
}

void scaleBGRAHalf(const Image& src, const Image& dst) {
  parallel::Rows(dst.Height, [&](int lo, int hi) { halfRegionInto(src, dst, 0, lo, dst.Width, hi); });
}

void scaleBGRAInteger(const Image& src, Image& dst, int kx, int ky) {
  // Each total gets n / 2 added before the division, which rounds to nearest: with n = 9 a sum of
  // 4 gives 8 / 9 = 0 and a sum of 5 gives 9 / 9 = 1.
  const uint32_t n = static_cast<uint32_t>(kx) * static_cast<uint32_t>(ky);
  const int rowBytes = dst.Width * kBytesPerPixel;
  parallel::Rows(dst.Height, [&](int lo, int hi) {
    // One accumulator per band, so bands running side by side do not mix their sums. It is cleared
    // for each destination row.
    std::vector<uint32_t> acc(rowBytes);
    for (int y = lo; y < hi; ++y) {
      std::fill(acc.begin(), acc.end(), 0);
      for (int sy = ky * y; sy < ky * y + ky; ++sy) {
        const uint8_t* s = rowOf(src, sy);
        for (int x = 0; x < dst.Width; ++x) {
          for (int k = 0; k < kx; ++k) {
            const uint8_t* p = s + static_cast<size_t>(kx * x + k) * kBytesPerPixel;
            for (int c = 0; c < kBytesPerPixel; ++c) acc[x * kBytesPerPixel + c] += p[c];
          }
        }
      }
      uint8_t* d = rowOf(dst, y);
      for (int i = 0; i < rowBytes; ++i) d[i] = static_cast<uint8_t>((acc[i] + n / 2) / n);
    }
  });
}

// The horizontal pass fills mid, which is dstW wide but still srcH high, and the vertical pass
// reduces that to dstH rows. Both passes round to bytes, so a result can differ by up to about one
// from the exact area average.
void scaleBGRASeparable(const Image& src, Image& dst) {
  const int srcW = src.Width, srcH = src.Height, dstW = dst.Width, dstH = dst.Height;
  const boxWeights wx = buildBoxWeights(srcW, dstW);
  const boxWeights wy = buildBoxWeights(srcH, dstH);
  const size_t midStride = static_cast<size_t>(dstW) * kBytesPerPixel;
  std::vector<uint8_t> mid(midStride * srcH);

  parallel::Rows(srcH, [&](int lo, int hi) {
    for (int y = lo; y < hi; ++y) {
      const uint8_t* s = rowOf(src, y);
      uint8_t* m = mid.data() + midStride * y;
      for (int x = 0; x < dstW; ++x) {
        const float* w = wx.wt.data() + wx.off[x];
        for (int c = 0; c < kBytesPerPixel; ++c) {
          float sum = 0;
          for (int k = 0; k < wx.count[x]; ++k) {
            sum += w[k] * static_cast<float>(s[static_cast<size_t>(wx.start[x] + k) * kBytesPerPixel + c]);
          }
          // clamp8 truncates, so the added 0.5 makes this round to nearest. Source values 0, 30,
          // 90 at 3 to 2 give (0 + 15) / 1.5 = 10 and (15 + 90) / 1.5 = 70.
          m[x * kBytesPerPixel + c] = clamp8(sum * wx.inv[x] + 0.5f);
        }
      }
    }
  });
  // A destination row reads several rows of mid, which may come from different bands, so the whole
  // horizontal pass has to be done first.
  parallel::Rows(dstH, [&](int lo, int hi) {
    for (int y = lo; y < hi; ++y) {
      const float* w = wy.wt.data() + wy.off[y];
      uint8_t* d = rowOf(dst, y);
      for (size_t i = 0; i < midStride; ++i) {
        float sum = 0;
        for (int k = 0; k < wy.count[y]; ++k) {
          sum += w[k] * static_cast<float>(mid[midStride * (wy.start[y] + k) + i]);
        }
        d[i] = clamp8(sum * wy.inv[y] + 0.5f);
      }
    }
  });
}

}  // namespace

uint8_t clamp8(float v) {
  // The range is settled before the cast, because converting a float that int cannot hold is
  // undefined.
  if (!(v > 0)) return 0;  // NaN too
  if (v >= 255) return 255;
  return static_cast<uint8_t>(static_cast<int>(v));
}

#if defined(__SSE2__)
void avg2x2Row(uint8_t* dst, const uint8_t* row0, const uint8_t* row1, int n) {
  if (n < kSimdPixels) {
    avg2x2Scalar(dst, row0, row1, n);
    return;
  }
  // The vector loop covers the largest multiple of four and the scalar code the rest: n = 7 gives
  // 4 and 3. Each step reads exactly 32 bytes per row, so it stays inside the 2n source pixels.
  const int vec = n - n % kSimdPixels;
  const __m128i zero = _mm_setzero_si128();
  const __m128i two = _mm_set1_epi16(2);
  // Eight source pixels per row give four outputs: split them into the even
  // and odd pixels, widen to 16 bits, and sum the four exactly.
  auto pairSum = [&](const uint8_t* p, __m128i& lo, __m128i& hi) {
    // The float casts only relabel the bits, so that the shuffle can pick whole 32-bit pixels from
    // two registers; no float arithmetic touches them.
    const __m128 a = _mm_castsi128_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    const __m128 b = _mm_castsi128_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)));
    const __m128i even = _mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
    const __m128i odd = _mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
    lo = _mm_add_epi16(_mm_unpacklo_epi8(even, zero), _mm_unpacklo_epi8(odd, zero));
    hi = _mm_add_epi16(_mm_unpackhi_epi8(even, zero), _mm_unpackhi_epi8(odd, zero));
  };
  for (int x = 0; x < vec; x += kSimdPixels) {
    __m128i lo0, hi0, lo1, hi1;
    pairSum(row0 + x * 8, lo0, hi0);
    pairSum(row1 + x * 8, lo1, hi1);
    // The largest sum is 4 * 255 + 2 = 1022, which fits 16 bits, and after the shift it is at most
    // 255, so the pack below does not saturate.
    const __m128i lo = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(lo0, lo1), two), 2);
    const __m128i hi = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(hi0, hi1), two), 2);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + x * kBytesPerPixel), _mm_packus_epi16(lo, hi));
  }
  avg2x2Scalar(dst + vec * kBytesPerPixel, row0 + vec * 8, row1 + vec * 8, n - vec);
}
#else
void avg2x2Row(uint8_t* dst, const uint8_t* row0, const uint8_t* row1, int n) {
  avg2x2Scalar(dst, row0, row1, n);
}
#endif

void halfRegionInto(const Image& src, const Image& dst, int x0, int y0, int x1, int y1) {
  // Columns below fullW have two source pixels. With source width 5 and destination width 3, fullW
  // is 2 and column 2 is the edge, written only when [x0, x1) contains it.
  const int fullW = std::min(dst.Width, src.Width / 2);
  const int pairEnd = std::min(x1, fullW);
  const bool edge = fullW < dst.Width && x0 <= fullW && fullW < x1;
  for (int y = y0; y < y1; ++y) {
    const int r0 = 2 * y, r1 = std::min(2 * y + 1, src.Height - 1);
    const uint8_t* s0 = rowOf(src, r0);
    const uint8_t* s1 = rowOf(src, r1);
    uint8_t* d = dst.Pix.data() + static_cast<size_t>(y) * dst.Stride;
    if (x0 < pairEnd) {
      avg2x2Row(d + static_cast<size_t>(x0) * kBytesPerPixel, s0 + static_cast<size_t>(x0) * 8,
                s1 + static_cast<size_t>(x0) * 8, pairEnd - x0);
    }
    if (edge) {
      const size_t sx = static_cast<size_t>(2 * fullW) * kBytesPerPixel;
      for (int c = 0; c < kBytesPerPixel; ++c) {
        // This equals the four-pixel formula with the last column doubled: (2a + 2b + 2) >> 2 is
        // (a + b + 1) >> 1.
        d[static_cast<size_t>(fullW) * kBytesPerPixel + c] =
            static_cast<uint8_t>((s0[sx + c] + s1[sx + c] + 1) >> 1);
      }
    }
  }
}

boxWeights buildBoxWeights(int srcLen, int dstLen) {
  boxWeights bw;
  const double ratio = static_cast<double>(srcLen) / dstLen;
  for (int i = 0; i < dstLen; ++i) {
    // Destination sample i covers [lo, hi) of the source. For 5 to 2 the ratio is 2.5: index 0
    // gets samples 0 to 2 with weights 1, 1, 0.5, and index 1 gets samples 2 to 4 with 0.5, 1, 1.
    // The min keeps rounding in lo + ratio from passing the source end.
    const double lo = i * ratio, hi = std::min(lo + ratio, static_cast<double>(srcLen));
    const int first = static_cast<int>(lo);
    int last = static_cast<int>(std::ceil(hi)) - 1;
    last = std::min(std::max(last, first), srcLen - 1);
    bw.start.push_back(first);
    bw.count.push_back(last - first + 1);
    // The offset is taken before this run's weights are appended, so it points at the first of
    // them.
    bw.off.push_back(static_cast<int32_t>(bw.wt.size()));
    float total = 0;
    for (int s = first; s <= last; ++s) {
      float w = static_cast<float>(std::min(hi, s + 1.0) - std::max(lo, static_cast<double>(s)));
      if (w < 0) w = 0;
      bw.wt.push_back(w);
      total += w;
    }
    bw.inv.push_back(total > 0 ? 1 / total : 1);
  }
  return bw;
}

Image scaleBGRA(const Image& src, int dstW, int dstH, std::vector<uint8_t>* into) {
  if (dstW <= 0 || dstH <= 0 || src.Width <= 0 || src.Height <= 0) return Image::Owned(dstW, dstH);
  Image dst = newImageInto(dstW, dstH, into);
  // Tested first because an even half, such as 4 to 2, also divides evenly and would otherwise go
  // to the slower block loop. An enlargement leaves a remainder, so it takes the separable path
  // and the block factors below are at least 1.
  if (dstW == (src.Width + 1) / 2 && dstH == (src.Height + 1) / 2) {
    scaleBGRAHalf(src, dst);
  } else if (src.Width % dstW != 0 || src.Height % dstH != 0) {
    scaleBGRASeparable(src, dst);
  } else {
    scaleBGRAInteger(src, dst, src.Width / dstW, src.Height / dstH);
  }
  return dst;
}

}  // namespace kavrin::streamer
