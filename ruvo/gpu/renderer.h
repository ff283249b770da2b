// The renderer's own records, shared by its source files and their tests:
// the op walk (drawOps), path vertices and the path cache, stencil masks and
// covering (pather), atlas packing and framebuffer sets, materials, the
// texture cache and the blitter. Not part of the toolkit's surface.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "ruvo/f32/f32.h"
#include "ruvo/gpu/gpu.h"
#include "ruvo/gpu/internal/driver/driver.h"
#include "ruvo/image/image.h"
#include "ruvo/internal/f32/f32.h"
#include "ruvo/internal/ops/ops.h"
#include "ruvo/internal/stroke/stroke.h"

namespace ruvo::gpu {

namespace driver = ::ruvo::gpu::internal::driver;
namespace iops = ::ruvo::internal::ops;
using f32::Affine2D;
using image::Point;
using image::Rectangle;
using FRectangle = ::ruvo::internal::f32::Rectangle;

// Painted triangles carry their own colours; they have no colour pipelines
// of their own and are never covered.
enum materialType : uint8_t {
  materialColor = 0,
  materialLinearGradient = 1,
  materialTexture = 2,
  materialTriangles = 3
};
enum clipType : uint8_t { clipTypeNone = 0, clipTypePath = 1, clipTypeIntersection = 2 };
enum : uint8_t { filterLinear = 0, filterNearest = 1 };

// Largest atlas page on either axis, whatever the device allows.
inline constexpr int kMaxPageSize = 8192;
// Bytes per path vertex, and per curve (four vertices).
inline constexpr int vertStride = 32;
inline constexpr int kCurveBytes = 4 * vertStride;
// Curves per stencil draw: the shared index buffer covers this many.
inline constexpr int pathBatchSize = 10000;

using color4 = std::array<float, 4>;

// A corner of a painted triangle as drawn: frame pixels, a linear,
// premultiplied colour and its edge distance and half-width (see
// paint::Vertex).
struct triangleVertex {
  float pos[2];
  float color[4];
  float edge[2];
};

// Linear premultiplied form of an 8-bit sRGB colour.
color4 linearPremul(image::NRGBA c);

// The coverage curve of text: a mask value m becomes
// m + m(1 - m)(c[0] + c[1] m), clamped to 0..1; zero leaves it as it is.
using coverageCurve = std::array<float, 2>;
// The curve for glyphs in a colour (linear, premultiplied), chosen by its
// luminance (see material.cpp).
coverageCurve textCoverageCurve(const color4& c);

struct placement {
  int Idx = 0;
  Point Pos;
  bool operator==(const placement&) const = default;
};

// The path cache key: the geometry's op and the linear part of its transform.
struct opKey {
  bool outline = false;
  float strokeWidth = 0;
  float sx = 0, hx = 0, sy = 0, hy = 0;
  // A path's vertices also depend on the transform's fraction of a pixel
  // (whole pixels are added at draw time).
  bool snap = false;
  float fx = 0, fy = 0;
  // A path is known by its bytes (hashed), so that the same path recorded
  // again in the next frame's list finds its vertices; other ops by their
  // place in the list.
  uint64_t path = 0;
  iops::Key Key;

  void SetTransform(const Affine2D& t);
  bool operator==(const opKey&) const = default;
};
struct opKeyHash {
  size_t operator()(const opKey& k) const noexcept;
};

// Bytes that are either a range of the frame's vertex buffer (which may move
// as it grows, so it is resolved at use) or a view into the op list.
struct byteRange {
  const std::vector<uint8_t>* buf = nullptr;
  size_t off = 0, len = 0;
  std::span<const uint8_t> ext;

