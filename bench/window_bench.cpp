// A toolkit window on X11 with llvmpipe (needs DISPLAY): from Invalidate to
// the frame on screen for a 520x600 window of two hundred widgets (layout,
// router, renderer, present), with no card, one card and every card changed
// since the last frame (cards_changed 0, 1, 200: with none the renderer
// draws no pixel and the row times the window's own work around a frame
// that shows nothing; with all, the whole window is drawn and presented),
// beside the renderer alone drawing the same op list into a texture; frames
// drawn back to back; and what an idle open window costs over five seconds
// (the goal is no frame at all).
//
// A window draws at most one animation frame per display interval: an
// Invalidate right after a frame waits out the rest of the interval. The
// latency rows therefore let that interval pass (untimed) before each
// Invalidate; the back-to-back row shows the frame rate with the wait.
#include <benchmark/benchmark.h>
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "bench/headless_gpu.h"
#include "ruvo/app/window.h"
#include "ruvo/gpu/gpu.h"
#include "ruvo/io/event/event.h"
#include "ruvo/layout/layout.h"
#include "ruvo/op/clip/clip.h"
#include "ruvo/op/paint/paint.h"

namespace ruvo::app {
namespace {

namespace clip = ::ruvo::op::clip;
namespace paint = ::ruvo::op::paint;

constexpr image::Point kWindow{520, 600};
// The renderer alone clears to white before the widgets fill it.
constexpr image::NRGBA kPaper{255, 255, 255, 255};
constexpr int kRows = 20, kColumns = 10;  // two hundred widgets
constexpr auto kIdlePeriod = std::chrono::seconds(5);
// Longer than the window's shortest interval between animation frames.
constexpr auto kSettle = std::chrono::milliseconds(20);
// Asking again sooner than a frame takes would bring frames nobody waits
// for, each holding the next one back by an interval.
constexpr auto kRetry = kSettle;

double cpuSeconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// The widgets: each drains its pointer events, takes input over its area and
// draws a rounded card with a stroked mark. `changing` cards take another
// shade every frame: one in the middle, as a hovered one would, or all.
struct widgets {
  std::deque<int> tags = std::deque<int>(kRows * kColumns);
  int changing = 0;
  int frames = 0;

  void layout(layout::Context gtx) {
    frames++;
    const size_t middle = kRows / 2 * kColumns + kColumns / 2;
    layout::Flex{.Axis = layout::Vertical}.Layout(gtx, kRows, [&](layout::Context row, size_t r) {
      return layout::Flex{}.Layout(row, kColumns, [&](layout::Context cell, size_t c) {
        const size_t i = r * kColumns + c;
        const bool changed = changing >= kRows * kColumns || (changing > 0 && i == middle);
        return this->cell(cell, &tags[i], static_cast<int>(r + c) + (changed ? frames % 2 * 5 : 0));
      });
    });
  }

  layout::Dimensions cell(layout::Context gtx, int* tag, int shade) {
    while (gtx.Source.Event(pointer::Filter{tag, pointer::Press | pointer::Release})) {
    }
    const image::Point size{gtx.Dp(unit::Dp(50)), gtx.Dp(unit::Dp(28))};
    op::Ops& o = *gtx.Ops;
    auto area = clip::UniformRRect(image::Rectangle{{2, 2}, size.Sub({2, 2})}, 6).Push(o);
    event::Op(o, tag);
    paint::Fill(o, {uint8_t(200 - shade * 3), 220, 240, 255});
    clip::Path p;
    p.Begin(o);
    p.MoveTo({8, 20});
    p.QuadTo({16, 4}, {24, 20});
    p.LineTo({40, 10});
    paint::FillShape(o, {40, 40, 40, 255}, clip::Stroke{p.End(), 2}.Op());
    area.Pop();
    return {size};
  }
};

// A window whose program task draws the widgets on every frame and tells
// the benchmark when a frame went out.
class benchWindow {
 public:
  explicit benchWindow(int changing = 0) : changing_(changing) {
    (void)w_.Option({Title("bench"), Size(unit::Dp(float(kWindow.X)), unit::Dp(float(kWindow.Y)))});
    t_ = std::jthread([this] { loop(); });
  }
  ~benchWindow() {
    (void)w_.Perform(system::ActionClose);
    t_.join();
  }

