// The Input Testing window's costliest frames, laid out headless (built-in
// fonts, 1 px per dp) and drawn on llvmpipe: the Mouse tab with a full
// 1,000-point trail and a full chart, the Pencil tab after 5,000 pen samples
// (of which its trail keeps the newest 1,000) with its gauges, and the
// Gamepad tab. Each frame runs with its recordings
// warm (replayed, as the window draws while only time moves) and cold (the
// chart, trail, dots and illustration recorded anew every frame); the ratio
// of the two is what the recording saves. The GPU variants give the whole
// frame's time against the 16 ms animation period; the renderer draws only
// what changed since the last frame, so a frame where only time moves costs
// what time moved, and the pen-moving one what a drawing pen changes. The
// drawn frames report their time as a ratio to the 16 ms goal, and what the
// tab's layout and the renderer's frame took of it (layout_ms, draw_ms).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>

#include "bench/headless_gpu.h"
#include "ruvo/font/basefont/basefont.h"
#include "ruvo/gpu/gpu.h"
#include "ruvo/io/pointer/pointer.h"
#include "ruvo/layout/layout.h"
#include "ruvo/op/op.h"
#include "ruvo/text/text.h"
#include "server/internal/ui/testing/gamepad_art.h"
#include "server/internal/ui/testing/gamepad.h"
#include "server/internal/ui/testing/mouse.h"
#include "server/internal/ui/testing/pencil.h"

