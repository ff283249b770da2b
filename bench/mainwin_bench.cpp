// The main window's frame with 50 paired devices on llvmpipe: the layout of
// the whole window (header, sorted list, rows, menus, tooltip), the input
// router reading the frame, and the renderer drawing it, against the
// renderer alone on the same op list. The ratio of the two is the cost of
// the window's own code over drawing. With the same devices every frame the
// renderer draws no pixel (the frame shows nothing new); the DevicesChanging
// row moves every latency and connects another device every 16th frame, as
// a list in use changes, and draws what that changes.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "bench/headless_gpu.h"
#include "bench/mainwin_model.h"
#include "ruvo/font/basefont/basefont.h"
#include "ruvo/gpu/gpu.h"
#include "ruvo/gpu/renderer.h"
#include "ruvo/io/input/router.h"
#include "ruvo/text/text.h"
#include "server/internal/ui/config/configwin.h"

namespace kavrin::ui {
namespace {

using ruvo::image::Point;

constexpr Point kWindow{520, 600};

struct fixture {
  kavrin::bench::HeadlessGPU renderer;
  std::unique_ptr<Theme> th;
  std::unique_ptr<ConfigWindowState> st = NewConfigWindowState();
  ruvo::input::Router router;
  ruvo::op::Ops ops;
  base::WallTime now = base::WallTime{} + std::chrono::hours(500000);
  int gen = 0;  // the devices' state; moved by the changing rows

  bool open(benchmark::State& state) {
    if (!renderer.Open(state, kWindow)) return false;
    th = NewThemeMode(ThemeDark);
    th->Material->Shaper = ruvo::text::NewShaper(
        {ruvo::text::WithCollection(ruvo::font::basefont::Collection()), ruvo::text::NoSystemFonts()});
    return true;
  }
  // The window's part: model, update, layout and the router's frame.
  void layout() {
    ops.Reset();
    ruvo::layout::Context gtx;
    gtx.Constraints = {{}, kWindow};
    gtx.Metric = {1, 1};
    gtx.Now = now;
    gtx.Ops = &ops;
    gtx.Source = ruvo::input::Source(&router);
    ConfigData d = kavrin::bench::MainWindowData(now, gen);
    st->Update(d);
    st->AppMenu->Update(gtx);
    st->UpdateDeviceMenu(d.Devices, gtx);
    st->DeviceMenu->Update(gtx);
    ConfigWindowLayout(th.get(), st.get(), std::move(d)).Layout(gtx);
    (void)router.Frame(ops);
  }
  void render() { renderer.Frame(ops, {0, 0, 0, 255}); }
};

void BM_MainWindowFrame(benchmark::State& state) {
  fixture f;
  if (!f.open(state)) return;
  f.layout();
  f.render();
  for (auto _ : state) {
    f.layout();
    f.render();
  }
  kavrin::bench::CountFrames(state);
}
BENCHMARK(BM_MainWindowFrame)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MainWindowFrameDevicesChanging(benchmark::State& state) {
  fixture f;
  if (!f.open(state)) return;
  f.layout();
  f.render();
  for (auto _ : state) {
    f.gen++;
    f.layout();
    f.render();
  }
  kavrin::bench::CountFrames(state);
}
BENCHMARK(BM_MainWindowFrameDevicesChanging)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RendererAloneSameOps(benchmark::State& state) {
  fixture f;
  if (!f.open(state)) return;
  f.layout();
  f.render();
  for (auto _ : state) f.render();
  kavrin::bench::CountFrames(state);
}
BENCHMARK(BM_RendererAloneSameOps)->Unit(benchmark::kMillisecond)->UseRealTime();

// Both in one run, alternating, with the overhead ratio as a counter.
void BM_MainWindowOverheadRatio(benchmark::State& state) {
  fixture f;
  if (!f.open(state)) return;
  f.layout();
  f.render();
  using clock = std::chrono::steady_clock;
  clock::duration whole{}, renderOnly{};
  for (auto _ : state) {
    const auto t0 = clock::now();
    f.layout();
    f.render();
    const auto t1 = clock::now();
    f.render();
    const auto t2 = clock::now();
    whole += t1 - t0;
    renderOnly += t2 - t1;
  }
  if (renderOnly.count() > 0) {
    state.counters["frame/render"] = double(whole.count()) / double(renderOnly.count());
  }
}
BENCHMARK(BM_MainWindowOverheadRatio)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kavrin::ui
