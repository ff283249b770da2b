#include "server/internal/streamer/streamer.h"

#include <lz4.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>

#include "base/log.h"
#include "server/internal/parallel/parallel.h"

namespace kavrin::streamer {

using protocol::FrameTile;

namespace {


uint8_t clampFPS(uint8_t fps) { return static_cast<uint8_t>(std::clamp<int>(fps, minFPS, maxFPS)); }

// Pixel of a 0..65535 coordinate across `size` pixels.
int scaleAbsoluteCoord(uint16_t v, int size) {
  if (size < 2) return 0;
  return static_cast<int>(static_cast<int64_t>(v) * (size - 1) / 65535);
}

bool gridsEqual(const std::vector<GridDim>& a, const std::vector<GridDim>& b) { return a == b; }

std::atomic<uint32_t>& gridIDs() {
  static std::atomic<uint32_t> ids{[] {
    std::random_device rd;
    const uint64_t r = (uint64_t(rd()) << 32) | rd();
    return static_cast<uint32_t>(r >> 32);
  }()};
  return ids;
}

constexpr int lz4DstCap = lz4Threshold;
constexpr int rawTileBytes = TileSize * TileSize * 4;

}  // namespace

// Reused working memory of one encoding task.
struct encodeScratch {
  std::vector<char> lz4State;
  std::vector<char> dst;
  std::vector<uint8_t> raw;
  tjhandle jpeg = nullptr;
  unsigned char* jpg = nullptr;  // tjAlloc'ed, large enough for any tile
  unsigned long jpgCap = 0;

  encodeScratch() : lz4State(LZ4_sizeofState()), dst(lz4DstCap), raw(rawTileBytes) {}
  ~encodeScratch() {
    if (jpeg != nullptr) tjDestroy(jpeg);
    if (jpg != nullptr) tjFree(jpg);
  }
  encodeScratch(const encodeScratch&) = delete;
  encodeScratch& operator=(const encodeScratch&) = delete;
};

namespace {

// Scratches shared by every streamer.
class scratchPool {
 public:
  std::unique_ptr<encodeScratch> get() {
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        auto s = std::move(free_.back());
        free_.pop_back();
        return s;
      }
    }
    return std::make_unique<encodeScratch>();
  }
  void put(std::unique_ptr<encodeScratch> s) {
    std::lock_guard lock(mu_);
    free_.push_back(std::move(s));
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<encodeScratch>> free_;
};

scratchPool& pool() {
  static scratchPool* p = new scratchPool;  // lives for the process; workers may outlast statics
  return *p;
}

void prefetchRow(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; i += 64) __builtin_prefetch(p + i);
}

// Copies the tile's rows into raw, tw * 4 bytes each, no padding.
std::span<const uint8_t> copyRaw(encodeScratch& s, const screen::Image& img, int px, int py, int tw, int th) {
  const size_t row = static_cast<size_t>(tw) * 4;
  const size_t n = row * static_cast<size_t>(th);
  if (s.raw.size() < n) s.raw.resize(n);
  const uint8_t* src = img.Pix.data() + static_cast<size_t>(py) * img.Stride + static_cast<size_t>(px) * 4;
  // The rows lie a stride apart, too short a run each for the hardware's
  // prefetcher to follow: the copy asks for the rows a few ahead itself.
  constexpr int kAhead = 8;
  for (int y = 0; y < std::min(kAhead, th); ++y) prefetchRow(src + static_cast<size_t>(y) * img.Stride, row);
  for (int y = 0; y < th; ++y) {
    if (y + kAhead < th) prefetchRow(src + static_cast<size_t>(y + kAhead) * img.Stride, row);
    std::memcpy(s.raw.data() + row * y, src + static_cast<size_t>(y) * img.Stride, row);
  }
  return {s.raw.data(), n};
}

int lz4Into(encodeScratch& s, std::span<const uint8_t> raw, char* dst, int cap) {
  const int n = LZ4_compress_fast_extState(s.lz4State.data(), reinterpret_cast<const char*>(raw.data()), dst,
                                           static_cast<int>(raw.size()), cap, 1);
  return n > 0 ? n : 0;
}

int lz4Into(encodeScratch& s, std::span<const uint8_t> raw, std::vector<char>& dst) {
  return lz4Into(s, raw, dst.data(), static_cast<int>(dst.size()));
}

// An encoded tile as a view into the scratch that made it: valid until that
// scratch encodes again, which spares a copy per tile.
struct tileView {
  uint8_t encoding = 0;
  base::ByteView payload;
};

base::ByteView viewOf(const std::vector<char>& buf, int n) {
  return {reinterpret_cast<const uint8_t*>(buf.data()), static_cast<size_t>(n)};
}

