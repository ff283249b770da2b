// What a person waits for in each of the program's windows, on X11 with
// llvmpipe (needs DISPLAY, and the XTEST extension on it): the pointer moved
// by XTest over a live toolkit window at 240 Hz, each motion timed from its
// injection through the X server, the window thread and its router to the
// present of the first frame that laid it out; and the time from opening a
// window to its first presented frame.
//
// The windows are the program's own layouts with what they show in use: the
// main window with 50 paired devices whose list changes at 60 Hz, Settings,
// the four Input Testing tabs (on Mouse the moving pointer is the tab's
// input; on Keys keys come and go; on Gamepad a stick moves; on Pencil a pen
// draws at 240 Hz with varying pressure), and the pairing window with its
// code.
//
// Each row reports the latency's p50 and p99 in ms, split into the wait for
// the frame that took the motion (wait_*: while motions stream, a window
// draws at most one frame every half display interval, and one whose frames
// take long leaves room after each, so a motion that comes just after a
// frame started waits for the next) and that frame's own time from its
// start to its present (frame_*), and that frame's stages: layout, the
// renderer (until the window took the op list) and the present.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/mainwin_model.h"
#include "ruvo/app/inject_testing.h"
#include "ruvo/app/window.h"
#include "ruvo/gpu/internal/reference/reference.h"
#include "ruvo/io/event/event.h"
#include "ruvo/io/pointer/pointer.h"
#include "ruvo/layout/layout.h"
#include "ruvo/op/clip/clip.h"
#include "server/internal/ui/qrcode/qrcode.h"
#include "server/internal/ui/qrcode/qrimage.h"
#include "server/internal/ui/config/configwin.h"
#include "server/internal/ui/config/settings.h"
#include "server/internal/ui/kit/theme.h"
#include "server/internal/ui/testing/window.h"

// Last: Xlib's macros would rename the toolkit's names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace kavrin::ui {
namespace {

using clk = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace layout = ruvo::layout;
namespace pointer = ruvo::pointer;

// The pointer's rate, as a common mouse reports.
constexpr auto kMotionPeriod = std::chrono::microseconds(4167);
// The pen's rate on the Pencil tab.
constexpr auto kPenPeriod = std::chrono::microseconds(4167);
// Motions timed per row.
constexpr auto kMeasured = 3s;
constexpr auto kOpenTimeout = 10s;

double ms(clk::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double processCPU() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, size_t(std::ceil(p / 100 * double(v.size()))) - (p > 0 ? 1 : 0));
  return v[i];
}

// The stages of one motion's latency.
struct samples {
  std::vector<double> total, wait, frame;
  // Per frame that took a motion: its layout, the renderer's part (until the
  // window acknowledged the op list) and the present.
  std::vector<double> layout, render, present;
  // The process's processor time and the frames drawn while timing: what a
  // frame costs the processors (llvmpipe's threads included), which other
  // programs' load stretches less than it stretches the frame's time.
  double cpuSeconds = 0;
  uint64_t frames = 0;

  void add(const samples& o) {
    for (auto [to, from] : {std::pair{&total, &o.total}, {&wait, &o.wait}, {&frame, &o.frame}, {&layout, &o.layout},
                            {&render, &o.render}, {&present, &o.present}})
      to->insert(to->end(), from->begin(), from->end());
    cpuSeconds += o.cpuSeconds;
    frames += o.frames;
  }
  void report(benchmark::State& state) const {
    state.counters["p50_ms"] = percentile(total, 50);
    state.counters["p99_ms"] = percentile(total, 99);
    state.counters["wait_p50"] = percentile(wait, 50);
    state.counters["wait_p99"] = percentile(wait, 99);
    state.counters["frame_p50"] = percentile(frame, 50);
    state.counters["frame_p99"] = percentile(frame, 99);
    state.counters["layout_p50"] = percentile(layout, 50);
    state.counters["render_p50"] = percentile(render, 50);
    state.counters["render_p99"] = percentile(render, 99);
    state.counters["present_p50"] = percentile(present, 50);
    state.counters["motions"] = double(total.size());
    state.counters["cpu_ms_per_frame"] = frames > 0 ? cpuSeconds * 1000 / double(frames) : 0;
  }
};

