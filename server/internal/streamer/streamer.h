// The tile streamer: one per device that watches the screen. As a subscriber
// of the frame source it plans the tiles the device lacks, encodes them in
// parallel (an LZ4 block of the raw BGRA pixels when that is small, JPEG
// otherwise), cuts them into fragments that fit one message and writes
// SCREEN_CONFIG, SCREEN_TILE fragments and FRAME_END to the device's writer.
// Tiles next to the pen go first, as a small frame of their own. It paces
// itself by the device's latency reports: a link grade from the round-trip
// time and a virtual wire clock from the measured throughput.
//
// Lock order: the frame source's lock, then the streamer's. The streamer
// never calls its source while holding its own lock, and it releases the lock
// while encoding and writing; afterwards the identity of the held state and
// the writer generation say whether the frame's results still apply.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/error.h"
#include "server/internal/parallel/parallel.h"
#include "server/internal/protocol/protocol.h"
#include "server/internal/streamer/frame_source.h"
#include "server/internal/streamer/plan.h"
#include "server/internal/streamer/refine.h"
#include "server/internal/streamer/tile_state.h"

namespace kavrin::streamer {

inline constexpr int maxTileFragmentPayload = 1198;  // payload of one fragment over DTLS
inline constexpr int maxTileDataLen = 65535;         // largest tile payload
inline constexpr int lz4Threshold = 16384;           // an LZ4 block this large goes as JPEG
inline constexpr int lz4CapCongested = 11264;        // the same on a congested link
inline constexpr int jpegBandQuality = 90;           // JPEG quality of a tile that nearly fit as LZ4
inline constexpr int inkFrameRadius = 1;             // tiles around the pen sent as their own frame
inline constexpr int inkFrameMaxTiles = 8;
inline constexpr base::Duration inkFrameWindow = std::chrono::milliseconds(100);

// Pacing.
inline constexpr double rttDegradedUS = 120000;
inline constexpr double rttPoorUS = 300000;
inline constexpr int64_t frameBudgetDegraded = 196608;
inline constexpr int64_t frameBudgetPoor = 65536;
inline constexpr int qualityCapDegraded = 60;
inline constexpr int qualityCapPoor = 40;
inline constexpr double minRateFloor = 524288;
inline constexpr base::Duration rateReportStaleAfter = std::chrono::seconds(3);
inline constexpr base::Duration maxWireQueueAhead = std::chrono::milliseconds(100);
inline constexpr int maxConsecutiveSkips = 30;
inline constexpr base::Duration probeInterval = std::chrono::seconds(15);
inline constexpr base::Duration probeDuration = std::chrono::seconds(3);
inline constexpr double probeFactor = 1.05;

// Where a streamer sends its messages: one Write call sends one message.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual base::Result<size_t> Write(base::ByteView message) = 0;
  // The largest message the link carries, 0 when it has no such capability
  // (the DTLS connection); the USB framed writer reports 32768.
  virtual int MaxMessagePayload() const { return 0; }
  // Messages written earlier still wait to leave (a device that reads slowly
  // or not at all): a new frame would only queue behind them.
  virtual bool Backlogged() const { return false; }
};

// The payload of one tile fragment over `w`: the writer's message size less
// the tile header, within maxTileFragmentPayload..maxTileDataLen.
int tileFragmentCap(const Writer* w);

// Per-frame limits of the link grade. Budget 0 means unlimited, quality cap 0 none.
struct adaptiveLimits {
  int64_t budget = 0;
  int qualityCap = 0;
  int lz4Cap = lz4Threshold;
};
adaptiveLimits limitsForRTT(double rttUS);

// What remains of a frame's budget after its ink frame, and whether the
// rest goes out now. A budget of 0 is unlimited.
std::pair<int64_t, bool> backgroundBudget(int64_t budget, int64_t inkBytes, int inkDeferred);

// Tile distance to the pen, in tiles of the tile's level.
int penDist(const PlannedTile& t, int penTX, int penTY);
// Orders the plan nearest the pen first (stable; lower level first on ties);
// no pen position (penTX < 0) keeps it.
void sortPlan(std::vector<PlannedTile>& plan, int penTX, int penTY);
// How many leading tiles form the ink frame: those within inkFrameRadius,
// at most inkFrameMaxTiles; 0 when none or when they are the whole plan.
int inkFramePrefix(std::span<const PlannedTile> plan, int penTX, int penTY);

// One encoded tile: its encoding and payload.
struct tileEncoding {
  uint8_t encoding = 0;
  base::Bytes payload;
};
struct encodeScratch;
// Encodes the tw x th tile at (px, py) of `img`: LZ4 when the block is
// smaller than lz4Cap, JPEG otherwise.
base::Result<tileEncoding> encodeTileImage(encodeScratch& s, const screen::Image& img, int px, int py, int tw,
                                           int th, int quality, int lz4Cap);
std::unique_ptr<encodeScratch, void (*)(encodeScratch*)> newScratchForTest();

// The SCREEN_TILE fragments of one payload and their total length.
std::pair<std::vector<base::Bytes>, int64_t> fragmentTile(uint16_t seq, uint8_t level, uint16_t x, uint16_t y,
                                                          uint8_t encoding, base::ByteView payload,
                                                          int fragCap);

// The low 16 bits of the next grid identifier; identifiers start at a random
// point in each run.
uint16_t nextGridID();