  // Asks for a frame and waits until it is presented.
  bool frame() {
    uint64_t want;
    {
      std::lock_guard lk(mu_);
      want = frames_ + 1;
    }
    w_.Invalidate();
    std::unique_lock lk(mu_);
    // A request is dropped while another one is on its way; should that
    // one's frame be the last, ask again until a new frame comes.
    while (!cv_.wait_for(lk, kRetry, [&] { return frames_ >= want || ended_; })) {
      lk.unlock();
      w_.Invalidate();
      lk.lock();
    }
    lk.unlock();
    // Run returns once the window thread is free again: after the present.
    (void)w_.Run([] {});
    std::lock_guard again(mu_);
    return !ended_;
  }
  // Waits (untimed) until the window may draw the next frame at once: an
  // interval after the last frame, whoever asked for it.
  void settle() {
    for (;;) {
      std::unique_lock lk(mu_);
      const auto due = drawn_ + kSettle;
      lk.unlock();
      if (std::chrono::steady_clock::now() >= due) return;
      std::this_thread::sleep_until(due);
    }
  }
  // True once a first frame went out, also when the window ended since
  // (frame then tells): the window opened.
  bool waitFirstFrame() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return frames_ > 0 || ended_; });
    return frames_ > 0;
  }
  uint64_t frames() {
    std::lock_guard lk(mu_);
    return frames_;
  }
  std::optional<base::Error> err() {
    std::lock_guard lk(mu_);
    return err_;
  }
  Window& window() { return w_; }
  // The processor time the window's thread has taken, in seconds.
  double threadCPU() {
    double t = 0;
    (void)w_.Run([&t] { t = cpuSeconds(CLOCK_THREAD_CPUTIME_ID); });
    return t;
  }

 private:
  void loop() {
    op::Ops ops;
    widgets ws;
    ws.changing = changing_;
    for (;;) {
      Event e = w_.Event();
      if (auto* d = std::get_if<DestroyEvent>(&e)) {
        std::lock_guard lk(mu_);
        err_ = d->Err;
        ended_ = true;
        cv_.notify_all();
        return;
      }
      auto* fe = std::get_if<FrameEvent>(&e);
      if (fe == nullptr) continue;
      layout::Context gtx = NewContext(ops, *fe);
      paint::Fill(ops, {250, 250, 250, 255});
      ws.layout(gtx);
      fe->Frame(ops);
      std::lock_guard lk(mu_);
      frames_++;
      drawn_ = std::chrono::steady_clock::now();
      cv_.notify_all();
    }
  }

  Window w_;
  const int changing_;
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t frames_ = 0;  // guarded by mu_
  std::chrono::steady_clock::time_point drawn_;  // guarded by mu_
  bool ended_ = false;   // guarded by mu_
  std::optional<base::Error> err_;
  std::jthread t_;
};

bool haveDisplay(benchmark::State& state) {
  if (std::getenv("DISPLAY") != nullptr) return true;
  state.SkipWithError("no X display (DISPLAY is not set)");
  return false;
}

// A window that fails to open is opened again, its cause written out: one
// failed opening under load does not end the row.
constexpr int kOpenAttempts = 3;

std::unique_ptr<benchWindow> openWindow(benchmark::State& state, int changing = 0) {
  std::string cause;
  for (int i = 1; i <= kOpenAttempts; i++) {
    auto w = std::make_unique<benchWindow>(changing);
    if (w->waitFirstFrame()) return w;
    cause = w->err() ? w->err()->message() : "it ended before its first frame";
    std::fprintf(stderr, "window_bench: the window did not open (attempt %d of %d): %s\n", i, kOpenAttempts,
                 cause.c_str());
  }
  state.SkipWithError(("the window did not open: " + cause).c_str());
  return nullptr;
}

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Invalidate to present, the window's frame interval let pass before each.
void BM_InvalidateToPresent(benchmark::State& state) {
  if (!haveDisplay(state)) return;
  auto opened = openWindow(state, int(state.range(0)));
  if (!opened) return;
  benchWindow& w = *opened;
  // What the frames cost the processors, which other programs' load does
  // not stretch as it stretches their time: the window's thread (its
  // present, the renderer's own work) and the whole process (llvmpipe's
  // threads rasterising, the program's thread laying out, too).
  double threadCPU = 0, processCPU = 0;
  for (auto _ : state) {
    w.settle();
    const double thread0 = w.threadCPU(), process0 = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
    const auto t0 = std::chrono::steady_clock::now();
    if (!w.frame()) {
      state.SkipWithError("the window ended");
      return;
    }
    state.SetIterationTime(seconds(std::chrono::steady_clock::now() - t0));
    threadCPU += w.threadCPU() - thread0;
    processCPU += cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - process0;
  }
  const double n = double(std::max<int64_t>(state.iterations(), 1));
  state.counters["window_thread_cpu_ms"] = threadCPU * 1000 / n;
  state.counters["process_cpu_ms"] = processCPU * 1000 / n;
}
BENCHMARK(BM_InvalidateToPresent)->ArgName("cards_changed")->Arg(0)->Arg(1)->Arg(kRows * kColumns)->Unit(benchmark::kMillisecond)->UseManualTime();

