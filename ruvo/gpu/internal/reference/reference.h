// A CPU reference for the renderer's tests: coverage of a shape by sampling
// many points per pixel, materials evaluated at pixel centres, and
// premultiplied "over" blending in linear space, encoded to sRGB bytes at
// the end. Slow and simple on purpose, so that golden images are computed
// from the geometry instead of drawn by hand.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "ruvo/f32/f32.h"
#include "ruvo/image/image.h"

namespace ruvo::gpu::internal::reference {

using Color = std::array<float, 4>;  // linear, premultiplied
// Whether the point (in pixels, y down) lies inside the shape.
using Shape = std::function<bool(float x, float y)>;
// The material's colour at a pixel centre.
using Paint = std::function<Color(float x, float y)>;

Color Linear(image::NRGBA c);

Shape Rect(image::Rectangle r);
// Corner radius r on all four corners.
Shape RRect(image::Rectangle r, float radius);
// The ellipse inscribed in r.
Shape Ellipse(image::Rectangle r);
// Points within width/2 of the quadratic curve (round caps).
Shape StrokeQuad(f32::Point from, f32::Point ctrl, f32::Point to, float width);
// The inside (non-zero winding) of the closed polygon through `pts`.
Shape Polygon(std::vector<f32::Point> pts);
Shape Intersect(Shape a, Shape b);

Paint Solid(image::NRGBA c);
// Clamped linear gradient from c1 at s1 to c2 at s2.
Paint Gradient(f32::Point s1, image::NRGBA c1, f32::Point s2, image::NRGBA c2);
// `img` stretched over `dst`, sampled nearest or bilinear in linear space.
Paint Image(const image::RGBA& img, image::Rectangle dst, bool nearest);

// The coverage that glyphs in colour c (linear, premultiplied) get for the
// geometric coverage a: what blending in sRGB space against the background
// the colour implies (white behind dark text, black behind light text, a
// smooth mix for middle greys) gives, in linear terms. Computed exactly here;
// the renderer fits a cubic to it.
float TextCoverage(float a, Color c);

class Canvas {
 public:
  Canvas(int w, int h, Color clear = {0, 0, 0, 0});

  // Blends paint × coverage (samples² points per pixel) × opacity over the canvas.
  void Fill(const Shape& shape, const Paint& paint, float opacity = 1, int samples = 16);
  // Fill for glyph outlines in a solid colour: the coverage goes through
  // TextCoverage first.
  void FillText(const Shape& shape, image::NRGBA c, int samples = 16);
  // Blends another canvas of the same size over this one.
  void Composite(const Canvas& layer, float opacity);
  // Each channel sRGB-encoded (alpha linear), 8 bits, row 0 at the top.
  std::vector<uint8_t> Bytes() const;

  int W, H;
  std::vector<Color> Px;
};

// Differences between an image `got` and its reference `want` (RGBA bytes,
// w × h). Anti-aliasing differs between a sampled and an analytic coverage,
// so pixels at an edge of the reference (where its 3 × 3 neighbourhood
// varies by more than `tolerance`) are held to `edgeTolerance` instead.
struct Diff {
  int Max = 0;          // largest channel difference anywhere
  int MaxInterior = 0;  // largest channel difference away from edges
  double Mean = 0;      // mean channel difference
  int Over = 0;         // pixels beyond their tolerance
};
Diff Compare(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want, int w, int h, int tolerance,
             int edgeTolerance);

// Writes RGBA bytes as a PNG, for looking at a failing case.
bool WritePNG(const char* path, const std::vector<uint8_t>& rgba, int w, int h);

}  // namespace ruvo::gpu::internal::reference