  std::span<const uint8_t> bytes() const {
    return buf != nullptr ? std::span<const uint8_t>(buf->data() + off, len) : ext;
  }
  bool empty() const { return buf != nullptr ? len == 0 : ext.empty(); }
};

struct imageOpData {
  const image::RGBA* src = nullptr;
  // The image's identity: its handle's ID, unique for the process's life; 0
  // for a handle of another kind, which names the image for one frame only.
  uint64_t handle = 0;
  uint8_t filter = filterLinear;
};

struct material {
  uint8_t material = materialColor;
  bool opaque = false;
  color4 color{}, color1{}, color2{};
  float opacity = 1;
  imageOpData data;
  driver::Texture* tex = nullptr;
  Affine2D uvTrans;
  // Applied to the clip mask when the op is covered; set for text only.
  coverageCurve curve{};
  // Painted triangles: their vertices in the frame's triangle vertices, and
  // whether they are cut to a part of their clip, which the device is then
  // told to rasterise alone (drawn whole, the scissor would save nothing).
  size_t firstVertex = 0, vertices = 0;
  bool cut = false;
};

// One clip record: a rectangle clip or a clip path.
struct pathOp {
  Point off;
  bool rect = false;
  Rectangle clip;
  Rectangle bounds;
  Rectangle intersect;
  opKey pathKey;
  bool path = false;
  byteRange pathVerts;
  pathOp* parent = nullptr;
  placement place;
  // It or a clip it lies in is glyph outlines.
  bool glyphs = false;
  // What the mask depends on: its geometry, place and the clips it lies in.
  uint64_t sig = 0;
  // Its geometry alone (path bytes, transform, stroke), for the mask cache.
  uint64_t geometry = 0;
  // Its mask is not in the mask cache's pages yet: the frame stencils it.
  bool stencil = false;
};

struct imageOp {
  pathOp* path = nullptr;
  Rectangle clip;
  gpu::material material;
  uint8_t clipType = clipTypeNone;
  placement place;
  int layerOps = 0;
};

struct opacityLayer {
  float opacity = 1;
  int parent = -1;
  int depth = 0;
  int opStart = 0, opEnd = 0;
  Rectangle clip;
  placement place;
};

struct drawState {
  Affine2D t;
  pathOp* cpath = nullptr;
  uint8_t matType = materialColor;
  imageOpData image;
  image::NRGBA color{0, 0, 0, 255};
  f32::Point stop1, stop2;
  image::NRGBA color1, color2;

  // The material of a paint with integer bounds `rect`, offset `off`,
  // partial transform `partTrans` and final clip `clip`.
  gpu::material materialFor(Rectangle rect, Point off, const Affine2D& partTrans, Rectangle clip) const;
};

struct quadsOp {
  opKey key;
  byteRange aux;
};

// The side of the square cells of the output that a draw of painted
// triangles is told in, pixels.
inline constexpr int kDamageCell = 32;

// What a draw of painted triangles puts in one cell of the output: a hash of
// the triangles that reach into the cell, in their order, and of the part of
// the cell the draw's clip leaves; and the pixels they can touch there.
struct cellSig {
  uint64_t sig = 0;
  int32_t cell = 0;  // row-major over the output, kDamageCell pixels a side
  Rectangle bounds;
  bool operator==(const cellSig&) const = default;
};

// One draw of a frame as damage tracking sees it: its pixel bounds and a hash
// of everything its pixels depend on (material, masks, the opacity layers it
// lies in). Two draws with equal records put the same pixels. A draw of
// painted triangles outside opacity layers is also told cell by cell, its
// cells [cellFirst, cellFirst + cellCount) of the frame's cellSig records in
// cell order, so that a long mesh changed in a few places (a trail that grows
// at one end and shrinks at the other) damages those places alone.
struct drawSig {
  uint64_t sig = 0;
  Rectangle bounds;
  uint32_t cellFirst = 0, cellCount = 0;
  // Where the cells are kept is not part of what the draw puts.
  bool operator==(const drawSig& o) const { return sig == o.sig && bounds == o.bounds; }
};

// The area where two frames' draws may put different pixels: the bounds of
// every draw of either frame outside a common subsequence of the two. A pixel
// outside it is covered by the same draws in the same order in both.
Rectangle damage(std::span<const drawSig> prev, std::span<const drawSig> next);
// The same area as the bounds of each such draw, in `out`.
void damageRects(std::span<const drawSig> prev, std::span<const drawSig> next, std::vector<Rectangle>* out);
// The same, where a draw told cell by cell that has no equal in the other
// frame is paired, if it can be, with one of the other frame's in the same
// place of the sequence: then only the cells where the two differ count,
// each by the bounds of what either puts there. `prevCells` and `nextCells`
// hold the frames' cell records.
void damageRects(std::span<const drawSig> prev, std::span<const cellSig> prevCells, std::span<const drawSig> next,
                 std::span<const cellSig> nextCells, std::vector<Rectangle>* out);
// At most `most` rectangles covering all of `rs`, none overlapping another:
// overlapping ones are joined, then the pairs whose union adds least.
std::vector<Rectangle> mergeRects(std::span<const Rectangle> rs, size_t most);
// Rectangles a frame redraws at most; more are joined.
inline constexpr size_t kMaxDamageRects = 16;

// ---- path vertices and the path cache ---------------------------------------

// A path's vertices on the GPU, as the stenciler reads them: a view of a
// buffer that the path cache owns.
struct pathData {
  int64_t ncurves = 0;  // vertex count
  driver::Buffer* data = nullptr;
};

// Releases a driver buffer before freeing its record.
struct releaseBuffer {
  void operator()(driver::Buffer* b) const;
};
using ownedBuffer = std::unique_ptr<driver::Buffer, releaseBuffer>;

// A path's vertex buffer while it has no other owner than this.
struct ownedPath {
  int64_t ncurves = 0;
  ownedBuffer buf;

