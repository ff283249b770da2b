// Path vertices: segments become x-monotonic quadratic curves, four vertices
// each, whose boxes reach down to the bottom of their contour run; and the
// path cache that keeps each path's vertex buffer on the GPU across frames.
#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/bytes.h"
#include "ruvo/gpu/renderer.h"
#include "ruvo/internal/fatal/fatal.h"
#include "ruvo/internal/scene/scene.h"

namespace ruvo::gpu {

namespace {

namespace scene = ::ruvo::internal::scene;
namespace stroke = ::ruvo::internal::stroke;
using ::ruvo::internal::fatal::Fatal;

constexpr float kInf = std::numeric_limits<float>::infinity();
// A path record is a 4-byte little-endian contour number followed by one encoded scene command.
constexpr int kSegmentBytes = 4 + scene::CommandSize;

void putF32(uint8_t* p, float v) { base::StoreLE32(p, std::bit_cast<uint32_t>(v)); }
float getF32(const uint8_t* p) { return std::bit_cast<float>(base::LoadLE32(p)); }

}  // namespace

// Copies only the scale and shear terms. The translation is left out, so two transforms that
// differ in it alone leave the key the same.
void opKey::SetTransform(const Affine2D& t) {
  auto e = t.Elems();
  sx = e.sx;
  hx = e.hx;
  hy = e.hy;
  sy = e.sy;
}

// Starts from the hash of the base key and folds in the other fields one at a time. Each step
// depends on the hash so far, so swapping the values of two fields, say sx and hx, normally
// changes the result.
size_t opKeyHash::operator()(const opKey& k) const noexcept {
  size_t h = iops::KeyHash{}(k.Key);
  auto mix = [&h](uint64_t v) {
    h ^= static_cast<size_t>((v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2)));
  };
  mix(k.outline);
  mix(k.snap);
  mix(k.path);
  for (float f : {k.strokeWidth, k.sx, k.hx, k.sy, k.hy, k.fx, k.fy}) mix(std::bit_cast<uint32_t>(f));
  return h;
}

// ---- encoding -------------------------------------------------------------------

void encodeQuadTo(std::span<uint8_t> data, uint32_t meta, f32::Point from, f32::Point ctrl, f32::Point to) {
  if (data.size() < size_t(kCurveBytes)) {
    Fatal(fmt::format("runtime error: slice bounds out of range [:{}] with capacity {}", kCurveBytes,
                      data.size()));
  }
  uint8_t* v = data.data();
  // The contour number borrows the slot of the maximum y: fillMaxY reads it to find the runs, then
  // overwrites it.
  base::StoreLE32(v + 4, meta);
  putF32(v + 8, from.X);
  putF32(v + 12, from.Y);
  putF32(v + 16, ctrl.X);
  putF32(v + 20, ctrl.Y);
  putF32(v + 24, to.X);
  putF32(v + 28, to.Y);
  // The first vertex is complete but for its corner value, so it is copied before the corners are
  // written; the four then differ in their first float alone.
  for (int i = 1; i < 4; i++) std::memcpy(v + i * vertStride, v, vertStride);
  const float corners[4] = {0.5f, 0.75f, 0.0f, 0.25f};
  for (int i = 0; i < 4; i++) putF32(v + i * vertStride, corners[i]);
}

void quadSplitter::encodeQuadTo(f32::Point from, f32::Point ctrl, f32::Point to) {
  auto& vc = d->vertCache;
  size_t at = vc.size();
  // Growing the cache may move its storage, so the span is taken after the resize and from an
  // offset, not from an earlier pointer.
  vc.resize(at + kCurveBytes);
  gpu::encodeQuadTo(std::span<uint8_t>(vc).subspan(at), contour, from, ctrl, to);
}

