// Screen capture against a bare XShmGetImage of the same area on the same X
// server: the whole screen damaged, one 128 x 128 tile damaged, and nothing
// damaged. Each screen size gets an Xvfb of its own, started here. Captures
// go through the backend's frame buffer, as the frame source's do;
// BM_CaptureWholeScreenIntoBuffer is the capture into a caller's buffer.
//
// The damaged captures also read the changed area with a bare XShmGetImage
// in each iteration (untimed); their counters hold that time and the
// capture's ratio to it.
//
// BM_PenStroke times the pen-stroke path end to end: a short stroke drawn
// into one tile, then its capture, the pyramid's update around it and the
// streamer's frame up to its last fragment written. Its counters hold the
// bare calls on that tile in the same run (XShmGetImage of the tile, XXH64
// of its pixels and the LZ4 block of its rows) and the ratio to them.
#include <benchmark/benchmark.h>
#include <lz4.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>
#include <xxhash.h>

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "server/internal/screen/screen.h"
#include "server/internal/screen/screen_x11.h"
#include "server/internal/streamer/frame_source.h"
#include "server/internal/streamer/pyramid.h"
#include "server/internal/streamer/streamer.h"
#include "tests/xvfb/xvfb.h"

// clang-format off
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
// clang-format on

namespace {

using kavrin::screen::Backend;
using kavrin::screen::ChangeReportingCapturer;
using kavrin::screen::FrameCapturer;
using kavrin::screen::RegionCapturerInto;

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

rig* openRig(int w, int h) {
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

// The rig for the benchmark's screen size (its two arguments), made on first
// use; null, with the benchmark skipped, when there is no X server for it.
rig* rigFor(benchmark::State& state) {
  rig* r = openRig(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  if (r == nullptr) state.SkipWithError("no X server for the benchmark");
  return r;
}

// Bare XShmGetImage reads of areas of the root window up to w x h into a
// segment of its own, on a connection of its own.
class bareRead {
 public:
  bareRead(const std::string& display, int w, int h) {
    dpy_ = XOpenDisplay(display.c_str());
    img_ = XShmCreateImage(dpy_, DefaultVisual(dpy_, 0), static_cast<unsigned>(DefaultDepth(dpy_, 0)),
                           ZPixmap, nullptr, &shm_, static_cast<unsigned>(w), static_cast<unsigned>(h));
    shm_.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(img_->bytes_per_line) * h, IPC_CREAT | 0600);
    shm_.shmaddr = img_->data = static_cast<char*>(shmat(shm_.shmid, nullptr, 0));
    shm_.readOnly = False;
    XShmAttach(dpy_, &shm_);
    XSync(dpy_, False);
    shmctl(shm_.shmid, IPC_RMID, nullptr);
  }
  ~bareRead() {
    XShmDetach(dpy_, &shm_);
    XSync(dpy_, False);
    shmdt(shm_.shmaddr);
    img_->data = nullptr;
    XFree(img_);
    XCloseDisplay(dpy_);
  }
  bareRead(const bareRead&) = delete;
  bareRead& operator=(const bareRead&) = delete;

  bool read(int x, int y, int w, int h) {
    img_->width = w;
    img_->height = h;
    img_->bytes_per_line = w * 4;
    const bool ok = XShmGetImage(dpy_, DefaultRootWindow(dpy_), img_, x, y, AllPlanes);
    benchmark::DoNotOptimize(shm_.shmaddr);
    return ok;
  }
  const char* pixels() const { return shm_.shmaddr; }

 private:
  ::Display* dpy_ = nullptr;
  XImage* img_ = nullptr;
  XShmSegmentInfo shm_{};
};

using seconds = std::chrono::duration<double>;

enum class change { wholeScreen, window, oneTile };

// What a change of each kind draws in iteration i of a w x h screen.
kavrin::screen::Rect changedArea(change c, int i, int w, int h) {
  switch (c) {
    case change::wholeScreen:
      return {0, 0, w, h};
    case change::window:  // two thirds of each side: under the whole-read threshold
      return {w / 6, h / 6, w * 2 / 3, h * 2 / 3};
    case change::oneTile: {
      const int cols = w / tileSide;
      return {(i % cols) * tileSide, (i / cols % (h / tileSide)) * tileSide, tileSide, tileSide};
    }
  }
  return {};
}

void captureWithDamage(benchmark::State& state, change kind) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  rig* r = rigFor(state);
  if (r == nullptr) return;
  auto& frames = dynamic_cast<FrameCapturer&>(*r->backend);
  (void)frames.CaptureFrame(0, 0, w, h, false);
  bareRead bare(r->server->name(), w, h);
  double rawSeconds = 0, captureSeconds = 0;
  int i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const kavrin::screen::Rect a = changedArea(kind, i++, w, h);
    r->fill(a.X, a.Y, a.W, a.H);
    state.ResumeTiming();
    const auto c0 = std::chrono::steady_clock::now();
    auto img = frames.CaptureFrame(0, 0, w, h, true);
    captureSeconds += seconds(std::chrono::steady_clock::now() - c0).count();
    if (!img || !img->has_value()) {
      state.SkipWithError("capture failed or saw no change");
      return;
    }
    benchmark::DoNotOptimize((*img)->Pix.data());
    // The floor, in the same iteration: the X server copying the changed
    // area into shared memory, after the same drawing.
    state.PauseTiming();
    r->fill(a.X, a.Y, a.W, a.H);
    const auto t0 = std::chrono::steady_clock::now();
    if (!bare.read(a.X, a.Y, a.W, a.H)) {
      state.SkipWithError("XShmGetImage failed");
      return;
    }
    rawSeconds += seconds(std::chrono::steady_clock::now() - t0).count();
    (void)frames.CaptureFrame(0, 0, w, h, true);  // takes in the second drawing
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(w) * h * 4);
  const double n = static_cast<double>(std::max<int64_t>(1, state.iterations()));
  state.counters["raw_us"] = rawSeconds / n * 1e6;
  state.counters["ratio"] = rawSeconds > 0 ? captureSeconds / rawSeconds : 0;
}