// The JPEG of a tile whose LZ4 block came out n bytes (0: it did not fit).
base::Result<tileView> encodeJPEG(encodeScratch& s, const screen::Image& img, int px, int py, int tw, int th,
                                  int quality, int n) {
  // A tile that compresses well but missed a congested LZ4 cap is worth a
  // high-quality JPEG.
  if (n >= 1 && n <= lz4Threshold - 1 && quality < jpegBandQuality) quality = jpegBandQuality;
  quality = std::clamp(quality, 1, 100);
  if (s.jpeg == nullptr) {
    s.jpeg = tjInitCompress();
    if (s.jpeg == nullptr) return base::Fail("streamer: jpeg encoder unavailable");
  }
  const unsigned long need = tjBufSize(tw, th, TJSAMP_420);
  if (s.jpgCap < need) {
    if (s.jpg != nullptr) tjFree(s.jpg);
    s.jpg = tjAlloc(static_cast<int>(need));
    s.jpgCap = s.jpg != nullptr ? need : 0;
    if (s.jpg == nullptr) return base::Fail("streamer: jpeg buffer");
  }
  unsigned long size = s.jpgCap;
  // The tile's rows straight from the image: BGRA in, no conversion copy.
  const unsigned char* src =
      img.Pix.data() + static_cast<size_t>(py) * img.Stride + static_cast<size_t>(px) * 4;
  if (tjCompress2(s.jpeg, src, tw, img.Stride, th, TJPF_BGRA, &s.jpg, &size, TJSAMP_420, quality,
                  TJFLAG_NOREALLOC) != 0) {
    return base::Fail(base::Errorf("streamer: jpeg encode: {}", tjGetErrorStr2(s.jpeg)));
  }
  return tileView{protocol::EncodingJPEG, base::ByteView(s.jpg, size)};
}

base::Result<tileView> encodeView(encodeScratch& s, const screen::Image& img, int px, int py, int tw, int th,
                                  int quality, int lz4Cap) {
  if (lz4Cap < 1 || lz4Cap > lz4Threshold) lz4Cap = lz4Threshold;
  const auto raw = copyRaw(s, img, px, py, tw, th);
  const int n = lz4Into(s, raw, s.dst);
  if (n > 0 && n < lz4Cap) return tileView{protocol::EncodingLZ4, viewOf(s.dst, n)};
  return encodeJPEG(s, img, px, py, tw, th, quality, n);
}

// Byte buffers of encoded tiles, reused from frame to frame by every
// streamer: a tile's payload is encoded straight into one, behind room for a
// fragment header, and its fragments are written from there.
class tileBufferPool {
 public:
  std::vector<uint8_t> get() {
    std::lock_guard lock(mu_);
    if (free_.empty()) return {};
    std::vector<uint8_t> b = std::move(free_.back());
    free_.pop_back();
    return b;
  }
  void put(std::vector<uint8_t> b) {
    if (b.capacity() == 0) return;
    std::lock_guard lock(mu_);
    // Enough for a few frames of every tile in flight; more are let go.
    if (free_.size() < kMaxFree) free_.push_back(std::move(b));
  }

 private:
  static constexpr size_t kMaxFree = 1024;
  std::mutex mu_;
  std::vector<std::vector<uint8_t>> free_;
};

tileBufferPool& tileBuffers() {
  static tileBufferPool* p = new tileBufferPool;  // lives for the process, as the scratch pool
  return *p;
}

// Room for the fragment header, then at least n payload bytes. Grows only:
// a reused buffer keeps its bytes and costs no clearing.
uint8_t* payloadRoom(std::vector<uint8_t>& buf, size_t n) {
  const size_t need = protocol::ScreenTileHeaderLen + n;
  if (buf.size() < need) buf.resize(need);
  return buf.data() + protocol::ScreenTileHeaderLen;
}

// Encodes the tile into buf, behind room for a fragment header: an LZ4
// block compressed in place when it fits (below lz4Cap, or any size up to
// maxTileDataLen when refining losslessly), else a JPEG copied in. Gives the
// encoding and the payload's length.
base::Result<std::pair<uint8_t, size_t>> encodeInto(encodeScratch& s, const screen::Image& img, int px,
                                                    int py, int tw, int th, int quality, int lz4Cap,
                                                    bool lossless, std::vector<uint8_t>& buf) {
  const auto raw = copyRaw(s, img, px, py, tw, th);
  const int cap = lossless ? maxTileDataLen : lz4DstCap;
  const int n = lz4Into(s, raw, reinterpret_cast<char*>(payloadRoom(buf, static_cast<size_t>(cap))), cap);
  if (lossless) {
    if (n < 1) return base::Fail("streamer: tile does not fit losslessly");
    return std::pair{protocol::EncodingLZ4, static_cast<size_t>(n)};
  }
  if (lz4Cap < 1 || lz4Cap > lz4Threshold) lz4Cap = lz4Threshold;
  if (n > 0 && n < lz4Cap) return std::pair{protocol::EncodingLZ4, static_cast<size_t>(n)};
  auto jpg = encodeJPEG(s, img, px, py, tw, th, quality, n);
  if (!jpg) return base::Fail(jpg.error());
  std::memcpy(payloadRoom(buf, jpg->payload.size()), jpg->payload.data(), jpg->payload.size());
  return std::pair{jpg->encoding, jpg->payload.size()};
}

}  // namespace

