/*
 * Writes materials and paint ops into the op list. An ImageOp refers to its pixels and a handle by
 * reference and has the list keep both alive, while colours and gradients are stored in the list
 * as bytes. Triangles go into a recording of their own, which a call replays right after the
 * triangles op. Fill and FillShape combine these ops with a clip.
 */
#include "ruvo/op/paint/paint.h"

#include <atomic>
#include <bit>

#include "base/bytes.h"

namespace ruvo::op::paint {
namespace {

namespace iops = internal::ops;

void putColor(uint8_t* d, image::NRGBA c) {
  d[0] = c.R;
  d[1] = c.G;
  d[2] = c.B;
  d[3] = c.A;
}

void putF32(uint8_t* d, float v) { base::StoreLE32(d, std::bit_cast<uint32_t>(v)); }

constexpr size_t kVertexSize = iops::TrianglesVertexSize;

}  // namespace

ImageHandle::ImageHandle() {
  static std::atomic<uint64_t> last{0};
  // Adding 1 makes the first ID 1, so 0 stays free. Relaxed order is enough, since only the
  // uniqueness of the number matters.
  id_ = last.fetch_add(1, std::memory_order_relaxed) + 1;
}

ImageOp NewImageOp(std::shared_ptr<const image::Image> img) {
  ImageOp op;
  if (!img) return op;
  if (auto u = std::dynamic_pointer_cast<const image::Uniform>(img)) {
    op.uniform_ = true;
    op.color_ = u->C;
    return op;
  }
  op.handle_ = std::make_shared<const ImageHandle>();
  if (auto rgba = std::dynamic_pointer_cast<const image::RGBA>(img)) {
    op.src_ = std::move(rgba);
    return op;
  }
  image::Rectangle b = img->Bounds();
  auto dst = std::make_shared<image::RGBA>(image::Rect(0, 0, b.Dx(), b.Dy()));
  for (int y = b.Min.Y; y < b.Max.Y; y++) {
    for (int x = b.Min.X; x < b.Max.X; x++) {
      // The copy moves the image to the origin: with Min at (5, 5), the pixel at (6, 5) lands on
      // (1, 0).
      dst->Set(x - b.Min.X, y - b.Min.Y, image::Premultiply(img->At(x, y)));
    }
  }
  op.src_ = std::move(dst);
  return op;
}

void ImageOp::Add(op::Ops& o) const {
  if (uniform_) {
    ColorOp{color_}.Add(o);
    return;
  }
  // Nothing is written, so the material set before stays current.
  if (!src_ || src_->Rect.Empty()) return;
  auto d =
      iops::Write2(o.Internal, iops::TypeImageLen, iops::Ref::Of(src_.get()), iops::Ref::Of(handle_.get()));
  d[0] = iops::TypeImage;
  d[1] = Filter;
  // The renderer reads the image after recording is done.
  o.Internal.KeepAlive(src_);
  o.Internal.KeepAlive(handle_);
}

image::Point ImageOp::Size() const {
  if (!src_) return {};
  return src_->Rect.Size();
}

void PaintTriangles(op::Ops& o, std::span<const Vertex> triangles) {
  // Vertices that make no whole triangle are left out: 7 become 6, and 2 become 0.
  const size_t n = triangles.size() - triangles.size() % 3;
  if (n == 0) return;
  // The vertices go into a recording of their own, as a path's segments do,
  // so that the op list only holds a call to them.
  MacroOp m = Record(o);
  iops::BeginMulti(o.Internal);
  iops::WriteMulti(o.Internal, iops::TypeAuxLen)[0] = iops::TypeAux;
  auto d = iops::WriteMulti(o.Internal, static_cast<int>(n * kVertexSize));
  for (size_t i = 0; i < n; i++) {
    // A vertex is laid out as its place at 0, its colour at 8 and its edge at 12.
    uint8_t* v = &d[i * kVertexSize];
    putF32(v, triangles[i].Pos.X);
    putF32(v + 4, triangles[i].Pos.Y);
    putColor(v + 8, triangles[i].Color);
    putF32(v + 12, triangles[i].Edge.X);
    putF32(v + 16, triangles[i].Edge.Y);
  }
  CallOp c = m.Stop();
  // The multi op has to end before the triangles op is written, as single ops are refused while
  // one is open.
  iops::EndMulti(o.Internal);
  iops::Write(o.Internal, iops::TypeTrianglesLen)[0] = iops::TypeTriangles;
  c.Add(o);
}

void ColorOp::Add(op::Ops& o) const {
  auto d = iops::Write(o.Internal, iops::TypeColorLen);
  d[0] = iops::TypeColor;
  putColor(&d[1], Color);
}

void LinearGradientOp::Add(op::Ops& o) const {
  auto d = iops::Write(o.Internal, iops::TypeLinearGradientLen);
  d[0] = iops::TypeLinearGradient;
  // Both points come first and then both colours, unlike the order of the struct's fields.
  putF32(&d[1], Stop1.X);
  putF32(&d[5], Stop1.Y);
  putF32(&d[9], Stop2.X);
  putF32(&d[13], Stop2.Y);
  putColor(&d[17], Color1);
  putColor(&d[21], Color2);
}

void PaintOp::Add(op::Ops& o) const { iops::Write(o.Internal, iops::TypePaintLen)[0] = iops::TypePaint; }

void Fill(op::Ops& o, image::NRGBA c) {
  // The colour remains the current material after the fill.
  ColorOp{c}.Add(o);
  PaintOp{}.Add(o);
}

void FillShape(op::Ops& o, image::NRGBA c, const clip::Op& shape) {
  clip::Stack s = shape.Push(o);
  Fill(o, c);
  s.Pop();
}

}  // namespace ruvo::op::paint