void BM_CaptureWholeScreenDamaged(benchmark::State& state) { captureWithDamage(state, change::wholeScreen); }
void BM_CaptureWindowDamaged(benchmark::State& state) { captureWithDamage(state, change::window); }
void BM_CaptureOneTileDamaged(benchmark::State& state) { captureWithDamage(state, change::oneTile); }

// The whole screen captured into a caller's buffer: the read and one copy.
void BM_CaptureWholeScreenIntoBuffer(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  rig* r = rigFor(state);
  if (r == nullptr) return;
  auto& capturer = dynamic_cast<ChangeReportingCapturer&>(*r->backend);
  std::vector<uint8_t> buf;
  // Filled even when the screen is still (after other benchmarks' frames).
  (void)dynamic_cast<RegionCapturerInto&>(*r->backend).CaptureRegionInto(buf, 0, 0, w, h);
  for (auto _ : state) {
    state.PauseTiming();
    r->fill(0, 0, w, h);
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

void BM_CaptureUnchanged(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  rig* r = rigFor(state);
  if (r == nullptr) return;
  auto& frames = dynamic_cast<FrameCapturer&>(*r->backend);
  (void)frames.CaptureFrame(0, 0, w, h, false);
  for (auto _ : state) {
    auto img = frames.CaptureFrame(0, 0, w, h, true);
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
  rig* r = rigFor(state);
  if (r == nullptr) return;
  bareRead bare(r->server->name(), w, h);
  for (auto _ : state) {
    state.PauseTiming();
    r->fill(0, 0, w, h);
    state.ResumeTiming();
    if (!bare.read(0, 0, w, h)) {
      state.SkipWithError("XShmGetImage failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(w) * h * 4);
}

// Counts what would go on the wire.
class nullWriter : public kavrin::streamer::Writer {
 public:
  base::Result<size_t> Write(base::ByteView m) override {
    bytes += static_cast<int64_t>(m.size());
    return m.size();
  }
  int64_t bytes = 0;
};

// The bare calls for one tile: the X server copying it into shared memory,
// one XXH64 pass over its pixels and the LZ4 block of its rows.
class bareTile {
 public:
  bareTile(const std::string& display, int x, int y)
      : x_(x), y_(y), read_(display, tileSide, tileSide), lz4State_(LZ4_sizeofState()) {
    dst_.resize(static_cast<size_t>(LZ4_compressBound(tileSide * tileSide * 4)));
  }

  bool run() {
    if (!read_.read(x_, y_, tileSide, tileSide)) return false;
    const int n = tileSide * tileSide * 4;
    benchmark::DoNotOptimize(XXH64(read_.pixels(), static_cast<size_t>(n), 0));
    benchmark::DoNotOptimize(LZ4_compress_fast_extState(lz4State_.data(), read_.pixels(), dst_.data(), n,
                                                        static_cast<int>(dst_.size()), 1));
    return true;
  }

 private:
  int x_, y_;
  bareRead read_;
  std::vector<char> lz4State_, dst_;
};

void BM_PenStroke(benchmark::State& state) {
  namespace st = kavrin::streamer;
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  rig* r = rigFor(state);
  if (r == nullptr) return;
  auto& frames = dynamic_cast<FrameCapturer&>(*r->backend);
  auto& reporter = dynamic_cast<kavrin::screen::DamageReporter&>(*r->backend);
  constexpr int tileX = 4, tileY = 2;
  bareTile bare(r->server->name(), tileX * tileSide, tileY * tileSide);

  auto writer = std::make_shared<nullWriter>();
  auto streamer = st::Streamer::New(nullptr, base::Clock::Real(), 2);
  (void)streamer->Start(writer, 75, 60, false);
  streamer->Watch(0, 0, 0, 0, static_cast<uint16_t>(w / tileSide + 1),
                  static_cast<uint16_t>(h / tileSide + 1));
  st::LevelBuffers levels;
  st::LevelHashes prev;
  st::Damage dam;
  // One frame as the frame source makes it: capture, pyramid, streamer.
  auto frame = [&]() -> bool {
    auto img = frames.CaptureFrame(0, 0, w, h, true);
    if (!img || !img->has_value()) return false;
    const kavrin::screen::DamageReport d = reporter.Damage();
    dam.Rects.assign(d.Rects.begin(), d.Rects.end());
    dam.Known = d.Known;
    st::PyramidBuild b = st::BuildPyramidHashed(**img, st::maxPyramidLevels, 1, &levels,
                                                prev.NumLevels() > 0 ? &prev : nullptr, dam);
    st::Frame f;
    f.Grids = b.pyramid.Grids();
    f.Pyramid = std::move(b.pyramid);
    f.Hashes = std::move(b.hashes);
    f.W = w;
    f.H = h;
    const bool ok = streamer->OnFrame(f).has_value();
    prev = std::move(f.Hashes);
    return ok;
  };
  r->fill(0, 0, w, h);
  if (!frame()) {
    state.SkipWithError("the first frame failed");
    return;
  }
  double rawSeconds = 0, pathSeconds = 0;
  int stroke = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // A short vertical stroke, a little further along each time.
    r->fill(tileX * tileSide + 20 + stroke++ % 80, tileY * tileSide + 40, 2, 40);
    writer->bytes = 0;
    state.ResumeTiming();
    const auto p0 = std::chrono::steady_clock::now();
    if (!frame()) {
      state.SkipWithError("the stroke was not captured or not sent");
      break;
    }
    pathSeconds += seconds(std::chrono::steady_clock::now() - p0).count();
    state.PauseTiming();
    if (writer->bytes == 0) {
      state.SkipWithError("the stroke's tile was not written");
      break;
    }
    const auto t0 = std::chrono::steady_clock::now();
    if (!bare.run()) {
      state.SkipWithError("XShmGetImage failed");
      break;
    }
    rawSeconds += seconds(std::chrono::steady_clock::now() - t0).count();
    state.ResumeTiming();
  }
  streamer->Stop();
  const double n = static_cast<double>(std::max<int64_t>(1, state.iterations()));
  state.counters["raw_us"] = rawSeconds / n * 1e6;
  state.counters["ratio"] = rawSeconds > 0 ? pathSeconds / rawSeconds : 0;
}

void sizes(benchmark::internal::Benchmark* b) {
  b->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMicrosecond)->UseRealTime();
}

BENCHMARK(BM_BareXShmGetImage)->Apply(sizes);
BENCHMARK(BM_CaptureWholeScreenDamaged)->Apply(sizes);
BENCHMARK(BM_CaptureWholeScreenIntoBuffer)->Apply(sizes);
BENCHMARK(BM_CaptureWindowDamaged)->Apply(sizes);
BENCHMARK(BM_CaptureOneTileDamaged)->Apply(sizes);
BENCHMARK(BM_CaptureUnchanged)->Apply(sizes);
BENCHMARK(BM_PenStroke)->Apply(sizes);

}  // namespace