  pathData view() const { return {ncurves, buf.get()}; }
};

struct opCacheValue {
  pathData data;  // a view of the cache's buffer, valid until the entry goes
  Rectangle bounds;
  opKey key;
  bool keep = false;
};

class opCache {
 public:
  // A copy of the entry, marked kept for this frame.
  bool get(const opKey& key, opCacheValue* out);
  // Stores `bounds` and `path` under `key`; the cache then owns the path's
  // buffer, and one that `key` held before is released.
  void put(const opKey& key, Rectangle bounds, ownedPath path = {});
  // End of frame: entries nobody asked for are freed.
  void frame();
  void release();
  size_t size() const { return index.size(); }

 private:
  struct slot {
    opCacheValue v;
    ownedBuffer buf;  // what v.data views
  };
  void drop(slot& s);

  std::unordered_map<opKey, int, opKeyHash> index;  // slot + 1
  std::vector<int> freelist;
  std::vector<slot> cache;
};

struct drawOps;

struct quadSplitter {
  FRectangle bounds;
  uint32_t contour = 0;
  drawOps* d = nullptr;
  std::vector<::ruvo::internal::stroke::QuadSegment> scratch;

  void encodeQuadTo(f32::Point from, f32::Point ctrl, f32::Point to);
  void splitAndEncode(const ::ruvo::internal::stroke::QuadSegment& quad);
};

void encodeQuadTo(std::span<uint8_t> data, uint32_t meta, f32::Point from, f32::Point ctrl, f32::Point to);
void decodeToOutlineQuads(quadSplitter& qs, const Affine2D& tr, std::span<const uint8_t> pathData);
void fillMaxY(std::span<uint8_t> verts);
ownedPath buildPath(driver::Device* ctx, std::span<const uint8_t> verts);

// ---- the op walk -------------------------------------------------------------

struct transformSplit {
  Affine2D trans;
  Point off;
};
transformSplit transformOffset(const Affine2D& t);

// One axis of an axis-aligned transform (scale s, offset o) that puts the
// given edges on whole pixels: each edge goes to its nearest pixel boundary,
// every edge at least a pixel past the one before it (so a thin border or
// line never vanishes), points between two edges move in proportion and
// points beyond the outer edges keep their distance at the scale.
class snapAxis {
 public:
  // `edges` ascending and distinct.
  snapAxis(std::span<const float> edges, float s, float o);
  float map(float v) const;

 private:
  std::vector<float> from_, to_;
  float s_, o_;
};

// The path's segments with every point mapped through the two axes, for a
// fill drawn without a further transform.
void snapPath(std::span<const uint8_t> pathData, const snapAxis& x, const snapAxis& y,
              std::vector<uint8_t>* out);
// The distinct X coordinates of the path's vertical straight edges and the Y
// coordinates of its horizontal ones, ascending.
void pathEdges(std::span<const uint8_t> pathData, std::vector<float>* xs, std::vector<float>* ys);

struct drawOps {
  drawOps();
  drawOps(const drawOps&) = delete;
  drawOps& operator=(const drawOps&) = delete;

  void reset(Point viewport);
  void collect(const iops::Ops* ops);
  // Appends the vertices of one path to vertCache; returns them and their bounds.
  std::pair<byteRange, FRectangle> buildVerts(std::span<const uint8_t> pathData, const Affine2D& tr,
                                              bool outline, float strokeWidth);
  void buildPaths(driver::Device* ctx);