// What one window shows: its size in dp, whether its text follows the
// theme's scale (as the program's runtime does), the area its pointer path
// sweeps (dp, inside the window), its frame and what changes it in use.
struct windowKind {
  const char* name;
  float width, height;
  bool scale;
  ruvo::image::Rectangle path;
  std::function<void(layout::Context, Theme&)> frame;
  // Called at `tickPeriod` from a task of the row's own while the window is
  // open; empty for a window nothing changes in use but its pointer.
  std::function<void(ruvo::app::Window&, int n)> tick;
  clk::duration tickPeriod{};
};

// A motion injected and not yet shown.
struct motion {
  uint64_t index;
  ruvo::image::Point at;  // root pixels
  clk::time_point sent;
};

// A live toolkit window on its own task that runs a windowKind's frames,
// notes the motions each frame took (through an input area over the whole
// window that lets every hit pass on to the widgets) and times their present.
class liveWindow {
 public:
  explicit liveWindow(const windowKind& k) : kind_(k), th_(NewThemeMode(ThemeDark)) {
    (void)w_.Option({ruvo::app::Title(std::string("bench ") + k.name),
                     ruvo::app::Size(ruvo::unit::Dp(k.width), ruvo::unit::Dp(k.height))});
    opened_ = clk::now();
    task_ = std::jthread([this] { loop(); });
  }
  ~liveWindow() {
    (void)w_.Perform(ruvo::system::ActionClose);
    task_.join();
  }

