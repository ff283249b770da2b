// A driver::Device that records what the renderer asks of it, for tests of
// the pass order without a GPU.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <vector>

#include "ruvo/gpu/internal/driver/driver.h"

namespace ruvo::gpu::fake {

namespace driver = ::ruvo::gpu::internal::driver;

// Turns driver calls into lines of text in Device::log, in the order they arrive, while drawing
// nothing. The New calls hand out small objects that carry a name and a raw pointer back to the
// Device; their own Release and Upload use that pointer to write to the same log and to lower the
// shared live count. The Device must therefore outlive each object it made and stay at one
// address. Creating an object raises live and Release lowers it, so a test can compare the count
// before and after.
struct Device;

struct Texture final : driver::Texture {
  std::string_view TypeName() const override { return "fake::Texture"; }
  // Reports success without writing to the span, so the caller's bytes stay as they were.
  base::Result<void> ReadPixels(image::Rectangle, std::span<uint8_t>, int64_t) override { return base::Ok(); }
  void Release() override;
  void Upload(image::Point, image::Point, std::span<const uint8_t>, int64_t) override;
  Device* dev = nullptr;
  std::string name;
  int w = 0, h = 0;
};

struct Buffer final : driver::Buffer {
  void Release() override;
  // Replaces the whole contents, so after an upload of 12 bytes data holds 12, whatever size
  // NewBuffer was given.
  void Upload(std::span<const uint8_t> d) override { data.assign(d.begin(), d.end()); }
  Device* dev = nullptr;
  std::string name;
  std::vector<uint8_t> data;
};

struct Pipeline final : driver::Pipeline {
  void Release() override;
  Device* dev = nullptr;
  std::string name;
};

// One type serves both stages: the single Release overrides both bases, and NewPipeline can cast
// either stage back to Shader to read its name.
struct Shader final : driver::VertexShader, driver::FragmentShader {
  void Release() override;
  Device* dev = nullptr;
  std::string name;
};

struct Device final : driver::Device {
  // NewWithDevice turns down a device that lacks either of these two features, so both are set by
  // default.
  driver::Caps caps{false, driver::FeatureFloatRenderTargets | driver::FeatureSRGB, 16384};
  std::vector<std::string> log;
  int live = 0;  // objects made and not yet released
  // Shared by buffers and textures: a buffer made first and a texture second are buf0 and tex1. An
  // extra buffer thus shifts the texture names in the log.
  int nextID = 0;
  // Part of the device rather than made by NewTexture, so it is not counted in live and takes no
  // number from nextID.
  Texture output;
  // Only the calls that make up passes and draws are logged unless this is set.
  bool logAll = false;
  // Gets the log when the device is destroyed, for devices the test hands over.
  std::vector<std::string>* logOnDestroy = nullptr;

  Device() {
    output.dev = this;
    output.name = "output";
  }
  // Copies the log out at the last moment, so it includes what was logged while the owner shut
  // down. The vector pointed to must still exist then.
  ~Device() override {
    if (logOnDestroy != nullptr) *logOnDestroy = log;
  }
  void add(std::string s) { log.push_back(std::move(s)); }
  // The cast is unchecked: t must be null or a fake Texture.
  static std::string nameOf(driver::Texture* t) { return t ? static_cast<Texture*>(t)->name : "none"; }

