// The toolkit's per-frame recording cost: recording 10,000 clip-and-paint
// operations and reading them back the way the renderer does, against a
// plain copy of the same bytes; and stroking a 1,000-segment path.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "ruvo/internal/ops/ops.h"
#include "ruvo/internal/stroke/stroke.h"
#include "ruvo/op/clip/clip.h"
#include "ruvo/op/op.h"
#include "ruvo/op/paint/paint.h"

namespace ruvo {
namespace {

namespace iops = internal::ops;

constexpr int kOps = 10000;
constexpr int kSegments = 1000;

// One widget-like unit: an offset, a rounded-rectangle clip, a colour and a paint.
void recordFrame(op::Ops& o) {
  for (int i = 0; i < kOps; i++) {
    image::Point at{(i % 100) * 10, (i / 100) * 10};
    auto t = op::Offset(at).Push(o);
    auto c = (i % 4 == 0) ? op::clip::UniformRRect(image::Rect(0, 0, 8, 8), 2).Push(o)
                          : op::clip::Rect{{0, 0}, {8, 8}}.Push(o);
    op::paint::Fill(o, {uint8_t(i), 0x40, 0x80, 0xff});
    c.Pop();
    t.Pop();
  }
}

void setOps(benchmark::State& state) {
  state.counters["ops/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kOps, benchmark::Counter::kIsRate);
}

void BM_RecordClipPaint(benchmark::State& state) {
  op::Ops o;
  for (auto _ : state) {
    o.Reset();
    recordFrame(o);
    benchmark::DoNotOptimize(o.Internal.Data().data());
  }
  setOps(state);
  state.counters["bytes"] = static_cast<double>(o.Internal.Data().size());
}
BENCHMARK(BM_RecordClipPaint);

void BM_ReadClipPaint(benchmark::State& state) {
  op::Ops o;
  recordFrame(o);
  iops::Reader r;
  for (auto _ : state) {
    r.Reset(&o.Internal);
    size_t n = 0;
    uint32_t sum = 0;
    while (auto e = r.Decode()) {
      n++;
      sum += e->Data[0];
    }
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(sum);
  }
  setOps(state);
}
BENCHMARK(BM_ReadClipPaint);

// The floor: touching every byte of the recorded list once.
void BM_CopyListBytes(benchmark::State& state) {
  op::Ops o;
  recordFrame(o);
  auto data = o.Internal.Data();
  std::vector<uint8_t> copy(data.size());
  for (auto _ : state) {
    std::memcpy(copy.data(), data.data(), data.size());
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_CopyListBytes);

// A wavy open path of lines and quadratic curves.
op::clip::PathSpec wavyPath(op::Ops& o) {
  op::clip::Path p;
  p.Begin(o);
  p.MoveTo({0, 0});
  for (int i = 0; i < kSegments; i++) {
    float x = static_cast<float>(i) * 4;
    float y = 20 * std::sin(static_cast<float>(i) * 0.1f);
    if (i % 2 == 0) {
      p.LineTo({x + 4, y});
    } else {
      p.QuadTo({x + 2, y + 6}, {x + 4, y});
    }
  }
  return p.End();
}

void BM_StrokePath(benchmark::State& state) {
  op::Ops o;
  op::clip::PathSpec spec = wavyPath(o);
  // The segments as the renderer sees them: the Aux op's data after its opcode.
  op::Ops caller;
  spec.spec.Add(caller);
  iops::Reader r;
  r.Reset(&caller.Internal);
  auto aux = r.Decode();
  auto segments = aux->Data.subspan(1);
  size_t quads = 0;
  for (auto _ : state) {
    auto out = internal::stroke::StrokePathCommands({2}, segments);
    quads = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["segments/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kSegments, benchmark::Counter::kIsRate);
  state.counters["outline quads"] = static_cast<double>(quads);
}
BENCHMARK(BM_StrokePath);

void BM_RecordPath(benchmark::State& state) {
  op::Ops o;
  for (auto _ : state) {
    o.Reset();
    benchmark::DoNotOptimize(wavyPath(o).hash);
  }
  state.counters["segments/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kSegments, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RecordPath);

}  // namespace
}  // namespace ruvo
