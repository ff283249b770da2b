// For the benchmarks that time frames on llvmpipe: the toolkit renderer on a
// headless GL context, drawing into a texture of its own. Reading one pixel
// back after each frame waits until the GPU has drawn it, so a frame's time
// is the whole frame's.
//
// Not safe for concurrent use; the context is current on the thread that
// opened it.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "ruvo/gpu/gpu.h"
#include "ruvo/image/image.h"
#include "ruvo/internal/egl/egl.h"
#include "ruvo/op/op.h"

namespace kavrin::bench {

class HeadlessGPU {
 public:
  HeadlessGPU() = default;
  HeadlessGPU(const HeadlessGPU&) = delete;
  HeadlessGPU& operator=(const HeadlessGPU&) = delete;
  ~HeadlessGPU() {
    if (target_) target_->Release();
    if (other_) other_->Release();
    if (gpu_) gpu_->Release();
  }

  // Makes the context, the renderer and a target of `size` pixels; why not
  // when it cannot.
  std::optional<std::string> Open(ruvo::image::Point size) {
    namespace driver = ruvo::gpu::internal::driver;
    auto c = ruvo::internal::egl::HeadlessContext::New({});
    if (!c) return "no headless GL context: " + c.error().message();
    ctx_ = std::move(*c);
    auto d = driver::NewDevice(driver::OpenGL{});
    if (!d) return d.error().message();
    driver::Device* dev = d->get();
    auto g = ruvo::gpu::NewWithDevice(*d);
    if (!g) return g.error().message();
    gpu_ = std::move(*g);
    auto t = dev->NewTexture(driver::TextureFormatSRGBA, size.X, size.Y, driver::FilterNearest,
                             driver::FilterNearest,
                             driver::BufferBindingTexture | driver::BufferBindingFramebuffer);
    if (!t) return t.error().message();
    target_ = std::move(*t);
    auto t2 = dev->NewTexture(driver::TextureFormatSRGBA, size.X, size.Y, driver::FilterNearest,
                              driver::FilterNearest,
                              driver::BufferBindingTexture | driver::BufferBindingFramebuffer);
    if (!t2) return t2.error().message();
    other_ = std::move(*t2);
    size_ = size;
    return std::nullopt;
  }
  // Open, or the benchmark skipped with the reason.
  bool Open(benchmark::State& state, ruvo::image::Point size) {
    if (auto why = Open(size)) {
      state.SkipWithError(why->c_str());
      return false;
    }
    return true;
  }

  // Draws `ops` over `background` and waits for the drawing. The renderer
  // draws only what changed since the last frame.
  void Frame(ruvo::op::Ops& ops, ruvo::image::NRGBA background) {
    gpu_->Clear(background);
    (void)gpu_->Frame(ops, target_.get(), size_);
    uint8_t px[4];
    (void)target_->ReadPixels(ruvo::image::Rect(0, 0, 1, 1), px, 4);
  }
  // The same, drawn whole: into the other of two targets each time, which
  // the last frame did not draw.
  void FrameWhole(ruvo::op::Ops& ops, ruvo::image::NRGBA background) {
    std::swap(target_, other_);
    Frame(ops, background);
  }

 private:
  std::unique_ptr<ruvo::internal::egl::HeadlessContext> ctx_;
  std::unique_ptr<ruvo::gpu::GPU> gpu_;
  std::unique_ptr<ruvo::gpu::internal::driver::Texture> target_, other_;
  ruvo::image::Point size_;
};

// The benchmark's iterations as frames per second.
inline void CountFrames(benchmark::State& state) {
  state.counters["frames/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

}  // namespace kavrin::bench