std::unique_ptr<encodeScratch, void (*)(encodeScratch*)> newScratchForTest() {
  return {new encodeScratch, [](encodeScratch* s) { delete s; }};
}

base::Result<tileEncoding> encodeTileImage(encodeScratch& s, const screen::Image& img, int px, int py, int tw,
                                           int th, int quality, int lz4Cap) {
  auto v = encodeView(s, img, px, py, tw, th, quality, lz4Cap);
  if (!v) return base::Fail(v.error());
  return tileEncoding{v->encoding, base::Bytes(v->payload.begin(), v->payload.end())};
}

std::pair<std::vector<base::Bytes>, int64_t> fragmentTile(uint16_t seq, uint8_t level, uint16_t x, uint16_t y,
                                                          uint8_t encoding, base::ByteView payload,
                                                          int fragCap) {
  const size_t cap = static_cast<size_t>(std::max(fragCap, 1));
  const size_t count = std::max<size_t>(1, (payload.size() + cap - 1) / cap);
  std::vector<base::Bytes> frags;
  frags.reserve(count);
  int64_t total = 0;
  for (size_t i = 0; i < count; ++i) {
    const size_t lo = i * cap;
    const size_t hi = std::min(payload.size(), lo + cap);
    frags.push_back(protocol::EncodeScreenTile(level, seq, 0, x, y, encoding, static_cast<uint8_t>(i),
                                               static_cast<uint8_t>(count), payload.subspan(lo, hi - lo)));
    total += static_cast<int64_t>(frags.back().size());
  }
  return {std::move(frags), total};
}

uint16_t nextGridID() { return static_cast<uint16_t>(gridIDs().fetch_add(1) + 1); }

int tileFragmentCap(const Writer* w) {
  if (w == nullptr) return maxTileFragmentPayload;
  const int m = w->MaxMessagePayload();
  if (m <= 0) return maxTileFragmentPayload;
  return std::clamp(m - static_cast<int>(protocol::ScreenTileHeaderLen), maxTileFragmentPayload,
                    maxTileDataLen);
}

adaptiveLimits limitsForRTT(double rttUS) {
  if (rttUS > rttPoorUS) return {frameBudgetPoor, qualityCapPoor, lz4CapCongested};
  if (rttUS > rttDegradedUS) return {frameBudgetDegraded, qualityCapDegraded, lz4CapCongested};
  return {};
}

std::pair<int64_t, bool> backgroundBudget(int64_t budget, int64_t inkBytes, int inkDeferred) {
  if (budget <= 0) return {0, true};
  if (inkDeferred > 0) return {0, false};
  const int64_t left = budget - inkBytes;
  if (left <= 0) return {0, false};
  return {left, true};
}

int penDist(const PlannedTile& t, int penTX, int penTY) {
  return std::abs(int(t.TileX) - (penTX >> t.Level)) + std::abs(int(t.TileY) - (penTY >> t.Level));
}

void sortPlan(std::vector<PlannedTile>& plan, int penTX, int penTY) {
  if (penTX < 0) return;
  std::stable_sort(plan.begin(), plan.end(), [&](const PlannedTile& a, const PlannedTile& b) {
    const int da = penDist(a, penTX, penTY), db = penDist(b, penTX, penTY);
    if (da != db) return da < db;
    return a.Level < b.Level;
  });
}

int inkFramePrefix(std::span<const PlannedTile> plan, int penTX, int penTY) {
  if (penTX < 0) return 0;
  int n = 0;
  while (n < static_cast<int>(plan.size()) && n < inkFrameMaxTiles &&
         penDist(plan[n], penTX, penTY) <= inkFrameRadius) {
    ++n;
  }
  return n == static_cast<int>(plan.size()) ? 0 : n;
}