  struct rectBounds {
    byteRange aux;
    Rectangle bnd;
    Affine2D ptr;
  };
  rectBounds boundsForTransformedRect(Rectangle r, const Affine2D& tr);
  void addClipPath(drawState& state, byteRange aux, const opKey& key, Rectangle bounds, Point off,
                   uint64_t content);
  pathOp* newPathOp();
  // Leaves only the parts of the frame's draws inside `r`, after a draw of
  // the clear colour over `r` when the frame clears: the frame then draws `r`
  // over the last frame's pixels.
  void clipTo(Rectangle r);
  // The same for several rectangles that do not overlap, each drawn with the
  // draws that lie in it; a frame with opacity layers draws their bounds.
  void clipTo(std::span<const Rectangle> rs);
  // A draw of the clear colour over `r`.
  imageOp clearOp(Rectangle r) const;
  // The last draw that sets every pixel of `r` to a colour of its own (an
  // opaque colour through a rectangle clip that holds `r`): it hides the
  // clear and every draw before it there. Without opacity layers only.
  std::optional<size_t> hidingDraw(Rectangle r) const;
  // Appends the part of draw `i` inside `r` to `out`, if there is one. The
  // part of painted triangles draws those that reach into `r`, copied to the
  // end of triangleVerts in their order: a frame that redraws a few places
  // of a long mesh sends the GPU their triangles, not the whole mesh for each.
  bool cutTo(size_t i, Rectangle r, std::vector<imageOp>* out);

  iops::Reader reader;
  std::vector<Affine2D> states;
  std::vector<Affine2D> transStack;
  std::vector<opacityLayer> layers;
  std::vector<int> opacityStack;
  std::vector<uint8_t> vertCache;
  // The painted triangles of the frame, in frame pixels.
  std::vector<triangleVertex> triangleVerts;
  Point viewport;
  bool clear = false;
  color4 clearColor{};
  std::vector<imageOp> imageOps;
  std::vector<pathOp*> pathOps;
  // Records keep their addresses for the frame: a deque never moves its
  // elements when it grows at the end; pathOpUsed counts this frame's.
  std::deque<pathOp> pathOpCache;
  size_t pathOpUsed = 0;
  quadSplitter qs;
  opCache pathCache;
  std::vector<uint8_t> snapped;
  std::vector<float> edgesX, edgesY;

  // In step with imageOps: each draw's record for damage tracking, and what
  // its material is made of, to make it again for a smaller clip.
  struct paintRecord {
    drawState state;
    Rectangle bnd;
    Point off;
    Affine2D ptr;
    bool glyphs = false;
    int layer = -1;  // the innermost opacity layer
  };
  std::vector<drawSig> sigs;
  std::vector<cellSig> cells;  // the cells of the draws in sigs
  // The last frame's records, where its output is of this frame's size:
  // a mesh drawn again unchanged takes its cells from there rather than
  // hashing its triangles again.
  std::span<const drawSig> lastSigs;
  std::span<const cellSig> lastCells;
  std::unordered_map<uint64_t, size_t> lastCellsBySig;
  bool lastCellsIndexed = false;
  std::vector<paintRecord> paints;
  // Counts images named for one frame only, so their draws never match.
  uint64_t unnamedImages = 0;

 private:
  void walk(const iops::Ops* ops);
  void paint(drawState& state, const iops::EncodedOp& op);
  void clipOp(drawState& state, quadsOp& quads, const iops::EncodedOp& op);
  void triangles(drawState& state, std::span<const uint8_t> verts);
  static material paintMaterial(const paintRecord& p, Rectangle clip);
  // Appends the cell records of the painted triangles [first, first + n)
  // of triangleVerts, clipped to `clip`; how many, or none when one record
  // for the whole draw does as well or the triangles reach too many cells.
  uint32_t triangleCells(size_t first, size_t n, Rectangle clip);
  std::vector<uint64_t> cellHashes;
  std::vector<Rectangle> cellBounds;
  // Folds each opacity layer's draws into the records of the draws in it.
  void layerSigs();
};

// Unions every image op's clip into its clip records.
void expandPathOp(pathOp* p, Rectangle clip);

// ---- atlases and framebuffers -----------------------------------------------

struct packer {
  Point maxDims;
  std::vector<Rectangle> spaces;
  std::vector<Point> sizes;
  Point pos;

