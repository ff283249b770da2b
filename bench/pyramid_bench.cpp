// The screen path's per-frame cost: building the hashed pyramid of a fully
// changed frame and updating it after one damaged tile, against one plain
// XXH64 pass over the same capture buffers.
//
// The pass reads what the full build reads, the same two frames in turn, so
// that neither finds its input left in the cache by the iteration before
// more than the other does (a pass over one frame of 8 MB kept it there,
// while the build went through 16 MB), and both are timed on the wall clock,
// which is what a frame waits for (the pass chose its iterations by
// processor time).
#include <benchmark/benchmark.h>
#include <xxhash.h>

#include <array>
#include <random>
#include <vector>

#include "server/internal/streamer/downscale.h"
#include "server/internal/streamer/pyramid.h"

namespace kavrin::streamer {
namespace {

Image randomImage(int w, int h, uint32_t seed) {
  Image img = Image::Owned(w, h);
  std::mt19937 rng(seed);
  for (auto& b : img.Pix) b = static_cast<uint8_t>(rng());
  return img;
}

void setSize(benchmark::State& state, int w, int h) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * w * h * 4);
  state.counters["frames/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// The two frames of BM_PyramidFullBuild.
std::array<Image, 2> fullBuildFrames(int w, int h) { return {randomImage(w, h, 2), randomImage(w, h, 3)}; }

void BM_XXH64Pass(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  const std::array<Image, 2> frames = fullBuildFrames(w, h);
  int i = 0;
  for (auto _ : state) {
    const Image& img = frames[i ^= 1];
    benchmark::DoNotOptimize(XXH64(img.Pix.data(), img.Pix.size(), 0));
  }
  setSize(state, w, h);
}

// Every frame differs everywhere from the previous one: all tiles hashed,
// every level halved in full. depth = range(2) levels get images.
void BM_PyramidFullBuild(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  const int depth = static_cast<int>(state.range(2));
  const std::array<Image, 2> frames = fullBuildFrames(w, h);
  LevelBuffers reuse;
  LevelHashes prev = BuildPyramidHashed(frames[1], maxPyramidLevels, depth, &reuse, nullptr, Damage{}).hashes;
  const Damage whole{{{0, 0, w, h}}, true};
  int i = 0;
  for (auto _ : state) {
    PyramidBuild b = BuildPyramidHashed(frames[i ^= 1], maxPyramidLevels, depth, &reuse, &prev, whole);
    prev = std::move(b.hashes);
  }
  setSize(state, w, h);
}

// One 128 x 128 tile changes per frame: one tile hashed, the levels above
// updated around it.
void BM_PyramidOneTile(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  Image img = randomImage(w, h, 4);
  LevelBuffers reuse;
  LevelHashes prev = BuildPyramidHashed(img, maxPyramidLevels, 8, &reuse, nullptr, Damage{}).hashes;
  const Rect tile{4 * TileSize, 3 * TileSize, TileSize, TileSize};
  const Damage dam{{tile}, true};
  uint8_t* pixel = img.Pix.data() + static_cast<size_t>(tile.Y + 40) * img.Stride + (tile.X + 40) * 4;
  for (auto _ : state) {
    ++*pixel;
    PyramidBuild b = BuildPyramidHashed(img, maxPyramidLevels, 8, &reuse, &prev, dam);
    prev = std::move(b.hashes);
  }
  setSize(state, w, h);
}

// Every upper level halved on the calling thread alone: the pixel work of a
// full build without the cost of starting workers.
void BM_HalveAllLevelsSerial(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  Image src = randomImage(w, h, 5);
  std::vector<Image> levels;
  for (const levelExtent& e : pyramidExtents(w, h, maxPyramidLevels))
    levels.push_back(Image::Owned(e.W, e.H));
  levels[0] = src;
  for (auto _ : state) {
    for (size_t l = 1; l < levels.size(); ++l) {
      halfRegionInto(levels[l - 1], levels[l], 0, 0, levels[l].Width, levels[l].Height);
    }
    benchmark::ClobberMemory();
  }
  setSize(state, w, h);
}

BENCHMARK(BM_XXH64Pass)->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_PyramidFullBuild)
    ->Args({1920, 1080, 8})
    ->Args({3840, 2160, 8})
    ->Args({1920, 1080, 1})
    ->Args({3840, 2160, 1})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_HalveAllLevelsSerial)->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PyramidOneTile)
    ->Args({1920, 1080})
    ->Args({3840, 2160})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace
}  // namespace kavrin::streamer