namespace kavrin::ui {
namespace {

using namespace std::chrono_literals;
namespace layout = ruvo::layout;

constexpr ruvo::image::Point kTab{780, 620};
constexpr ruvo::image::NRGBA kBlack{0, 0, 0, 255};
const base::WallTime kT0 = base::WallTime{} + 1000000h;

std::unique_ptr<Theme> benchTheme() {
  auto th = NewThemeMode(ThemeDark);
  th->Material->Shaper = ruvo::text::NewShaper(
      {ruvo::text::WithCollection(ruvo::font::basefont::Collection()), ruvo::text::NoSystemFonts()});
  return th;
}

layout::Context context(ruvo::op::Ops& o, base::WallTime now) {
  layout::Context c;
  c.Constraints = {{}, kTab};
  c.Metric = {1, 1};
  c.Now = now;
  c.Ops = &o;
  return c;
}

// A pointer that swept the canvas for the last second (1,000 distinct
// points) and a chart of the whole visible span (a point every 500 ms).
void fillMouse(MouseTestState& m) {
  m.canvas = {780, 400};
  for (int i = 0; i < 1000; i++) {
    const double a = i / 40.0;
    m.trail.push_back(
        {{static_cast<float>(390 + 300 * std::cos(a)), static_cast<float>(200 + 150 * std::sin(a * 1.3))},
         kT0 - std::chrono::milliseconds(999 - i)});
  }
  for (int i = 0; i < 76; i++) {
    const base::WallTime t = kT0 - std::chrono::milliseconds(500 * (76 - i));
    m.graph.add(t, {t, 100 + 50 * std::sin(i / 4.0)});
  }
}

void fillPencil(PencilTestState& p) {
  for (int i = 0; i < 5000; i++) {
    ruvo::pointer::Event e;
    e.Kind = ruvo::pointer::Drag;
    e.Source = ruvo::pointer::Source::Pen;
    e.Buttons = ruvo::pointer::ButtonPrimary;
    const double a = i / 60.0;
    e.Position = {static_cast<float>(390 + 320 * std::cos(a)),
                  static_cast<float>(300 + 200 * std::sin(a * 1.7))};
    e.Pressure = static_cast<float>(0.5 + 0.5 * std::sin(a * 3));
    e.Tilt = {30, 20};
    e.Rotation = 45;
    p.HandlePointerEvent(e, kT0 - std::chrono::microseconds(9'000'000 - i * 1800));
  }
  // As the window's Update does after the events of each frame.
  p.PruneTrail(kT0);
}

void fillGamepad(GamepadTestState& g) {
  g.RegisterController("dev", "Phone pad", DefaultAxisNames(), DefaultButtonNames());
  g.HandleButtonEvent("dev", 0, true);
  g.HandleAxisEvent("dev", 0, 20000);
}

enum class cache { warm, cold };

// The frame time against the 16 ms goal of a 60 Hz animation, as a ratio
// (1 is the goal met exactly), beside the frames a second.
void countFrames(benchmark::State& state) {
  kavrin::bench::CountFrames(state);
  constexpr double kGoal = 0.016;
  state.counters["ratio_to_16ms"] = benchmark::Counter(double(state.iterations()) * kGoal,
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Where a drawn frame's time goes: the tab's layout (recording its ops) and
// the renderer's frame, until the GPU has drawn it; milliseconds a frame.
struct frameSplit {
  std::chrono::steady_clock::duration layout{}, draw{};
  std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now();

  void laidOut() { layout += lap(); }
  void drawn() { draw += lap(); }
  void report(benchmark::State& state) {
    const double n = double(std::max<int64_t>(state.iterations(), 1));
    state.counters["layout_ms"] = std::chrono::duration<double, std::milli>(layout).count() / n;
    state.counters["draw_ms"] = std::chrono::duration<double, std::milli>(draw).count() / n;
  }

 private:
  std::chrono::steady_clock::duration lap() {
    const auto now = std::chrono::steady_clock::now();
    const auto d = now - at;
    at = now;
    return d;
  }
};

// One tab frame: its layout into `o` at `now`.
struct tabFrame {
  std::unique_ptr<Theme> th = benchTheme();
  MouseTestState mouse;
  PencilTestState pencil;
  GamepadTestState pad;

  void mouseFrame(ruvo::op::Ops& o, base::WallTime now, cache c) {
    if (c == cache::cold) mouse.chart = chartCache{};
    o.Reset();
    MouseTabStyle{th.get(), &mouse}.Layout(context(o, now));
  }
  void pencilFrame(ruvo::op::Ops& o, base::WallTime now, cache c) {
    if (c == cache::cold) pencil.render.reset();
    o.Reset();
    PencilTabStyle{th.get(), &pencil}.Layout(context(o, now));
  }
  void gamepadFrame(ruvo::op::Ops& o, base::WallTime now, cache c) {
    if (c == cache::cold) pad.artRender.reset();
    o.Reset();
    GamepadTabStyle{th.get(), &pad}.Layout(context(o, now));
  }
};

using frameFn = void (tabFrame::*)(ruvo::op::Ops&, base::WallTime, cache);

void setup(tabFrame& f) {
  fillMouse(f.mouse);
  fillPencil(f.pencil);
  fillGamepad(f.pad);
}

// Frames 16 ms apart within one 80 ms step of the pen trail's fade, so a
// warm frame replays everything but what the frame time itself moves.
void layoutOnly(benchmark::State& state, frameFn fn, cache c) {
  tabFrame f;
  setup(f);
  ruvo::op::Ops o;
  int i = 0;
  (f.*fn)(o, kT0, cache::warm);
  for (auto _ : state) {
    (f.*fn)(o, kT0 + std::chrono::milliseconds(16 * (i++ % 4)), c);
    benchmark::DoNotOptimize(o.Internal.Data().data());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_MouseLayoutWarm(benchmark::State& s) { layoutOnly(s, &tabFrame::mouseFrame, cache::warm); }
void BM_MouseLayoutCold(benchmark::State& s) { layoutOnly(s, &tabFrame::mouseFrame, cache::cold); }
void BM_PencilLayoutWarm(benchmark::State& s) { layoutOnly(s, &tabFrame::pencilFrame, cache::warm); }
void BM_PencilLayoutCold(benchmark::State& s) { layoutOnly(s, &tabFrame::pencilFrame, cache::cold); }
void BM_GamepadLayoutWarm(benchmark::State& s) { layoutOnly(s, &tabFrame::gamepadFrame, cache::warm); }
void BM_GamepadLayoutCold(benchmark::State& s) { layoutOnly(s, &tabFrame::gamepadFrame, cache::cold); }
BENCHMARK(BM_MouseLayoutWarm)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MouseLayoutCold)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PencilLayoutWarm)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PencilLayoutCold)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GamepadLayoutWarm)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GamepadLayoutCold)->Unit(benchmark::kMicrosecond);

// The Pencil tab laid out anew after 5,000 samples, as it is when the
// window opens (no drawing cached: a new op list and caches), when it is
// resized (each frame another size) and when the theme changes (each frame
// the other theme): the layout alone, what the frame waits for before the
// renderer starts.
enum class rebuild { open, resize, theme };

void pencilRebuild(benchmark::State& state, rebuild why) {
  tabFrame f;
  setup(f);
  std::unique_ptr<Theme> themes[2] = {benchTheme(), benchTheme()};
  themes[1]->Palette = PaletteFor(ThemeLight);
  auto o = std::make_unique<ruvo::op::Ops>();
  int i = 0;
  for (auto _ : state) {
    const base::WallTime now = kT0 + std::chrono::milliseconds(16 * (i % 4));
    layout::Context gtx = context(*o, now);
    const Theme* th = themes[0].get();
    switch (why) {
      case rebuild::open:
        f.pencil.render.reset();
        o = std::make_unique<ruvo::op::Ops>();
        gtx.Ops = o.get();
        break;
      case rebuild::resize:
        gtx.Constraints.Max = i % 2 == 0 ? kTab : ruvo::image::Point{700, 560};
        break;
      case rebuild::theme:
        th = themes[i % 2].get();
        break;
    }
    i++;
    o->Reset();
    PencilTabStyle{th, &f.pencil}.Layout(gtx);
    benchmark::DoNotOptimize(o->Internal.Data().data());
  }
}
void BM_PencilRebuildOpen(benchmark::State& s) { pencilRebuild(s, rebuild::open); }
void BM_PencilRebuildResize(benchmark::State& s) { pencilRebuild(s, rebuild::resize); }
void BM_PencilRebuildTheme(benchmark::State& s) { pencilRebuild(s, rebuild::theme); }
BENCHMARK(BM_PencilRebuildOpen)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PencilRebuildResize)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PencilRebuildTheme)->Unit(benchmark::kMillisecond);