void quadSplitter::splitAndEncode(const stroke::QuadSegment& quad) {
  f32::Point from = quad.From, ctrl = quad.Ctrl, to = quad.To;
  FRectangle cb{{std::min(from.X, to.X), std::min(from.Y, to.Y)},
                {std::max(from.X, to.X), std::max(from.Y, to.Y)}};
  f32::Point d1 = ctrl - from, d2 = to - ctrl;
  float dx = d1.X - d2.X;
  // The x derivative runs linearly from d1.X to d2.X, so it crosses zero inside the curve only if
  // the two have opposite signs; that is what these comparisons test. With x going 0, 2, 0, d1.X
  // is 2, d2.X is -2 and dx is 4, so t is 0.5 and the halves meet at x = 1. A curve with d1.X = 0
  // is monotonic already.
  if ((d1.X > 0 && dx > d1.X) || (d1.X < 0 && d1.X > dx)) {
    float t = d1.X / dx;
    f32::Point c0 = from * (1 - t) + ctrl * t;
    f32::Point c1 = ctrl * (1 - t) + to * t;
    f32::Point mid = c0 * (1 - t) + c1 * t;
    encodeQuadTo(from, c0, mid);
    encodeQuadTo(mid, c1, to);
    cb.Min.X = std::min(cb.Min.X, mid.X);
    cb.Max.X = std::max(cb.Max.X, mid.X);
  } else {
    encodeQuadTo(from, ctrl, to);
  }
  float dy = d1.Y - d2.Y;
  if ((d1.Y > 0 && dy > d1.Y) || (d1.Y < 0 && d1.Y > dy)) {
    float t = d1.Y / dy;
    // A turn in y needs no split, but the end points alone would understate the box. With y going
    // 0, 2, 0 the curve peaks at t = 0.5 with y = 1, well short of its control point.
    float y = from.Y * (1 - t) * (1 - t) + ctrl.Y * 2 * (1 - t) * t + to.Y * t * t;
    cb.Min.Y = std::min(cb.Min.Y, y);
    cb.Max.Y = std::max(cb.Max.Y, y);
  }
  bounds.Min = {std::min(bounds.Min.X, cb.Min.X), std::min(bounds.Min.Y, cb.Min.Y)};
  bounds.Max = {std::max(bounds.Max.X, cb.Max.X), std::max(bounds.Max.Y, cb.Max.Y)};
}

void decodeToOutlineQuads(quadSplitter& qs, const Affine2D& tr, std::span<const uint8_t> pathData) {
  auto emit = [&](f32::Point from, f32::Point ctrl, f32::Point to) {
    // The transform comes before the split: a curve monotonic in path space need not stay so once
    // rotated or sheared.
    qs.splitAndEncode(stroke::QuadSegment{from, ctrl, to}.Transform(tr));
  };
  // A tail shorter than one record is ignored.
  while (pathData.size() >= size_t(kSegmentBytes)) {
    qs.contour = base::LoadLE32(pathData.data());
    scene::Command cmd = scene::DecodeCommand(pathData.data() + 4);
    switch (cmd.Op()) {
      case scene::OpLine: {
        auto l = scene::DecodeLine(cmd);
        // With the control point at the midpoint both derivatives are equal, so a line passes
        // through splitAndEncode as one curve.
        emit(l.from, (l.from + l.to) * 0.5f, l.to);
        break;
      }
      case scene::OpGap: {
        auto l = scene::DecodeGap(cmd);
        emit(l.from, (l.from + l.to) * 0.5f, l.to);
        break;
      }
      case scene::OpQuad: {
        auto q = scene::DecodeQuad(cmd);
        emit(q.from, q.ctrl, q.to);
        break;
      }
      case scene::OpCubic: {
        auto c = scene::DecodeCubic(cmd);
        for (const auto& q : stroke::SplitCubic(c.from, c.ctrl0, c.ctrl1, c.to, qs.scratch)) {
          emit(q.From, q.Ctrl, q.To);
        }
        break;
      }
      default:
        Fatal("unsupported scene command");
    }
    pathData = pathData.subspan(kSegmentBytes);
  }
}

snapAxis::snapAxis(std::span<const float> edges, float s, float o)
    : from_(edges.begin(), edges.end()), s_(s), o_(o) {
  to_.reserve(from_.size());
  for (float e : from_) {
    float d = std::floor(s * e + o + 0.5f);
    // Distinct edges stay at least one pixel apart, in the direction of the scale. With s = 1 and
    // o = 0, edges 0, 0.4 and 1 round to 0, 0 and 1 but are stored as 0, 1 and 2. This relies on
    // edges in ascending order without repeats, as pathEdges leaves them.
    if (!to_.empty()) d = s > 0 ? std::max(d, to_.back() + 1) : std::min(d, to_.back() - 1);
    to_.push_back(d);
  }
}

