// The streamer's cost from a captured frame (its pyramid and hashes already
// built, as the frame source hands it over; pyramid_bench measures that part)
// to its last fragment written, against the bare liblz4 / libjpeg-turbo calls
// on the same tiles.
//
// Cases (range(0) content, range(1) change):
//   content 0: screen-like, every tile goes as an LZ4 block;
//   content 1: noise, the LZ4 attempt does not fit and every tile goes as JPEG;
//   change 0:  all of a 1920 x 1080 screen changes (135 level-0 tiles);
//   change 1:  a pen stroke inside one tile.
//
// BM_StreamerFrame runs the streamer on kWorkers encoder workers. Every
// iteration also encodes the same tiles of the same image with the bare
// library calls the streamer's choice needs (LZ4 into a 16384-byte block, then
// JPEG at the same quality when the block did not fit), on kWorkers threads
// for the full change (one tile goes inline, as in the streamer). Alternating
// the two under the same load keeps their ratio honest on a busy machine; which
// goes first, and so finds the image warm in the cache, changes every other
// iteration, so that each image is seen first by both. Time is the streamer's
// wall time; counters:
//   raw_ms     wall time of the bare calls on kWorkers threads (the raw cost
//              of the frame divided over the same number of threads);
//   ratio      streamer wall / raw wall: the streamer's overhead factor (goal 1.2);
//   cpu_ms, raw_cpu_ms, cpu_ratio  the same in process CPU time (all threads);
//   lz4_ratio, lz4_cpu_ms, lz4_cpu_ratio  against the bare calls on rows packed
//              beforehand (the LZ4 call alone, with no packing copy), wall and CPU;
//   wire_bytes what the streamer wrote per frame.
// BM_RawTiles is the bare calls alone on one thread, for reference.
#include <benchmark/benchmark.h>
#include <lz4.h>
#include <turbojpeg.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_START_INSTRUMENTATION
#define CALLGRIND_STOP_INSTRUMENTATION
#endif

#include "server/internal/streamer/pyramid.h"
#include "server/internal/streamer/streamer.h"

namespace kavrin::streamer {
namespace {

constexpr int kW = 1920, kH = 1080;
constexpr int kWorkers = 2;
constexpr int kQuality = 75;
constexpr int kStrokeTileX = 4, kStrokeTileY = 2;  // the tile the pen stroke touches

// Counts what would go on the wire.
class nullWriter : public Writer {
 public:
  base::Result<size_t> Write(base::ByteView m) override {
    bytes += static_cast<int64_t>(m.size());
    return m.size();
  }
  int64_t bytes = 0;
};

// Screen-like content: rows repeat in short bands, so LZ4 packs it.
// Noise: nothing packs, every tile goes as JPEG.
Image makeImage(bool noise, uint32_t seed) {
  Image img = Image::Owned(kW, kH);
  std::mt19937 rng(seed);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      uint8_t* p = img.Pix.data() + static_cast<size_t>(y) * img.Stride + static_cast<size_t>(x) * 4;
      if (noise) {
        const uint32_t r = rng();
        p[0] = uint8_t(r), p[1] = uint8_t(r >> 8), p[2] = uint8_t(r >> 16);
      } else {
        p[0] = uint8_t(x / 3 + seed), p[1] = uint8_t(y / 16), p[2] = uint8_t((x ^ y) >> 4);
      }
      p[3] = 255;
    }
  return img;
}

// A vertical pen stroke inside one tile.
void strokeInto(Image& img) {
  const int x = kStrokeTileX * TileSize + 88;
  for (int y = kStrokeTileY * TileSize + 44; y < kStrokeTileY * TileSize + 84; ++y)
    img.Pix[static_cast<size_t>(y) * img.Stride + static_cast<size_t>(x) * 4] ^= 0xff;
}

Frame makeFrame(const Image& img) {
  PyramidBuild b = BuildPyramidHashed(img, maxPyramidLevels, 1, nullptr, nullptr, {});
  Frame f;
  f.Grids = b.pyramid.Grids();
  f.Pyramid = std::move(b.pyramid);
  f.Hashes = std::move(b.hashes);
  f.W = img.Width;
  f.H = img.Height;
  return f;
}

struct tileRect {
  int px, py, tw, th;
};

std::vector<tileRect> frameTiles(bool oneTile) {
  if (oneTile) return {{kStrokeTileX * TileSize, kStrokeTileY * TileSize, TileSize, TileSize}};
  std::vector<tileRect> tiles;
  for (int py = 0; py < kH; py += TileSize)
    for (int px = 0; px < kW; px += TileSize)
      tiles.push_back({px, py, std::min(TileSize, kW - px), std::min(TileSize, kH - py)});
  return tiles;
}

// The bare library calls for one tile, as the streamer chooses: the LZ4
// block of the tile's rows when it fits below lz4Threshold, else JPEG.
class rawEncoder {
 public:
  rawEncoder()
      : state_(LZ4_sizeofState()),
        dst_(lz4Threshold),
        raw_(TileSize * TileSize * 4),
        tj_(tjInitCompress()),
        jpgCap_(tjBufSize(TileSize, TileSize, TJSAMP_420)),
        jpg_(tjAlloc(static_cast<int>(jpgCap_))) {}
  ~rawEncoder() {
    tjFree(jpg_);
    tjDestroy(tj_);
  }
  rawEncoder(const rawEncoder&) = delete;
  rawEncoder& operator=(const rawEncoder&) = delete;

