// BGRA downscalers of the screen pyramid. Rows are spread over the parallel
// row loop; every path gives the same bytes however the rows are banded.
#pragma once

#include <cstdint>
#include <vector>

#include "server/internal/screen/damage.h"

namespace kavrin::streamer {

using screen::Image;

// Downscales src to dstW x dstH. The result views `into` (resized) when its
// capacity holds dstW * dstH * 4 bytes, else it owns a new buffer; its stride
// is dstW * 4. A non-positive destination or source side gives a zero-filled
// image. An exact half ((srcW + 1) / 2 by (srcH + 1) / 2) averages 2 x 2
// blocks; whole-number ratios average kx x ky blocks; any other ratio is an
// area-weighted box filter.
Image scaleBGRA(const Image& src, int dstW, int dstH, std::vector<uint8_t>* into);

// Writes the half-scale of src into dst for destination columns [x0, x1) and
// rows [y0, y1): each byte is (a + b + c + d + 2) >> 2 of its 2 x 2 source
// block. An odd source width's last column averages its two rows; an odd
// source height's last row is averaged with itself.
void halfRegionInto(const Image& src, const Image& dst, int x0, int y0, int x1, int y1);

// n destination pixels of the 2 x 2 average over two source rows (2n pixels
// each), vectorised where the machine allows.
void avg2x2Row(uint8_t* dst, const uint8_t* row0, const uint8_t* row1, int n);

// Area weights of a box filter from srcLen samples to dstLen.
struct boxWeights {
  std::vector<int32_t> start, count, off;  // one entry per destination index
  std::vector<float> wt;                   // all weights, one run per destination index
  std::vector<float> inv;                  // reciprocal weight sum per destination index
};
boxWeights buildBoxWeights(int srcLen, int dstLen);

// Truncates toward zero into 0..255.
uint8_t clamp8(float v);

}  // namespace kavrin::streamer