namespace {

// An encoded tile: its payload in buf behind room for one fragment header.
// Fragments are written from buf in order, each with its header put just
// before its part of the payload (over the end of the part before, already
// written), so no fragment is ever copied together.
struct encodedTile {
  PlannedTile tile;
  std::vector<uint8_t> buf;
  size_t payload = 0;  // bytes of payload behind the header room
  uint8_t encoding = 0;
  int fragCount = 0;  // 0 until encoded
  int64_t size = 0;   // on the wire: every fragment with its header
  uint8_t grade = 0;
  std::optional<base::Error> err;
};

// Encodes the tiles of one frame's plan on up to `workers` threads at once:
// the calling thread and helpers of the shared parallel pool, each with a
// scratch of its own for the frame. Results are stored by plan index, so the
// frame keeps the plan's order.
class planEncoder {
 public:
  planEncoder(const Pyramid& pyr, std::span<const PlannedTile> plan, int workers, int quality, int fragCap,
              int lz4Cap, bool refine)
      : pyr_(pyr), quality_(quality), fragCap_(fragCap), refine_(refine) {
    lz4Cap_ = (lz4Cap >= 1 && lz4Cap <= lz4Threshold) ? lz4Cap : lz4Threshold;
    results_.resize(plan.size());
    for (size_t i = 0; i < plan.size(); ++i) results_[i].tile = plan[i];
    workers_ = std::clamp<int>(workers, 1, std::max<int>(1, static_cast<int>(plan.size())));
    scratch_.resize(workers_);
  }
  ~planEncoder() {
    stop();
    for (encodedTile& r : results_) tileBuffers().put(std::move(r.buf));
  }
  planEncoder(const planEncoder&) = delete;
  planEncoder& operator=(const planEncoder&) = delete;

  std::vector<encodedTile>& results() { return results_; }

  // Encodes plan entries lo..hi-1 and returns when all are done. A range of
  // one tile, or one worker, runs on the calling thread alone.
  void encodeRange(int lo, int hi) {
    parallel::Shared().Run(hi - lo, workers_, [&](int worker, int k) {
      std::unique_ptr<encodeScratch>& s = scratch_[worker];
      if (!s) s = pool().get();
      encode(*s, lo + k);
    });
  }

  // Gives the scratches back to the shared pool, worker 0's last: the pool
  // hands out the latest first, so the calling thread, which asks first,
  // gets its own warm scratch again next frame.
  void stop() {
    for (auto s = scratch_.rbegin(); s != scratch_.rend(); ++s) {
      if (*s) pool().put(std::move(*s));
    }
  }

 private:
  void encode(encodeScratch& s, int index) {
    encodedTile& r = results_[index];
    const Image* img = pyr_.Level(r.tile.Level);
    const int px = int(r.tile.TileX) * TileSize, py = int(r.tile.TileY) * TileSize;
    const int tw = img ? std::min(TileSize, img->Width - px) : 0;
    const int th = img ? std::min(TileSize, img->Height - py) : 0;
    if (img == nullptr || tw <= 0 || th <= 0) {
      if (refine_) r.grade = gradeNoRefine;
      return;
    }
    if (r.buf.capacity() == 0) r.buf = tileBuffers().get();
    auto enc = encodeInto(s, *img, px, py, tw, th, quality_, lz4Cap_, refine_, r.buf);
    if (!enc) {
      if (refine_) {
        r.grade = gradeNoRefine;
      } else {
        r.err = enc.error();
      }
      return;
    }
    r.encoding = enc->first;
    r.payload = enc->second;
    r.grade = r.encoding == protocol::EncodingLZ4 ? gradeLossless : gradeLossy;
    const size_t cap = static_cast<size_t>(std::max(fragCap_, 1));
    r.fragCount = static_cast<int>(std::max<size_t>(1, (r.payload + cap - 1) / cap));
    r.size =
        static_cast<int64_t>(r.payload) + static_cast<int64_t>(r.fragCount) * protocol::ScreenTileHeaderLen;
  }

  const Pyramid& pyr_;
  const int quality_;
  const int fragCap_;
  int lz4Cap_;
  const bool refine_;
  int workers_ = 1;
  std::vector<encodedTile> results_;
  std::vector<std::unique_ptr<encodeScratch>> scratch_;  // by worker number
};

struct selection {
  std::vector<encodedTile*> selected;
  std::vector<PlannedTile> refused;
  int64_t bytes = 0;
  int deferred = 0;
};

base::Result<selection> selectWithinBudget(planEncoder& enc, int64_t budget, int workers) {
  selection sel;
  auto& res = enc.results();
  const int n = static_cast<int>(res.size());
  const int step = budget > 0 ? std::max(1, workers) : std::max(n, 1);
  for (int lo = 0; lo < n && sel.deferred == 0; lo += step) {
    const int hi = std::min(n, lo + step);
    enc.encodeRange(lo, hi);
    for (int i = lo; i < hi; ++i) {
      encodedTile& t = res[i];
      if (t.err) {
        enc.stop();
        return base::Fail(*t.err);
      }
      if (t.fragCount > 0) {
        if (budget > 0 && !sel.selected.empty() && budget < sel.bytes + t.size) {
          sel.deferred = n - i;
          break;
        }
        sel.selected.push_back(&t);
        sel.bytes += t.size;
      } else if (t.grade == gradeNoRefine) {
        sel.refused.push_back(t.tile);
      }
    }
  }
  enc.stop();
  return sel;
}

}  // namespace