  // Kept out of line so that an instruction profile can single it out.
  // With `packed`, the tile's rows already packed: the LZ4 call alone.
  [[gnu::noinline]] int64_t encode(const Image& img, const tileRect& t, const uint8_t* packed = nullptr) {
    const unsigned char* src = img.Pix.data() + static_cast<size_t>(t.py) * img.Stride + t.px * 4;
    const int row = t.tw * 4;
    if (packed == nullptr) {
      for (int y = 0; y < t.th; ++y) std::memcpy(raw_.data() + y * row, src + y * img.Stride, row);
      packed = raw_.data();
    }
    const int n = LZ4_compress_fast_extState(state_.data(), reinterpret_cast<const char*>(packed),
                                             dst_.data(), row * t.th, static_cast<int>(dst_.size()), 1);
    if (n > 0 && n < lz4Threshold) return n;
    unsigned long size = jpgCap_;
    tjCompress2(tj_, src, t.tw, img.Stride, t.th, TJPF_BGRA, &jpg_, &size, TJSAMP_420, kQuality,
                TJFLAG_NOREALLOC);
    return static_cast<int64_t>(size);
  }

 private:
  std::vector<char> state_;
  std::vector<char> dst_;
  std::vector<uint8_t> raw_;
  tjhandle tj_;
  unsigned long jpgCap_;
  unsigned char* jpg_;
};

// The bare calls spread over the caller and kWorkers - 1 helper threads that
// live for the whole benchmark, pulling tiles from one counter.
class rawFrame {
 public:
  rawFrame() : start_(kWorkers), done_(kWorkers) {
    for (int i = 1; i < kWorkers; ++i) helpers_.emplace_back([this, i] { helper(i); });
  }
  ~rawFrame() {
    quit_ = true;
    start_.arrive_and_wait();
  }

  // packed: each tile's rows packed beforehand (by tile index), or null.
  int64_t run(const Image& img, const std::vector<tileRect>& tiles,
              const std::vector<std::vector<uint8_t>>* packed = nullptr) {
    if (tiles.size() < 2)
      return tiles.empty() ? 0 : enc_[0].encode(img, tiles[0], packed ? (*packed)[0].data() : nullptr);
    img_ = &img;
    tiles_ = &tiles;
    packed_ = packed;
    next_ = 0;
    bytes_ = 0;
    start_.arrive_and_wait();
    work(0);
    done_.arrive_and_wait();
    return bytes_;
  }

 private:
  void helper(int slot) {
    for (;;) {
      start_.arrive_and_wait();
      if (quit_) return;
      work(slot);
      done_.arrive_and_wait();
    }
  }
  void work(int slot) {
    int64_t bytes = 0;
    for (size_t i; (i = next_.fetch_add(1)) < tiles_->size();)
      bytes += enc_[slot].encode(*img_, (*tiles_)[i], packed_ ? (*packed_)[i].data() : nullptr);
    bytes_ += bytes;
  }