// Interpolates between the two neighbouring snapped edges; beyond the outermost ones it keeps the
// plain scale, shifted to meet the snapped edge. Edges 0 and 10 at s = 1.25, o = 0 snap to 0 and
// 13, so 5 maps to 6.5 and 12 to 15.5. An edge maps exactly to its snapped value.
float snapAxis::map(float v) const {
  if (from_.empty()) return s_ * v + o_;
  const auto it = std::upper_bound(from_.begin(), from_.end(), v);
  const size_t i = size_t(it - from_.begin());
  if (i == 0) return to_.front() + s_ * (v - from_.front());
  if (i == from_.size()) return to_.back() + s_ * (v - from_.back());
  const float t = (v - from_[i - 1]) / (from_[i] - from_[i - 1]);
  return to_[i - 1] + t * (to_[i] - to_[i - 1]);
}

namespace {

template <typename F>
void eachSegment(std::span<const uint8_t> pathData, F f) {
  for (; pathData.size() >= size_t(kSegmentBytes); pathData = pathData.subspan(kSegmentBytes)) {
    f(pathData.data(), scene::DecodeCommand(pathData.data() + 4));
  }
}

void sortUnique(std::vector<float>* v) {
  std::sort(v->begin(), v->end());
  v->erase(std::unique(v->begin(), v->end()), v->end());
}

}  // namespace

void pathEdges(std::span<const uint8_t> pathData, std::vector<float>* xs, std::vector<float>* ys) {
  xs->clear();
  ys->clear();
  eachSegment(pathData, [&](const uint8_t*, const scene::Command& cmd) {
    scene::LineArgs l;
    if (cmd.Op() == scene::OpLine) {
      l = scene::DecodeLine(cmd);
    } else if (cmd.Op() == scene::OpGap) {
      l = scene::DecodeGap(cmd);
    } else {
      return;
    }
    // Only lines exactly parallel to an axis give an edge: a vertical one its x, a horizontal one
    // its y. Curves give none.
    if (l.from.X == l.to.X) xs->push_back(l.from.X);
    if (l.from.Y == l.to.Y) ys->push_back(l.from.Y);
  });
  sortUnique(xs);
  sortUnique(ys);
}

// Maps every point, control points included, one axis at a time, so axis-parallel lines stay
// parallel and the records keep their number and order. `out` is cleared first and may reallocate,
// so it must not be the storage behind pathData.
void snapPath(std::span<const uint8_t> pathData, const snapAxis& x, const snapAxis& y,
              std::vector<uint8_t>* out) {
  out->clear();
  auto m = [&](f32::Point p) { return f32::Point{x.map(p.X), y.map(p.Y)}; };
  eachSegment(pathData, [&](const uint8_t* seg, const scene::Command& cmd) {
    scene::Command c;
    switch (cmd.Op()) {
      case scene::OpLine: {
        auto l = scene::DecodeLine(cmd);
        c = scene::Line(m(l.from), m(l.to));
        break;
      }
      case scene::OpGap: {
        auto l = scene::DecodeGap(cmd);
        c = scene::Gap(m(l.from), m(l.to));
        break;
      }
      case scene::OpQuad: {
        auto q = scene::DecodeQuad(cmd);
        c = scene::Quad(m(q.from), m(q.ctrl), m(q.to));
        break;
      }
      case scene::OpCubic: {
        auto q = scene::DecodeCubic(cmd);
        c = scene::Cubic(m(q.from), m(q.ctrl0), m(q.ctrl1), m(q.to));
        break;
      }
      default:
        Fatal("unsupported scene command");
    }
    const size_t at = out->size();
    out->resize(at + size_t(kSegmentBytes));
    std::memcpy(out->data() + at, seg, 4);  // the contour
    scene::EncodeCommand(out->data() + at + 4, c);
  });
}

// Works on runs of neighbouring curves with the same contour number, and must see each curve once,
// since it replaces that number with a float.
void fillMaxY(std::span<uint8_t> verts) {
  const size_t n = verts.size() / kCurveBytes;
  size_t i = 0;
  while (i < n) {
    uint32_t contour = base::LoadLE32(&verts[i * kCurveBytes + 4]);
    size_t j = i;
    float maxy = -kInf;
    for (; j < n && base::LoadLE32(&verts[j * kCurveBytes + 4]) == contour; j++) {
      const uint8_t* v = &verts[j * kCurveBytes];
      // Control points count too, so the result is a bound and not the exact maximum: y going 0,
      // 9, 0 peaks at 4.5 but gives 9.
      maxy = std::max({maxy, getF32(v + 12), getF32(v + 20), getF32(v + 28)});
    }
    for (size_t k = i * 4; k < j * 4; k++) putF32(&verts[k * vertStride + 4], maxy);
    i = j;
  }
}