Streamer::Streamer(std::shared_ptr<FrameSource> source, base::Clock& clock, int encodeWorkers)
    : source_(std::move(source)), clock_(clock), encodeWorkers_(std::max(encodeWorkers, 1)), held_(clock) {}

std::shared_ptr<Streamer> Streamer::New(std::shared_ptr<FrameSource> source, base::Clock& clock,
                                        int encodeWorkers) {
  return std::shared_ptr<Streamer>(new Streamer(std::move(source), clock, encodeWorkers));
}

base::Result<void> Streamer::Start(std::shared_ptr<Writer> w, uint8_t quality, uint8_t maxFps,
                                   bool refineIdle) {
  bool was = false;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return base::Ok();
    fragCap_ = tileFragmentCap(w.get());
    conn_ = std::move(w);
    quality_ = quality;
    maxFps_ = clampFPS(maxFps);
    refineEnabled_ = refineIdle;
    frameSeq_ = 0;
    was = subscribed_;
    subscribed_ = true;
  }
  if (!was && source_) {
    source_->Subscribe(shared_from_this());
    source_->Start();
  }
  return base::Ok();
}

void Streamer::Rebind(std::shared_ptr<Writer> w) {
  std::lock_guard lock(mu_);
  fragCap_ = tileFragmentCap(w.get());
  conn_ = std::move(w);
  ++writerGen_;
  resetLinkEstimateLocked();
}

void Streamer::Stop() {
  bool was = false;
  {
    std::lock_guard lock(mu_);
    was = subscribed_;
    subscribed_ = false;
    stopped_ = true;
  }
  if (was && source_) source_->Unsubscribe(this);
}

void Streamer::Watch(uint8_t streamID, uint8_t level, uint16_t originX, uint16_t originY, uint16_t tilesW,
                     uint16_t tilesH) {
  {
    std::lock_guard lock(mu_);
    watches_[streamID] = WatchRect{streamID, level, originX, originY, tilesW, tilesH};
  }
  if (source_) source_->Kick();
}

void Streamer::Unwatch(uint8_t streamID) {
  std::lock_guard lock(mu_);
  if (streamID == protocol::UnwatchAllStreams) {
    watches_.clear();
  } else {
    watches_.erase(streamID);
  }
}

int Streamer::WatchCount() {
  std::lock_guard lock(mu_);
  return static_cast<int>(watches_.size());
}

void Streamer::UpdateSettings(uint8_t quality, uint8_t maxFps, bool refineIdle) {
  std::lock_guard lock(mu_);
  quality_ = quality;
  maxFps_ = clampFPS(maxFps);
  refineEnabled_ = refineIdle;
}

std::optional<base::Bytes> Streamer::CurrentScreenConfig() {
  std::lock_guard lock(mu_);
  if (held_.grids().empty()) return std::nullopt;
  return protocol::EncodeScreenConfig(static_cast<uint16_t>(screenW_), static_cast<uint16_t>(screenH_),
                                      TileSize, static_cast<uint8_t>(held_.grids().size()), gridID_);
}

void Streamer::PenAt(uint16_t x, uint16_t y) {
  {
    std::lock_guard lock(mu_);
    if (screenW_ == 0 || screenH_ == 0) return;
    penTX_ = scaleAbsoluteCoord(x, screenW_) / TileSize;
    penTY_ = scaleAbsoluteCoord(y, screenH_) / TileSize;
    lastPenAt_ = now();
  }
  penPoints_.fetch_add(1, std::memory_order_relaxed);
  if (source_) source_->PullDeadline();
}

void Streamer::InvalidateTiles(std::span<const FrameTile> tiles) {
  std::lock_guard lock(mu_);
  held_.InvalidateTilesLocked(tiles);
}

void Streamer::InvalidateAll() {
  std::lock_guard lock(mu_);
  held_.InvalidateAllLocked();
  // A device that kept no tiles kept no grid either: the next frame
  // announces it before the tiles come again.
  if (!held_.grids().empty()) configPending_ = true;
}

bool Streamer::InvalidateAllThrottled() {
  std::lock_guard lock(mu_);
  return held_.InvalidateAllThrottledLocked();
}

bool Streamer::WantsFrame() {
  std::lock_guard lock(mu_);
  return !watches_.empty() && conn_ != nullptr;
}

