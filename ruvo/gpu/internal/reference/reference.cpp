/*
 * Computes expected images from geometry by way of two kinds of closure: a Shape tells whether a
 * point is inside, a Paint gives the linear premultiplied colour at a point. Canvas::Fill counts
 * the sample points of a pixel that the Shape contains, scales the Paint by that share and blends
 * the result over Px, so the order of calls is the painting order. A group drawn on its own Canvas
 * is merged with Composite. Px stays in linear floats until Bytes encodes it, and Compare then
 * judges a rendered image against those bytes.
 */
#include "ruvo/gpu/internal/reference/reference.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace ruvo::gpu::internal::reference {

namespace {

// Bytes 0 to 10 fall on the straight part of the sRGB curve, the rest on the power part: 128 gives
// about 0.216.
float toLinear(uint8_t v) {
  double c = v / 255.0;
  return float(c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4));
}

// The clamp comes first because a value above 1 would round past 255 and wrap in the byte.
uint8_t toSRGB(float v) {
  v = std::clamp(v, 0.0f, 1.0f);
  double c = v <= 0.0031308 ? v * 12.92 : 1.055 * std::pow(double(v), 1 / 2.4) - 0.055;
  return uint8_t(std::lround(c * 255));
}

// Source and destination are premultiplied, so one formula serves colour and alpha: {0.5, 0, 0,
// 0.5} over opaque white gives {1, 0.5, 0.5, 1}.
Color over(Color dst, Color src) {
  Color out;
  for (size_t i = 0; i < 4; i++) out[i] = src[i] + dst[i] * (1 - src[3]);
  return out;
}

// Coordinates count from the image's first pixel, and those outside repeat the nearest edge pixel,
// which the bilinear lookup relies on at the borders. The image must have at least one pixel,
// since clamp needs its low bound not above its high one.
Color texel(const image::RGBA& img, int x, int y) {
  x = std::clamp(x, 0, img.Rect.Dx() - 1);
  y = std::clamp(y, 0, img.Rect.Dy() - 1);
  const uint8_t* p = &img.Pix[size_t(y * img.Stride + x * 4)];
  // Premultiplied sRGB bytes decode channel by channel, as the GPU's sRGB
  // texture does.
  return {toLinear(p[0]), toLinear(p[1]), toLinear(p[2]), p[3] / 255.0f};
}

}  // namespace

// Decodes before multiplying by alpha, so that alpha scales light and not the encoded value.
Color Linear(image::NRGBA c) {
  float a = c.A / 255.0f;
  return {toLinear(c.R) * a, toLinear(c.G) * a, toLinear(c.B) * a, a};
}

namespace {

// Float forms of the transfer curve, with no rounding to bytes, for the blends inside
// TextCoverage.
float encode(float l) { return l <= 0.0031308f ? l * 12.92f : 1.055f * std::pow(l, 1 / 2.4f) - 0.055f; }
float decode(float s) { return s <= 0.04045f ? s / 12.92f : std::pow((s + 0.055f) / 1.055f, 2.4f); }

}  // namespace

float TextCoverage(float a, Color c) {
  if (c[3] <= 0) return a;
  // Dividing by alpha undoes the premultiplication: the curve depends on the text's own colour,
  // not on how transparent it is.
  const float y = std::clamp((0.2126f * c[0] + 0.7152f * c[1] + 0.0722f * c[2]) / c[3], 0.0f, 1.0f);
  const float sy = encode(y);
  // Dark text (sRGB luminance up to 0.35) on light, light text (from 0.65)
  // on dark, smoothly mixed in between.
  float w = std::clamp((sy - 0.35f) / 0.3f, 0.0f, 1.0f);
  // Smoothstep: an sRGB luminance of 0.425 gives 0.25 above and about 0.156 here.
  w = w * w * (3 - 2 * w);
  // Blends in sRGB space, decodes, and expresses the result as a fraction of the way from bg to y.
  // Half coverage becomes about 0.786 for black text on white and 0.214 for white text on black.
  // The conditions on w below also keep the divisor from zero: white is tried only for sy under
  // 0.65, black only for sy over 0.35.
  auto onto = [&](float bg) { return (decode(a * sy + (1 - a) * encode(bg)) - bg) / (y - bg); };
  float t = 0;
  if (w < 1) t += (1 - w) * onto(1);
  if (w > 0) t += w * onto(0);
  return std::clamp(t, 0.0f, 1.0f);
}

