/*
 * Decodes IconVG icons and paints them into an RGBA image, and turns an SVG path string into a
 * one-colour icon of the same format. The metadata has to be decoded first: the reader is then
 * left on the first opcode, and the view box gives the scale from icon units to pixels. Styling
 * opcodes set colour registers and a range of heights, while drawing opcodes send pixel
 * coordinates to the rasterizer, which flattens curves into straight edges and collects their
 * coverage. At the end of a path the coverage is either composited in one colour or dropped, and
 * the buffer is emptied for the next path. The encoder writes the number forms and opcodes that
 * the decoder reads, so the two must change together.
 */
#include "ruvo/internal/iconvg/iconvg.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <optional>

#include "ruvo/f32/f32.h"

namespace ruvo::internal::iconvg {
namespace {

namespace f32 = ruvo::f32;

// A float of hostile icon data (infinite, NaN, far out of range) as an int
// in [lo, hi]: clamped while still a float, so the conversion is defined.
int clampedInt(float v, int lo, int hi) {
  if (!(v >= static_cast<float>(lo))) return lo;  // NaN too
  // Tested before the cast, because converting a float that does not fit in an int is undefined
  // behaviour.
  if (v >= static_cast<float>(hi)) return hi;
  return static_cast<int>(v);
}

constexpr std::array<uint8_t, 4> kMagic = {0x89, 'I', 'V', 'G'};
constexpr uint32_t kMidViewBox = 0;
constexpr uint32_t kMidPalette = 1;
// Tied to the six-bit indices used below: the selectors wrap with & 63 and one-byte colours
// subtract 128 or 192 to index the tables without a further check.
constexpr int kMaxPalette = 64;
// A bound on the segments a curve flattens into, whatever its size.
constexpr int kMaxCurveSteps = 256;

base::Error errBadMagic() { return base::Error("iconvg: invalid magic identifier"); }
base::Error errTruncated() { return base::Error("iconvg: truncated data"); }

// ---- Number forms ----

class reader {
 public:
  // Keeps only a view, so the bytes must outlive the reader and the spans that take hands out.
  explicit reader(std::span<const uint8_t> b) : b_(b) {}

  bool done() const { return pos_ >= b_.size(); }
  size_t pos() const { return pos_; }
  std::optional<uint8_t> byte() {
    if (pos_ >= b_.size()) return std::nullopt;
    return b_[pos_++];
  }
  bool skip(size_t n) {
    // Compares with what is left instead of adding to the position, so a huge n cannot overflow.
    // The subtraction cannot wrap either, since the position never passes the end.
    if (b_.size() - pos_ < n) return false;
    pos_ += n;
    return true;
  }
  // Returns a view of the next n bytes, or an empty span with the position unchanged if fewer are
  // left. A request for zero bytes also gives an empty span, so a caller whose n may be zero has
  // to tell the two apart.
  std::span<const uint8_t> take(size_t n) {
    if (b_.size() - pos_ < n) return {};
    auto s = b_.subspan(pos_, n);
    pos_ += n;
    return s;
  }

  // The 1, 2 or 4 byte forms: the low bits of the first byte say which.
  std::optional<uint32_t> raw(int* size) {
    if (pos_ >= b_.size()) return std::nullopt;
    const uint8_t b0 = b_[pos_];
    // A low bit of 0 means one byte, 01 in the low two bits means two bytes, and 11 means four.
    int n = (b0 & 1) == 0 ? 1 : (b0 & 2) == 0 ? 2 : 4;
    if (b_.size() - pos_ < static_cast<size_t>(n)) return std::nullopt;
    uint32_t v = 0;
    // Little-endian, with the size bits still in the value: the callers shift or mask them out
    // according to the size.
    for (int i = 0; i < n; i++) v |= uint32_t{b_[pos_ + i]} << (8 * i);
    pos_ += n;
    *size = n;
    return v;
  }
  std::optional<uint32_t> natural() {
    int n = 0;
    auto v = raw(&n);
    if (!v) return std::nullopt;
    // One-byte numbers carry one size bit and the longer forms two, so the ranges are 7, 14 and 30
    // bits. The byte 0x06, for example, gives 3.
    return n == 1 ? *v >> 1 : *v >> 2;
  }
  std::optional<float> real() {
    int n = 0;
    auto v = raw(&n);
    if (!v) return std::nullopt;
    // The four-byte form is a float whose two lowest mantissa bits were given up for the size
    // bits, so they are cleared before the bits are reinterpreted. The result may be infinite or
    // NaN, which later code has to expect.
    if (n == 4) return std::bit_cast<float>(*v & ~3u);
    return static_cast<float>(n == 1 ? *v >> 1 : *v >> 2);
  }
  std::optional<float> coordinate() {
    int n = 0;
    auto v = raw(&n);
    if (!v) return std::nullopt;
    // One byte covers the whole numbers from -64 to 63.
    if (n == 1) return static_cast<float>(static_cast<int>(*v >> 1) - 64);
    // Two bytes cover -128 up to just under 128 in steps of 1/64. A stored 8288 gives (8288 -
    // 8192) / 64 = 1.5.
    if (n == 2) return static_cast<float>(static_cast<int>(*v >> 2) - 64 * 128) / 64;
    return std::bit_cast<float>(*v & ~3u);
  }
  std::optional<float> zeroToOne() {
    int n = 0;
    auto v = raw(&n);
    if (!v) return std::nullopt;
    // The steps are 1/120, so a byte of 60 gives 30 / 120 = 0.25. Nothing clamps the result: the
    // largest one-byte value is 127 / 120.
    if (n == 1) return static_cast<float>(*v >> 1) / 120;
    if (n == 2) return static_cast<float>(*v >> 2) / 15120;
    return std::bit_cast<float>(*v & ~3u);
  }