uint8_t Streamer::MaxFPS() {
  std::lock_guard lock(mu_);
  return maxFps_;
}

int Streamer::WatchDepth() {
  std::lock_guard lock(mu_);
  int depth = 0;
  for (const auto& [id, r] : watches_) depth = std::max(depth, r.Level + 1);
  return depth;
}

bool Streamer::Admit() {
  std::lock_guard lock(mu_);
  if (conn_ && conn_->Backlogged()) {
    // The writer never waits on its link, so a frame started now would be
    // refused part-way; the frame is skipped instead, without holding up
    // the other devices' frames.
    appLimited_ = false;
    return false;
  }
  return !shouldSkipFrameLocked();
}

bool Streamer::commitAllowedLocked(const frameCtx& ctx) const {
  return held_.held() == ctx.held && writerGen_ == ctx.gen;
}

void Streamer::propagateDerived(const frameCtx& ctx) {
  std::lock_guard lock(mu_);
  if (commitAllowedLocked(ctx)) ctx.held->PropagateDerived(ctx.frame->Hashes);
}

void Streamer::invalidateListLocked(const frameCtx& ctx, std::span<const FrameTile> tiles) {
  if (held_.held() != ctx.held) return;
  for (const FrameTile& t : tiles) ctx.held->Invalidate(t.Level, t.TileX, t.TileY);
}

base::Result<void> Streamer::OnFrame(const Frame& frame) {
  std::vector<WatchRect> rects;
  frameCtx ctx;
  ctx.frame = &frame;
  uint16_t seq = 0;
  adaptiveLimits lim;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, r] : watches_) rects.push_back(r);
    ctx.quality = quality_;
    seq = frameSeq_;
    ctx.writer = conn_;
    ctx.fragCap = fragCap_;
    ctx.gen = writerGen_;
    lim = adaptiveLimitsLocked();
    ctx.lz4Cap = lim.lz4Cap;
    appLimited_ = true;
  }
  if (rects.empty() || !ctx.writer) return base::Ok();
  if (lim.qualityCap > 0 && lim.qualityCap < ctx.quality) ctx.quality = lim.qualityCap;

  std::optional<base::Bytes> config;
  bool newGrid = false;
  uint16_t gridID = 0;
  {
    std::lock_guard lock(mu_);
    if (!gridsEqual(frame.Grids, held_.grids())) {
      held_.resetLocked(frame.Grids);
      gridID_ = nextGridID();
      frameSeq_ = 0;
      seq = 0;
      newGrid = true;
      configPending_ = true;
    }
    // The device sizes its canvas by the announced screen, so a new size is
    // announced even when the grid stays; its picture starts afresh with the
    // new canvas, so every tile goes again.
    if (frame.W != screenW_ || frame.H != screenH_) {
      if (!newGrid) held_.resetLocked(frame.Grids);
      screenW_ = frame.W;
      screenH_ = frame.H;
      configPending_ = true;
    }
    if (configPending_) {
      config =
          protocol::EncodeScreenConfig(static_cast<uint16_t>(screenW_), static_cast<uint16_t>(screenH_),
                                       TileSize, static_cast<uint8_t>(frame.Pyramid.NumLevels()), gridID_);
    }
    ctx.held = held_.held();
    gridID = gridID_;
  }
  if (config) {
    // Announced until a write succeeds: tiles of an unannounced grid are
    // useless to the device.
    if (auto w = ctx.writer->Write(*config); !w) return base::Fail(w.error());
    {
      // A write to a connection the device has meanwhile left announced
      // nothing to it.
      std::lock_guard lock(mu_);
      if (held_.held() == ctx.held && writerGen_ == ctx.gen && screenW_ == frame.W && screenH_ == frame.H)
        configPending_ = false;
    }
    if (newGrid) {
      base::log::Info("streamer: screen config changed", {{"screen_w", frame.W},
                                                          {"screen_h", frame.H},
                                                          {"levels", frame.Pyramid.NumLevels()},
                                                          {"grid_id", gridID}});
    }
  }

  std::vector<PlannedTile> plan;
  {
    std::lock_guard lock(mu_);
    plan = PlanSend(rects, frame.Hashes, *ctx.held);
  }
  if (plan.empty()) {
    {
      std::lock_guard lock(mu_);
      if (held_.held() == ctx.held) ctx.held->PropagateDerived(frame.Hashes);
    }
    refineCtx_ = &ctx;
    auto r = refineIdle(mu_, *this, rects, frame.Hashes, *ctx.held);
    refineCtx_ = nullptr;
    return r;
  }

  int penTX = -1, penTY = 0;
  bool fresh = false;
  {
    std::lock_guard lock(mu_);
    penTX = penTX_;
    penTY = penTY_;
    fresh = base::IsSet(lastPenAt_) && now() - lastPenAt_ <= inkFrameWindow;
  }
  sortPlan(plan, penTX, penTY);
  const int n = fresh ? inkFramePrefix(plan, penTX, penTY) : 0;
  std::span<const PlannedTile> rest(plan);
  int64_t budget = lim.budget;
  if (n > 0) {
    auto ink = sendFrame(ctx, rest.first(n), seq, budget, false);
    if (!ink) return base::Fail(ink.error());
    if (ink->rebound) return base::Ok();
    auto [left, more] = backgroundBudget(budget, ink->bytes, ink->deferred);
    if (!more) {
      {
        std::lock_guard lock(mu_);
        appLimited_ = false;
      }
      propagateDerived(ctx);
      return base::Ok();
    }
    budget = left;
    seq = ink->nextSeq;
    rest = rest.subspan(n);
  }
  auto main = sendFrame(ctx, rest, seq, budget, false);
  if (!main) return base::Fail(main.error());
  if (!main->rebound) propagateDerived(ctx);
  return base::Ok();
}