  void clear();
  void newPage();
  bool add(Point s, placement* out);
  bool tryAdd(Point s, placement* out);
};

// A stencil mask is known by its geometry, where it lies and the area it
// covers; the same key gives the same coverage, so a mask is stencilled once
// and reused while it stays in its page.
struct maskKey {
  uint64_t geometry = 0;
  Point off;
  Rectangle rect;
  bool operator==(const maskKey&) const = default;
};
struct maskKeyHash {
  size_t operator()(const maskKey& k) const noexcept;
};

// Packs rectangles of many heights, arriving in any order, on shelves: each
// shelf holds one class of heights (a quarter apart at most), left to right.
struct shelfPacker {
  Point pageSize;
  int pages = 0;

  void clear();
  // Room in the first `maxPages` pages.
  bool add(Point s, int maxPages, placement* out);

 private:
  struct shelf {
    int page = 0, y = 0, h = 0, x = 0;
  };
  std::vector<shelf> shelves_;
  std::vector<int> top_;  // a page's first row below its shelves
};

// Stencil masks kept across frames. New masks take free space of the pages
// (which holds zeros since the page was last cleared); when the pages are
// full, every mask is dropped and the frame's are packed anew; the pages it
// may then use are twice what that frame needed, so that a frame that needs
// many masks does not start over every time.
struct maskCache {
  shelfPacker packer;
  int budget = 0;  // pages
  // Pages to clear before the first mask goes into them.
  std::vector<bool> fresh;
  std::unordered_map<maskKey, placement, maskKeyHash> masks;
  // Frames that dropped every mask, for tests.
  int resets = 0;

  void reset(Point pageSize);
};

// Pages the mask cache may use at least before it starts over.
inline constexpr int kMaskPages = 2;
// The least side of a mask page, so that a small window's masks of many
// frames fit.
inline constexpr int kMinMaskPage = 1024;

struct FBO {
  Point size;
  std::unique_ptr<driver::Texture> tex;
};

struct fboSet {
  std::vector<FBO> fbos;

  void resize(driver::Device* ctx, driver::TextureFormat format, const std::vector<Point>& sizes);
  void deleteFrom(driver::Device* ctx, size_t idx);
};

// ---- pipelines and uniforms -------------------------------------------------

struct uniformBuffer {
  std::unique_ptr<driver::Buffer> buf;
  std::span<const uint8_t> ptr;

  void Release();
};

struct pipeline {
  std::unique_ptr<driver::Pipeline> pipeline;
  std::unique_ptr<uniformBuffer> uniforms;