// Half-open on both axes, so a sample on the border shared by two adjoining rectangles belongs to
// just one of them.
Shape Rect(image::Rectangle r) {
  return [r](float x, float y) { return x >= r.Min.X && x < r.Max.X && y >= r.Min.Y && y < r.Max.Y; };
}

Shape RRect(image::Rectangle r, float rad) {
  return [r, rad](float x, float y) {
    if (x < r.Min.X || x >= r.Max.X || y < r.Min.Y || y >= r.Max.Y) return false;
    // The nearest point of the inner rectangle spanned by the corner centres. Away from the
    // corners the distance to it is at most rad, so only corners are cut: with the box at 0 and
    // rad 2, (1, 1) is inside and (0.25, 0.25) is not. The radius must not exceed half the shorter
    // side, or the clamp bounds cross.
    float cx = std::clamp(x, r.Min.X + rad, r.Max.X - rad);
    float cy = std::clamp(y, r.Min.Y + rad, r.Max.Y - rad);
    float dx = x - cx, dy = y - cy;
    return dx * dx + dy * dy <= rad * rad;
  };
}

Shape Ellipse(image::Rectangle r) {
  return [r](float x, float y) {
    float cx = (r.Min.X + r.Max.X) * 0.5f, cy = (r.Min.Y + r.Max.Y) * 0.5f;
    float rx = r.Dx() * 0.5f, ry = r.Dy() * 0.5f;
    // Scales the ellipse to a unit circle about its centre.
    float dx = (x - cx) / rx, dy = (y - cy) / ry;
    return dx * dx + dy * dy <= 1;
  };
}

// Flattens the curve into 256 segments and tests the distance to each. The bounds of each run of
// 16 only save time; they don't change the answer.
Shape StrokeQuad(f32::Point from, f32::Point ctrl, f32::Point to, float width) {
  constexpr int kSteps = 256, kChunk = 16;
  std::vector<f32::Point> pts;
  for (int i = 0; i <= kSteps; i++) {
    float t = float(i) / kSteps;
    pts.push_back(from * ((1 - t) * (1 - t)) + ctrl * (2 * (1 - t) * t) + to * (t * t));
  }
  const float half = width / 2, h2 = half * half;
  // Each run of kChunk segments with its bounds grown by half the width: a
  // sample outside them is farther than that from every segment of the run.
  struct chunk {
    float x0, y0, x1, y1;
  };
  std::vector<chunk> chunks;
  for (int c = 0; c < kSteps; c += kChunk) {
    chunk b{pts[c].X, pts[c].Y, pts[c].X, pts[c].Y};
    // Includes point c + kChunk, the end of the run's last segment, which is also the first point
    // of the next run.
    for (int i = c; i <= c + kChunk; i++) {
      b = {std::min(b.x0, pts[i].X), std::min(b.y0, pts[i].Y), std::max(b.x1, pts[i].X),
           std::max(b.y1, pts[i].Y)};
    }
    chunks.push_back({b.x0 - half, b.y0 - half, b.x1 + half, b.y1 + half});
  }
  return [pts, chunks, h2](float x, float y) {
    for (size_t c = 0; c < chunks.size(); c++) {
      const chunk& b = chunks[c];
      if (x < b.x0 || x > b.x1 || y < b.y0 || y > b.y1) continue;
      for (size_t i = c * kChunk; i < (c + 1) * kChunk; i++) {
        f32::Point a = pts[i], b = pts[i + 1], ab = b - a;
        float len2 = ab.X * ab.X + ab.Y * ab.Y;
        // The clamp keeps the nearest point on the segment, which makes the caps and joins round.
        // A segment of zero length, as when control points coincide, is treated as a single point.
        float t = len2 > 0 ? std::clamp(((x - a.X) * ab.X + (y - a.Y) * ab.Y) / len2, 0.0f, 1.0f) : 0;
        float dx = a.X + ab.X * t - x, dy = a.Y + ab.Y * t - y;
        if (dx * dx + dy * dy <= h2) return true;
      }
    }
    return false;
  };
}