  rawEncoder enc_[kWorkers];
  const Image* img_ = nullptr;
  const std::vector<tileRect>* tiles_ = nullptr;
  const std::vector<std::vector<uint8_t>>* packed_ = nullptr;
  std::atomic<size_t> next_{0};
  std::atomic<int64_t> bytes_{0};
  std::atomic<bool> quit_{false};
  std::barrier<> start_, done_;
  std::vector<std::jthread> helpers_;
};

// Wall and process CPU time summed over calls; add gives the call's wall seconds.
struct spent {
  double wall = 0, cpu = 0;
  double add(const std::function<void()>& f) {
    const auto w0 = std::chrono::steady_clock::now();
    const std::clock_t c0 = std::clock();
    f();
    cpu += double(std::clock() - c0) / CLOCKS_PER_SEC;
    const double w = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
    wall += w;
    return w;
  }
};

void BM_StreamerFrame(benchmark::State& state) {
  const bool noise = state.range(0) != 0, oneTile = state.range(1) != 0;
  Image imgs[2] = {makeImage(noise, 1), makeImage(noise, oneTile ? 1 : 2)};
  if (oneTile) strokeInto(imgs[1]);
  Frame frames[2] = {makeFrame(imgs[0]), makeFrame(imgs[1])};
  const std::vector<tileRect> tiles = frameTiles(oneTile);
  rawFrame raw;
  // The tiles' rows packed beforehand, for the LZ4 call alone.
  std::vector<std::vector<uint8_t>> packed[2];
  for (int k = 0; k < 2; ++k)
    for (const tileRect& t : tiles) {
      std::vector<uint8_t>& p = packed[k].emplace_back(static_cast<size_t>(t.tw) * t.th * 4);
      for (int y = 0; y < t.th; ++y)
        std::memcpy(p.data() + static_cast<size_t>(y) * t.tw * 4,
                    imgs[k].Pix.data() + static_cast<size_t>(t.py + y) * imgs[k].Stride + t.px * 4,
                    static_cast<size_t>(t.tw) * 4);
    }

  auto w = std::make_shared<nullWriter>();
  auto s = Streamer::New(nullptr, base::Clock::Real(), kWorkers);
  (void)s->Start(w, kQuality, 60, false);
  s->Watch(0, 0, 0, 0, kW / TileSize + 1, kH / TileSize + 1);
  (void)s->OnFrame(frames[0]);
  w->bytes = 0;

  spent streamerT, rawT, lz4T;
  int i = 0, round = 0;
  // Under callgrind --instr-atstart=no only the timed frames are counted.
  CALLGRIND_START_INSTRUMENTATION;
  for (auto _ : state) {
    i ^= 1;
    const bool rawFirst = (++round & 2) != 0;
    if (rawFirst) rawT.add([&] { benchmark::DoNotOptimize(raw.run(imgs[i], tiles)); });
    bool ok = true;
    state.SetIterationTime(streamerT.add([&] { ok = s->OnFrame(frames[i]).has_value(); }));
    if (!rawFirst) rawT.add([&] { benchmark::DoNotOptimize(raw.run(imgs[i], tiles)); });
    lz4T.add([&] { benchmark::DoNotOptimize(raw.run(imgs[i], tiles, &packed[i])); });
    if (!ok) state.SkipWithError("frame failed");
  }
  CALLGRIND_STOP_INSTRUMENTATION;
  const double n = static_cast<double>(std::max<int64_t>(1, state.iterations()));
  state.counters["raw_ms"] = rawT.wall / n * 1e3;
  state.counters["ratio"] = streamerT.wall / rawT.wall;
  state.counters["cpu_ms"] = streamerT.cpu / n * 1e3;
  state.counters["raw_cpu_ms"] = rawT.cpu / n * 1e3;
  state.counters["cpu_ratio"] = rawT.cpu > 0 ? streamerT.cpu / rawT.cpu : 0;
  state.counters["lz4_cpu_ms"] = lz4T.cpu / n * 1e3;
  state.counters["lz4_cpu_ratio"] = lz4T.cpu > 0 ? streamerT.cpu / lz4T.cpu : 0;
  state.counters["lz4_ratio"] = lz4T.wall > 0 ? streamerT.wall / lz4T.wall : 0;
  state.counters["wire_bytes"] = static_cast<double>(w->bytes) / n;
}

// The bare calls alone on one thread.
void BM_RawTiles(benchmark::State& state) {
  const bool noise = state.range(0) != 0, oneTile = state.range(1) != 0;
  Image img = makeImage(noise, 2);
  const std::vector<tileRect> tiles = frameTiles(oneTile);
  rawEncoder enc;
  int64_t bytes = 0;
  for (auto _ : state) {
    bytes = 0;
    for (const tileRect& t : tiles) bytes += enc.encode(img, t);
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["tile_bytes"] = static_cast<double>(bytes);
}

BENCHMARK(BM_StreamerFrame)
    ->ArgNames({"noise", "one_tile"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();
BENCHMARK(BM_RawTiles)
    ->ArgNames({"noise", "one_tile"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace kavrin::streamer

BENCHMARK_MAIN();