std::pair<byteRange, FRectangle> drawOps::buildVerts(std::span<const uint8_t> pathData, const Affine2D& tr,
                                                     bool outline, float strokeWidth) {
  qs.bounds = {{kInf, kInf}, {-kInf, -kInf}};
  const size_t start = vertCache.size();
  // A stroke takes precedence over an outline. With neither, the range is empty and the bounds
  // stay inverted.
  if (strokeWidth > 0) {
    auto quads = stroke::StrokePathCommands({strokeWidth}, pathData);
    for (const auto& q : quads) {
      qs.contour = q.Contour;
      qs.splitAndEncode(q.Quad.Transform(tr));
    }
  } else if (outline) {
    decodeToOutlineQuads(qs, tr, pathData);
  }
  // Limited to the vertices added by this call; earlier ones already hold a maximum y in place of
  // their contour.
  fillMaxY(std::span<uint8_t>(vertCache).subspan(start));
  return {byteRange{&vertCache, start, vertCache.size() - start, {}}, qs.bounds};
}

// ---- GPU buffers and the cache --------------------------------------------------

ownedPath buildPath(driver::Device* ctx, std::span<const uint8_t> verts) {
  auto buf = ctx->NewImmutableBuffer(driver::BufferBindingVertices, verts);
  if (!buf) Fatal(buf.error().message());
  // ncurves counts vertices, four to a curve; stencilPath divides it again.
  return {int64_t(verts.size() / vertStride), ownedBuffer(buf->release())};
}

void releaseBuffer::operator()(driver::Buffer* b) const {
  b->Release();
  delete b;
}

// A hit also marks the entry as used, which carries it through the next frame(). The buffer
// pointer in the copy is not owned and lasts only until the slot is dropped or refilled.
bool opCache::get(const opKey& key, opCacheValue* out) {
  auto it = index.find(key);
  if (it == index.end()) return false;
  auto& s = cache[size_t(it->second - 1)];
  s.v.keep = true;
  *out = s.v;
  return true;
}

void opCache::put(const opKey& key, Rectangle bounds, ownedPath path) {
  auto fill = [&](slot& s) {
    // The move releases any buffer the slot held, and must precede reading the new pointer from
    // s.buf.
    s.buf = std::move(path.buf);
    s.v = {{path.ncurves, s.buf.get()}, bounds, key, true};
  };
  auto it = index.find(key);
  if (it != index.end()) {
    fill(cache[size_t(it->second - 1)]);
    return;
  }
  int i;
  if (!freelist.empty()) {
    i = freelist.back();
    freelist.pop_back();
  } else {
    i = int(cache.size());
    cache.emplace_back();
  }
  fill(cache[size_t(i)]);
  // The index holds slot numbers plus one, so a stored entry is never 0.
  index[key] = i + 1;
}

// The key stays in the slot, because frame() still needs it to remove the index entry.
void opCache::drop(slot& s) {
  s.buf.reset();
  s.v.data = {};
}

void opCache::frame() {
  // The sweep lists every unused slot again, including those free before; without clearing, one
  // slot could be handed to two keys.
  freelist.clear();
  for (size_t i = 0; i < cache.size(); i++) {
    auto& s = cache[i];
    bool kept = s.v.keep;
    s.v.keep = false;
    if (kept) continue;
    drop(s);
    // A freed slot still names the key it last held; that key may live in
    // another slot by now, which must stay reachable.
    auto it = index.find(s.v.key);
    if (it != index.end() && it->second == int(i) + 1) index.erase(it);
    freelist.push_back(int(i));
  }
}

void opCache::release() {
  for (auto& s : cache) drop(s);
  index.clear();
  freelist.clear();
  cache.clear();
}

void drawOps::buildPaths(driver::Device* ctx) {
  for (pathOp* p : pathOps) {
    opCacheValue v;
    // An entry stored with bounds alone counts as a miss here and gets its buffer now. Ops that
    // share a key upload once, as the later ones find the first one's entry.
    if (!pathCache.get(p->pathKey, &v) || v.data.data == nullptr) {
      pathCache.put(p->pathKey, p->bounds, buildPath(ctx, p->pathVerts.bytes()));
    }
    p->pathVerts = {};
  }
}

}  // namespace ruvo::gpu
