// The streamer's cost from a captured frame to its last fragment written:
// a fully changed 1920 x 1080 frame and a one-tile pen stroke, encoded as
// LZ4 blocks (screen-like content) or JPEG (photo-like noise), against the
// bare liblz4 / libjpeg-turbo calls on the same tiles on one thread.
#include <benchmark/benchmark.h>
#include <lz4.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "server/internal/parallel/parallel.h"
#include "server/internal/streamer/pyramid.h"
#include "server/internal/streamer/streamer.h"

namespace kavrin::streamer {
namespace {

constexpr int kW = 1920, kH = 1080;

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

void report(benchmark::State& state, int64_t bytes, int64_t raw) {
  state.counters["wire_bytes"] = static_cast<double>(bytes);
  if (raw > 0) state.counters["ratio"] = static_cast<double>(bytes) / static_cast<double>(raw);
  state.counters["workers"] = parallel::Available();
}

// range(0): 1 noise (JPEG), 0 screen content (LZ4); range(1): 1 one tile changes, 0 all.
void BM_StreamerFrame(benchmark::State& state) {
  const bool noise = state.range(0) != 0, oneTile = state.range(1) != 0;
  Image a = makeImage(noise, 1);
  Image b = makeImage(noise, oneTile ? 1 : 2);
  if (oneTile) {
    for (int y = 300; y < 340; ++y) b.Pix[static_cast<size_t>(y) * b.Stride + 600 * 4] ^= 0xff;
  }
  Frame frames[2] = {makeFrame(a), makeFrame(b)};
  auto w = std::make_shared<nullWriter>();
  auto s = Streamer::New(nullptr);
  (void)s->Start(w, 75, 60, false);
  s->Watch(0, 0, 0, 0, 15, 9);
  (void)s->OnFrame(frames[0]);
  int i = 0;
  w->bytes = 0;
  for (auto _ : state) {
    if (!s->OnFrame(frames[i ^= 1])) state.SkipWithError("frame failed");
  }
  report(state, w->bytes / std::max<int64_t>(1, state.iterations()), 0);
}

// The same tiles through the bare library calls, one thread.
void BM_RawTiles(benchmark::State& state) {
  const bool noise = state.range(0) != 0;
  Image img = makeImage(noise, 2);
  std::vector<char> dst(LZ4_compressBound(TileSize * TileSize * 4));
  std::vector<uint8_t> raw(TileSize * TileSize * 4);
  tjhandle tj = tjInitCompress();
  unsigned char* jpg = tjAlloc(static_cast<int>(tjBufSize(TileSize, TileSize, TJSAMP_420)));
  int64_t bytes = 0;
  for (auto _ : state) {
    bytes = 0;
    for (int ty = 0; ty * TileSize < kH; ++ty)
      for (int tx = 0; tx * TileSize < kW; ++tx) {
        const int px = tx * TileSize, py = ty * TileSize;
        const int tw = std::min(TileSize, kW - px), th = std::min(TileSize, kH - py);
        const unsigned char* src = img.Pix.data() + static_cast<size_t>(py) * img.Stride + px * 4;
        if (!noise) {
          for (int y = 0; y < th; ++y) std::memcpy(raw.data() + y * tw * 4, src + y * img.Stride, tw * 4);
          bytes += LZ4_compress_default(reinterpret_cast<const char*>(raw.data()), dst.data(), tw * th * 4,
                                        static_cast<int>(dst.size()));
        } else {
          unsigned long size = tjBufSize(TileSize, TileSize, TJSAMP_420);
          tjCompress2(tj, src, tw, img.Stride, th, TJPF_BGRA, &jpg, &size, TJSAMP_420, 75, TJFLAG_NOREALLOC);
          bytes += static_cast<int64_t>(size);
        }
      }
  }
  tjFree(jpg);
  tjDestroy(tj);
  report(state, bytes, 0);
}

BENCHMARK(BM_StreamerFrame)
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_RawTiles)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kavrin::streamer

BENCHMARK_MAIN();