  // Waits for the first presented frame; its time since the window was made,
  // or nothing when the window ended or did not draw in time.
  std::optional<clk::duration> firstPresent() {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, kOpenTimeout, [&] { return firstPresent_.has_value() || ended_; })) return std::nullopt;
    if (!firstPresent_) return std::nullopt;
    return *firstPresent_ - opened_;
  }
  std::string cause() {
    std::lock_guard lk(mu_);
    if (err_) return err_->message();
    return ended_ ? "it ended before its first frame" : "no frame within 10 s";
  }

  ::Window view() {
    std::lock_guard lk(mu_);
    return view_;
  }
  // The window's origin on the root, in pixels, once its view is known.
  std::optional<ruvo::image::Point> origin(Display* dpy) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, kOpenTimeout, [&] { return view_ != 0 || ended_; }) || view_ == 0) return std::nullopt;
    int x = 0, y = 0;
    ::Window child = 0;
    if (!XTranslateCoordinates(dpy, view_, DefaultRootWindow(dpy), 0, 0, &x, &y, &child)) return std::nullopt;
    return ruvo::image::Point{x, y};
  }

  // The pointer's last position a frame saw, in the frame's pixels, with a
  // count of the motions seen so far.
  std::pair<ruvo::image::Point, uint64_t> lastSeen() {
    std::lock_guard lk(mu_);
    return {seenAt_, seen_};
  }
  uint64_t seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }
  void setOffset(ruvo::image::Point off) {
    std::lock_guard lk(mu_);
    offset_ = off;
  }
  void sent(const motion& m) {
    std::lock_guard lk(mu_);
    pending_.push_back(m);
  }
  void startTiming() {
    std::lock_guard lk(mu_);
    timing_ = true;
    cpuAtStart_ = processCPU();
  }
  samples take() {
    std::lock_guard lk(mu_);
    timing_ = false;
    samples_.cpuSeconds = processCPU() - cpuAtStart_;
    return std::exchange(samples_, {});
  }
  bool ended() {
    std::lock_guard lk(mu_);
    return ended_;
  }
  ruvo::app::Window& window() { return w_; }

 private:
  void loop() {
    ruvo::op::Ops ops;
    for (;;) {
      ruvo::app::Event e = w_.Event();
      if (auto* d = std::get_if<ruvo::app::DestroyEvent>(&e)) {
        std::lock_guard lk(mu_);
        err_ = d->Err;
        ended_ = true;
        cv_.notify_all();
        return;
      }
      if (auto* v = std::get_if<ruvo::app::ViewEvent>(&e)) {
        if (auto* x = std::get_if<ruvo::app::X11ViewEvent>(v); x != nullptr && x->Valid()) {
          std::lock_guard lk(mu_);
          view_ = x->Window;
          cv_.notify_all();
        }
        continue;
      }
      auto* fe = std::get_if<ruvo::app::FrameEvent>(&e);
      if (fe == nullptr) continue;
      const clk::time_point start = clk::now();
      layout::Context gtx = ruvo::app::NewContext(ops, *fe);
      if (kind_.scale) gtx = th_->ScaleContext(std::move(gtx));
      const std::optional<uint64_t> took = drain(gtx);
      kind_.frame(gtx, *th_);
      {
        // Over everything the frame drew, passing every hit on.
        auto pass = pointer::PassOp{}.Push(ops);
        auto area = ruvo::op::clip::Rect{{}, fe->Size}.Push(ops);
        ruvo::event::Op(ops, &probe_);
        area.Pop();
        pass.Pop();
      }
      const clk::time_point laidOut = clk::now();
      fe->Frame(ops);
      const clk::time_point rendered = clk::now();
      bool first;
      {
        std::lock_guard lk(mu_);
        first = !firstPresent_.has_value();
      }
      {
        std::lock_guard lk(mu_);
        if (timing_) samples_.frames++;
      }
      if (!first && !took) continue;
      // Run returns once the window thread is free again: after the present.
      (void)w_.Run([] {});
      const clk::time_point presented = clk::now();
      std::lock_guard lk(mu_);
      if (first) firstPresent_ = presented;
      if (took) {
        shown(*took, start, presented);
        if (timing_) {
          samples_.layout.push_back(ms(laidOut - start));
          samples_.render.push_back(ms(rendered - laidOut));
          samples_.present.push_back(ms(presented - rendered));
        }
      }
      cv_.notify_all();
    }
  }

  // Drains the frame's pointer motions; the newest injected motion it took.
  std::optional<uint64_t> drain(const layout::Context& gtx) {
    std::optional<uint64_t> newest;
    while (auto ev = gtx.Source.Event(pointer::Filter{&probe_, pointer::Move | pointer::Drag})) {
      auto* p = std::get_if<pointer::Event>(&*ev);
      if (p == nullptr || p->Source != pointer::Source::Mouse) continue;
      const ruvo::image::Point at{int(std::lround(p->Position.X)), int(std::lround(p->Position.Y))};
      std::lock_guard lk(mu_);
      seenAt_ = at;
      seen_++;
      const ruvo::image::Point root = at.Add(offset_);
      for (auto it = pending_.rbegin(); it != pending_.rend(); ++it) {
        if (it->at == root) {
          newest = std::max(newest.value_or(0), it->index);
          break;
        }
      }
    }
    return newest;
  }

  // Every motion up to `newest` shows in the frame presented now.
  void shown(uint64_t newest, clk::time_point start, clk::time_point presented) {
    while (!pending_.empty() && pending_.front().index <= newest) {
      const motion& m = pending_.front();
      if (timing_) {
        samples_.total.push_back(ms(presented - m.sent));
        samples_.wait.push_back(ms(std::max(start - m.sent, clk::duration{})));
        samples_.frame.push_back(ms(presented - std::max(start, m.sent)));
      }
      pending_.pop_front();
    }
  }

  const windowKind& kind_;
  std::unique_ptr<Theme> th_;
  int probe_ = 0;  // the input area's tag
  ruvo::app::Window w_;
  std::mutex mu_;
  std::condition_variable cv_;
  clk::time_point opened_;
  std::optional<clk::time_point> firstPresent_;  // guarded by mu_
  ::Window view_ = 0;                            // guarded by mu_
  bool ended_ = false;                           // guarded by mu_
  std::optional<base::Error> err_;               // guarded by mu_
  ruvo::image::Point seenAt_, offset_;           // guarded by mu_
  uint64_t seen_ = 0;                            // guarded by mu_
  std::deque<motion> pending_;                   // guarded by mu_
  bool timing_ = false;                          // guarded by mu_
  double cpuAtStart_ = 0;                        // guarded by mu_
  samples samples_;                              // guarded by mu_
  std::jthread task_;
};

// The benchmark's own X connection, for XTest.
struct xtest {
  Display* dpy = nullptr;
  ~xtest() {
    if (dpy != nullptr) XCloseDisplay(dpy);
  }
  std::optional<std::string> open() {
    if (std::getenv("DISPLAY") == nullptr) return "no X display (DISPLAY is not set)";
    dpy = XOpenDisplay(nullptr);
    if (dpy == nullptr) return "cannot connect to the X display";
    int ev = 0, er = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(dpy, &ev, &er, &major, &minor)) return "the X server has no XTEST";
    return std::nullopt;
  }
  void move(ruvo::image::Point p) {
    XTestFakeMotionEvent(dpy, -1, p.X, p.Y, CurrentTime);
    XFlush(dpy);
  }
};