Shape Polygon(std::vector<f32::Point> pts) {
  return [pts = std::move(pts)](float x, float y) {
    int winding = 0;
    for (size_t i = 0; i < pts.size(); i++) {
      f32::Point a = pts[i], b = pts[(i + 1) % pts.size()];
      // Skips edges that don't cross the sample's height, horizontal ones included. Counting an
      // end exactly at y as above makes a path passing through a vertex there cross once, not
      // twice.
      if ((a.Y <= y) == (b.Y <= y)) continue;
      // Which side of the edge the point lies on, counted by the edge's direction.
      float side = (b.X - a.X) * (y - a.Y) - (x - a.X) * (b.Y - a.Y);
      // Both sign tests accept only crossings to the right of the point, so this counts along a
      // ray towards larger x: plus one for an edge going down, minus one for an edge going up.
      if (b.Y > a.Y && side > 0) winding++;
      if (b.Y <= a.Y && side < 0) winding--;
    }
    return winding != 0;
  };
}

Shape Intersect(Shape a, Shape b) {
  return [a, b](float x, float y) { return a(x, y) && b(x, y); };
}

Paint Solid(image::NRGBA c) {
  Color l = Linear(c);
  return [l](float, float) { return l; };
}

// Projects the point on the line from s1 to s2: with s1 at x 0 and s2 at x 10, x 2.5 gives u 0.25.
// The two points must differ, because len2 is a divisor. The mix is of linear premultiplied
// colours.
Paint Gradient(f32::Point s1, image::NRGBA c1, f32::Point s2, image::NRGBA c2) {
  Color l1 = Linear(c1), l2 = Linear(c2);
  f32::Point d = s2 - s1;
  float len2 = d.X * d.X + d.Y * d.Y;
  return [=](float x, float y) {
    float u = std::clamp(((x - s1.X) * d.X + (y - s1.Y) * d.Y) / len2, 0.0f, 1.0f);
    Color c;
    for (size_t i = 0; i < 4; i++) c[i] = l1[i] + (l2[i] - l1[i]) * u;
    return c;
  };
}

// Holds the image by reference, so the image must outlive the returned paint.
Paint Image(const image::RGBA& img, image::Rectangle dst, bool nearest) {
  return [&img, dst, nearest](float x, float y) {
    float u = (x - dst.Min.X) / dst.Dx() * img.Rect.Dx();
    float v = (y - dst.Min.Y) / dst.Dy() * img.Rect.Dy();
    if (nearest) return texel(img, int(std::floor(u)), int(std::floor(v)));
    // Texel centres lie at halves. For a 2-pixel image over 4 pixels, x 0.5 gives u 0.25 and fu
    // -0.25, so x0 is -1 with ax 0.75; texel clamps -1 to 0 and both neighbours are the first
    // pixel.
    float fu = u - 0.5f, fv = v - 0.5f;
    int x0 = int(std::floor(fu)), y0 = int(std::floor(fv));
    float ax = fu - x0, ay = fv - y0;
    Color c{};
    const Color t00 = texel(img, x0, y0), t10 = texel(img, x0 + 1, y0), t01 = texel(img, x0, y0 + 1),
                t11 = texel(img, x0 + 1, y0 + 1);
    for (size_t i = 0; i < 4; i++) {
      c[i] = (t00[i] * (1 - ax) + t10[i] * ax) * (1 - ay) + (t01[i] * (1 - ax) + t11[i] * ax) * ay;
    }
    return c;
  };
}

Canvas::Canvas(int w, int h, Color clear) : W(w), H(h), Px(size_t(w * h), clear) {}

void Canvas::Fill(const Shape& shape, const Paint& paint, float opacity, int samples) {
  for (int y = 0; y < H; y++) {
    for (int x = 0; x < W; x++) {
      int in = 0;
      for (int sy = 0; sy < samples; sy++) {
        for (int sx = 0; sx < samples; sx++) {
          // Samples sit at the centres of a grid of cells: with samples 2 they are at 0.25 and
          // 0.75 of the pixel. The default of 16 gives coverage in steps of 1/256.
          if (shape(x + (sx + 0.5f) / samples, y + (sy + 0.5f) / samples)) in++;
        }
      }
      if (in == 0) continue;
      float cov = float(in) / float(samples * samples) * opacity;
      // Taken at the pixel's centre even when the shape covers only a corner of it.
      Color c = paint(x + 0.5f, y + 0.5f);
      for (auto& v : c) v *= cov;
      auto& p = Px[size_t(y * W + x)];
      p = over(p, c);
    }
  }
}