  void UploadUniforms(driver::Device* ctx);
  void Release();
};

template <typename T>
std::span<const uint8_t> recordBytes(const T& rec) {
  return {reinterpret_cast<const uint8_t*>(&rec), sizeof(T)};
}
std::unique_ptr<uniformBuffer> newUniformBuffer(driver::Device* ctx, std::span<const uint8_t> record);

struct blitUniforms {
  float transform[4];
  float uvTransformR1[4];
  float uvTransformR2[4];
  float opacity;
  float fbo;
  float pad[2];
};
struct blitColUniforms {
  blitUniforms blit;
  uint8_t pad[48];
  float color[4];
};
struct blitLinearGradientUniforms {
  blitUniforms blit;
  uint8_t pad[32];
  float color1[4];
  float color2[4];
};
struct blitTexUniforms {
  blitUniforms blit;
};
struct coverUniforms {
  float transform[4];
  float uvCoverTransform[4];
  float uvTransformR1[4];
  float uvTransformR2[4];
  float fbo;
};
// Every cover record has the mask's coverage curve at offset 80 (in the
// padding of the colour and gradient records).
struct coverCurveUniforms {
  float curve[2];
  float pad[2];
};
struct coverColUniforms {
  coverUniforms cover;
  uint8_t pad[12];
  coverCurveUniforms curve;
  uint8_t pad2[16];
  float color[4];
};
struct coverLinearGradientUniforms {
  coverUniforms cover;
  uint8_t pad[12];
  coverCurveUniforms curve;
  float color1[4];
  float color2[4];
};
struct coverTexUniforms {
  coverUniforms cover;
  uint8_t pad[12];
  coverCurveUniforms curve;
};
// A corner of one rectangle in a batch of single-colour covers: what the
// rectangle's own cover draw takes as uniforms, per vertex.
struct coverVertex {
  float pos[2];  // the corner of the unit quad, -1 or 1
  float transform[4];
  float uvCoverTransform[4];
  float color[4];
  float curve[2];
};
struct trianglesUniforms {
  float transform[4];
  float clipRect[4];
  float fbo;
  float pad[3];
};
struct coverBatchUniforms {
  float fbo;
  float pad[3];
};
struct stencilUniforms {
  float transform[4];
  float pathOffset[2];
  float pad[2];
};
struct intersectUniforms {
  float uvTransform[4];
  float subUVTransform[4];
};
static_assert(sizeof(blitUniforms) == 64 && sizeof(blitColUniforms) == 128 &&
              sizeof(blitLinearGradientUniforms) == 128 && sizeof(blitTexUniforms) == 64);
static_assert(sizeof(coverUniforms) == 68 && sizeof(coverColUniforms) == 128 &&
              sizeof(coverLinearGradientUniforms) == 128 && sizeof(coverTexUniforms) == 96);
static_assert(offsetof(coverColUniforms, curve) == 80 && offsetof(coverLinearGradientUniforms, curve) == 80 &&
              offsetof(coverTexUniforms, curve) == 80 && offsetof(coverColUniforms, color) == 112 &&
              offsetof(coverLinearGradientUniforms, color1) == 96);
static_assert(sizeof(stencilUniforms) == 32 && sizeof(intersectUniforms) == 32);
static_assert(sizeof(coverVertex) == 64 && offsetof(coverVertex, color) == 40 &&
              sizeof(coverBatchUniforms) == 16);
static_assert(sizeof(triangleVertex) == 32 && sizeof(trianglesUniforms) == 48);

using colorPipelines = std::array<std::array<pipeline, 3>, 2>;  // [isFBO][material]

// The three records of a program family, in material order.
struct colorRecords {
  std::array<std::span<const uint8_t>, 3> records;
};
base::Result<void> createColorPrograms(driver::Device* ctx, const driver::ShaderSources& vsSrc,
                                       const std::array<driver::ShaderSources, 3>& fsSrc,
                                       const colorRecords& recs, colorPipelines& out);

// The two pipelines ([isFBO]) of batched single-colour covers, reading
// coverVertex records; `record` holds their coverBatchUniforms.
void createCoverBatchPrograms(driver::Device* ctx, std::span<const uint8_t> record,
                              std::array<pipeline, 2>& out);

// Scale and offset that put the unit quad onto `r` in clip space.
struct clipTransform {
  f32::Point scale, offset;
};
clipTransform clipSpaceTransform(Rectangle r, Point viewport);

struct blitter {
  explicit blitter(driver::Device* ctx);
  void release();
  void blit(uint8_t kind, bool isFBO, const material& m, f32::Point scale, f32::Point offset);

  driver::Device* ctx;
  Point viewport;
  colorPipelines pipelines;
  blitColUniforms colUniforms{};
  blitTexUniforms texUniforms{};
  blitLinearGradientUniforms linearGradientUniforms{};
  std::unique_ptr<driver::Buffer> quadVerts;
};

struct stenciler {
  explicit stenciler(driver::Device* ctx);
  void release();
  void stencilPath(Rectangle bounds, Point offset, Point uv, const pathData& data);

  driver::Device* ctx;
  pipeline pipe;
  stencilUniforms uniforms{};
  pipeline ipipe;
  intersectUniforms iuniforms{};
  fboSet fbos;
  fboSet intersections;
  std::unique_ptr<driver::Buffer> indexBuf;
};

// Where a cover draw puts its rectangle (clip space) and reads its mask
// (page coordinates), as scale and offset of the unit quad.
struct coverPlace {
  f32::Point scale, off, coverScale, coverOff;
};

struct coverer {
  explicit coverer(driver::Device* ctx);
  void release();
  void cover(const material& m, bool isFBO, const coverPlace& at);
  // Adds a rectangle of colour `m` to the batch's vertices.
  void addToBatch(const material& m, const coverPlace& at);
  // Uploads the batch's vertices, as the whole buffer so that the device may
  // give it new storage instead of waiting for draws still reading the last.
  void uploadBatch();
  // Draws `quads` rectangles of the upload from rectangle `first`, blended
  // in their order, with `indices` (pathBatchSize rectangles at most each draw).
  void drawBatch(bool isFBO, size_t first, size_t quads, driver::Buffer* indices);

