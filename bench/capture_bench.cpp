// Screen capture against a bare XShmGetImage of the same area on the same X
// server: the whole screen damaged, one 128 x 128 tile damaged, and nothing
// damaged. Each screen size gets an Xvfb of its own, started here.
#include <benchmark/benchmark.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "server/internal/screen/screen.h"
#include "server/internal/screen/screen_x11.h"
#include "tests/xvfb/xvfb.h"

// clang-format off
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
// clang-format on

namespace {

using kavrin::screen::Backend;
using kavrin::screen::ChangeReportingCapturer;

constexpr int tileSide = 128;

// One X server, a drawing connection and a capture backend per screen size.
struct rig {
  std::unique_ptr<kavrin::testing::PrivateXServer> server;
  ::Display* draw = nullptr;
  std::shared_ptr<Backend> backend;
  unsigned long colour = 0;

  void fill(int x, int y, int w, int h) {
    Window root = DefaultRootWindow(draw);
    GC gc = XCreateGC(draw, root, 0, nullptr);
    colour = (colour + 0x010203) & 0xffffff;
    XSetForeground(draw, gc, colour);
    XFillRectangle(draw, root, gc, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h));
    XFreeGC(draw, gc);
    XSync(draw, False);
  }
};

rig* rigFor(int w, int h) {
  static std::map<std::pair<int, int>, std::unique_ptr<rig>> rigs;
  auto& r = rigs[{w, h}];
  if (r) return r->backend ? r.get() : nullptr;
  r = std::make_unique<rig>();
  r->server = std::make_unique<kavrin::testing::PrivateXServer>(w, h);
  if (r->server->name().empty()) return nullptr;
  r->draw = XOpenDisplay(r->server->name().c_str());
  ::Display* capture = XOpenDisplay(r->server->name().c_str());
  if (r->draw == nullptr || capture == nullptr) return nullptr;
  auto b = kavrin::screen::newOnX11Display(capture, {});
  if (!b) return nullptr;
  r->backend = *b;
  return r.get();
}

void captureWithDamage(benchmark::State& state, bool wholeScreen) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  rig* r = rigFor(w, h);
  if (r == nullptr) {
    state.SkipWithError("no X server for the benchmark");
    return;
  }
  auto& capturer = dynamic_cast<ChangeReportingCapturer&>(*r->backend);
  std::vector<uint8_t> buf;
  (void)capturer.CaptureRegionIntoIfChanged(buf, 0, 0, w, h);
  int tile = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (wholeScreen) {
      r->fill(0, 0, w, h);
    } else {
      const int cols = w / tileSide;
      r->fill((tile % cols) * tileSide, (tile / cols % (h / tileSide)) * tileSide, tileSide, tileSide);
      ++tile;
    }
    state.ResumeTiming();
    auto img = capturer.CaptureRegionIntoIfChanged(buf, 0, 0, w, h);
    if (!img || !img->has_value()) {
      state.SkipWithError("capture failed or saw no change");
      return;
    }
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(w) * h * 4);
}

void BM_CaptureWholeScreenDamaged(benchmark::State& state) { captureWithDamage(state, true); }
void BM_CaptureOneTileDamaged(benchmark::State& state) { captureWithDamage(state, false); }

void BM_CaptureUnchanged(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  rig* r = rigFor(w, h);
  if (r == nullptr) {
    state.SkipWithError("no X server for the benchmark");
    return;
  }
  auto& capturer = dynamic_cast<ChangeReportingCapturer&>(*r->backend);
  std::vector<uint8_t> buf;
  (void)capturer.CaptureRegionIntoIfChanged(buf, 0, 0, w, h);
  for (auto _ : state) {
    auto img = capturer.CaptureRegionIntoIfChanged(buf, 0, 0, w, h);
    if (!img || img->has_value()) {
      state.SkipWithError("an unchanged screen was captured");
      return;
    }
  }
}

// The floor: the X server copying the same area into shared memory, with the
// whole screen damaged before each read as in the capture above.
void BM_BareXShmGetImage(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  rig* r = rigFor(w, h);
  if (r == nullptr) {
    state.SkipWithError("no X server for the benchmark");
    return;
  }
  ::Display* dpy = XOpenDisplay(r->server->name().c_str());
  XShmSegmentInfo shm{};
  XImage* img = XShmCreateImage(dpy, DefaultVisual(dpy, 0), static_cast<unsigned>(DefaultDepth(dpy, 0)),
                                ZPixmap, nullptr, &shm, static_cast<unsigned>(w), static_cast<unsigned>(h));
  shm.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(img->bytes_per_line) * h, IPC_CREAT | 0600);
  shm.shmaddr = img->data = static_cast<char*>(shmat(shm.shmid, nullptr, 0));
  shm.readOnly = False;
  XShmAttach(dpy, &shm);
  XSync(dpy, False);
  shmctl(shm.shmid, IPC_RMID, nullptr);
  for (auto _ : state) {
    state.PauseTiming();
    r->fill(0, 0, w, h);
    state.ResumeTiming();
    if (!XShmGetImage(dpy, DefaultRootWindow(dpy), img, 0, 0, AllPlanes)) {
      state.SkipWithError("XShmGetImage failed");
      break;
    }
    benchmark::DoNotOptimize(shm.shmaddr);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(w) * h * 4);
  XShmDetach(dpy, &shm);
  XSync(dpy, False);
  shmdt(shm.shmaddr);
  img->data = nullptr;
  XFree(img);
  XCloseDisplay(dpy);
}

void sizes(benchmark::internal::Benchmark* b) {
  b->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMicrosecond)->UseRealTime();
}

BENCHMARK(BM_BareXShmGetImage)->Apply(sizes);
BENCHMARK(BM_CaptureWholeScreenDamaged)->Apply(sizes);
BENCHMARK(BM_CaptureOneTileDamaged)->Apply(sizes);
BENCHMARK(BM_CaptureUnchanged)->Apply(sizes);

}  // namespace