base::Result<Streamer::frameOutcome> Streamer::sendFrame(const frameCtx& ctx,
                                                         std::span<const PlannedTile> plan, uint16_t seq,
                                                         int64_t budget, bool refine) {
  planEncoder enc(ctx.frame->Pyramid, plan, encodeWorkers_, ctx.quality, ctx.fragCap, ctx.lz4Cap,
                  refine);
  auto sel = selectWithinBudget(enc, budget, encodeWorkers_);
  if (!sel) return base::Fail(sel.error());

  if (!sel->refused.empty()) {
    std::lock_guard lock(mu_);
    if (held_.held() == ctx.held) {
      for (const PlannedTile& t : sel->refused) ctx.held->MarkNoRefine(t.Level, t.TileX, t.TileY);
    }
  }

  const auto count = static_cast<uint16_t>(sel->selected.size());
  std::vector<FrameTile> list;
  list.reserve(sel->selected.size());
  int64_t bytes = 0;
  for (encodedTile* t : sel->selected) {
    {
      std::lock_guard lock(mu_);
      if (held_.held() == ctx.held)
        ctx.held->MarkHeld(t->tile.Level, t->tile.TileX, t->tile.TileY, t->tile.Hash, t->grade);
    }
    list.push_back(FrameTile{t->tile.Level, t->tile.TileX, t->tile.TileY});
    const size_t cap = static_cast<size_t>(std::max(ctx.fragCap, 1));
    for (int i = 0; i < t->fragCount; ++i) {
      // Fragment i's part of the payload starts cap * i bytes in; its header
      // goes just before it, over bytes of the part before that are already
      // written.
      const size_t lo = cap * static_cast<size_t>(i);
      const size_t n = std::min(cap, t->payload - lo);
      const std::span<uint8_t> f(t->buf.data() + lo, protocol::ScreenTileHeaderLen + n);
      protocol::PutScreenTileHeader(f, t->tile.Level, seq, count, t->tile.TileX, t->tile.TileY, t->encoding,
                                    static_cast<uint8_t>(i), static_cast<uint8_t>(t->fragCount),
                                    static_cast<uint16_t>(n));
      if (auto w = ctx.writer->Write(f); !w) {
        std::lock_guard lock(mu_);
        invalidateListLocked(ctx, list);
        return base::Fail(w.error());
      }
      bytes += static_cast<int64_t>(f.size());
    }
  }

  {
    std::lock_guard lock(mu_);
    if (writerGen_ != ctx.gen) {
      invalidateListLocked(ctx, list);
      return frameOutcome{seq, bytes, sel->deferred, true};
    }
  }

  frameOutcome out{seq, bytes, sel->deferred, false};
  if (!list.empty()) {
    for (size_t lo = 0; lo < list.size(); lo += protocol::MaxFrameEndTiles) {
      const size_t m = std::min(protocol::MaxFrameEndTiles, list.size() - lo);
      const base::Bytes end = protocol::EncodeFrameEnd(seq, std::span(list).subspan(lo, m));
      if (auto w = ctx.writer->Write(end); !w) {
        std::lock_guard lock(mu_);
        invalidateListLocked(ctx, list);
        return base::Fail(w.error());
      }
      out.bytes += static_cast<int64_t>(end.size());
    }
    std::lock_guard lock(mu_);
    if (writerGen_ != ctx.gen) {
      // The device came back on a new connection while the frame ended on
      // the old one: it may never have seen the end, so the frame goes again
      // as if the rebind had come before its FRAME_END.
      invalidateListLocked(ctx, list);
      out.rebound = true;
      return out;
    }
    if (commitAllowedLocked(ctx)) {
      frameSeq_ = static_cast<uint16_t>(seq + 1);
      out.nextSeq = frameSeq_;
      chargeWireLocked(out.bytes);
    }
    if (out.deferred > 0 && !refine) appLimited_ = false;
    if (!refine) lastFrameAt_ = now();
  }
  if (out.deferred > 0) {
    base::log::Debug("streamer: congestion budget deferred tiles", {{"seq", seq},
                                                                    {"sent", list.size()},
                                                                    {"deferred", out.deferred},
                                                                    {"sent_bytes", out.bytes},
                                                                    {"budget", budget}});
  }
  return out;
}