void Canvas::FillText(const Shape& shape, image::NRGBA colour, int samples) {
  const Color fg = Linear(colour);
  for (int y = 0; y < H; y++) {
    for (int x = 0; x < W; x++) {
      int in = 0;
      for (int sy = 0; sy < samples; sy++) {
        for (int sx = 0; sx < samples; sx++) {
          if (shape(x + (sx + 0.5f) / samples, y + (sy + 0.5f) / samples)) in++;
        }
      }
      if (in == 0) continue;
      // Full coverage comes back as 1, so the inside of a glyph keeps its exact colour and only
      // partly covered pixels change.
      float cov = TextCoverage(float(in) / float(samples * samples), fg);
      Color c = fg;
      for (auto& v : c) v *= cov;
      auto& p = Px[size_t(y * W + x)];
      p = over(p, c);
    }
  }
}

// Pixels are matched by index, so both canvases need the same width and height. The opacity
// applies once to the finished layer; shapes overlapping within it don't show through each other,
// as they would with the opacity given to each Fill.
void Canvas::Composite(const Canvas& layer, float opacity) {
  for (size_t i = 0; i < Px.size(); i++) {
    Color c = layer.Px[i];
    for (auto& v : c) v *= opacity;
    Px[i] = over(Px[i], c);
  }
}

// The colour channels are encoded while still premultiplied, the same form that texel decodes.
std::vector<uint8_t> Canvas::Bytes() const {
  std::vector<uint8_t> out(Px.size() * 4);
  for (size_t i = 0; i < Px.size(); i++) {
    for (size_t k = 0; k < 3; k++) out[i * 4 + k] = toSRGB(Px[i][k]);
    out[i * 4 + 3] = uint8_t(std::lround(std::clamp(Px[i][3], 0.0f, 1.0f) * 255));
  }
  return out;
}

Diff Compare(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want, int w, int h, int tolerance,
             int edgeTolerance) {
  Diff d;
  // A size mismatch is reported through Max and Over alone; Mean and MaxInterior stay 0, so they
  // can't be read as a match by themselves.
  if (got.size() != want.size() || want.size() != size_t(w * h * 4)) {
    d.Max = 255;
    d.Over = 1;
    return d;
  }
  auto at = [&](int x, int y, int k) { return int(want[size_t((y * w + x) * 4 + k)]); };
  double sum = 0;
  for (int y = 0; y < h; y++) {
    for (int x = 0; x < w; x++) {
      // Edges are found in the reference only, so a wrong pixel in the tested image can't earn
      // itself the edge tolerance. One varying channel is enough.
      bool edge = false;
      for (int k = 0; k < 4 && !edge; k++) {
        int lo = 255, hi = 0;
        for (int ny = std::max(0, y - 1); ny <= std::min(h - 1, y + 1); ny++) {
          for (int nx = std::max(0, x - 1); nx <= std::min(w - 1, x + 1); nx++) {
            lo = std::min(lo, at(nx, ny, k));
            hi = std::max(hi, at(nx, ny, k));
          }
        }
        edge = hi - lo > tolerance;
      }
      int worst = 0;
      for (int k = 0; k < 4; k++) {
        size_t i = size_t((y * w + x) * 4 + k);
        int v = std::abs(int(got[i]) - int(want[i]));
        worst = std::max(worst, v);
        sum += v;
      }
      d.Max = std::max(d.Max, worst);
      if (!edge) d.MaxInterior = std::max(d.MaxInterior, worst);
      // With tolerances 2 and 40, a difference of 10 passes at an edge and counts elsewhere. A
      // pixel counts once, however many channels are off.
      if (worst > (edge ? edgeTolerance : tolerance)) d.Over++;
    }
  }
  d.Mean = sum / double(want.size());
  return d;
}

bool WritePNG(const char* path, const std::vector<uint8_t>& rgba, int w, int h) {
  FILE* f = std::fopen(path, "wb");
  if (f == nullptr) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng reports an error by jumping back to this point with a non-zero result, so failures in
  // the writing calls below are cleaned up here.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
    return false;
  }
  png_init_io(png, f);
  png_set_IHDR(png, info, png_uint_32(w), png_uint_32(h), 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // Rows are taken as tightly packed, w * 4 bytes each, the layout that Bytes produces.
  for (int y = 0; y < h; y++) png_write_row(png, rgba.data() + size_t(y * w * 4));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  std::fclose(f);
  return true;
}

}  // namespace ruvo::gpu::internal::reference