// The chart alone: its band replayed against the band recorded anew.
void chartBand(benchmark::State& state, cache c) {
  tabFrame f;
  fillMouse(f.mouse);
  ruvo::op::Ops o;
  int i = 0;
  for (auto _ : state) {
    if (c == cache::cold) f.mouse.chart = chartCache{};
    o.Reset();
    MouseTabStyle{f.th.get(), &f.mouse}.chartBand(
        context(o, kT0 + std::chrono::milliseconds(16 * (i++ % 4))));
    benchmark::DoNotOptimize(o.Internal.Data().data());
  }
}
void BM_ChartBandReplay(benchmark::State& s) { chartBand(s, cache::warm); }
void BM_ChartBandRecord(benchmark::State& s) { chartBand(s, cache::cold); }
BENCHMARK(BM_ChartBandReplay)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ChartBandRecord)->Unit(benchmark::kMicrosecond);

// Layout and drawing on llvmpipe, read back so the GPU has finished.
void drawn(benchmark::State& state, frameFn fn, cache c) {
  kavrin::bench::HeadlessGPU g;
  if (!g.Open(state, kTab)) return;
  tabFrame f;
  setup(f);
  ruvo::op::Ops o;
  int i = 0;
  (f.*fn)(o, kT0, cache::warm);
  g.Frame(o, kBlack);
  frameSplit split;
  for (auto _ : state) {
    (f.*fn)(o, kT0 + std::chrono::milliseconds(16 * (i++ % 4)), c);
    split.laidOut();
    g.Frame(o, kBlack);
    split.drawn();
  }
  countFrames(state);
  split.report(state);
}

// The Pencil tab drawn whole every frame, as after a resize.
void BM_PencilFrameDrawnWhole(benchmark::State& state) {
  kavrin::bench::HeadlessGPU g;
  if (!g.Open(state, kTab)) return;
  tabFrame f;
  setup(f);
  ruvo::op::Ops o;
  int i = 0;
  for (auto _ : state) {
    f.pencilFrame(o, kT0 + std::chrono::milliseconds(16 * (i++ % 4)), cache::warm);
    g.FrameWhole(o, kBlack);
  }
  countFrames(state);
}