// With KAVRIN_BENCH_SHOTS set to a folder, the window as it stands is
// written there as <name>.png, to be looked at.
void shoot(Display* dpy, ::Window win, const char* name) {
  const char* dir = std::getenv("KAVRIN_BENCH_SHOTS");
  if (dir == nullptr || win == 0) return;
  XWindowAttributes a{};
  if (!XGetWindowAttributes(dpy, win, &a)) return;
  XImage* img = XGetImage(dpy, win, 0, 0, unsigned(a.width), unsigned(a.height), AllPlanes, ZPixmap);
  if (img == nullptr) return;
  std::vector<uint8_t> px(size_t(a.width) * size_t(a.height) * 4);
  for (int y = 0; y < a.height; y++) {
    for (int x = 0; x < a.width; x++) {
      const unsigned long v = XGetPixel(img, x, y);
      uint8_t* p = &px[(size_t(y) * size_t(a.width) + size_t(x)) * 4];
      p[0] = uint8_t(v >> 16), p[1] = uint8_t(v >> 8), p[2] = uint8_t(v), p[3] = 255;
    }
  }
  XDestroyImage(img);
  (void)ruvo::gpu::internal::reference::WritePNG((std::string(dir) + "/" + name + ".png").c_str(), px, a.width,
                                                 a.height);
}

// The i-th spot of the pointer's path: a figure that sweeps `r` at up to
// about 1,000 px/s, as a hand moves a mouse. Motions still on their way
// never share a spot but where the path turns (no motion at all then).
ruvo::image::Point pathAt(const ruvo::image::Rectangle& r, uint64_t i) {
  const double t = double(i);
  return {r.Min.X + int(std::lround(r.Dx() / 2.0 * (1 + std::sin(t * 0.013)))),
          r.Min.Y + int(std::lround(r.Dy() / 2.0 * (1 + std::sin(t * 0.0171 + 1))))};
}

// Calls f every `period` on a task of its own until destroyed.
class ticker {
 public:
  ticker(clk::duration period, std::function<void(int)> f)
      : t_([period, f = std::move(f)](std::stop_token st) {
          auto next = clk::now();
          for (int n = 0; !st.stop_requested(); n++) {
            f(n);
            next += period;
            std::this_thread::sleep_until(next);
          }
        }) {}

 private:
  std::jthread t_;
};

std::unique_ptr<liveWindow> openWindow(benchmark::State& state, const windowKind& k) {
  std::string cause;
  for (int i = 1; i <= 3; i++) {
    auto w = std::make_unique<liveWindow>(k);
    if (w->firstPresent()) return w;
    cause = w->cause();
    std::fprintf(stderr, "window_input_bench: %s did not open (attempt %d of 3): %s\n", k.name, i, cause.c_str());
  }
  state.SkipWithError(("the window did not open: " + cause).c_str());
  return nullptr;
}

// Finds where the frame's pixels sit on the root: two motions a known step
// apart, each waited for until a frame saw it.
bool calibrate(liveWindow& w, xtest& x, ruvo::image::Point origin, ruvo::image::Point inside) {
  auto seenAfter = [&](ruvo::image::Point p) -> std::optional<ruvo::image::Point> {
    const uint64_t before = w.seen();
    x.move(p);
    const auto until = clk::now() + kOpenTimeout;
    while (clk::now() < until) {
      if (w.seen() > before) {
        // Let any motion still on its way land.
        std::this_thread::sleep_for(50ms);
        return w.lastSeen().first;
      }
      std::this_thread::sleep_for(1ms);
    }
    return std::nullopt;
  };
  const ruvo::image::Point a = origin.Add(inside), b = a.Add({7, 5});
  auto sa = seenAfter(a);
  auto sb = seenAfter(b);
  if (!sa || !sb || sb->Sub(*sa) != ruvo::image::Point{7, 5}) return false;
  w.setOffset(b.Sub(*sb));
  return true;
}

