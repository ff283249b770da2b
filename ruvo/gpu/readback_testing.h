// For tests: frames rendered on the platform's real device (testdevice_testing.h)
// into an sRGB texture and read back as RGBA bytes with row 0 at the top.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ruvo/gpu/gpu.h"
#include "ruvo/gpu/testdevice_testing.h"

namespace ruvo::gpu::testing {

class Readback {
 public:
  // Empty when this machine has no GPU device; `why` then says why.
  static std::unique_ptr<Readback> New(int w, int h, std::string* why) {
    namespace driver = ::ruvo::gpu::internal::driver;
    auto c = NewTestDevice();
    if (!c) {
      *why = c.error().message();
      return nullptr;
    }
    std::unique_ptr<Readback> r(new Readback(w, h));
    r->ctx_ = std::move(*c);
    auto d = driver::NewDevice(r->ctx_->API());
    if (!d) {
      *why = d.error().message();
      return nullptr;
    }
    r->dev_ = d->get();
    auto g = NewWithDevice(*d);
    if (!g) {
      *why = g.error().message();
      return nullptr;
    }
    r->gpu_ = std::move(*g);
    auto t =
        r->dev_->NewTexture(driver::TextureFormatSRGBA, w, h, driver::FilterNearest, driver::FilterNearest,
                            driver::BufferBindingTexture | driver::BufferBindingFramebuffer);
    if (!t) {
      *why = t.error().message();
      return nullptr;
    }
    r->target_ = std::move(*t);
    return r;
  }

  ~Readback() {
    if (target_) target_->Release();
    if (gpu_) gpu_->Release();
  }

  // One frame on a `clear` output.
  std::vector<uint8_t> Render(op::Ops& o, image::NRGBA clear) {
    gpu_->Clear(clear);
    EXPECT_TRUE(gpu_->Frame(o, target_.get(), {W, H}).has_value());
    std::vector<uint8_t> px(size_t(W * H * 4));
    EXPECT_TRUE(target_->ReadPixels(image::Rect(0, 0, W, H), px, W * 4).has_value());
    if (!dev_->Caps().BottomLeftOrigin) return px;
    // GL rows run bottom to top.
    std::vector<uint8_t> out(px.size());
    for (int y = 0; y < H; y++) {
      std::copy_n(&px[size_t((H - 1 - y) * W * 4)], W * 4, &out[size_t(y * W * 4)]);
    }
    return out;
  }

  // The renderer, for tests that change how it draws.
  GPU& Renderer() { return *gpu_; }

  const int W, H;

 private:
  Readback(int w, int h) : W(w), H(h) {}

  std::unique_ptr<TestDevice> ctx_;
  ::ruvo::gpu::internal::driver::Device* dev_ = nullptr;
  std::unique_ptr<GPU> gpu_;
  std::unique_ptr<::ruvo::gpu::internal::driver::Texture> target_;
};

}  // namespace ruvo::gpu::testing