// The mouse moving: a new point on the trail before each frame, 16 ms
// apart, the oldest leaving as it ages out (the warm Mouse rows keep the
// trail as it is, and their frames draw only what time moved).
void BM_MouseFrameDrawnMouseMoving(benchmark::State& state) {
  kavrin::bench::HeadlessGPU g;
  if (!g.Open(state, kTab)) return;
  tabFrame f;
  setup(f);
  ruvo::op::Ops o;
  f.mouseFrame(o, kT0, cache::warm);
  g.Frame(o, kBlack);
  int i = 0;
  frameSplit split;
  for (auto _ : state) {
    const base::WallTime now = kT0 + std::chrono::milliseconds(16 * ++i);
    const double a = i / 20.0;
    f.mouse.trail.push_back(
        {{static_cast<float>(390 + 300 * std::cos(a)), static_cast<float>(200 + 150 * std::sin(a * 1.3))}, now});
    while (!f.mouse.trail.empty() && f.mouse.trail.front().t <= now - std::chrono::seconds(1)) {
      f.mouse.trail.erase(f.mouse.trail.begin());
    }
    f.mouseFrame(o, now, cache::warm);
    split.laidOut();
    g.Frame(o, kBlack);
    split.drawn();
  }
  countFrames(state);
  split.report(state);
}

// The pen drawing: a new sample on the canvas before each frame, 16 ms apart,
// its pressure changing.
void BM_PencilFrameDrawnPenMoving(benchmark::State& state) {
  kavrin::bench::HeadlessGPU g;
  if (!g.Open(state, kTab)) return;
  tabFrame f;
  setup(f);
  ruvo::op::Ops o;
  f.pencilFrame(o, kT0, cache::warm);
  g.Frame(o, kBlack);
  int i = 0;
  frameSplit split;
  for (auto _ : state) {
    const base::WallTime now = kT0 + std::chrono::milliseconds(16 * ++i);
    ruvo::pointer::Event e;
    e.Kind = ruvo::pointer::Drag;
    e.Source = ruvo::pointer::Source::Pen;
    e.Buttons = ruvo::pointer::ButtonPrimary;
    const double a = i / 20.0;
    e.Position = {static_cast<float>(390 + 100 * std::cos(a)), static_cast<float>(300 + 80 * std::sin(a))};
    // The pressure of a drawing hand changes at every sample.
    e.Pressure = static_cast<float>(0.5 + 0.4 * std::sin(i / 7.0));
    f.pencil.HandlePointerEvent(e, now);
    f.pencil.PruneTrail(now);
    f.pencilFrame(o, now, cache::warm);
    split.laidOut();
    g.Frame(o, kBlack);
    split.drawn();
  }
  countFrames(state);
  split.report(state);
}

void BM_MouseFrameDrawnWarm(benchmark::State& s) { drawn(s, &tabFrame::mouseFrame, cache::warm); }
void BM_MouseFrameDrawnCold(benchmark::State& s) { drawn(s, &tabFrame::mouseFrame, cache::cold); }
void BM_PencilFrameDrawnWarm(benchmark::State& s) { drawn(s, &tabFrame::pencilFrame, cache::warm); }
void BM_PencilFrameDrawnCold(benchmark::State& s) { drawn(s, &tabFrame::pencilFrame, cache::cold); }
void BM_GamepadFrameDrawnWarm(benchmark::State& s) { drawn(s, &tabFrame::gamepadFrame, cache::warm); }
BENCHMARK(BM_MouseFrameDrawnWarm)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MouseFrameDrawnCold)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PencilFrameDrawnWarm)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PencilFrameDrawnCold)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GamepadFrameDrawnWarm)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PencilFrameDrawnWhole)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PencilFrameDrawnPenMoving)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MouseFrameDrawnMouseMoving)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kavrin::ui