void inputToPresent(benchmark::State& state, const windowKind& k) {
  xtest x;
  if (auto why = x.open()) {
    state.SkipWithError(why->c_str());
    return;
  }
  auto w = openWindow(state, k);
  if (!w) return;
  auto origin = w->origin(x.dpy);
  if (!origin) {
    state.SkipWithError("the window's position is unknown");
    return;
  }
  // Frames are 1 px per dp here (Xvfb's 96 dpi); the path is in dp.
  if (!calibrate(*w, x, *origin, k.path.Min)) {
    state.SkipWithError("no frame saw the pointer move");
    return;
  }
  std::optional<ticker> changes;
  if (k.tick) changes.emplace(k.tickPeriod, [&k, &w](int n) { k.tick(w->window(), n); });
  samples all;
  uint64_t index = 0;
  for (auto _ : state) {
    // The first 200 ms are not timed: the window's state settles into use.
    const auto warm = clk::now() + 200ms;
    const auto end = warm + kMeasured;
    auto next = clk::now();
    bool timing = false;
    while (clk::now() < end) {
      if (!timing && clk::now() >= warm) {
        w->startTiming();
        timing = true;
      }
      const ruvo::image::Point p = origin->Add(pathAt(k.path, index));
      w->sent({index++, p, clk::now()});
      x.move(p);
      next += kMotionPeriod;
      std::this_thread::sleep_until(next);
    }
    // The last motions' frames.
    std::this_thread::sleep_for(100ms);
    shoot(x.dpy, w->view(), k.name);
    samples s = w->take();
    if (w->ended()) {
      state.SkipWithError("the window ended");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(kMeasured).count());
    all.add(s);
  }
  all.report(state);
}

void openToFirstPresent(benchmark::State& state, const windowKind& k) {
  if (std::getenv("DISPLAY") == nullptr) {
    state.SkipWithError("no X display (DISPLAY is not set)");
    return;
  }
  std::vector<double> times;
  for (auto _ : state) {
    auto w = std::make_unique<liveWindow>(k);
    auto t = w->firstPresent();
    if (!t) {
      // Counted as failed, its cause written out; the row goes on.
      std::fprintf(stderr, "window_input_bench: %s did not open: %s\n", k.name, w->cause().c_str());
      state.counters["failed"] += 1;
      state.SetIterationTime(0);
      continue;
    }
    times.push_back(ms(*t));
    state.SetIterationTime(ms(*t) / 1000);
    state.PauseTiming();
    w.reset();
    state.ResumeTiming();
  }
  state.counters["p50_ms"] = percentile(times, 50);
  state.counters["p99_ms"] = percentile(times, 99);
}

// ---- The windows --------------------------------------------------------------

windowKind mainWindow() {
  auto st = std::shared_ptr<ConfigWindowState>(NewConfigWindowState());
  auto gen = std::make_shared<std::atomic<int>>(0);
  windowKind k{"main", ConfigWindowWidth, ConfigWindowHeight, true, {{40, 140}, {480, 560}}, {}, {}, 16667us};
  k.frame = [st, gen](layout::Context gtx, Theme& th) {
    ConfigData d = kavrin::bench::MainWindowData(gtx.Now, gen->load());
    st->Update(d);
    st->AppMenu->Update(gtx);
    st->UpdateDeviceMenu(d.Devices, gtx);
    st->DeviceMenu->Update(gtx);
    ConfigWindowLayout(&th, st.get(), std::move(d)).Layout(gtx);
  };
  k.tick = [gen](ruvo::app::Window& w, int) {
    gen->fetch_add(1);
    w.Invalidate();
  };
  return k;
}

SettingsData settingsData() {
  SettingsData d;
  d.ShowAutoStart = true;
  d.ShowTextInjection = true;
  d.MaxConnections = 4;
  d.ShowTypeKeyDelay = true;
  d.TypeKeyDelay = 10;
  d.ShowFirewall = true;
  d.ShowCaptureDisplay = true;
  d.ThemeMode = ThemeDark;
  return d;
}

windowKind settingsWindow() {
  auto st = std::make_shared<SettingsWindowState>();
  const float h = float(SettingsWindowMinHeight(settingsData()));
  windowKind k{"settings", SettingsWindowWidth, h, true, {{30, 60}, {390, int(h) - 30}}, {}, {}, {}};
  k.frame = [st](layout::Context gtx, Theme& th) {
    st->Update(gtx);
    SettingsWindowLayout(&th, st.get(), settingsData()).Layout(gtx);
  };
  return k;
}

