/*
 * Records clip shapes into an op list. Between Begin and End a Path appends encoded segments to a
 * macro while it tracks their bounds and a running hash, and End hands these over as a PathSpec.
 * Op::Push then writes the path, stroke and clip records in that order, and the Stack it returns
 * carries the ids that Pop needs to close the same clip. Rectangles travel as bounds alone unless
 * they are stroked.
 */
#include "ruvo/op/clip/clip.h"

#include <xxhash.h>

#include <bit>
#include <cmath>
#include <random>

#include "base/bytes.h"
#include "ruvo/internal/fatal/fatal.h"
#include "ruvo/internal/scene/scene.h"
#include "ruvo/internal/stroke/stroke.h"
#include "ruvo/op/clip/rrect_impl.h"

namespace ruvo::op::clip {
namespace {

namespace iops = internal::ops;
namespace scene = internal::scene;

// The contour number takes the first four bytes, the encoded command the rest.
constexpr int kSegmentSize = 4 + scene::CommandSize;
// 1 - 4/3·(√2 - 1): how far a quarter circle's Bézier control points sit from
// the corner, as a fraction of the radius.
constexpr float kRRectQ = 0.44771525f;
// 4/3·(√2 - 1): the control point distance of a quarter circle of radius 1.
constexpr float kEllipseK = 0.5522848f;
// Half stroke widths beyond this cover any screen.
constexpr float kMaxHalfWidth = 1 << 24;

// Seeds the path hash once per process; hashes are never compared across processes.
uint64_t pathSeed() {
  static const uint64_t seed = [] {
    // The system's random source on Linux and Windows alike (getrandom, rand_s).
    std::random_device rd;
    uint64_t s = 0;
    while (s == 0) s = (uint64_t(rd()) << 32) | rd();
    return s;
  }();
  return seed;
}

}  // namespace

// Resets all the state, so a Path can be used again after End. The pen starts at the origin in
// contour 1.
void Path::Begin(op::Ops& o) {
  macro_ = op::Record(o);
  ops_ = &o;
  contour_ = 1;
  pen_ = start_ = {};
  hasSegments_ = false;
  bounds_ = {};
  hash_ = pathSeed();
  iops::BeginMulti(o.Internal);
  iops::WriteMulti(o.Internal, iops::TypeAuxLen)[0] = iops::TypeAux;
}

void Path::segment(const scene::Command& cmd) {
  if (ops_ == nullptr) internal::fatal::Fatal("cannot use multi ops in single ops");
  auto d = iops::WriteMulti(ops_->Internal, kSegmentSize);
  base::StoreLE32(d.data(), static_cast<uint32_t>(contour_));
  iops::EncodeCommand(d.subspan(4), cmd);
  // The previous hash seeds the next, so the order of segments counts. The contour number in the
  // first four bytes is left out.
  hash_ = XXH64(d.data() + 4, scene::CommandSize, hash_);
}

// The first point sets both corners, otherwise the zero rectangle would pull the origin into the
// bounds. Curves pass their control points too: a Bézier curve stays within the hull of its
// points, so the bounds contain it but can be larger.
void Path::expand(Point p) {
  if (!hasSegments_) {
    hasSegments_ = true;
    bounds_ = {p, p};
    return;
  }
  bounds_.Min = {std::min(bounds_.Min.X, p.X), std::min(bounds_.Min.Y, p.Y)};
  bounds_.Max = {std::max(bounds_.Max.X, p.X), std::max(bounds_.Max.Y, p.Y)};
}

// Closes the contour for filling with an edge the stroker does not draw.
void Path::gap() {
  if (pen_ != start_) segment(scene::Gap(pen_, start_));
}

// Moving to the pen's own position does nothing, not even start a new contour.
void Path::MoveTo(Point to) {
  if (to == pen_) return;
  gap();
  contour_++;
  pen_ = start_ = to;
}

void Path::LineTo(Point to) {
  if (to == pen_) return;
  segment(scene::Line(pen_, to));
  // MoveTo leaves the bounds alone, so the starting point is added here, once something is drawn
  // from it.
  expand(pen_);
  expand(to);
  pen_ = to;
}

void Path::QuadTo(Point ctrl, Point to) {
  if (ctrl == pen_ && to == pen_) return;
  segment(scene::Quad(pen_, ctrl, to));
  expand(pen_);
  expand(ctrl);
  expand(to);
  pen_ = to;
}

void Path::CubeTo(Point ctrl0, Point ctrl1, Point to) {
  // Drops the corner curves of a rounded rectangle whose radius is 0, where all the points
  // coincide.
  if (ctrl0 == pen_ && ctrl1 == pen_ && to == pen_) return;
  segment(scene::Cubic(pen_, ctrl0, ctrl1, to));
  expand(pen_);
  expand(ctrl0);
  expand(ctrl1);
  expand(to);
  pen_ = to;
}

void Path::ArcTo(Point f1, Point f2, float angle) {
  auto [m, n] = internal::stroke::ArcTransform(pen_, f1, f2, angle);
  for (int i = 0; i < n; i++) {
    Point p0 = pen_;
    // The transform advances half a segment, so p1 is the curve's middle and p2 its end. For p0
    // (0,0), p1 (1,1) and p2 (2,0) the control point is (1,2).
    Point p1 = m.Transform(p0);
    Point p2 = m.Transform(p1);
    // The control point that makes the curve pass through p1.
    Point ctl = p1.Mul(2).Sub(p0.Add(p2).Mul(0.5f));
    QuadTo(ctl, p2);
  }
}

// Unlike gap, this draws a real line, which a stroke shows. The new contour number separates
// whatever is drawn next, even without a MoveTo.
void Path::Close() {
  if (pen_ != start_) LineTo(start_);
  contour_++;
}

PathSpec Path::End() {
  if (ops_ == nullptr) internal::fatal::Fatal("cannot end non multi ops");
  // Has to come before the macro stops, so that the closing edge is part of the recording.
  gap();
  CallOp c = macro_.Stop();
  iops::EndMulti(ops_->Internal);
  return {c, hasSegments_, bounds_.Round(), internal::ops::Path, hash_};
}

Stack Op::Push(op::Ops& o) const {
  auto [id, macroID] = iops::PushOp(o.Internal, iops::ClipStack);
  // A copy, because stroking a rectangle replaces it with a path built below.
  PathSpec p = path;
  if (!p.hasSegments && width > 0) {
    if (p.shape != internal::ops::Rect) internal::fatal::Fatal("invalid empty path for shape");
    // A rectangle has no segments of its own; build them so it can be stroked.
    auto fr = internal::f32::FRect(p.bounds);
    clip::Path b;
    b.Begin(o);
    b.MoveTo(fr.Min);
    b.LineTo({fr.Max.X, fr.Min.Y});
    b.LineTo(fr.Max);
    b.LineTo({fr.Min.X, fr.Max.Y});
    b.Close();
    p = b.End();
  }
  if (p.hasSegments) {
    auto d = iops::Write(o.Internal, iops::TypePathLen);
    d[0] = iops::TypePath;
    base::StoreLE64(&d[1], p.hash);
    p.spec.Add(o);
  }
  image::Rectangle bounds = p.bounds;
  if (width > 0) {
    auto d = iops::Write(o.Internal, iops::TypeStrokeLen);
    d[0] = iops::TypeStroke;
    base::StoreLE32(&d[1], std::bit_cast<uint32_t>(width));
    // Half the width, rounded to the nearest integer with halves upwards.
    // Clamped first: a width beyond any screen would not convert.
    int h = static_cast<int>(std::min(width * 0.5f + 0.5f, kMaxHalfWidth));
    // The stroke reaches half its width beyond the path on each side: a width of 3 gives h = 2, a
    // width of 2 gives h = 1.
    bounds = {bounds.Min.Sub({h, h}), bounds.Max.Add({h, h})};
  }
  auto d = iops::Write(o.Internal, iops::TypeClipLen);
  d[0] = iops::TypeClip;
  base::StoreLE32(&d[1], static_cast<uint32_t>(bounds.Min.X));
  base::StoreLE32(&d[5], static_cast<uint32_t>(bounds.Min.Y));
  base::StoreLE32(&d[9], static_cast<uint32_t>(bounds.Max.X));
  base::StoreLE32(&d[13], static_cast<uint32_t>(bounds.Max.Y));
  // Snap is read from the original path, since a rectangle rebuilt for stroking comes out of End
  // without it.
  d[17] = uint8_t((outline ? iops::ClipOutline : 0) | (p.glyphs ? iops::ClipGlyphs : 0) |
                  (path.snap ? iops::ClipSnap : 0));
  d[18] = p.shape;
  Stack s;
  s.ops_ = &o.Internal;
  s.id_ = id;
  s.macroID_ = macroID;
  return s;
}

void Stack::Pop() {
  // A handle that no Push made.
  if (ops_ == nullptr) internal::fatal::Fatal("unbalanced operation");
  iops::PopOp(*ops_, iops::ClipStack, id_, macroID_);
}

// Needs no op list: the bounds describe the whole shape and no segments are recorded.
PathSpec Rect::Path() const {
  PathSpec p;
  p.shape = internal::ops::Rect;
  p.bounds = {Min, Max};
  p.snap = Snap;
  return p;
}

clip::Op Rect::Op() const { return {Path(), true, 0}; }

RRect UniformRRect(image::Rectangle r, int radius) { return {r, radius, radius, radius, radius}; }

// Starts on the top edge just right of the NW corner in both directions. With a radius of 10 the
// control points sit about 4.48 px from the corner. The radii are used as given, so callers must
// keep negative ones out if they want square corners.
void roundedContour(clip::Path& p, image::Rectangle r, float se, float sw, float nw, float ne,
                    bool clockwise) {
  constexpr float q = kRRectQ;
  const float x0 = static_cast<float>(r.Min.X), y0 = static_cast<float>(r.Min.Y);
  const float x1 = static_cast<float>(r.Max.X), y1 = static_cast<float>(r.Max.Y);
  p.MoveTo({x0 + nw, y0});
  if (clockwise) {
    p.LineTo({x1 - ne, y0});
    p.CubeTo({x1 - q * ne, y0}, {x1, y0 + q * ne}, {x1, y0 + ne});
    p.LineTo({x1, y1 - se});
    p.CubeTo({x1, y1 - q * se}, {x1 - q * se, y1}, {x1 - se, y1});
    p.LineTo({x0 + sw, y1});
    p.CubeTo({x0 + q * sw, y1}, {x0, y1 - q * sw}, {x0, y1 - sw});
    p.LineTo({x0, y0 + nw});
    p.CubeTo({x0, y0 + q * nw}, {x0 + q * nw, y0}, {x0 + nw, y0});
  } else {
    p.CubeTo({x0 + q * nw, y0}, {x0, y0 + q * nw}, {x0, y0 + nw});
    p.LineTo({x0, y1 - sw});
    p.CubeTo({x0, y1 - q * sw}, {x0 + q * sw, y1}, {x0 + sw, y1});
    p.LineTo({x1 - se, y1});
    p.CubeTo({x1 - q * se, y1}, {x1, y1 - q * se}, {x1, y1 - se});
    p.LineTo({x1, y0 + ne});
    p.CubeTo({x1, y0 + q * ne}, {x1 - q * ne, y0}, {x1 - ne, y0});
  }
  // Clockwise, the pen is already back at the start and only the contour number advances; the
  // other way round, this draws the top edge.
  p.Close();
}

PathSpec RRect::Path(op::Ops& o) const {
  clip::Path p;
  p.Begin(o);
  roundedContour(p, Rect, static_cast<float>(SE), static_cast<float>(SW), static_cast<float>(NW),
                 static_cast<float>(NE), true);
  return p.End();
}

clip::Op RRect::Op(op::Ops& o) const {
  // Square corners need no path, so the cheaper plain rectangle is used.
  if (SE == 0 && SW == 0 && NW == 0 && NE == 0) return clip::Rect{Rect.Min, Rect.Max}.Op();
  return Outline{Path(o)}.Op();
}

PathSpec Ellipse::Path(op::Ops& o) const {
  // A zero width would divide by zero in scale below. The result is an empty rectangle without
  // segments.
  if (Min.X == Max.X || Min.Y == Max.Y) {
    PathSpec empty;
    empty.shape = internal::ops::Rect;
    return empty;
  }
  float minX = static_cast<float>(Min.X), minY = static_cast<float>(Min.Y);
  float maxX = static_cast<float>(Max.X), maxY = static_cast<float>(Max.Y);
  float cx = (maxX + minX) / 2, cy = (maxY + minY) / 2;
  float rx = (maxX - minX) / 2;
  // Vertical distances are the horizontal ones times this: 20 wide and 10 high gives rx 10, scale
  // 0.5 and ry 5.
  float scale = (maxY - minY) / (maxX - minX);
  float ry = rx * scale;
  float k = kEllipseK * rx;
  float ky = k * scale;
  clip::Path p;
  p.Begin(o);
  // Four quarter curves run clockwise from the top and end exactly where they began, so End adds
  // no closing edge.
  p.MoveTo({cx, cy - ry});
  p.CubeTo({cx + k, cy - ry}, {cx + rx, cy - ky}, {cx + rx, cy});
  p.CubeTo({cx + rx, cy + ky}, {cx + k, cy + ry}, {cx, cy + ry});
  p.CubeTo({cx - k, cy + ry}, {cx - rx, cy + ky}, {cx - rx, cy});
  p.CubeTo({cx - rx, cy - ky}, {cx - k, cy - ry}, {cx, cy - ry});
  PathSpec spec = p.End();
  spec.shape = internal::ops::Ellipse;
  return spec;
}

clip::Op Ellipse::Op(op::Ops& o) const { return Outline{Path(o)}.Op(); }

}  // namespace ruvo::op::clip