class Streamer final : public Subscriber, private refineHost, public std::enable_shared_from_this<Streamer> {
 public:
  // Not started; `source` may be null (nothing is subscribed then), `clock`
  // must outlive the streamer. `encodeWorkers` is how many tiles are encoded
  // at once (the machine's parallel worker count; tests and benchmarks pin it).
  static std::shared_ptr<Streamer> New(std::shared_ptr<FrameSource> source,
                                       base::Clock& clock = base::Clock::Real(),
                                       int encodeWorkers = parallel::Available());

  // Sets the writer and settings and subscribes to the source, starting it.
  base::Result<void> Start(std::shared_ptr<Writer> w, uint8_t quality, uint8_t maxFps, bool refineIdle);
  // The device came back on a new connection: a new writer and a fresh link estimate.
  void Rebind(std::shared_ptr<Writer> w);
  // Unsubscribes; final.
  void Stop();

  void Watch(uint8_t streamID, uint8_t level, uint16_t originX, uint16_t originY, uint16_t tilesW,
             uint16_t tilesH);
  // protocol::UnwatchAllStreams removes every rectangle.
  void Unwatch(uint8_t streamID);
  int WatchCount();
  void UpdateSettings(uint8_t quality, uint8_t maxFps, bool refineIdle);
  // SCREEN_CONFIG of the current grid, when one is known.
  std::optional<base::Bytes> CurrentScreenConfig();
  // A pen or absolute pointer position, 0..65535 across the captured screen.
  void PenAt(uint16_t x, uint16_t y);

  void ObserveRTT(uint32_t rttUS);
  void ObserveThroughput(uint32_t bytesPerSec);

  void InvalidateTiles(std::span<const protocol::FrameTile> tiles);
  void InvalidateAll();
  // A full refresh from TILE_NACK; false when throttled.
  bool InvalidateAllThrottled();

  // Subscriber.
  bool Admit() override;
  uint8_t MaxFPS() override;
  base::Result<void> OnFrame(const Frame& frame) override;
  bool WantsFrame() override;
  int WatchDepth() override;

  int64_t PenPoints() const { return penPoints_.load(std::memory_order_relaxed); }
  int64_t FullInvalidations() const { return held_.FullInvalidations(); }

 private:
  friend struct streamerPeer;
  struct frameOutcome {
    uint16_t nextSeq = 0;
    int64_t bytes = 0;
    int deferred = 0;
    bool rebound = false;
  };
  // What one OnFrame call sends with; read under the lock at its start.
  struct frameCtx {
    const Frame* frame = nullptr;
    std::shared_ptr<TileState> held;
    uint64_t gen = 0;
    std::shared_ptr<Writer> writer;
    int quality = 0;
    int fragCap = 0;
    int lz4Cap = lz4Threshold;
  };

  Streamer(std::shared_ptr<FrameSource> source, base::Clock& clock, int encodeWorkers);

  base::Result<frameOutcome> sendFrame(const frameCtx& ctx, std::span<const PlannedTile> plan, uint16_t seq,
                                       int64_t budget, bool refine);
  void invalidateListLocked(const frameCtx& ctx, std::span<const protocol::FrameTile> tiles);
  void propagateDerived(const frameCtx& ctx);
  bool commitAllowedLocked(const frameCtx& ctx) const;

  // Pacing, under mu_.
  adaptiveLimits adaptiveLimitsLocked() const { return limitsForRTT(rttEWMA_); }
  void chargeWireLocked(int64_t n);
  double effectiveRateLocked();
  void resetLinkEstimateLocked();
  bool shouldSkipFrameLocked();

  // refineHost.
  bool refineAllowedLocked() override;
  uint16_t frameSeqLocked() override { return frameSeq_; }
  base::Result<refineSent> sendRefinement(std::span<const PlannedTile> tiles, uint16_t seq) override;
  void holdRefineLocked(int64_t bytes) override;

  base::SteadyTime now() const { return clock_.SteadyNow(); }

  const std::shared_ptr<FrameSource> source_;
  base::Clock& clock_;
  const int encodeWorkers_;
  const frameCtx* refineCtx_ = nullptr;  // the frame being refined; OnFrame's task only

  std::mutex mu_;  // guards every field below
  std::shared_ptr<Writer> conn_;
  uint64_t writerGen_ = 0;
  uint8_t quality_ = 75;
  uint8_t maxFps_ = maxFPS;
  int screenW_ = 0;
  int screenH_ = 0;
  bool configPending_ = false;  // the current grid or size is not yet announced
  std::map<uint8_t, WatchRect> watches_;
  int fragCap_ = maxTileFragmentPayload;
  heldTiles held_;
  uint16_t gridID_ = 0;
  uint16_t frameSeq_ = 0;
  int penTX_ = -1;
  int penTY_ = 0;
  base::SteadyTime lastPenAt_{};
  double rttEWMA_ = 0;
  bool refineEnabled_ = false;
  base::SteadyTime lastFrameAt_{};
  refinePacer refine_;
  double rateEWMA_ = 0;
  base::SteadyTime lastRateReport_{};
  base::SteadyTime wireBusyUntil_{};
  int consecSkips_ = 0;
  bool appLimited_ = false;
  bool probing_ = false;
  base::SteadyTime probeStart_{};
  base::SteadyTime lastProbeEnd_{};
  bool subscribed_ = false;
  bool stopped_ = false;

  std::atomic<int64_t> penPoints_{0};
};

}  // namespace kavrin::streamer