windowKind testingWindow(TestingTab tab) {
  std::shared_ptr<TestingWindowState> st = NewTestingWindowState();
  st->SetTab(tab);
  st->Keys->WindowOpened();
  static constexpr const char* kNames[testingTabCount] = {"mouse", "keys", "gamepad", "pencil"};
  windowKind k{kNames[tab], TestingWindowWidth, TestingWindowHeight, true, {{60, 280}, {720, 600}}, {}, {}, {}};
  k.frame = [st](layout::Context gtx, Theme& th) {
    st->Update(gtx);
    TestingWindowStyle{&th, st.get()}.Layout(gtx);
  };
  switch (tab) {
    case TestingTabKeys:
      // A key pressed or let go every 33 ms, as fast typing.
      k.tick = [st](ruvo::app::Window& w, int n) {
        static constexpr uint16_t kKeys[] = {30, 48, 46, 32, 18, 33, 34, 35};  // a b c d e f g h
        st->Keys->HandleKeyEvent(kKeys[n / 2 % 8], n % 2 == 0);
        w.InvalidateInput();  // as the program feeds a phone's keys to this window
      };
      k.tickPeriod = 33ms;
      break;
    case TestingTabGamepad:
      st->Gamepad->RegisterController("pad", "Phone pad", DefaultAxisNames(), DefaultButtonNames());
      k.tick = [st](ruvo::app::Window& w, int n) {
        st->Gamepad->HandleAxisEvent("pad", 0, int16_t(30000 * std::sin(n / 20.0)));
        st->Gamepad->HandleAxisEvent("pad", 1, int16_t(30000 * std::cos(n / 20.0)));
        w.InvalidateInput();  // as the program feeds a phone's pad to this window
      };
      k.tickPeriod = 8333us;
      break;
    case TestingTabPencil:
      // The pen draws circles on the canvas with its pressure rising and
      // falling, as the window gets it from the system.
      k.tick = [](ruvo::app::Window& w, int n) {
        pointer::Event e;
        e.Kind = n == 0 ? pointer::Press : pointer::Move;  // the router makes it a drag
        e.Source = pointer::Source::Pen;
        e.PointerID = 7;
        e.Buttons = pointer::ButtonPrimary;
        const double a = n / 30.0;
        e.Position = {float(390.5 + 200 * std::cos(a)), float(380.5 + 120 * std::sin(a * 1.3))};
        e.Pressure = float(0.5 + 0.45 * std::sin(n / 17.0));
        e.Tilt = {20, 10};
        (void)ruvo::app::testing::eventInjector::Queue(w, e);
      };
      k.tickPeriod = kPenPeriod;
      break;
    default:
      break;
  }
  return k;
}

windowKind pairingWindow() {
  auto st = std::make_shared<qrcode::QRCodeState>();
  std::shared_ptr<const ruvo::image::Image> img;
  if (auto q = qrcode::GenerateQR(std::string(300, 'k'), 400)) img = *q;
  windowKind k{"pairing", 340, 500, false, {{20, 60}, {320, 480}}, {}, {}, {}};
  k.frame = [st, img](layout::Context gtx, Theme& th) {
    st->Update(gtx);
    qrcode::QRCodeLayout(&th, st.get(), {"Pixel 9", img}).Layout(gtx);
  };
  return k;
}

const std::vector<std::pair<const char*, std::function<windowKind()>>>& windows() {
  static const std::vector<std::pair<const char*, std::function<windowKind()>>> all{
      {"main", mainWindow},
      {"settings", settingsWindow},
      {"mouse", [] { return testingWindow(TestingTabMouse); }},
      {"keys", [] { return testingWindow(TestingTabKeys); }},
      {"gamepad", [] { return testingWindow(TestingTabGamepad); }},
      {"pencil", [] { return testingWindow(TestingTabPencil); }},
      {"pairing", pairingWindow},
  };
  return all;
}

[[maybe_unused]] const bool registered = [] {
  for (const auto& [name, make] : windows()) {
    benchmark::RegisterBenchmark((std::string("BM_InputToPresent/") + name).c_str(),
                                 [make](benchmark::State& s) { inputToPresent(s, make()); })
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
  for (const auto& [name, make] : windows()) {
    benchmark::RegisterBenchmark((std::string("BM_OpenToFirstPresent/") + name).c_str(),
                                 [make](benchmark::State& s) {
                                   const windowKind k = make();
                                   openToFirstPresent(s, k);
                                 })
        ->Iterations(10)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
  return true;
}();

}  // namespace
}  // namespace kavrin::ui