  driver::Texture* BeginFrame(driver::RenderTarget*, bool clear, image::Point vp) override {
    add(fmt::format("BeginFrame clear={} {}x{}", clear, vp.X, vp.Y));
    return &output;
  }
  // Whether ResumeFrame starts a frame: the output kept the last one.
  bool keeps = false;
  // Logs the request even when it refuses it. With keeps false, gpuImpl::frame gets null and falls
  // back to BeginFrame, so the log shows both calls.
  driver::Texture* ResumeFrame(driver::RenderTarget*, image::Point vp, image::Rectangle area) override {
    add(fmt::format("ResumeFrame {}x{} area ({},{})-({},{})", vp.X, vp.Y, area.Min.X, area.Min.Y, area.Max.X,
                    area.Max.Y));
    return keeps ? &output : nullptr;
  }
  void BeginRenderPass(driver::Texture* tex, const driver::LoadDesc& d) override {
    // The colour is printed for "keep" as well, where it is just what the caller left in the
    // LoadDesc.
    add(fmt::format("BeginRenderPass {} {} ({},{},{},{})", nameOf(tex),
                    d.Action == driver::LoadActionClear ? "clear" : "keep", d.ClearColor[0], d.ClearColor[1],
                    d.ClearColor[2], d.ClearColor[3]));
  }
  void BindIndexBuffer(driver::Buffer*) override {}
  void BindPipeline(driver::Pipeline* p) override {
    if (logAll) add("BindPipeline " + static_cast<Pipeline*>(p)->name);
  }
  void BindTexture(int unit, driver::Texture* t) override {
    if (logAll) add(fmt::format("BindTexture {} {}", unit, nameOf(t)));
  }
  void BindUniforms(driver::Buffer*) override {}
  void BindVertexBuffer(driver::Buffer* b, int64_t off) override {
    if (logAll) add(fmt::format("BindVertexBuffer {} {}", static_cast<Buffer*>(b)->name, off));
  }
  driver::Caps Caps() const override { return caps; }
  void DrawArrays(int64_t off, int64_t n) override { add(fmt::format("DrawArrays {} {}", off, n)); }
  void DrawElements(int64_t off, int64_t n) override { add(fmt::format("DrawElements {} {}", off, n)); }
  void EndFrame() override { add("EndFrame"); }
  void EndRenderPass() override { add("EndRenderPass"); }
  base::Result<std::unique_ptr<driver::Buffer>> NewBuffer(driver::BufferBinding, int64_t size) override {
    auto b = std::make_unique<Buffer>();
    b->dev = this;
    b->name = fmt::format("buf{}", nextID++);
    // A fresh vector grows with zeros, so the contents are defined before the first Upload.
    b->data.resize(size_t(size));
    live++;
    return std::unique_ptr<driver::Buffer>(std::move(b));
  }
  base::Result<std::unique_ptr<driver::Buffer>> NewImmutableBuffer(driver::BufferBinding,
                                                                   std::span<const uint8_t> d) override {
    auto b = std::make_unique<Buffer>();
    b->dev = this;
    b->name = fmt::format("buf{}", nextID++);
    b->data.assign(d.begin(), d.end());
    live++;
    if (logAll) add(fmt::format("NewImmutableBuffer {} {}", b->name, d.size()));
    return std::unique_ptr<driver::Buffer>(std::move(b));
  }
  base::Result<std::unique_ptr<driver::FragmentShader>> NewFragmentShader(
      const driver::ShaderSources& s) override {
    auto sh = std::make_unique<Shader>();
    sh->dev = this;
    sh->name = std::string(s.Name);
    live++;
    return std::unique_ptr<driver::FragmentShader>(std::move(sh));
  }
  base::Result<std::unique_ptr<driver::VertexShader>> NewVertexShader(
      const driver::ShaderSources& s) override {
    auto sh = std::make_unique<Shader>();
    sh->dev = this;
    sh->name = std::string(s.Name);
    live++;
    return std::unique_ptr<driver::VertexShader>(std::move(sh));
  }
  base::Result<std::unique_ptr<driver::Pipeline>> NewPipeline(const driver::PipelineDesc& d) override {
    auto p = std::make_unique<Pipeline>();
    p->dev = this;
    // Joins copies of the names, so the pipeline's name does not depend on the shaders staying
    // alive. Shaders "a" and "b" give "a+b".
    p->name = static_cast<Shader*>(d.VertexShader)->name + "+" + static_cast<Shader*>(d.FragmentShader)->name;
    live++;
    return std::unique_ptr<driver::Pipeline>(std::move(p));
  }
  base::Result<std::unique_ptr<driver::Texture>> NewTexture(driver::TextureFormat f, int64_t w, int64_t h,
                                                            driver::TextureFilter, driver::TextureFilter,
                                                            driver::BufferBinding) override {
    auto t = std::make_unique<Texture>();
    t->dev = this;
    t->name = fmt::format("tex{}", nextID++);
    t->w = int(w);
    t->h = int(h);
    live++;
    // Logged even without logAll, unlike buffers; the format appears as its enum number.
    add(fmt::format("NewTexture {} format={} {}x{}", t->name, int(f), w, h));
    return std::unique_ptr<driver::Texture>(std::move(t));
  }
  void PrepareTexture(driver::Texture*) override {}
  // Leaves live alone, so objects still unreleased at this point can be counted afterwards.
  void Release() override { add("Release device"); }
  void Viewport(int64_t x, int64_t y, int64_t w, int64_t h) override {
    add(fmt::format("Viewport {} {} {} {}", x, y, w, h));
  }
};

// Defined down here because it needs the complete Device. It only counts and logs; the memory goes
// with the owning pointer, and a second call would lower live again.
inline void Texture::Release() {
  dev->live--;
  dev->add("Release " + name);
}
// Only the size is kept: the position and the pixels are dropped.
inline void Texture::Upload(image::Point, image::Point size, std::span<const uint8_t>, int64_t) {
  dev->add(fmt::format("Upload {} {}x{}", name, size.X, size.Y));
}
// The count changes in any case, but the log line needs logAll.
inline void Buffer::Release() {
  dev->live--;
  if (dev->logAll) dev->add("Release " + name);
}
inline void Pipeline::Release() { dev->live--; }
inline void Shader::Release() { dev->live--; }

}  // namespace ruvo::gpu::fake
