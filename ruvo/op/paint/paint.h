// Materials and painting: set the current material (a colour, a linear
// gradient, an image) and fill the current clip area with it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "ruvo/f32/f32.h"
#include "ruvo/image/image.h"
#include "ruvo/op/clip/clip.h"
#include "ruvo/op/op.h"

namespace ruvo::op::paint {

enum ImageFilter : uint8_t { FilterLinear = 0, FilterNearest = 1 };

// An object used only for its identity: it names one image for the
// renderer's texture cache. Its ID is unique for the life of the process, so
// a handle made where a freed one stood is never taken for the freed one,
// whose texture may still be cached.
class ImageHandle {
 public:
  ImageHandle();
  ImageHandle(const ImageHandle&) = delete;
  ImageHandle& operator=(const ImageHandle&) = delete;

  // Never 0.
  uint64_t ID() const { return id_; }

 private:
  uint64_t id_;
};

class ImageOp {
 public:
  ImageFilter Filter = FilterLinear;

  // Sets the material to the image; an op without pixels writes nothing.
  void Add(op::Ops& o) const;
  // The source's size; zero without one.
  image::Point Size() const;

 private:
  friend ImageOp NewImageOp(std::shared_ptr<const image::Image> img);
  bool uniform_ = false;
  image::NRGBA color_;
  std::shared_ptr<const image::RGBA> src_;
  std::shared_ptr<const ImageHandle> handle_;
};

// An RGBA image is referenced as is; a uniform one becomes a colour; any
// other is copied into a new RGBA image at the origin. Every call gives a new
// handle, so keep the ImageOp to let the renderer upload the image once.
ImageOp NewImageOp(std::shared_ptr<const image::Image> img);

struct ColorOp {
  image::NRGBA Color;
  void Add(op::Ops& o) const;
};

// A linear gradient from Color1 at Stop1 to Color2 at Stop2.
struct LinearGradientOp {
  f32::Point Stop1;
  image::NRGBA Color1;
  f32::Point Stop2;
  image::NRGBA Color2;
  void Add(op::Ops& o) const;
};

// Fills the current clip area with the current material.
struct PaintOp {
  void Add(op::Ops& o) const;
};

// One corner of a painted triangle: its place, its colour there, and where
// it lies against the shape's edge, for antialiasing. Edge.X is a signed
// distance across the shape and Edge.Y the distance at which the shape
// ends, both in pixels and interpolated across the triangle; the colour
// covers clamp(Edge.Y - |Edge.X|, 0, 1) of each pixel. A band of half-width
// h then runs X from h + 1/2 to -(h + 1/2) across, with Y = h + 1/2, and
// fades out across the pixel centred on each of its edges. The default
// covers everything.
struct Vertex {
  f32::Point Pos;
  image::NRGBA Color;
  f32::Point Edge{0, 1};
};

// Paints triangles, three vertices each in order, their colours blended
// across each triangle (premultiplied, in linear light), each triangle over
// what lies below it and over the triangles before it. They take neither the
// current material nor a clip path's outline: the current clip limits them
// to its bounds. Their edges are antialiased only as their vertices' Edge
// says.
void PaintTriangles(op::Ops& o, std::span<const Vertex> triangles);

void Fill(op::Ops& o, image::NRGBA c);
void FillShape(op::Ops& o, image::NRGBA c, const clip::Op& shape);

}  // namespace ruvo::op::paint
