// The input router's per-frame cost: one frame of 1,000 input areas (a grid
// of widgets, each under its own offset and clip) with 100 raw events, every
// widget draining its events like a click gesture, against a plain walk of
// the same op list with the Reader. Each router benchmark also reports the
// allocations per frame after warm-up (the goal is none); the frame reports
// its ratio to the walk.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "base/alloccount/alloccount.h"
#include "ruvo/internal/ops/ops.h"
#include "ruvo/io/input/router.h"
#include "ruvo/op/clip/clip.h"
#include "ruvo/op/op.h"

namespace ruvo {
namespace {

namespace iops = internal::ops;

constexpr int kAreas = 1000;
constexpr int kColumns = 40;
constexpr int kCell = 20;
constexpr int kEvents = 100;

struct Widget {
  int id = 0;
};

void recordFrame(op::Ops& o, std::vector<Widget>& ws) {
  for (int i = 0; i < kAreas; i++) {
    auto t = op::Offset({(i % kColumns) * kCell, (i / kColumns) * kCell}).Push(o);
    auto c = op::clip::Rect{{0, 0}, {kCell - 2, kCell - 2}}.Push(o);
    event::Op(o, &ws[static_cast<size_t>(i)]);
    c.Pop();
    t.Pop();
  }
}

// A mouse sweeping over the grid, pressing, dragging, releasing and
// scrolling.
std::vector<pointer::Event> events() {
  std::vector<pointer::Event> out;
  for (int i = 0; i < kEvents; i++) {
    pointer::Event e;
    e.Position = {static_cast<float>((i * 37) % (kColumns * kCell)), static_cast<float>((i * 13) % 500)};
    e.Time = std::chrono::milliseconds(i * 8);
    switch (i % 10) {
      case 3:
        e.Kind = pointer::Press;
        e.Buttons = pointer::ButtonPrimary;
        break;
      case 6:
        e.Kind = pointer::Release;
        break;
      case 9:
        e.Kind = pointer::Scroll;
        e.Scroll = {0, 40};
        break;
      default:
        e.Kind = pointer::Move;
        e.Buttons = (i % 10 > 3 && i % 10 < 6) ? pointer::ButtonPrimary : pointer::Buttons{};
        break;
    }
    out.push_back(e);
  }
  return out;
}

constexpr pointer::Kind kClickKinds =
    pointer::Press | pointer::Release | pointer::Enter | pointer::Leave | pointer::Cancel | pointer::Scroll;

// One router frame: read the list, route the events, let every widget drain.
size_t routerFrame(input::Router& r, const op::Ops& o, std::vector<Widget>& ws,
                   const std::vector<pointer::Event>& evs) {
  (void)r.Frame(o);
  for (const auto& e : evs) r.Queue(e);
  input::Source src(&r);
  size_t n = 0;
  for (auto& w : ws) {
    const pointer::Filter f{&w, kClickKinds, {-100, 100}, {-100, 100}};
    while (src.Event(f)) n++;
  }
  return n;
}

// The floor: decoding every op of the list.
size_t walk(iops::Reader& rd, const op::Ops& o) {
  rd.Reset(&o.Internal);
  size_t n = 0;
  uint32_t sum = 0;
  while (auto e = rd.Decode()) {
    n++;
    sum += e->Data[0];
  }
  benchmark::DoNotOptimize(sum);
  return n;
}

using seconds = std::chrono::duration<double>;

// Each iteration also walks the list once, timed apart, so the ratio to the
// floor is measured in the same run under the same load.
void BM_RouterFrame(benchmark::State& state) {
  std::vector<Widget> ws(kAreas);
  op::Ops o;
  recordFrame(o, ws);
  auto evs = events();
  input::Router r;
  iops::Reader rd;
  for (int i = 0; i < 50; i++) routerFrame(r, o, ws, evs);
  size_t delivered = 0;
  double routerSeconds = 0, walkSeconds = 0;
  // The fastest of each, less disturbed by other work on a shared machine.
  double routerBest = 1e9, walkBest = 1e9;
  base::testing::AllocCounter allocs(false);
  // Only the router's work is counted, not the benchmark loop's own.
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    allocs.Start();
    delivered = routerFrame(r, o, ws, evs);
    allocs.Stop();
    auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(walk(rd, o));
    auto t2 = std::chrono::steady_clock::now();
    routerSeconds += seconds(t1 - t0).count();
    walkSeconds += seconds(t2 - t1).count();
    routerBest = std::min(routerBest, seconds(t1 - t0).count());
    walkBest = std::min(walkBest, seconds(t2 - t1).count());
  }
  state.counters["allocs/frame"] =
      benchmark::Counter(static_cast<double>(allocs.Allocs()) / static_cast<double>(state.iterations()));
  state.counters["delivered"] = static_cast<double>(delivered);
  state.counters["ratio"] = walkSeconds > 0 ? routerSeconds / walkSeconds : 0;
  state.counters["best_ratio"] = walkBest > 0 ? routerBest / walkBest : 0;
}
BENCHMARK(BM_RouterFrame);

// The router's reading of the list alone, without events.
void BM_RouterFrameNoEvents(benchmark::State& state) {
  std::vector<Widget> ws(kAreas);
  op::Ops o;
  recordFrame(o, ws);
  input::Router r;
  for (int i = 0; i < 3; i++) routerFrame(r, o, ws, {});
  base::testing::AllocCounter allocs(false);
  for (auto _ : state) {
    allocs.Start();
    routerFrame(r, o, ws, {});
    allocs.Stop();
  }
  state.counters["allocs/frame"] =
      benchmark::Counter(static_cast<double>(allocs.Allocs()) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_RouterFrameNoEvents);

// The floor: decoding every op of the same list.
void BM_ReaderWalk(benchmark::State& state) {
  std::vector<Widget> ws(kAreas);
  op::Ops o;
  recordFrame(o, ws);
  iops::Reader rd;
  for (auto _ : state) benchmark::DoNotOptimize(walk(rd, o));
}
BENCHMARK(BM_ReaderWalk);

}  // namespace
}  // namespace ruvo
