// The toolkit renderer on llvmpipe: a busy settings-window frame (a hundred
// rounded rectangles, twenty stroked icons, three hundred glyph-sized paths,
// a few images and one opacity layer) drawn whole with the path cache warm
// and cold (the list recorded anew, so every path is rebuilt and uploaded),
// and the CPU cost of the op walk alone. The NothingChanged rows hand the
// renderer the frame it drew last, so it draws no pixel: what they time is
// the walk, the comparison with the last frame and (re-recorded) the paths'
// rebuild, the cost of a frame that shows no change. MergeRects times
// joining a whole window's changes into the areas a frame redraws.
#include <benchmark/benchmark.h>

#include <bit>
#include <cmath>
#include <memory>

#include "base/bytes.h"
#include "bench/headless_gpu.h"
#include "ruvo/gpu/gpu.h"
#include "ruvo/gpu/renderer.h"
#include "ruvo/op/clip/clip.h"
#include "ruvo/op/paint/paint.h"

namespace ruvo::gpu {
namespace {

namespace clip = ::ruvo::op::clip;
namespace paint = ::ruvo::op::paint;

constexpr image::Point kWindow{800, 600};

struct scene {
  std::vector<paint::ImageOp> images;

  scene() {
    for (int i = 0; i < 3; i++) {
      auto img = std::make_shared<image::RGBA>(image::Rect(0, 0, 32, 32));
      for (int y = 0; y < 32; y++) {
        for (int x = 0; x < 32; x++) img->Set(x, y, {uint8_t(x * 8), uint8_t(y * 8), uint8_t(i * 80), 255});
      }
      images.push_back(paint::NewImageOp(img));
    }
  }

  void record(op::Ops& o) const {
    paint::Fill(o, {245, 245, 245, 255});
    // Cards and buttons.
    for (int i = 0; i < 100; i++) {
      image::Rectangle r = image::Rect(0, 0, 150, 40).Add({(i % 5) * 160, (i / 5) * 30});
      paint::FillShape(o, {uint8_t(200 - i), 220, 240, 255}, clip::UniformRRect(r, 8).Op(o));
    }
    // Icons: small stroked outlines.
    for (int i = 0; i < 20; i++) {
      auto t = op::Offset({20 + (i % 10) * 70, 520 + (i / 10) * 36}).Push(o);
      clip::Path p;
      p.Begin(o);
      p.MoveTo({2, 24});
      p.QuadTo({12, 0}, {22, 24});
      p.LineTo({12, 16});
      p.Close();
      paint::FillShape(o, {40, 40, 40, 255}, clip::Stroke{p.End(), 2}.Op());
      t.Pop();
    }
    // Text: glyph-sized filled outlines.
    for (int i = 0; i < 300; i++) {
      auto t = op::Offset({10 + (i % 60) * 13, 320 + (i / 60) * 18}).Push(o);
      paint::FillShape(o, {20, 20, 20, 255}, clip::Ellipse{{0, 0}, {9, 12}}.Op(o));
      t.Pop();
    }
    for (size_t i = 0; i < images.size(); i++) {
      auto t = op::Offset({600 + int(i) * 50, 420}).Push(o);
      images[i].Add(o);
      paint::PaintOp{}.Add(o);
      t.Pop();
    }
    // One translucent panel drawn as a layer.
    auto [id, macro] = iops::PushOp(o.Internal, iops::OpacityStack);
    auto d = iops::Write(o.Internal, iops::TypePushOpacityLen);
    d[0] = iops::TypePushOpacity;
    base::StoreLE32(&d[1], std::bit_cast<uint32_t>(0.8f));
    paint::FillShape(o, {30, 90, 200, 255}, clip::UniformRRect(image::Rect(560, 300, 780, 400), 12).Op(o));
    paint::FillShape(o, {255, 255, 255, 255}, clip::Ellipse{{580, 320}, {640, 380}}.Op(o));
    iops::PopOp(o.Internal, iops::OpacityStack, id, macro);
  }
};

// White paper under every frame.
constexpr image::NRGBA kPaper{255, 255, 255, 255};

void BM_FrameNothingChanged(benchmark::State& state) {
  kavrin::bench::HeadlessGPU f;
  if (!f.Open(state, kWindow)) return;
  scene s;
  op::Ops o;
  s.record(o);
  f.Frame(o, kPaper);
  for (auto _ : state) f.Frame(o, kPaper);
  kavrin::bench::CountFrames(state);
}
BENCHMARK(BM_FrameNothingChanged)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same frame drawn whole every time, as after a resize.
void BM_FrameWholeWarmPathCache(benchmark::State& state) {
  kavrin::bench::HeadlessGPU f;
  if (!f.Open(state, kWindow)) return;
  scene s;
  op::Ops o;
  s.record(o);
  f.FrameWhole(o, kPaper);
  for (auto _ : state) f.FrameWhole(o, kPaper);
  kavrin::bench::CountFrames(state);
}
BENCHMARK(BM_FrameWholeWarmPathCache)->Unit(benchmark::kMillisecond)->UseRealTime();

// The list recorded anew: a reset list is a new generation, every path key
// is new; frame(o) draws it with the last frame's pixels kept or whole.
template <bool whole>
void frameColdPathCache(benchmark::State& state) {
  kavrin::bench::HeadlessGPU f;
  if (!f.Open(state, kWindow)) return;
  scene s;
  op::Ops o;
  for (auto _ : state) {
    o.Reset();
    s.record(o);
    if (whole) {
      f.FrameWhole(o, kPaper);
    } else {
      f.Frame(o, kPaper);
    }
  }
  kavrin::bench::CountFrames(state);
}
void BM_FrameRerecordedNothingChanged(benchmark::State& state) { frameColdPathCache<false>(state); }
void BM_FrameWholeColdPathCache(benchmark::State& state) { frameColdPathCache<true>(state); }
BENCHMARK(BM_FrameRerecordedNothingChanged)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FrameWholeColdPathCache)->Unit(benchmark::kMillisecond)->UseRealTime();

// The walk alone, with the geometry cached as in a steady frame.
void BM_OpWalk(benchmark::State& state) {
  scene s;
  op::Ops o;
  s.record(o);
  drawOps d;
  d.reset(kWindow);
  d.collect(&o.Internal);
  for (auto _ : state) {
    d.reset(kWindow);
    d.collect(&o.Internal);
    benchmark::DoNotOptimize(d.imageOps.data());
  }
  state.counters["image ops"] = double(d.imageOps.size());
  state.counters["path ops"] = double(d.pathOps.size());
}
BENCHMARK(BM_OpWalk)->Unit(benchmark::kMicrosecond);

// Joining a frame's changes into the areas it redraws, for a window of two
// hundred cards that all changed (a grid of 50x28 px cells, as window_bench
// draws them): the most rectangles a frame joins.
void BM_MergeRectsWholeWindow(benchmark::State& state) {
  std::vector<Rectangle> cards;
  for (int r = 0; r < 20; r++) {
    for (int c = 0; c < 10; c++) cards.push_back(image::Rect(c * 50 + 2, r * 28 + 2, c * 50 + 48, r * 28 + 26));
  }
  for (auto _ : state) benchmark::DoNotOptimize(mergeRects(cards, kMaxDamageRects));
}
BENCHMARK(BM_MergeRectsWholeWindow)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace ruvo::gpu