 private:
  std::span<const uint8_t> b_;
  size_t pos_ = 0;
};

void putRaw(std::vector<uint8_t>& out, uint32_t v, int n) {
  for (int i = 0; i < n; i++) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Picks the shortest form that natural() reads back. The value must be below 2^30, because the
// four-byte form shifts the top two bits out.
void putNatural(std::vector<uint8_t>& out, uint32_t v) {
  if (v < 128) return putRaw(out, v << 1, 1);
  if (v < 16384) return putRaw(out, (v << 2) | 1, 2);
  putRaw(out, (v << 2) | 3, 4);
}

// Rounds the float by overwriting its two lowest mantissa bits with the four-byte mark, 11.
void putFloat(std::vector<uint8_t>& out, float f) { putRaw(out, (std::bit_cast<uint32_t>(f) & ~3u) | 3, 4); }

void putCoordinate(std::vector<uint8_t>& out, float f) {
  // Whole numbers in range take one byte: -3 becomes 61 << 1 = 0x7a. A NaN fails this comparison
  // and the next, and so ends up in the four-byte form.
  if (f == std::floor(f) && f >= -64 && f < 64) return putRaw(out, static_cast<uint32_t>(f + 64) << 1, 1);
  const float s = f * 64;
  // Multiples of 1/64 take two bytes: 1.5 gives 96 + 8192 = 8288, then 8288 << 2 | 1. Both short
  // forms are exact, so only the float form can lose precision.
  if (s == std::floor(s) && f >= -128 && f < 128) {
    return putRaw(out, (static_cast<uint32_t>(s + 64 * 128) << 2) | 1, 2);
  }
  putFloat(out, f);
}

void putZeroToOne(std::vector<uint8_t>& out, float f) {
  const float s = f * 120;
  // Uses the one-byte form for exact multiples of 1/120 and a float for the rest. The two-byte
  // form is read by the decoder but not written here.
  if (s == std::floor(s) && s >= 0 && s < 128) return putRaw(out, static_cast<uint32_t>(s) << 1, 1);
  putFloat(out, f);
}

// ---- Colours ----

constexpr std::array<uint8_t, 5> kCube = {0x00, 0x40, 0x80, 0xc0, 0xff};

// What a one-byte colour can refer to. Rasterize fills cpal before the first opcode and then
// leaves it alone, while creg starts as a copy and is overwritten by styling opcodes, so a
// reference to creg depends on when it is read.
struct colorState {
  std::array<image::RGBAColor, kMaxPalette> cpal{};
  std::array<image::RGBAColor, kMaxPalette> creg{};
};

// A one-byte colour: the 125 colours of a 5x5x5 cube, three greys, the
// custom palette or a colour register.
image::RGBAColor oneByteColor(uint8_t b, const colorState& cs) {
  // The byte is a three-digit number in base 5, red first. 86 is 3 * 25 + 2 * 5 + 1, which gives
  // 0xc0, 0x80, 0x40 and full alpha.
  if (b < 125) return {kCube[b / 25], kCube[(b / 5) % 5], kCube[b % 5], 0xff};
  // The channels are premultiplied, so equal channels and alpha mean partly transparent white.
  if (b == 125) return {0xc0, 0xc0, 0xc0, 0xc0};
  if (b == 126) return {0x80, 0x80, 0x80, 0x80};
  if (b == 127) return {};
  if (b < 192) return cs.cpal[b - 128];
  return cs.creg[b - 192];
}

// Premultiplied colours keep each channel at most alpha.
image::RGBAColor valid(image::RGBAColor c) {
  return {std::min(c.R, c.A), std::min(c.G, c.A), std::min(c.B, c.A), c.A};
}

// Reads one colour in the given form and returns nothing if the bytes run out or the form is not 1
// to 5. Styling opcodes use forms 1 to 5; a palette header has two bits for the form and reaches
// only 1 to 4.
std::optional<image::RGBAColor> readColor(reader& r, int form, const colorState& cs) {
  switch (form) {
    case 1: {
      auto b = r.byte();
      if (!b) return std::nullopt;
      return oneByteColor(*b, cs);
    }
    case 2: {
      auto s = r.take(2);
      if (s.empty()) return std::nullopt;
      // Multiplying by 0x11 repeats the nibble, so 0xa becomes 0xaa and the range 0 to 15 maps
      // exactly onto 0 to 255.
      auto nib = [](uint8_t v) { return static_cast<uint8_t>(v * 0x11); };
      return valid({nib(s[0] >> 4), nib(s[0] & 15), nib(s[1] >> 4), nib(s[1] & 15)});
    }
    case 3: {
      auto s = r.take(3);
      if (s.empty()) return std::nullopt;
      return image::RGBAColor{s[0], s[1], s[2], 0xff};
    }
    case 4: {
      auto s = r.take(4);
      if (s.empty()) return std::nullopt;
      return valid({s[0], s[1], s[2], s[3]});
    }
    case 5: {  // a blend of two one-byte colours
      auto s = r.take(3);
      if (s.empty()) return std::nullopt;
      const image::RGBAColor c0 = oneByteColor(s[1], cs), c1 = oneByteColor(s[2], cs);
      const uint32_t t = s[0];
      auto mix = [t](uint8_t a, uint8_t b) {
        // The first byte is the weight of the second colour: 0 gives the first colour and 255 the
        // second. Adding 127 rounds to the nearest value: a weight of 128 between 0 and 255 gives
        // (128 * 255 + 127) / 255 = 128.
        return static_cast<uint8_t>(((255 - t) * a + t * b + 127) / 255);
      };
      return valid({mix(c0.R, c1.R), mix(c0.G, c1.G), mix(c0.B, c1.B), mix(c0.A, c1.A)});
    }
  }
  return std::nullopt;
}

// ---- Rasterizer ----

// Signed-area accumulation: each edge adds its coverage differences to the
// cells it crosses, and a running sum over the whole buffer gives every
// pixel's winding coverage.
class rasterizer {
 public:
  // An edge can write up to two cells past the end of its row, at columns w and w + 1. In the last
  // row these lie beyond w * h, so the buffer needs extra cells there, which draw never reads.
  rasterizer(int w, int h) : w_(w), h_(h), acc_(static_cast<size_t>(w) * h + w + 2, 0.0f) {}

  void moveTo(f32::Point p) {
    // An open subpath would leave its rows unbalanced and the running sum in draw would carry that
    // into later pixels, so the previous subpath is closed before the pen jumps.
    closePath();
    start_ = pen_ = p;
  }
  void lineTo(f32::Point p) {
    line(pen_, p);
    pen_ = p;
  }
  void quadTo(f32::Point c, f32::Point p) {
    const int n = steps(pen_, c, p);
    // Kept apart because lineTo moves the pen at each step, while the formula needs the curve's
    // first point throughout.
    const f32::Point p0 = pen_;
    for (int i = 1; i <= n; i++) {
      const float t = static_cast<float>(i) / n, u = 1 - t;
      // The last step has t equal to 1, so a finite curve ends exactly on p and the next segment
      // joins without a gap.
      lineTo(p0 * (u * u) + c * (2 * u * t) + p * (t * t));
    }
  }
  void cubeTo(f32::Point c1, f32::Point c2, f32::Point p) {
    // A cubic has two runs of three control points, and the one that bends more sets the number of
    // steps.
    const int n = std::max(steps(pen_, c1, c2), steps(c1, c2, p));
    const f32::Point p0 = pen_;
    for (int i = 1; i <= n; i++) {
      const float t = static_cast<float>(i) / n, u = 1 - t;
      lineTo(p0 * (u * u * u) + c1 * (3 * u * u * t) + c2 * (3 * u * t * t) + p * (t * t * t));
    }
  }
  void closePath() {
    if (pen_ != start_) line(pen_, start_);
    pen_ = start_;
  }
  f32::Point pen() const { return pen_; }
  f32::Point start() const { return start_; }

  // Composites the coverage in `c` over dst ("over", premultiplied).
  void draw(image::RGBA& dst, image::RGBAColor c) {
    // Closes the last subpath for the same reason as moveTo. Together with the clear at the end
    // this leaves the rasterizer ready for another path.
    closePath();
    float sum = 0;
    for (int y = 0; y < h_; y++) {
      for (int x = 0; x < w_; x++) {
        // The sum is not reset between rows. An edge at or beyond the right border puts its share
        // in column w, which is the first cell of the next row, and there it cancels what this row
        // left over. Resetting the sum at each row would paint those shares as stray coverage.
        sum += acc_[static_cast<size_t>(y) * w_ + x];
        // The absolute value makes both path directions fill, and the limit of 1 keeps overlaps in
        // one direction from counting twice. An inner loop that runs the other way sums to 0 and
        // leaves a hole.
        const float cov = std::min(1.0f, std::abs(sum));
        if (cov <= 0) continue;
        uint8_t* px = &dst.Pix[static_cast<size_t>(y) * dst.Stride + static_cast<size_t>(x) * 4];
        const float a = cov * c.A / 255.0f;
        auto over = [&](uint8_t s, uint8_t d) {
          // The source is already premultiplied, so it is scaled by coverage alone, while the
          // destination keeps 1 - a. Opaque white at coverage 0.5 over a channel of 100 gives
          // 127.5 + 50 = 177.5, stored as 178.
          return static_cast<uint8_t>(std::lround(std::min(255.0f, s * cov + d * (1 - a))));
        };
        px[0] = over(c.R, px[0]);
        px[1] = over(c.G, px[1]);
        px[2] = over(c.B, px[2]);
        px[3] = over(c.A, px[3]);
      }
    }
    clear();
  }
  void clear() { std::fill(acc_.begin(), acc_.end(), 0.0f); }

 private:
  // Chooses the number of chords from the second difference of three control points, in pixels.
  // For (0,0), (10,10), (20,0) it is (0,-20), of length 20, so sqrt(320) rounds up to 18 steps. A
  // quadratic then strays from its chords by at most 1/64 pixel, until the cap on steps takes
  // over. Collinear, evenly spaced points give 0, which is raised to one step.
  static int steps(f32::Point a, f32::Point b, f32::Point c) {
    const f32::Point d = a - b * 2 + c;
    const float dd = std::sqrt(d.X * d.X + d.Y * d.Y);
    return clampedInt(std::ceil(std::sqrt(dd * 16)), 1, kMaxCurveSteps);
  }

  // Adds one edge to the cells. In each row it crosses, the shares it adds sum to the height
  // covered there, signed by direction, so that the running sum to the right of the edge is that
  // height.
  void line(f32::Point p0, f32::Point p1) {
    // A single NaN in a cell would stay in the running sum for the pixels after it.
    if (!std::isfinite(p0.X) || !std::isfinite(p0.Y) || !std::isfinite(p1.X) || !std::isfinite(p1.Y)) return;
    // A horizontal edge covers no height, and the slope below would divide by zero.
    if (p0.Y == p1.Y) return;
    const float dir = p0.Y < p1.Y ? 1 : -1;
    // The sign is kept in dir, so the loop can run downwards whichever way the edge was drawn.
    if (dir < 0) std::swap(p0, p1);
    const float fw = static_cast<float>(w_);
    // Coverage left of the image folds into its first column, right of it
    // falls off.
    auto clampX = [fw](float x) { return std::clamp(x, 0.0f, fw); };
    const float dxdy = (p1.X - p0.X) / (p1.Y - p0.Y);
    float x = p0.X;
    // Moves the start down to the top of the image. An edge from (0,-2) to (4,2) has slope 1 and
    // enters row 0 at x = 2.
    if (p0.Y < 0) x -= p0.Y * dxdy;
    const int y0 = clampedInt(std::floor(p0.Y), 0, h_);
    const int y1 = clampedInt(std::ceil(p1.Y), 0, h_);
    for (int y = y0; y < y1; y++) {
      const size_t row = static_cast<size_t>(y) * w_;
      // The part of the row's height that the edge spans: 1 for rows it crosses fully, less where
      // it begins or ends inside the row.
      const float dy = std::min(static_cast<float>(y + 1), p1.Y) - std::max(static_cast<float>(y), p0.Y);
      const float xnext = x + dxdy * dy;
      const float d = dy * dir;
      const float x0 = clampX(std::min(x, xnext)), x1 = clampX(std::max(x, xnext));
      const float x0floor = std::floor(x0);
      const int x0i = static_cast<int>(x0floor);
      const float x1ceil = std::ceil(x1);
      const int x1i = static_cast<int>(x1ceil);
      // The edge stays within one column. Its mean offset in that column splits the share: a
      // downward vertical edge at x = 2.25 over a full row adds 0.75 to column 2 and 0.25 to
      // column 3, so the sum is 1 from column 3 on.
      if (x1i <= x0i + 1) {
        const float xmf = 0.5f * (x0 + x1) - x0floor;
        acc_[row + x0i] += d - d * xmf;
        acc_[row + x0i + 1] += d * xmf;
      } else {
        // The edge spans several columns, and s is the fraction of its height that falls to a full
        // column. The first and last columns get triangles, a0 and am, and the ones between grow
        // evenly. From x = 0.5 to 2.5 with d = 1, the four cells get 0.0625, 0.4375, 0.4375 and
        // 0.0625, which sum to 1.
        const float s = 1 / (x1 - x0);
        const float x0f = x0 - x0floor;
        const float a0 = 0.5f * s * (1 - x0f) * (1 - x0f);
        const float x1f = x1 - x1ceil + 1;
        const float am = 0.5f * s * x1f * x1f;
        acc_[row + x0i] += d * a0;
        if (x1i == x0i + 2) {
          acc_[row + x0i + 1] += d * (1 - a0 - am);
        } else {
          const float a1 = s * (1.5f - x0f);
          acc_[row + x0i + 1] += d * (a1 - a0);
          for (int xi = x0i + 2; xi < x1i - 1; xi++) acc_[row + xi] += d * s;
          const float a2 = a1 + static_cast<float>(x1i - x0i - 3) * s;
          acc_[row + x1i - 1] += d * (1 - a2 - am);
        }
        acc_[row + x1i] += d * am;
      }
      // Carries on from the unclamped x, so an edge that runs outside the image for some rows
      // keeps its true slope.
      x = xnext;
    }
  }

  int w_, h_;
  std::vector<float> acc_;
  f32::Point pen_, start_;
};

// An SVG elliptical arc from the pen to `to`, as cubic Béziers.
void arcTo(rasterizer& r, f32::Point to, float rx, float ry, float rotation, bool large, bool sweep) {
  const f32::Point from = r.pen();
  rx = std::abs(rx);
  ry = std::abs(ry);
  // Without a radius there is no ellipse, and with equal end points the centre is undefined, so
  // the arc becomes a line.
  if (rx == 0 || ry == 0 || from == to) return r.lineTo(to);
  const float phi = rotation * 2 * std::numbers::pi_v<float>;
  const float cs = std::cos(phi), sn = std::sin(phi);
  const f32::Point h = (from - to) * 0.5f;
  const float x1 = cs * h.X + sn * h.Y, y1 = -sn * h.X + cs * h.Y;
  const float lambda = (x1 * x1) / (rx * rx) + (y1 * y1) / (ry * ry);
  // Radii too small to span the end points are enlarged until they just reach. Radii of 1 with end
  // points 4 apart give lambda = 4, so both become 2.
  if (lambda > 1) {
    rx *= std::sqrt(lambda);
    ry *= std::sqrt(lambda);
  }
  const float num = rx * rx * ry * ry - rx * rx * y1 * y1 - ry * ry * x1 * x1;
  const float den = rx * rx * y1 * y1 + ry * ry * x1 * x1;
  // After the enlargement the numerator should be zero, but rounding can make it slightly
  // negative, which the square root must not see.
  float k = den == 0 ? 0 : std::sqrt(std::max(0.0f, num / den));
  // Two ellipses pass through both points, with centres on opposite sides of the chord. The two
  // flags together choose the side.
  if (large == sweep) k = -k;
  const float cx1 = k * rx * y1 / ry, cy1 = -k * ry * x1 / rx;
  const f32::Point mid = (from + to) * 0.5f;
  const f32::Point c{cs * cx1 - sn * cy1 + mid.X, sn * cx1 + cs * cy1 + mid.Y};
  auto angle = [](float ux, float uy, float vx, float vy) {
    return std::atan2(ux * vy - uy * vx, ux * vx + uy * vy);
  };
  const float t1 = angle(1, 0, (x1 - cx1) / rx, (y1 - cy1) / ry);
  float dt = angle((x1 - cx1) / rx, (y1 - cy1) / ry, (-x1 - cx1) / rx, (-y1 - cy1) / ry);
  const float twoPi = 2 * std::numbers::pi_v<float>;
  // The angle function returns the short way round, between minus and plus half a turn, so a full
  // turn is added or taken off where the sign disagrees with the sweep direction.
  if (!sweep && dt > 0) dt -= twoPi;
  if (sweep && dt < 0) dt += twoPi;
  const int n = clampedInt(std::ceil(std::abs(dt) / (std::numbers::pi_v<float> / 2)), 1, 4);
  const float seg = dt / n;
  // The control point distance, relative to the derivative, with which a cubic follows this much
  // of an ellipse. For a quarter turn it is about 0.5523.
  const float alpha = 4.0f / 3 * std::tan(seg / 4);
  auto point = [&](float t) {
    return f32::Point{c.X + rx * std::cos(t) * cs - ry * std::sin(t) * sn,
                      c.Y + rx * std::cos(t) * sn + ry * std::sin(t) * cs};
  };
  auto deriv = [&](float t) {
    return f32::Point{-rx * std::sin(t) * cs - ry * std::cos(t) * sn,
                      -rx * std::sin(t) * sn + ry * std::cos(t) * cs};
  };
  for (int i = 0; i < n; i++) {
    const float a = t1 + seg * i, b = a + seg;
    const f32::Point pa = point(a);
    // The last piece ends on the given point and not on the computed one, so rounding leaves no
    // gap before the next segment.
    const f32::Point pb = i == n - 1 ? to : point(b);
    r.cubeTo(pa + deriv(a) * alpha, pb - deriv(b) * alpha, pb);
  }
}

// ---- Decoding ----

base::Result<Metadata> decodeMetadata(reader& r) {
  // Reads the magic and then the chunks from the caller's reader, leaving it just after the last
  // chunk, where Rasterize finds its first opcode.
  auto magic = r.take(kMagic.size());
  if (magic.empty() || !std::equal(magic.begin(), magic.end(), kMagic.begin()))
    return base::Fail(errBadMagic());
  Metadata m;
  auto count = r.natural();
  if (!count) return base::Fail(errTruncated());
  // Starts below zero so that id 0 can come first. Ids must strictly increase, which also rules
  // out duplicates.
  int64_t lastMid = -1;
  for (uint32_t i = 0; i < *count; i++) {
    auto length = r.natural();
    if (!length) return base::Fail(errTruncated());
    auto chunk = r.take(*length);
    // An empty span is an error only if bytes were asked for. A chunk of length zero passes here
    // and fails below, where its id is missing.
    if (chunk.empty() && *length > 0) return base::Fail(errTruncated());
    // A reader of its own keeps a chunk's fields from running into the next chunk. A chunk with an
    // id not handled below is thereby skipped whole, with only its order checked.
    reader c(chunk);
    auto mid = c.natural();
    if (!mid) return base::Fail("iconvg: invalid metadata chunk");
    if (static_cast<int64_t>(*mid) <= lastMid) return base::Fail("iconvg: metadata chunks out of order");
    lastMid = *mid;
    if (*mid == kMidViewBox) {
      auto a = c.coordinate(), b = c.coordinate(), cc = c.coordinate(), d = c.coordinate();
      if (!a || !b || !cc || !d || !c.done()) return base::Fail("iconvg: invalid view box");
      m.ViewBox = {*a, *b, *cc, *d};
      // Written as a negated comparison so that NaN is rejected too. Rasterize divides by both
      // sizes.
      if (!(m.ViewBox.Dx() > 0) || !(m.ViewBox.Dy() > 0) || !std::isfinite(m.ViewBox.Dx()) ||
          !std::isfinite(m.ViewBox.Dy())) {
        return base::Fail("iconvg: invalid view box");
      }
    } else if (*mid == kMidPalette) {
      auto head = c.byte();
      if (!head) return base::Fail("iconvg: invalid palette");
      // The low six bits hold the count minus one and the top two the colour form minus one: 0xc0
      // means one colour of four bytes.
      const int n = (*head & 63) + 1, form = (*head >> 6) + 1;
      // Palette entries are read against an empty state, since there is no palette or register yet
      // for a one-byte entry to refer to.
      colorState none;
      for (int j = 0; j < n; j++) {
        auto col = readColor(c, form, none);
        if (!col) return base::Fail("iconvg: invalid palette");
        m.Palette.push_back(*col);
      }
      if (!c.done()) return base::Fail("iconvg: invalid palette");
    }
  }
  return m;
}

}  // namespace

base::Result<Metadata> DecodeMetadata(std::span<const uint8_t> src) {
  reader r(src);
  return decodeMetadata(r);
}

// Runs the opcodes straight onto dst, so paths drawn before an error stay in the image when the
// call fails. An empty dst succeeds once the metadata has been checked, without a look at the
// opcodes.
base::Result<void> Rasterize(image::RGBA& dst, std::span<const uint8_t> src,
                             std::span<const image::RGBAColor> palette) {
  reader r(src);
  auto meta = decodeMetadata(r);
  if (!meta) return base::Fail(meta.error());
  const int w = dst.Rect.Dx(), h = dst.Rect.Dy();
  if (w <= 0 || h <= 0) return base::Ok();
  colorState cs;
  for (size_t i = 0; i < meta->Palette.size() && i < cs.cpal.size(); i++) cs.cpal[i] = meta->Palette[i];
  // Applied after the icon's own palette, so the caller's colours win entry by entry, and a
  // shorter list leaves the remaining entries as the icon has them.
  for (size_t i = 0; i < palette.size() && i < cs.cpal.size(); i++) cs.cpal[i] = palette[i];
  // Must follow both palette loops: a path that sets no register of its own is filled from this
  // copy.
  cs.creg = cs.cpal;
  std::array<float, kMaxPalette> nreg{};
  uint32_t csel = 0, nsel = 0;
  float lod0 = 0, lod1 = INFINITY;

  const ViewBox vb = meta->ViewBox;
  // Each axis has its own scale, so the view box is stretched to fill dst whatever its
  // proportions.
  const float sx = static_cast<float>(w) / vb.Dx(), sy = static_cast<float>(h) / vb.Dy();
  auto toPx = [&](f32::Point p) { return f32::Point{(p.X - vb.MinX) * sx, (p.Y - vb.MinY) * sy}; };
  rasterizer ras(w, h);

  while (!r.done()) {
    const uint8_t op = *r.byte();
    if (op < 0x40) {
      csel = op & 63;
    } else if (op < 0x80) {
      nsel = op & 63;
    } else if (op < 0xa8) {
      // Eight opcodes share each form. 0x9a is 26 past 0x80, so its form is 26 / 8 + 1 = 4 and its
      // low bits give 2.
      const int form = (op - 0x80) / 8 + 1;
      const uint32_t adj = op & 7;
      auto c = readColor(r, form, cs);
      if (!c) return base::Fail(errTruncated());
      // Low bits 0 to 6 count back from the selector and leave it in place, while 7 writes at the
      // selector and then advances it, for filling registers in sequence. The unsigned subtraction
      // wraps: selector 1 minus 3 gives register 62.
      cs.creg[(csel - (adj == 7 ? 0 : adj)) & 63] = *c;
      if (adj == 7) csel = (csel + 1) & 63;
    } else if (op < 0xc0) {
      const uint32_t adj = op & 7;
      // The opcode decides which number form follows. The operand has to be read in that form for
      // the next byte to be taken as an opcode.
      std::optional<float> v = op < 0xb0 ? r.real() : op < 0xb8 ? r.coordinate() : r.zeroToOne();
      if (!v) return base::Fail(errTruncated());
      nreg[(nsel - (adj == 7 ? 0 : adj)) & 63] = *v;
      if (adj == 7) nsel = (nsel + 1) & 63;
    } else if (op < 0xc7) {
      // The low bits are 0 to 6 here, so they always count back from the selector and a path never
      // moves it.
      const image::RGBAColor fill = cs.creg[(csel - (op & 7)) & 63];
      auto x = r.coordinate(), y = r.coordinate();
      if (!x || !y) return base::Fail(errTruncated());
      // This pen and start stay in view box units, because relative coordinates are added to them.
      // The rasterizer keeps its own pair in pixels.
      f32::Point pen{*x, *y}, start = pen;
      // The previous curve's second control point, for smooth curves.
      f32::Point lastCtrl = pen;
      uint8_t lastKind = 0;
      ras.moveTo(toPx(pen));
      bool ended = false;
      while (!ended) {
        auto b = r.byte();
        if (!b) return base::Fail(errTruncated());
        const uint8_t d = *b;
        auto coord = [&](bool rel, f32::Point base) -> std::optional<f32::Point> {
          auto px = r.coordinate(), py = r.coordinate();
          if (!px || !py) return std::nullopt;
          f32::Point p{*px, *py};
          return rel ? base + p : p;
        };
        uint8_t kind = 0;
        if (d < 0x40) {  // L, l
          const bool rel = d >= 0x20;
          // The low bits hold the count minus one, so 0x23 is four relative lines. The pen moves
          // after each, and the next relative point counts from there.
          for (int i = 0; i <= (d & 31); i++) {
            auto p = coord(rel, pen);
            if (!p) return base::Fail(errTruncated());
            pen = *p;
            ras.lineTo(toPx(pen));
          }
        } else if (d < 0x80) {  // T, t, Q, q
          const bool smooth = d < 0x60;
          const bool rel = (d & 0x10) != 0;
          for (int i = 0; i <= (d & 15); i++) {
            f32::Point ctrl;
            if (smooth) {
              // Mirrors the last control point through the pen: with the pen at (10,0) and the
              // control point at (8,4) it gives (12,-4). After anything but a quadratic the
              // control point is the pen itself.
              ctrl = lastKind == 'q' ? pen * 2 - lastCtrl : pen;
            } else {
              auto c = coord(rel, pen);
              if (!c) return base::Fail(errTruncated());
              ctrl = *c;
            }
            // In a relative segment the control point and the end point both count from the pen at
            // the segment's start, so the pen must not move until both are read.
            auto p = coord(rel, pen);
            if (!p) return base::Fail(errTruncated());
            ras.quadTo(toPx(ctrl), toPx(*p));
            lastCtrl = ctrl;
            // Set inside the loop, so that repeated smooth curves under one opcode mirror each
            // other.
            lastKind = 'q';
            pen = *p;
          }
          kind = 'q';
        } else if (d < 0xc0) {  // S, s, C, c
          const bool smooth = d < 0xa0;
          const bool rel = (d & 0x10) != 0;
          for (int i = 0; i <= (d & 15); i++) {
            f32::Point c1;
            if (smooth) {
              c1 = lastKind == 'c' ? pen * 2 - lastCtrl : pen;
            } else {
              auto c = coord(rel, pen);
              if (!c) return base::Fail(errTruncated());
              c1 = *c;
            }
            auto c2 = coord(rel, pen);
            if (!c2) return base::Fail(errTruncated());
            auto p = coord(rel, pen);
            if (!p) return base::Fail(errTruncated());
            ras.cubeTo(toPx(c1), toPx(*c2), toPx(*p));
            // Only the second control point is kept, since that is the one a following smooth
            // cubic mirrors.
            lastCtrl = *c2;
            lastKind = 'c';
            pen = *p;
          }
          kind = 'c';
        } else if (d < 0xe0) {  // A, a
          const bool rel = d >= 0xd0;
          for (int i = 0; i <= (d & 15); i++) {
            auto rx = r.coordinate(), ry = r.coordinate(), rot = r.zeroToOne();
            auto flags = r.natural();
            if (!rx || !ry || !rot || !flags) return base::Fail(errTruncated());
            auto p = coord(rel, pen);
            if (!p) return base::Fail(errTruncated());
            // The radii are lengths, so they are scaled without the view box offset that toPx
            // takes off points. Bit 0 of the flags is the large arc and bit 1 the sweep.
            arcTo(ras, toPx(*p), *rx * sx, *ry * sy, *rot, (*flags & 1) != 0, (*flags & 2) != 0);
            pen = *p;
          }
        } else if (d == 0xe1 || d == 0xe2 || d == 0xe3) {  // z, then end or move
          ras.closePath();
          // Comes before the next move is read, so a relative move (0xe3) counts from the
          // subpath's start and not from where the pen was.
          pen = start;
          if (d == 0xe1) {
            ended = true;
          } else {
            auto p = coord(d == 0xe3, pen);
            if (!p) return base::Fail(errTruncated());
            pen = start = *p;
            ras.moveTo(toPx(pen));
          }
        } else if (d >= 0xe6 && d <= 0xe9) {  // H, h, V, v
          auto v = r.coordinate();
          if (!v) return base::Fail(errTruncated());
          // In this group the odd opcodes, 0xe7 and 0xe9, are the relative ones.
          const bool rel = (d & 1) != 0;
          if (d < 0xe8) {
            pen.X = rel ? pen.X + *v : *v;
          } else {
            pen.Y = rel ? pen.Y + *v : *v;
          }
          ras.lineTo(toPx(pen));
        } else {
          return base::Fail(base::Errorf("iconvg: invalid drawing opcode {:#x}", d));
        }
        // A line, arc or close breaks the chain of smooth curves, so the next one has nothing to
        // mirror.
        if (kind == 0) lastKind = 0;
      }
      const float hpx = static_cast<float>(h);
      // Tested only now, because the path's operands have to be read in any case to reach the next
      // styling opcode. The upper bound is excluded, so ranges such as 0 to 32 and 32 to 64 never
      // both draw at a height of 32.
      if (lod0 <= hpx && hpx < lod1) {
        ras.draw(dst, fill);
      } else {
        ras.clear();
      }
    } else if (op == 0xc7) {
      auto a = r.real(), b = r.real();
      if (!a || !b) return base::Fail(errTruncated());
      lod0 = *a;
      lod1 = *b;
    } else {
      return base::Fail(base::Errorf("iconvg: invalid styling opcode {:#x}", op));
    }
  }
  return base::Ok();
}

// ---- Encoding ----

base::Result<std::vector<uint8_t>> EncodePath(ViewBox vb, image::RGBAColor color, std::string_view d) {
  // Writes the magic, a view box chunk, a palette chunk with the one colour, and then a single
  // path. Returns an error for path data it cannot parse or that never moves to a first point.
  std::vector<uint8_t> out(kMagic.begin(), kMagic.end());
  putNatural(out, 2);
  std::vector<uint8_t> chunk;
  putNatural(chunk, kMidViewBox);
  for (float v : {vb.MinX, vb.MinY, vb.MaxX, vb.MaxY}) putCoordinate(chunk, v);
  // Each chunk is built in a buffer first, because its length is written before it and depends on
  // which number forms were chosen.
  putNatural(out, static_cast<uint32_t>(chunk.size()));
  out.insert(out.end(), chunk.begin(), chunk.end());
  chunk.clear();
  putNatural(chunk, kMidPalette);
  chunk.push_back(0xc0);  // one colour of four bytes
  for (uint8_t b : {color.R, color.G, color.B, color.A}) chunk.push_back(b);
  putNatural(out, static_cast<uint32_t>(chunk.size()));
  out.insert(out.end(), chunk.begin(), chunk.end());

  size_t i = 0;
  auto skipSep = [&] {
    while (i < d.size() && (std::isspace(static_cast<unsigned char>(d[i])) || d[i] == ',')) i++;
  };
  // Finds the end of a number itself, because path data may run numbers together: a second dot or
  // a sign starts a new one, so 1.5.5 is 1.5 and .5, and 10-5 is 10 and -5. The copy into a string
  // gives strtof the terminating null that a string_view does not promise.
  auto number = [&]() -> std::optional<float> {
    skipSep();
    if (i >= d.size()) return std::nullopt;
    const char c = d[i];
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '-' || c == '+' || c == '.'))
      return std::nullopt;
    std::string buf;
    size_t j = i;
    if (d[j] == '-' || d[j] == '+') buf += d[j++];
    bool dot = false;
    while (j < d.size() && (std::isdigit(static_cast<unsigned char>(d[j])) || (d[j] == '.' && !dot))) {
      if (d[j] == '.') dot = true;
      buf += d[j++];
    }
    if (j < d.size() && (d[j] == 'e' || d[j] == 'E')) {
      buf += d[j++];
      if (j < d.size() && (d[j] == '-' || d[j] == '+')) buf += d[j++];
      while (j < d.size() && std::isdigit(static_cast<unsigned char>(d[j]))) buf += d[j++];
    }
    i = j;
    char* end = nullptr;
    const float v = std::strtof(buf.c_str(), &end);
    // Reached with a lone sign or dot, which passes the first character test but holds no digits.
    if (end == buf.c_str()) return std::nullopt;
    return v;
  };
  auto args = [&](int n) -> std::optional<std::vector<float>> {
    std::vector<float> v;
    for (int k = 0; k < n; k++) {
      auto x = number();
      if (!x) return std::nullopt;
      v.push_back(*x);
    }
    return v;
  };