  driver::Device* ctx;
  colorPipelines pipelines;
  coverTexUniforms texUniforms{};
  coverColUniforms colUniforms{};
  coverLinearGradientUniforms linearGradientUniforms{};
  std::array<pipeline, 2> batchPipelines;  // [isFBO]
  coverBatchUniforms batchUniforms{};
  std::vector<coverVertex> batchVerts;
  ownedBuffer batchBuf;
  size_t batchBufSize = 0;  // bytes
};

// Draws the frame's painted triangles: all of them go up in one upload,
// then each op draws its own within its clip rectangle.
struct triangler {
  explicit triangler(driver::Device* ctx);
  void release();
  // Uploads the frame's vertices as the cover batch's go up: the whole
  // buffer, `verts` padded to its size.
  void upload(std::vector<triangleVertex>& verts);
  void draw(bool isFBO, const material& m, Rectangle clip, Point opOff, Point viewport);

  driver::Device* ctx;
  std::array<pipeline, 2> pipelines;  // [isFBO]
  trianglesUniforms uniforms{};
  ownedBuffer buf;
  size_t bufSize = 0;  // bytes
};

struct pather {
  explicit pather(driver::Device* ctx) : ctx(ctx), stenciler(ctx), coverer(ctx) {}
  void release();

  driver::Device* ctx;
  Point viewport;
  gpu::stenciler stenciler;
  gpu::coverer coverer;
};

// ---- the texture cache -------------------------------------------------------

struct resource {
  virtual ~resource() = default;
  virtual void release() = 0;
};

struct texture final : resource {
  const image::RGBA* src = nullptr;
  std::unique_ptr<driver::Texture> tex;
  void release() override;
};

// Images are keyed by their handle's ID, never by an address: a freed image's
// address may be reused by a new one while the old texture is still cached.
// Without an ID (handle 0) the pixels' address names the image, which holds
// only within a frame, so such entries never outlive it.
struct textureCacheKey {
  uint8_t filter = 0;
  uint64_t handle = 0;
  const image::RGBA* src = nullptr;  // only with handle 0
  bool operator==(const textureCacheKey&) const = default;
};
struct textureCacheKeyHash {
  size_t operator()(const textureCacheKey& k) const noexcept;
};

struct resourceCacheValue {
  bool used = false;
  std::unique_ptr<gpu::resource> resource;
};

struct textureCache {
  resource* get(const textureCacheKey& k);
  void put(const textureCacheKey& k, std::unique_ptr<resource> r);
  void frame();
  void release();

  std::unordered_map<textureCacheKey, resourceCacheValue, textureCacheKeyHash> res;
};

// ---- the drawing side ---------------------------------------------------------

struct renderer {
  explicit renderer(driver::Device* ctx);
  void release();

  void stencilClips(opCache& cache, std::vector<pathOp*>& ops);
  void packStencils(std::vector<pathOp*>& ops, Point viewport);
  void packIntersections(std::vector<imageOp>& ops);
  void prepareIntersections(std::vector<imageOp>& ops);
  void intersect(std::vector<imageOp>& ops);
  void intersectPath(pathOp* p, Rectangle clip);
  driver::Texture* texHandle(textureCache& cache, const imageOpData& data);
  void uploadImages(textureCache& cache, std::vector<imageOp>& ops);
  void prepareDrawOps(std::vector<imageOp>& ops);
  std::vector<opacityLayer> packLayers(std::vector<opacityLayer> layers);
  void drawLayers(std::vector<opacityLayer>& layers, std::vector<imageOp>& ops);
  void drawOps(bool isFBO, Point opOff, Point viewport, std::span<const imageOp> ops);
  // The mask page a covered op reads.
  const FBO& maskPage(const imageOp& img) const;
  coverPlace placeCover(const imageOp& img, Point opOff, Point viewport) const;

  driver::Device* ctx;
  gpu::blitter blitter;
  gpu::pather pather;
  gpu::triangler triangler;
  gpu::maskCache masks;
  gpu::packer intersections;
  gpu::packer layers;
  fboSet layerFBOs;
  // Runs of the op list drawn as one batch of covers: ops [first, end),
  // their rectangles from rectangle `quad` of the batch's vertices.
  struct coverRun {
    size_t first = 0, end = 0, quad = 0, quads = 0;
  };
  std::vector<coverRun> runs;
  // Off: every cover drawn alone (for tests that compare the two).
  bool batchCovers = true;
};

}  // namespace ruvo::gpu