// Frames asked for as soon as the last one is on screen: at most one a
// display interval.
void BM_FramesBackToBack(benchmark::State& state) {
  if (!haveDisplay(state)) return;
  auto opened = openWindow(state, 1);
  if (!opened) return;
  benchWindow& w = *opened;
  for (auto _ : state) {
    if (!w.frame()) {
      state.SkipWithError("the window ended");
      return;
    }
  }
  kavrin::bench::CountFrames(state);
}
BENCHMARK(BM_FramesBackToBack)->Unit(benchmark::kMillisecond)->UseRealTime();

// The widgets' op list as a frame records it, without a window.
void record(op::Ops& ops, widgets& ws) {
  ops.Reset();
  layout::Context gtx;
  gtx.Constraints = layout::Exact(kWindow);
  gtx.Metric = {1, 1};
  gtx.Ops = &ops;
  paint::Fill(ops, {250, 250, 250, 255});
  ws.layout(gtx);
}

void BM_RendererAlone(benchmark::State& state) {
  // The same op list drawn by the renderer alone into a texture.
  kavrin::bench::HeadlessGPU r;
  if (!r.Open(state, kWindow)) return;
  widgets ws;
  ws.changing = int(state.range(0));
  op::Ops ops;
  record(ops, ws);
  r.Frame(ops, kPaper);
  for (auto _ : state) {
    if (ws.changing > 0) {
      state.PauseTiming();
      record(ops, ws);
      state.ResumeTiming();
    }
    r.Frame(ops, kPaper);
  }
  kavrin::bench::CountFrames(state);
}
BENCHMARK(BM_RendererAlone)->ArgName("cards_changed")->Arg(0)->Arg(1)->Arg(kRows * kColumns)->Unit(benchmark::kMillisecond)->UseRealTime();

// Both in one run, alternating, so that the ratio compares like with like.
void BM_WindowOverRenderer(benchmark::State& state) {
  if (!haveDisplay(state)) return;
  const int changing = int(state.range(0));
  auto opened = openWindow(state, changing);
  if (!opened) return;
  benchWindow& w = *opened;
  // The headless context is current on this thread only while it draws.
  // The same op list drawn by the renderer alone into a texture.
  kavrin::bench::HeadlessGPU r;
  if (!r.Open(state, kWindow)) return;
  widgets ws;
  ws.changing = changing;
  op::Ops ops;
  record(ops, ws);
  r.Frame(ops, kPaper);
  std::chrono::steady_clock::duration inWindow{}, alone{};
  for (auto _ : state) {
    if (changing > 0) record(ops, ws);
    w.settle();
    auto t0 = std::chrono::steady_clock::now();
    if (!w.frame()) {
      state.SkipWithError("the window ended");
      return;
    }
    auto t1 = std::chrono::steady_clock::now();
    r.Frame(ops, kPaper);
    auto t2 = std::chrono::steady_clock::now();
    inWindow += t1 - t0;
    alone += t2 - t1;
    state.SetIterationTime(seconds(t2 - t0));
  }
  const double n = double(state.iterations());
  state.counters["window_ms"] = seconds(inWindow) * 1000 / n;
  state.counters["renderer_ms"] = seconds(alone) * 1000 / n;
  state.counters["ratio"] = seconds(inWindow) / seconds(alone);
}
BENCHMARK(BM_WindowOverRenderer)->ArgName("cards_changed")->Arg(0)->Arg(1)->Arg(kRows * kColumns)->Unit(benchmark::kMillisecond)->UseManualTime();

double cpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// An open window with nothing to animate: frames drawn and CPU used while it
// sits for five seconds.
void BM_IdleWindow(benchmark::State& state) {
  if (!haveDisplay(state)) return;
  auto opened = openWindow(state);
  if (!opened) return;
  benchWindow& w = *opened;
  // Let the first frames' follow-ups (input router settling) pass.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  double frames = 0, cpu = 0;
  for (auto _ : state) {
    const uint64_t f0 = w.frames();
    const double c0 = cpuSeconds();
    std::this_thread::sleep_for(kIdlePeriod);
    cpu += cpuSeconds() - c0;
    frames += double(w.frames() - f0);
  }
  state.counters["frames"] = frames;
  state.counters["cpu_ms"] = cpu * 1000;
}
BENCHMARK(BM_IdleWindow)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace ruvo::app