  // A close is held back instead of written at once, because the format joins it to what follows:
  // 0xe2 closes and moves, 0xe1 closes and ends the path.
  bool started = false, pendingClose = false;
  f32::Point pen, start;
  char cmd = 0;
  while (true) {
    skipSep();
    if (i >= d.size()) break;
    // A letter sets the command; when a number comes instead, the previous command repeats, with
    // the changes below.
    if (std::isalpha(static_cast<unsigned char>(d[i]))) {
      cmd = d[i++];
    } else if (cmd == 'M') {
      cmd = 'L';  // pairs after a move are lines
    } else if (cmd == 'm') {
      cmd = 'l';
    } else if (cmd == 0 || cmd == 'z' || cmd == 'Z') {
      return base::Fail("iconvg: invalid path data");
    }
    const bool rel = std::islower(static_cast<unsigned char>(cmd)) != 0;
    const char up = static_cast<char>(std::toupper(static_cast<unsigned char>(cmd)));
    if (up == 'Z') {
      if (!started) return base::Fail("iconvg: invalid path data");
      pendingClose = true;
      pen = start;
      continue;
    }
    if (up == 'M') {
      auto a = args(2);
      if (!a) return base::Fail("iconvg: invalid path data");
      f32::Point p{(*a)[0], (*a)[1]};
      if (!started) {
        pen = start = rel ? pen + p : p;
        // Starts a path filled from the register at the selector. Both are untouched, so that is
        // register 0, which holds the palette's one colour.
        out.push_back(0xc0);
        putCoordinate(out, pen.X);
        putCoordinate(out, pen.Y);
        started = true;
        continue;
      }
      // A new subpath closes the current one, as filling does anyway; its
      // point is written absolute, since a relative move counts from the
      // pen before a close and from the subpath's start after one.
      pen = start = rel ? pen + p : p;
      out.push_back(0xe2);
      putCoordinate(out, pen.X);
      putCoordinate(out, pen.Y);
      pendingClose = false;
      continue;
    }
    // After a close only a move, another close or the end is accepted, since no opcode closes a
    // subpath and goes on drawing from its start.
    if (!started || pendingClose) return base::Fail("iconvg: drawing without a current point");
    int n = 0;
    uint8_t opcode = 0;
    // Sets how many numbers the command takes and its base opcode. The count bits stay zero, so
    // each segment is written under an opcode of its own.
    switch (up) {
      case 'L':
        n = 2;
        opcode = rel ? 0x20 : 0x00;
        break;
      case 'T':
        n = 2;
        opcode = rel ? 0x50 : 0x40;
        break;
      case 'Q':
        n = 4;
        opcode = rel ? 0x70 : 0x60;
        break;
      case 'S':
        n = 4;
        opcode = rel ? 0x90 : 0x80;
        break;
      case 'C':
        n = 6;
        opcode = rel ? 0xb0 : 0xa0;
        break;
      case 'A':
        n = 7;
        opcode = rel ? 0xd0 : 0xc0;
        break;
      case 'H':
        n = 1;
        opcode = rel ? 0xe7 : 0xe6;
        break;
      case 'V':
        n = 1;
        opcode = rel ? 0xe9 : 0xe8;
        break;
      default:
        return base::Fail(base::Errorf("iconvg: unknown path command {}", cmd));
    }
    auto a = args(n);
    if (!a) return base::Fail("iconvg: invalid path data");
    const auto& v = *a;
    out.push_back(opcode);
    if (up == 'A') {
      putCoordinate(out, v[0]);
      putCoordinate(out, v[1]);
      // Turns degrees into a fraction of a turn from 0 up to 1. -90 becomes 270 and then 0.75,
      // stored in one byte as 90 << 1. The second fmod brings back to 0 the 360 that a multiple of
      // a full turn would give.
      putZeroToOne(out, std::fmod(std::fmod(v[2], 360.0f) + 360.0f, 360.0f) / 360.0f);
      putNatural(out, (v[3] != 0 ? 1u : 0u) | (v[4] != 0 ? 2u : 0u));
      putCoordinate(out, v[5]);
      putCoordinate(out, v[6]);
    } else {
      // Relative numbers are written as they stand, since the opcode already says they are
      // relative.
      for (float x : v) putCoordinate(out, x);
    }
    // Track the pen for relative moves after a close.
    if (up == 'H') {
      pen.X = rel ? pen.X + v[0] : v[0];
    } else if (up == 'V') {
      pen.Y = rel ? pen.Y + v[0] : v[0];
    } else {
      // The end point is the last pair whatever the command: for C, with six numbers, it is v[4]
      // and v[5].
      const f32::Point p{v[n - 2], v[n - 1]};
      pen = rel ? pen + p : p;
    }
  }
  if (!started) return base::Fail("iconvg: empty path");
  // Closes the last subpath and ends the path, whether or not the data ended in a close.
  out.push_back(0xe1);
  return out;
}

}  // namespace ruvo::internal::iconvg