// ---- refinement ----

bool Streamer::refineAllowedLocked() {
  const refineLink link{conn_ != nullptr, refineEnabled_, adaptiveLimitsLocked().budget,
                        wireBusyUntil_,   lastPenAt_,     lastFrameAt_};
  return refine_.allowedLocked(link, now());
}

base::Result<refineSent> Streamer::sendRefinement(std::span<const PlannedTile> tiles, uint16_t seq) {
  auto out = sendFrame(*refineCtx_, tiles, seq, 0, true);
  if (!out) return base::Fail(out.error());
  return refineSent{out->bytes, out->rebound};
}

void Streamer::holdRefineLocked(int64_t bytes) { refine_.holdLocked(now(), bytes, rateEWMA_); }

// ---- pacing ----

void Streamer::ObserveRTT(uint32_t rttUS) {
  std::lock_guard lock(mu_);
  rttEWMA_ = rttEWMA_ == 0 ? double(rttUS) : 0.7 * rttEWMA_ + 0.3 * double(rttUS);
}

void Streamer::ObserveThroughput(uint32_t bytesPerSec) {
  if (bytesPerSec == 0) return;
  std::lock_guard lock(mu_);
  const double sample = bytesPerSec;
  const base::SteadyTime t = now();
  if (rateEWMA_ == 0) {
    // A reading taken while the sender had nothing more to send says
    // nothing about the link.
    if (appLimited_) return;
    rateEWMA_ = std::max(sample, minRateFloor);
    lastRateReport_ = t;
    lastProbeEnd_ = t;
    return;
  }
  if (appLimited_ && sample < rateEWMA_) {
    lastRateReport_ = t;
    return;
  }
  rateEWMA_ = std::max(0.75 * rateEWMA_ + 0.25 * sample, minRateFloor);
  lastRateReport_ = t;
}

double Streamer::effectiveRateLocked() {
  if (rateEWMA_ <= 0) return 0;
  const base::SteadyTime t = now();
  if (probing_) {
    if (t - probeStart_ >= probeDuration) {
      probing_ = false;
      lastProbeEnd_ = t;
    }
  } else if (t - lastProbeEnd_ >= probeInterval) {
    probing_ = true;
    probeStart_ = t;
  }
  return probing_ ? probeFactor * rateEWMA_ : rateEWMA_;
}

void Streamer::chargeWireLocked(int64_t n) {
  const double rate = effectiveRateLocked();
  if (rate <= 0 || n <= 0) return;
  const base::SteadyTime t = now();
  if (wireBusyUntil_ < t) wireBusyUntil_ = t;
  wireBusyUntil_ += base::Duration(static_cast<int64_t>(double(n) / rate * 1e9));
}

void Streamer::resetLinkEstimateLocked() {
  rttEWMA_ = 0;
  rateEWMA_ = 0;
  lastRateReport_ = {};
  wireBusyUntil_ = {};
  probeStart_ = {};
  lastProbeEnd_ = {};
  consecSkips_ = 0;
  appLimited_ = true;
  probing_ = false;
}

bool Streamer::shouldSkipFrameLocked() {
  if (rateEWMA_ <= 0) return false;
  const base::SteadyTime t = now();
  if (base::IsSet(lastRateReport_) && t - lastRateReport_ > rateReportStaleAfter) {
    rateEWMA_ = 0;
    consecSkips_ = 0;
    return false;
  }
  const base::Duration queue = wireBusyUntil_ - t;
  if (!base::IsSet(wireBusyUntil_) || queue <= maxWireQueueAhead) {
    consecSkips_ = 0;
    return false;
  }
  if (consecSkips_ < maxConsecutiveSkips) {
    appLimited_ = false;
    ++consecSkips_;
    return true;
  }
  base::log::Debug("streamer: forcing frame after consecutive skips",
                   {{"skips", consecSkips_},
                    {"rate_bps", static_cast<int64_t>(rateEWMA_)},
                    {"queued_ms", std::chrono::duration_cast<std::chrono::milliseconds>(queue).count()}});
  consecSkips_ = 0;
  return false;
}

}  // namespace kavrin::streamer
