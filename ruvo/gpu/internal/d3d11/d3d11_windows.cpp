/*
 * Implements the GPU driver interface on Direct3D 11. A static initializer hands the device
 * factory to the driver package; the factory wraps a borrowed device, probes its abilities and
 * returns a Backend that makes textures, buffers, shaders and pipelines. Pipeline and vertex
 * buffer binds are only recorded and reach the shared immediate context at the next draw, while
 * other binds go to it at once. Shader text is compiled through a process-wide cache. COM
 * references are dropped by explicit Release calls, not by destructors, so a wrapper must be
 * released before its unique_ptr goes.
 */
#include <windows.h>
// windows.h first: the Direct3D headers build on it.
#include <d3d11.h>
#include <d3dcompiler.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cfloat>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "ruvo/gpu/internal/d3d11/d3d11.h"
#include "ruvo/internal/fatal/fatal.h"

namespace ruvo::gpu::internal::d3d11 {

namespace {

using ruvo::internal::fatal::Fatal;

// Formats the message and stops through Fatal. Being noreturn, it lets callers leave a branch
// without producing a value, as the last branch of BeginFrame does.
template <typename... Args>
[[noreturn]] void fatalf(fmt::format_string<Args...> f, Args&&... args) {
  Fatal(fmt::format(f, std::forward<Args>(args)...));
}

// A failed COM call: its name and HRESULT, "<name>: 0x<code>".
base::Error errorCode(std::string_view name, HRESULT hr) {
  // The cast to uint32_t comes before the widening because HRESULT is signed. E_INVALIDARG prints
  // as 0x80070057 and is stored as 2147942487; widened directly it would become a negative code.
  return base::Errorf("{}: {:#x}", name, uint32_t(hr)).WithCode(int64_t(uint32_t(hr)));
}

// Takes the pointer by reference and nulls it after dropping the reference, so a second call on
// the same field does nothing. The error paths rely on this to release objects that are only
// partly built.
template <typename T>
void release(T*& p) {
  if (p != nullptr) {
    p->Release();
    p = nullptr;
  }
}

// D3DCompile from d3dcompiler_47.dll, loaded once from the system folder.
base::Result<pD3DCompile> compiler() {
  static pD3DCompile fn = nullptr;
  static base::Result<void> outcome;
  static std::once_flag once;
  // The first caller does the load and concurrent callers wait for it. A failure is remembered in
  // outcome, so later calls return the same error without trying again. The module is not freed,
  // which keeps fn valid for the life of the process.
  std::call_once(once, [] {
    HMODULE m = LoadLibraryExW(L"d3dcompiler_47.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (m == nullptr) {
      outcome =
          base::Fail(base::Errorf("d3d11: failed to load d3dcompiler_47.dll: error {}", GetLastError()));
      return;
    }
    // A missing export leaves fn null and is recorded as an error, so a successful result holds a
    // callable pointer.
    fn = reinterpret_cast<pD3DCompile>(reinterpret_cast<void*>(GetProcAddress(m, "D3DCompile")));
    if (fn == nullptr) outcome = base::Fail("d3d11: d3dcompiler_47.dll has no D3DCompile");
  });
  if (!outcome) return base::Fail(outcome.error());
  return fn;
}

// Counts calls that reach D3DCompile, failed ones included; cache hits in compile() do not add to
// it. Relaxed order is enough because no other data is published through the counter.
std::atomic<int64_t> compilerRuns{0};

// Compiles one entry point without looking at the cache and returns the bytecode as an owned copy.
// On failure the compiler's own log becomes part of the error text.
base::Result<std::vector<uint8_t>> runCompiler(const driver::ShaderSources& src, const char* entry,
                                               const char* profile) {
  auto fn = compiler();
  if (!fn) return base::Fail(fn.error());
  compilerRuns.fetch_add(1, std::memory_order_relaxed);
  // D3DCompile wants a zero-terminated source name, which the std::string copy provides. The name
  // appears in diagnostics and has no part in the cache key.
  std::string name(src.Name);
  ID3DBlob* code = nullptr;
  ID3DBlob* errs = nullptr;
  HRESULT hr = (*fn)(src.HLSL.data(), src.HLSL.size(), name.c_str(), nullptr, nullptr, entry, profile,
                     D3DCOMPILE_OPTIMIZATION_LEVEL3, 0, &code, &errs);
  if (FAILED(hr)) {
    // The log blob is copied before it is released. Its trailing zero byte and line ends are then
    // trimmed so that the error code can follow on the same line.
    std::string log;
    if (errs != nullptr)
      log.assign(static_cast<const char*>(errs->GetBufferPointer()), errs->GetBufferSize());
    release(errs);
    release(code);
    while (!log.empty() && (log.back() == '\0' || log.back() == '\n' || log.back() == '\r')) log.pop_back();
    return base::Fail(base::Errorf("d3d11: compiling {}: {} ({:#x})", name, log, uint32_t(hr)));
  }
  // The compiler may hand back warnings even when it succeeds, so the message blob is released on
  // this path too.
  release(errs);
  const auto* p = static_cast<const uint8_t*>(code->GetBufferPointer());
  // The bytes must be copied out before the blob is released, since the blob owns the memory p
  // points to.
  std::vector<uint8_t> out(p, p + code->GetBufferSize());
  release(code);
  return out;
}

// The bytecode of every program compiled in this process, by profile, entry
// point and source text: each window's renderer makes the whole shader set,
// and only the first should wait for the compiler. Failures are not kept.
base::Result<std::vector<uint8_t>> compile(const driver::ShaderSources& src, const char* entry,
                                           const char* profile) {
  static std::mutex mu;
  static std::map<std::string, std::vector<uint8_t>, std::less<>> done;
  // The key holds the full source text, not a hash, so different programs cannot collide. Profile
  // and entry come first, on lines of their own, which keeps "vs_4_0" and "vs_4_0_level_9_1"
  // builds of one text apart.
  std::string key = fmt::format("{}\n{}\n{}", profile, entry, src.HLSL);
  {
    std::lock_guard lock(mu);
    // Returns a copy of the stored bytes, made while the lock is still held.
    if (auto it = done.find(key); it != done.end()) return it->second;
  }
  // Compiled outside the lock: two threads asking at once compile twice and
  // keep the same bytes.
  auto code = runCompiler(src, entry, profile);
  if (!code) return code;
  std::lock_guard lock(mu);
  // When another thread stored the same key in the meantime, try_emplace keeps the earlier entry
  // and this caller still returns its own result.
  done.try_emplace(std::move(key), *code);
  return code;
}

// Translates the driver's binding bits into Direct3D bind flags, for buffers and textures alike.
// Vertices together with storage read, for example, gives VERTEX_BUFFER | SHADER_RESOURCE.
UINT bindFlagsFor(driver::BufferBinding b) {
  UINT f = 0;
  if (b & driver::BufferBindingIndices) f |= D3D11_BIND_INDEX_BUFFER;
  if (b & driver::BufferBindingVertices) f |= D3D11_BIND_VERTEX_BUFFER;
  if (b & driver::BufferBindingUniforms) f |= D3D11_BIND_CONSTANT_BUFFER;
  if (b & driver::BufferBindingTexture) f |= D3D11_BIND_SHADER_RESOURCE;
  if (b & driver::BufferBindingFramebuffer) f |= D3D11_BIND_RENDER_TARGET;
  // Write access wins over read: a resource with both bits gets only the unordered access flag
  // from this pair, since such a view can be read as well as written. newBuffer chooses its view
  // in the same order.
  if (b & driver::BufferBindingShaderStorageWrite) {
    f |= D3D11_BIND_UNORDERED_ACCESS;
  } else if (b & driver::BufferBindingShaderStorageRead) {
    f |= D3D11_BIND_SHADER_RESOURCE;
  }
  return f;
}

class Backend;

class Texture final : public driver::Texture {
 public:
  std::string_view TypeName() const override { return "d3d11::Texture"; }
  base::Result<void> ReadPixels(image::Rectangle src, std::span<uint8_t> dst, int64_t stride) override;
  void Release() override;
  void Upload(image::Point offset, image::Point size, std::span<const uint8_t> pixels,
              int64_t stride) override;

  // Not owned. Upload and ReadPixels reach the context through it, so the Backend must outlive
  // their use; Release clears it.
  Backend* backend = nullptr;
  DXGI_FORMAT format = DXGI_FORMAT_UNKNOWN;
  driver::BufferBinding bindings{};
  ID3D11Texture2D* tex = nullptr;
  ID3D11SamplerState* sampler = nullptr;
  ID3D11ShaderResourceView* resView = nullptr;
  ID3D11UnorderedAccessView* uaView = nullptr;
  ID3D11RenderTargetView* renderTarget = nullptr;
  int width = 0, height = 0;
  // Set when the texture was made with the mipmap minification filter; Upload then rebuilds the
  // smaller levels after writing level 0.
  bool mipmap = false;
  // Stands for a frame's output and owns none of the objects it names.
  bool foreign = false;
};

// A GPU buffer with at most one storage view: uaView when shaders may write it, resView when they
// may only read it.
class Buffer final : public driver::Buffer {
 public:
  void Release() override;
  void Upload(std::span<const uint8_t> data) override;

  Backend* backend = nullptr;
  UINT bind = 0;
  ID3D11Buffer* buf = nullptr;
  ID3D11ShaderResourceView* resView = nullptr;
  ID3D11UnorderedAccessView* uaView = nullptr;
  // Size in bytes as given at creation. Upload compares against it to choose between a partial and
  // a whole update.
  int64_t size = 0;
  bool immutable = false;
};

class VertexShader final : public driver::VertexShader {
 public:
  void Release() override { release(shader); }

  Backend* backend = nullptr;
  ID3D11VertexShader* shader = nullptr;
  // Kept because NewPipeline takes semantic names and indices from its Inputs when it builds the
  // input layout.
  driver::ShaderSources src;
  std::vector<uint8_t> bytecode;  // input layouts are validated against it
};

class FragmentShader final : public driver::FragmentShader {
 public:
  void Release() override { release(shader); }

  Backend* backend = nullptr;
  ID3D11PixelShader* shader = nullptr;
};

// Fixed state for a draw: shaders, input layout, blend state, vertex stride and topology. It holds
// references of its own to both shaders, so their wrappers may be released before the pipeline.
class Pipeline final : public driver::Pipeline {
 public:
  void Release() override {
    release(vert);
    release(frag);
    release(blend);
    release(layout);
  }

  ID3D11VertexShader* vert = nullptr;
  ID3D11PixelShader* frag = nullptr;
  // Stays null when the vertex layout has a stride of zero, which suits vertex shaders that read
  // no vertex buffer.
  ID3D11InputLayout* layout = nullptr;
  ID3D11BlendState* blend = nullptr;
  UINT stride = 0;
  driver::Topology topology = driver::TopologyTriangleStrip;
};

// The device object, which issues its commands on the immediate context shared with the window.
// Calls are expected in the order BeginFrame, BeginRenderPass, binds, draw.
class Backend final : public driver::Device {
 public:
  driver::Texture* BeginFrame(driver::RenderTarget* target, bool clear, image::Point viewport) override;
  void BeginRenderPass(driver::Texture* tex, const driver::LoadDesc& desc) override;
  void BindIndexBuffer(driver::Buffer* buf) override;
  void BindPipeline(driver::Pipeline* p) override;
  void BindTexture(int unit, driver::Texture* tex) override;
  void BindUniforms(driver::Buffer* buf) override;
  void BindVertexBuffer(driver::Buffer* buf, int64_t offset) override;
  driver::Caps Caps() const override { return caps; }
  void DrawArrays(int64_t off, int64_t count) override;
  void DrawElements(int64_t off, int64_t count) override;
  void EndFrame() override {}
  void EndRenderPass() override {}
  base::Result<std::unique_ptr<driver::Buffer>> NewBuffer(driver::BufferBinding typ, int64_t size) override;
  base::Result<std::unique_ptr<driver::FragmentShader>> NewFragmentShader(
      const driver::ShaderSources& src) override;
  base::Result<std::unique_ptr<driver::Buffer>> NewImmutableBuffer(driver::BufferBinding typ,
                                                                   std::span<const uint8_t> data) override;
  base::Result<std::unique_ptr<driver::Pipeline>> NewPipeline(const driver::PipelineDesc& desc) override;
  base::Result<std::unique_ptr<driver::Texture>> NewTexture(driver::TextureFormat format, int64_t width,
                                                            int64_t height, driver::TextureFilter minFilter,
                                                            driver::TextureFilter magFilter,
                                                            driver::BufferBinding bindings) override;
  base::Result<std::unique_ptr<driver::VertexShader>> NewVertexShader(
      const driver::ShaderSources& src) override;
  // Nothing to do: Direct3D 11 tracks resource use itself and needs no explicit transitions before
  // sampling.
  void PrepareTexture(driver::Texture*) override {}
  void Release() override;
  void Viewport(int64_t x, int64_t y, int64_t width, int64_t height) override;

  base::Result<std::unique_ptr<Buffer>> newBuffer(driver::BufferBinding typ, int64_t size,
                                                  std::span<const uint8_t> data, bool immutable);
  void prepareDraw();
  // Chooses between the full shader model 4 profiles and the reduced 9_1 ones.
  bool level10() const { return featureLevel >= D3D_FEATURE_LEVEL_10_0; }

  ID3D11Device* dev = nullptr;  // borrowed from the window's context
  // Owned reference, taken by GetImmediateContext in the factory and dropped in Release.
  ID3D11DeviceContext* ctx = nullptr;
  ID3D11RasterizerState* rasterizer = nullptr;
  float clearColor[4] = {};
  D3D11_VIEWPORT viewport{};
  // Borrowed from the caller, as is vert.buffer below. Both must stay alive until the last draw
  // that uses them, because prepareDraw reads them again for each draw.
  Pipeline* pipeline = nullptr;
  struct {
    Buffer* buffer = nullptr;
    UINT offset = 0;
  } vert;
  driver::Caps caps;
  DXGI_FORMAT floatFormat = DXGI_FORMAT_UNKNOWN;
  D3D_FEATURE_LEVEL featureLevel = D3D_FEATURE_LEVEL_9_1;
  // Wrapper for the current frame's target. BeginFrame replaces it, so a pointer returned for an
  // earlier frame is no longer valid after the next call.
  std::unique_ptr<Texture> output;
};

// Checked downcast. A null pointer fails the cast as well, so it ends in the fatal error and
// callers may use the result without a test.
Texture* asTexture(driver::Texture* t) {
  auto* tex = dynamic_cast<Texture*>(t);
  if (tex == nullptr) fatalf("d3d11: not a Direct3D 11 texture: {}", t ? t->TypeName() : "null");
  return tex;
}

Buffer* asBuffer(driver::Buffer* b) {
  auto* buf = dynamic_cast<Buffer*>(b);
  if (buf == nullptr) Fatal("d3d11: not a Direct3D 11 buffer");
  return buf;
}

// ---- device -------------------------------------------------------------------

DXGI_FORMAT detectFloatFormat(ID3D11Device* dev) {
  // Tried in order from one channel to four, with the 16-bit form before the 32-bit form, so the
  // first match is the smallest layout the device accepts.
  const DXGI_FORMAT formats[] = {DXGI_FORMAT_R16_FLOAT,          DXGI_FORMAT_R32_FLOAT,
                                 DXGI_FORMAT_R16G16_FLOAT,       DXGI_FORMAT_R32G32_FLOAT,
                                 DXGI_FORMAT_R16G16B16A16_FLOAT, DXGI_FORMAT_R32G32B32A32_FLOAT};
  const UINT need = D3D11_FORMAT_SUPPORT_TEXTURE2D | D3D11_FORMAT_SUPPORT_RENDER_TARGET;
  for (DXGI_FORMAT f : formats) {
    UINT support = 0;
    // Both bits must be present. A format that can be a 2D texture but not a render target gives
    // support & need different from need, and the search goes on.
    if (SUCCEEDED(dev->CheckFormatSupport(f, &support)) && (support & need) == need) return f;
  }
  return DXGI_FORMAT_UNKNOWN;
}

// Binds the target and wraps its view in a fresh Texture that the caller can pass to
// BeginRenderPass. The clear flag and viewport size are ignored here; clearing follows the load
// action in BeginRenderPass.
driver::Texture* Backend::BeginFrame(driver::RenderTarget* target, bool, image::Point) {
  ID3D11RenderTargetView* rtv = nullptr;
  if (target == nullptr) {
    rtv = nullptr;
  } else if (auto* t = dynamic_cast<driver::Direct3D11RenderTarget*>(target)) {
    rtv = static_cast<ID3D11RenderTargetView*>(t->RenderTarget);
  } else if (auto* tex = dynamic_cast<Texture*>(target)) {
    rtv = tex->renderTarget;
  } else {
    fatalf("d3d11: invalid render target type: {}", target->TypeName());
  }
  // A null target still passes one slot holding a null view, which unbinds whatever render target
  // was set before.
  ctx->OMSetRenderTargets(1, &rtv, nullptr);
  // The window's context clears the state when it resizes its buffers.
  ctx->RSSetState(rasterizer);
  output = std::make_unique<Texture>();
  output->backend = this;
  // Borrowed without AddRef: the view's owner must keep it alive for the frame. Marking the
  // wrapper foreign makes Texture::Release refuse it.
  output->renderTarget = rtv;
  output->foreign = true;
  return output.get();
}

void Backend::Release() {
  release(rasterizer);
  release(ctx);
  // The device was never given an extra reference, so it is forgotten rather than released.
  dev = nullptr;
  pipeline = nullptr;
  vert = {};
  // Destroys only the wrapper. Calling Release on it would be fatal, since the output is marked
  // foreign.
  output.reset();
}

void Backend::Viewport(int64_t x, int64_t y, int64_t width, int64_t height) {
  // The last two values are the depth range, the full 0 to 1.
  viewport = D3D11_VIEWPORT{float(x), float(y), float(width), float(height), 0.0f, 1.0f};
  ctx->RSSetViewports(1, &viewport);
}

void Backend::BeginRenderPass(driver::Texture* t, const driver::LoadDesc& desc) {
  Texture* tex = asTexture(t);
  ctx->OMSetRenderTargets(1, &tex->renderTarget, nullptr);
  // For other load actions the target's contents are left as they are.
  if (desc.Action == driver::LoadActionClear) {
    std::memcpy(clearColor, desc.ClearColor, sizeof(clearColor));
    ctx->ClearRenderTargetView(tex->renderTarget, clearColor);
  }
}

// ---- textures -------------------------------------------------------------------

base::Result<std::unique_ptr<driver::Texture>> Backend::NewTexture(driver::TextureFormat format,
                                                                   int64_t width, int64_t height,
                                                                   driver::TextureFilter minFilter,
                                                                   driver::TextureFilter magFilter,
                                                                   driver::BufferBinding bindings) {
  // Creates the texture first, then the sampler and views its bindings need. Any failure after the
  // texture exists goes through the fail lambda.
  DXGI_FORMAT d3dfmt;
  switch (format) {
    case driver::TextureFormatSRGBA:
      d3dfmt = DXGI_FORMAT_R8G8B8A8_UNORM_SRGB;
      break;
    case driver::TextureFormatFloat:
      d3dfmt = floatFormat;
      // This is the format found by detectFloatFormat; the factory reports
      // FeatureFloatRenderTargets only when there is one.
      break;
    case driver::TextureFormatRGBA8:
      d3dfmt = DXGI_FORMAT_R8G8B8A8_UNORM;
      break;
    default:
      return base::Fail(base::Errorf("unsupported texture format {}", int(format)));
  }
  UINT bindFlags = bindFlagsFor(bindings);
  UINT miscFlags = 0;
  UINT levels = 1;
  bool mipmap = minFilter == driver::FilterLinearMipmapLinear;
  if (mipmap) {
    // Full chain down to 1x1. For 256x100 the larger side is 256, bit_width gives 9, and the
    // levels have larger sides 256, 128 and so on to 1.
    levels = UINT(std::bit_width(uint64_t(std::max(width, height))));
    // Mipmap generation renders into the levels and samples them.
    bindFlags |= D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET;
    miscFlags = D3D11_RESOURCE_MISC_GENERATE_MIPS;
  }
  D3D11_TEXTURE2D_DESC td{};
  td.Width = UINT(width);
  td.Height = UINT(height);
  td.MipLevels = levels;
  td.ArraySize = 1;
  td.Format = d3dfmt;
  td.SampleDesc.Count = 1;
  td.SampleDesc.Quality = 0;
  td.Usage = D3D11_USAGE_DEFAULT;
  td.BindFlags = bindFlags;
  td.CPUAccessFlags = 0;
  td.MiscFlags = miscFlags;
  auto t = std::make_unique<Texture>();
  t->backend = this;
  t->format = d3dfmt;
  t->bindings = bindings;
  t->width = int(width);
  t->height = int(height);
  t->mipmap = mipmap;
  if (HRESULT hr = dev->CreateTexture2D(&td, nullptr, &t->tex); FAILED(hr)) {
    return base::Fail(errorCode("CreateTexture2D", hr));
  }
  // Texture has no destructor that drops COM references, so whatever was already created must be
  // released before the unique_ptr is destroyed.
  auto fail = [&](base::Error e) -> base::Result<std::unique_ptr<driver::Texture>> {
    t->Release();
    return base::Fail(std::move(e));
  };
  if (bindings & driver::BufferBindingTexture) {
    D3D11_FILTER filter;
    // Three filter pairs are accepted: nearest with nearest, linear with linear, and mipmapped
    // minification with linear magnification. Others return an error instead of falling back to a
    // similar filter.
    if (minFilter == driver::FilterNearest && magFilter == driver::FilterNearest) {
      filter = D3D11_FILTER_MIN_MAG_MIP_POINT;
    } else if (minFilter == driver::FilterLinear && magFilter == driver::FilterLinear) {
      filter = D3D11_FILTER_MIN_MAG_LINEAR_MIP_POINT;
    } else if (minFilter == driver::FilterLinearMipmapLinear && magFilter == driver::FilterLinear) {
      filter = D3D11_FILTER_MIN_MAG_MIP_LINEAR;
    } else {
      return fail(
          base::Errorf("unsupported texture filter combination {}, {}", int(minFilter), int(magFilter)));
    }
    D3D11_SAMPLER_DESC sd{};
    sd.Filter = filter;
    sd.AddressU = sd.AddressV = sd.AddressW = D3D11_TEXTURE_ADDRESS_CLAMP;
    sd.MipLODBias = 0;
    sd.MaxAnisotropy = 1;
    // The LOD range is left wide open, so the choice of level is limited only by the view.
    sd.MinLOD = -FLT_MAX;
    sd.MaxLOD = FLT_MAX;
    if (HRESULT hr = dev->CreateSamplerState(&sd, &t->sampler); FAILED(hr)) {
      return fail(errorCode("DeviceCreateSamplerState", hr));
    }
  }
  // Mipmap generation works through the resource view: a mipmapped texture
  // has one whatever its bindings.
  if ((bindings & driver::BufferBindingTexture) || mipmap) {
    D3D11_SHADER_RESOURCE_VIEW_DESC rd{};
    rd.Format = d3dfmt;
    rd.ViewDimension = D3D11_SRV_DIMENSION_TEXTURE2D;
    rd.Texture2D.MostDetailedMip = 0;
    // UINT(-1) asks for all levels from MostDetailedMip down, so the view covers the whole chain
    // without repeating the count.
    rd.Texture2D.MipLevels = UINT(-1);
    if (HRESULT hr = dev->CreateShaderResourceView(t->tex, &rd, &t->resView); FAILED(hr)) {
      return fail(errorCode("DeviceCreateShaderResourceView", hr));
    }
  }
  if (bindings & driver::BufferBindingShaderStorageWrite) {
    D3D11_UNORDERED_ACCESS_VIEW_DESC ud{};
    ud.Format = d3dfmt;
    ud.ViewDimension = D3D11_UAV_DIMENSION_TEXTURE2D;
    ud.Texture2D.MipSlice = 0;
    if (HRESULT hr = dev->CreateUnorderedAccessView(t->tex, &ud, &t->uaView); FAILED(hr)) {
      return fail(errorCode("DeviceCreateUnorderedAccessView", hr));
    }
  }
  if (bindings & driver::BufferBindingFramebuffer) {
    // With a null description the view takes the texture's own format and its mip level 0.
    if (HRESULT hr = dev->CreateRenderTargetView(t->tex, nullptr, &t->renderTarget); FAILED(hr)) {
      return fail(errorCode("DeviceCreateRenderTargetView", hr));
    }
  }
  return std::unique_ptr<driver::Texture>(std::move(t));
}

void Texture::Upload(image::Point offset, image::Point size, std::span<const uint8_t> pixels,
                     int64_t stride) {
  // Writes a rectangle of level 0. The source may have padded rows; a stride of 0 means they are
  // packed tightly. The bytes are consumed during the call, so the caller may reuse them
  // afterwards.
  if (pixels.empty()) Fatal("d3d11: upload of no pixels");
  const int64_t rowBytes = int64_t(size.X) * 4;
  const int64_t pitch = stride == 0 ? rowBytes : stride;
  // The rows are read `pitch` bytes apart up to the end of the last one.
  const int64_t need = (int64_t(size.Y) - 1) * pitch + rowBytes;
  if (int64_t(pixels.size()) < need) fatalf("size {} larger than data {}", need, pixels.size());
  // Right and bottom are exclusive, and back is 1 because a 2D texture has one slice. Offset (4,
  // 8) with size 10x3 covers x from 4 to 14 and y from 8 to 11.
  D3D11_BOX box{UINT(offset.X), UINT(offset.Y), 0, UINT(offset.X + size.X), UINT(offset.Y + size.Y), 1};
  backend->ctx->UpdateSubresource(tex, 0, &box, pixels.data(), UINT(pitch), UINT(pixels.size()));
  if (mipmap) backend->ctx->GenerateMips(resView);
}

base::Result<void> Texture::ReadPixels(image::Rectangle src, std::span<uint8_t> dst, int64_t stride) {
  // An empty rectangle succeeds before any other check and leaves dst untouched.
  if (src.Empty()) return base::Ok();
  if (format != DXGI_FORMAT_R8G8B8A8_UNORM && format != DXGI_FORMAT_R8G8B8A8_UNORM_SRGB) {
    return base::Fail("d3d11: ReadPixels reads 8-bit RGBA textures only");
  }
  if (tex == nullptr) return base::Fail("d3d11: ReadPixels of a frame's output");
  const int64_t rowBytes = int64_t(src.Dx()) * 4;
  // A stride of 0, or one shorter than a row, becomes a tight one. A 10x3 read with stride 0 uses
  // 40 and needs 2 * 40 + 40 = 120 bytes in dst.
  if (stride < rowBytes) stride = rowBytes;
  if (int64_t(dst.size()) < (int64_t(src.Dy()) - 1) * stride + rowBytes) {
    return base::Fail(base::Errorf("d3d11: ReadPixels destination of {} bytes is too small", dst.size()));
  }
  D3D11_TEXTURE2D_DESC sd{};
  sd.Width = UINT(src.Dx());
  sd.Height = UINT(src.Dy());
  sd.MipLevels = 1;
  sd.ArraySize = 1;
  sd.Format = format;
  sd.SampleDesc.Count = 1;
  // The CPU cannot map a default-usage texture, so the pixels pass through a temporary staging
  // texture just the size of the rectangle.
  sd.Usage = D3D11_USAGE_STAGING;
  sd.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
  ID3D11Texture2D* staging = nullptr;
  if (HRESULT hr = backend->dev->CreateTexture2D(&sd, nullptr, &staging); FAILED(hr)) {
    return base::Fail(errorCode("CreateTexture2D", hr));
  }
  D3D11_BOX box{UINT(src.Min.X), UINT(src.Min.Y), 0, UINT(src.Max.X), UINT(src.Max.Y), 1};
  // The rectangle lands at (0, 0) of the staging texture, so the copy loop below starts from its
  // first row.
  backend->ctx->CopySubresourceRegion(staging, 0, 0, 0, 0, tex, 0, &box);
  D3D11_MAPPED_SUBRESOURCE m{};
  // Mapping for read without the do-not-wait flag blocks until the GPU has finished the copy, so
  // this call can stall the thread.
  if (HRESULT hr = backend->ctx->Map(staging, 0, D3D11_MAP_READ, 0, &m); FAILED(hr)) {
    release(staging);
    return base::Fail(errorCode("DeviceContextMap", hr));
  }
  // Copied row by row because the driver picks RowPitch, which may exceed rowBytes and differ from
  // the caller's stride. Padding bytes in dst are not written.
  for (int y = 0; y < src.Dy(); ++y) {
    std::memcpy(dst.data() + y * stride, static_cast<const uint8_t*>(m.pData) + size_t(y) * m.RowPitch,
                size_t(rowBytes));
  }
  backend->ctx->Unmap(staging, 0);
  release(staging);
  return base::Ok();
}

void Texture::Release() {
  // A frame's output names a view that belongs to someone else; releasing it here would drop a
  // reference this object never took.
  if (foreign) Fatal("texture not created by NewTexture");
  release(renderTarget);
  release(sampler);
  release(resView);
  release(uaView);
  release(tex);
  backend = nullptr;
}

// ---- buffers ------------------------------------------------------------------

base::Result<std::unique_ptr<Buffer>> Backend::newBuffer(driver::BufferBinding typ, int64_t size,
                                                         std::span<const uint8_t> data, bool immutable) {
  // Shared by NewBuffer and NewImmutableBuffer. Direct3D lets a constant buffer have no other bind
  // flag and needs its size in 16-byte units, so 48 passes and 40 is refused with a readable error
  // before CreateBuffer is called.
  if (typ & driver::BufferBindingUniforms) {
    if (typ != driver::BufferBindingUniforms) return base::Fail("uniform buffers cannot have other bindings");
    if (size % 16 != 0)
      return base::Fail(base::Errorf("constant buffer size is {}, expected a multiple of 16", size));
  }
  const bool storageWrite = typ & driver::BufferBindingShaderStorageWrite;
  const bool storage = storageWrite || (typ & driver::BufferBindingShaderStorageRead);
  D3D11_BUFFER_DESC bd{};
  bd.ByteWidth = UINT(size);
  bd.Usage = immutable ? D3D11_USAGE_IMMUTABLE : D3D11_USAGE_DEFAULT;
  bd.BindFlags = bindFlagsFor(typ);
  bd.CPUAccessFlags = storageWrite ? D3D11_CPU_ACCESS_READ : 0;
  // Raw views need this flag at creation; without it the view calls below would fail for storage
  // buffers.
  bd.MiscFlags = storage ? D3D11_RESOURCE_MISC_BUFFER_ALLOW_RAW_VIEWS : 0;
  D3D11_SUBRESOURCE_DATA init{};
  init.pSysMem = data.data();
  auto b = std::make_unique<Buffer>();
  b->backend = this;
  b->bind = bd.BindFlags;
  b->size = size;
  b->immutable = immutable;
  // An empty span means no initial contents, so the init structure is left out altogether. An
  // immutable buffer must receive its data here, as it cannot be written later.
  if (HRESULT hr = dev->CreateBuffer(&bd, data.empty() ? nullptr : &init, &b->buf); FAILED(hr)) {
    return base::Fail(errorCode("DeviceCreateBuffer", hr));
  }
  if (storageWrite) {
    D3D11_UNORDERED_ACCESS_VIEW_DESC ud{};
    ud.Format = DXGI_FORMAT_R32_TYPELESS;
    ud.ViewDimension = D3D11_UAV_DIMENSION_BUFFER;
    ud.Buffer.FirstElement = 0;
    // Raw views count 32-bit words, not bytes: a 64-byte buffer has 16 elements.
    ud.Buffer.NumElements = UINT(size / 4);
    ud.Buffer.Flags = D3D11_BUFFER_UAV_FLAG_RAW;
    if (HRESULT hr = dev->CreateUnorderedAccessView(b->buf, &ud, &b->uaView); FAILED(hr)) {
      b->Release();
      return base::Fail(errorCode("DeviceCreateUnorderedAccessView", hr));
    }
  } else if (storage) {
    D3D11_SHADER_RESOURCE_VIEW_DESC rd{};
    rd.Format = DXGI_FORMAT_R32_TYPELESS;
    rd.ViewDimension = D3D11_SRV_DIMENSION_BUFFEREX;
    rd.BufferEx.FirstElement = 0;
    rd.BufferEx.NumElements = UINT(size / 4);
    rd.BufferEx.Flags = D3D11_BUFFEREX_SRV_FLAG_RAW;
    if (HRESULT hr = dev->CreateShaderResourceView(b->buf, &rd, &b->resView); FAILED(hr)) {
      b->Release();
      return base::Fail(errorCode("DeviceCreateShaderResourceView", hr));
    }
  }
  return b;
}

base::Result<std::unique_ptr<driver::Buffer>> Backend::NewBuffer(driver::BufferBinding typ, int64_t size) {
  // The empty span leaves the contents undefined until the first Upload.
  auto b = newBuffer(typ, size, {}, false);
  if (!b) return base::Fail(b.error());
  return std::unique_ptr<driver::Buffer>(std::move(*b));
}

base::Result<std::unique_ptr<driver::Buffer>> Backend::NewImmutableBuffer(driver::BufferBinding typ,
                                                                          std::span<const uint8_t> data) {
  auto b = newBuffer(typ, int64_t(data.size()), data, true);
  if (!b) return base::Fail(b.error());
  return std::unique_ptr<driver::Buffer>(std::move(*b));
}

// Writes from the start of the buffer. The buffer must come from NewBuffer, since Direct3D does
// not update immutable resources.
void Buffer::Upload(std::span<const uint8_t> data) {
  if (data.empty()) Fatal("d3d11: upload of no data");
  if (int64_t(data.size()) < size) {
    // For a buffer the box counts bytes along x, with height and depth of 1. Giving 100 bytes to a
    // 256-byte buffer makes the range 0 to 100, so the runtime does not read past the end of data.
    D3D11_BOX box{0, 0, 0, UINT(data.size()), 1, 1};
    backend->ctx->UpdateSubresource(buf, 0, &box, data.data(), 0, 0);
  } else {
    // Without a box the whole buffer is written and exactly size bytes are read, so extra bytes in
    // data are ignored.
    backend->ctx->UpdateSubresource(buf, 0, nullptr, data.data(), 0, 0);
  }
}

void Buffer::Release() {
  release(resView);
  release(uaView);
  release(buf);
  backend = nullptr;
}

// ---- shaders and pipelines ----------------------------------------------------

base::Result<std::unique_ptr<driver::VertexShader>> Backend::NewVertexShader(
    const driver::ShaderSources& src) {
  // The HLSL must define vsMain, and psMain for the fragment stage. Devices below feature level
  // 10_0 need the level_9_1 profile, as they reject plain 4_0 bytecode.
  auto code = compile(src, "vsMain", level10() ? "vs_4_0" : "vs_4_0_level_9_1");
  if (!code) return base::Fail(code.error());
  auto s = std::make_unique<VertexShader>();
  s->backend = this;
  s->src = src;
  // Moved into the shader object before use, because NewPipeline needs the same bytes again to
  // check the input layout.
  s->bytecode = std::move(*code);
  if (HRESULT hr = dev->CreateVertexShader(s->bytecode.data(), s->bytecode.size(), nullptr, &s->shader);
      FAILED(hr)) {
    return base::Fail(errorCode("DeviceCreateVertexShader", hr));
  }
  return std::unique_ptr<driver::VertexShader>(std::move(s));
}

base::Result<std::unique_ptr<driver::FragmentShader>> Backend::NewFragmentShader(
    const driver::ShaderSources& src) {
  auto code = compile(src, "psMain", level10() ? "ps_4_0" : "ps_4_0_level_9_1");
  if (!code) return base::Fail(code.error());
  auto s = std::make_unique<FragmentShader>();
  s->backend = this;
  // The pixel shader bytecode is needed only for this call, so it is not kept as it is for vertex
  // shaders.
  if (HRESULT hr = dev->CreatePixelShader(code->data(), code->size(), nullptr, &s->shader); FAILED(hr)) {
    return base::Fail(errorCode("DeviceCreatePixelShader", hr));
  }
  return std::unique_ptr<driver::FragmentShader>(std::move(s));
}

// Maps a blend factor for the colour channels. A value outside the four cases falls out of the
// switch into Fatal, with what naming the factor at fault.
D3D11_BLEND blendColor(driver::BlendFactor f, const char* what) {
  switch (f) {
    case driver::BlendFactorOne:
      return D3D11_BLEND_ONE;
    case driver::BlendFactorOneMinusSrcAlpha:
      return D3D11_BLEND_INV_SRC_ALPHA;
    case driver::BlendFactorZero:
      return D3D11_BLEND_ZERO;
    case driver::BlendFactorDstColor:
      return D3D11_BLEND_DEST_COLOR;
  }
  Fatal(what);
}

D3D11_BLEND blendAlpha(driver::BlendFactor f, const char* what) {
  // Alpha has no colour factor: the destination's alpha stands in.
  if (f == driver::BlendFactorDstColor) return D3D11_BLEND_DEST_ALPHA;
  return blendColor(f, what);
}

// Picks the vertex element format from component type and count: one to four floats, or one or two
// shorts. Shorts reach the shader as integers and are not normalised. Other combinations are
// fatal.
DXGI_FORMAT inputFormat(const driver::InputDesc& in) {
  switch (in.Type) {
    case driver::DataTypeFloat:
      switch (in.Size) {
        case 1:
          return DXGI_FORMAT_R32_FLOAT;
        case 2:
          return DXGI_FORMAT_R32G32_FLOAT;
        case 3:
          return DXGI_FORMAT_R32G32B32_FLOAT;
        case 4:
          return DXGI_FORMAT_R32G32B32A32_FLOAT;
      }
      Fatal("unsupported data size");
    case driver::DataTypeShort:
      switch (in.Size) {
        case 1:
          return DXGI_FORMAT_R16_SINT;
        case 2:
          return DXGI_FORMAT_R16G16_SINT;
      }
      Fatal("unsupported data size");
    default:
      Fatal("unsupported data type");
  }
}

base::Result<std::unique_ptr<driver::Pipeline>> Backend::NewPipeline(const driver::PipelineDesc& desc) {
  auto* vs = dynamic_cast<VertexShader*>(desc.VertexShader);
  auto* fs = dynamic_cast<FragmentShader*>(desc.FragmentShader);
  // A null shader fails the cast too, so it stops here like one from another back end.
  if (vs == nullptr || fs == nullptr) Fatal("d3d11: pipeline shaders not made by this back end");
  D3D11_BLEND_DESC bd{};
  auto& rt = bd.RenderTarget[0];
  rt.BlendEnable = desc.BlendDesc.Enable;
  rt.SrcBlend = blendColor(desc.BlendDesc.SrcFactor, "unsupported blend source factor");
  rt.DestBlend = blendColor(desc.BlendDesc.DstFactor, "unsupported blend destination factor");
  rt.SrcBlendAlpha = blendAlpha(desc.BlendDesc.SrcFactor, "unsupported blend source factor");
  rt.DestBlendAlpha = blendAlpha(desc.BlendDesc.DstFactor, "unsupported blend destination factor");
  // The result is source * SrcBlend + destination * DestBlend. With One and OneMinusSrcAlpha, a
  // source value of 0.5 at alpha 0.5 over a destination of 1.0 gives 0.5 + 1.0 * 0.5 = 1.0.
  rt.BlendOp = D3D11_BLEND_OP_ADD;
  rt.BlendOpAlpha = D3D11_BLEND_OP_ADD;
  rt.RenderTargetWriteMask = D3D11_COLOR_WRITE_ENABLE_ALL;
  auto p = std::make_unique<Pipeline>();
  if (HRESULT hr = dev->CreateBlendState(&bd, &p->blend); FAILED(hr)) {
    return base::Fail(errorCode("DeviceCreateBlendState", hr));
  }
  const auto& layout = desc.VertexLayout;
  if (layout.Stride > 0) {
    const auto& inputs = vs->src.Inputs;
    // Entries are paired by position: the shader's input i supplies the semantic and the layout's
    // input i supplies type and offset. The counts must therefore agree before either list is
    // indexed.
    if (layout.Inputs.size() != inputs.size()) {
      release(p->blend);
      return base::Fail(
          base::Errorf("NewInputLayout: got {} inputs, expected {}", layout.Inputs.size(), inputs.size()));
    }
    std::vector<std::string> names;
    std::vector<D3D11_INPUT_ELEMENT_DESC> elems;
    for (size_t i = 0; i < inputs.size(); ++i) {
      // SemanticName is passed as a C string, so an embedded zero byte would silently cut the name
      // short.
      if (inputs[i].Semantic.find('\0') != std::string_view::npos) {
        release(p->blend);
        return base::Fail("NewInputLayout: semantic name contains a zero byte");
      }
      names.emplace_back(inputs[i].Semantic);
    }
    // A separate loop, run once names is complete. Adding to names while taking c_str() pointers
    // could move the strings and leave earlier elements pointing at old storage.
    for (size_t i = 0; i < inputs.size(); ++i) {
      D3D11_INPUT_ELEMENT_DESC e{};
      e.SemanticName = names[i].c_str();
      e.SemanticIndex = UINT(inputs[i].SemanticIndex);
      e.Format = inputFormat(layout.Inputs[i]);
      e.InputSlot = 0;
      e.AlignedByteOffset = UINT(layout.Inputs[i].Offset);
      e.InputSlotClass = D3D11_INPUT_PER_VERTEX_DATA;
      elems.push_back(e);
    }
    // Direct3D checks the elements against the input signature inside the vertex shader's
    // bytecode, so a mismatch shows up here and not at draw time.
    if (HRESULT hr = dev->CreateInputLayout(elems.empty() ? nullptr : elems.data(), UINT(elems.size()),
                                            vs->bytecode.data(), vs->bytecode.size(), &p->layout);
        FAILED(hr)) {
      release(p->blend);
      return base::Fail(errorCode("DeviceCreateInputLayout", hr));
    }
  }
  // The references are taken after the last step that can fail, so the error paths above have only
  // the blend state to release. Pipeline::Release gives them back.
  vs->shader->AddRef();
  fs->shader->AddRef();
  p->vert = vs->shader;
  p->frag = fs->shader;
  p->stride = UINT(layout.Stride);
  p->topology = desc.Topology;
  return std::unique_ptr<driver::Pipeline>(std::move(p));
}

// ---- binds and draws ------------------------------------------------------------

void Backend::BindPipeline(driver::Pipeline* pp) {
  auto* p = dynamic_cast<Pipeline*>(pp);
  if (p == nullptr) Fatal("d3d11: not a Direct3D 11 pipeline");
  // Only recorded; prepareDraw applies it. The vertex buffer can therefore be bound before or
  // after the pipeline.
  pipeline = p;
}

void Backend::BindVertexBuffer(driver::Buffer* b, int64_t offset) {
  // Setting it on the context needs the stride, which belongs to the pipeline, so the buffer waits
  // here with its byte offset until the draw.
  vert.buffer = asBuffer(b);
  vert.offset = UINT(offset);
}

void Backend::BindIndexBuffer(driver::Buffer* b) {
  // Indices are 16 bits wide and start at byte 0 of the buffer; a draw picks its starting point
  // through the off argument of DrawElements.
  ctx->IASetIndexBuffer(asBuffer(b)->buf, DXGI_FORMAT_R16_UINT, 0);
}

void Backend::BindUniforms(driver::Buffer* b) {
  ID3D11Buffer* buf = asBuffer(b)->buf;
  // The same buffer goes to slot 0 of both stages, so vertex and fragment shaders share one
  // uniform block.
  ctx->VSSetConstantBuffers(0, 1, &buf);
  ctx->PSSetConstantBuffers(0, 1, &buf);
}

// Sets sampler and view in the same slot number, for the pixel stage only. The texture needs
// BufferBindingTexture, as NewTexture makes a sampler only with that binding.
void Backend::BindTexture(int unit, driver::Texture* t) {
  Texture* tex = asTexture(t);
  ctx->PSSetSamplers(UINT(unit), 1, &tex->sampler);
  ctx->PSSetShaderResources(UINT(unit), 1, &tex->resView);
}

// Puts the recorded pipeline and vertex buffer on the context. It runs for each draw and compares
// nothing with the previous state, so changes made to the context elsewhere do not linger in what
// it sets.
void Backend::prepareDraw() {
  Pipeline* p = pipeline;
  // With no pipeline bound the context keeps whatever state it already has.
  if (p == nullptr) return;
  ctx->VSSetShader(p->vert, nullptr, 0);
  ctx->PSSetShader(p->frag, nullptr, 0);
  ctx->IASetInputLayout(p->layout);
  // No blend factor is given, since none of the mapped factors uses the constant one; the mask
  // lets all samples through.
  ctx->OMSetBlendState(p->blend, nullptr, 0xFFFFFFFF);
  if (vert.buffer != nullptr) {
    UINT stride = p->stride;
    UINT offset = vert.offset;
    // Slot 0 matches the InputSlot used in NewPipeline. The call takes arrays, hence the addresses
    // of single locals.
    ctx->IASetVertexBuffers(0, 1, &vert.buffer->buf, &stride, &offset);
  }
  switch (p->topology) {
    case driver::TopologyTriangleStrip:
      ctx->IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP);
      break;
    case driver::TopologyTriangles:
      ctx->IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
      break;
    default:
      Fatal("unsupported draw mode");
  }
}

void Backend::DrawArrays(int64_t off, int64_t count) {
  prepareDraw();
  // Direct3D takes the count first and the start second, the reverse of this method's parameters.
  ctx->Draw(UINT(count), UINT(off));
}

void Backend::DrawElements(int64_t off, int64_t count) {
  prepareDraw();
  // off counts indices, not bytes: with 16-bit indices an off of 6 starts at byte 12. The final 0
  // means nothing is added to the index values.
  ctx->DrawIndexed(UINT(count), UINT(off), 0);
}

// Runs during static initialization and installs the factory in the driver package. The order
// between source files is unspecified, so another file's static initializer must not count on the
// hook being set.
[[maybe_unused]] const bool registered = [] {
  driver::NewDirect3D11Device = &newDirect3D11Device;
  return true;
}();

}  // namespace

// Total for the whole process, not for one device. An unchanged value across a call to make a
// shader means that its bytecode came from the cache.
int64_t CompilerRuns() { return compilerRuns.load(std::memory_order_relaxed); }

// Builds a Backend around the caller's device, which must outlive it because no reference is
// added. Failures past this point have to release the context, since Backend's destructor does
// not.
base::Result<std::unique_ptr<driver::Device>> newDirect3D11Device(const driver::Direct3D11& api) {
  auto* dev = static_cast<ID3D11Device*>(api.Device);
  auto b = std::make_unique<Backend>();
  b->dev = dev;
  // Adds a reference to the context, which Backend::Release or the error paths below must drop.
  dev->GetImmediateContext(&b->ctx);
  b->caps.BottomLeftOrigin = false;
  b->caps.Features = driver::FeatureSRGB;
  b->caps.MaxTextureSize = 2048;
  b->featureLevel = dev->GetFeatureLevel();
  if (b->featureLevel < D3D_FEATURE_LEVEL_9_1) {
    release(b->ctx);
    return base::Fail(base::Errorf("d3d11: feature level too low: {}", int(b->featureLevel)));
  }
  // Feature levels compare in numeric order. Level 11_0 and up gets 16384 and compute, 9_3 to 10_1
  // gets 4096, and 9_1 and 9_2 keep the 2048 set above.
  if (b->featureLevel >= D3D_FEATURE_LEVEL_11_0) {
    b->caps.MaxTextureSize = 16384;
    b->caps.Features |= driver::FeatureCompute;
  } else if (b->featureLevel >= D3D_FEATURE_LEVEL_9_3) {
    b->caps.MaxTextureSize = 4096;
  }
  b->floatFormat = detectFloatFormat(dev);
  if (b->floatFormat != DXGI_FORMAT_UNKNOWN) b->caps.Features |= driver::FeatureFloatRenderTargets;
  // Culling is off, so triangles are drawn whatever their winding. The zeroed fields also leave
  // scissoring and depth clipping disabled.
  D3D11_RASTERIZER_DESC rd{};
  rd.FillMode = D3D11_FILL_SOLID;
  rd.CullMode = D3D11_CULL_NONE;
  if (HRESULT hr = dev->CreateRasterizerState(&rd, &b->rasterizer); FAILED(hr)) {
    release(b->ctx);
    return base::Fail(errorCode("DeviceCreateRasterizerState", hr));
  }
  // Set once here, and again in each BeginFrame in case the context's state was cleared in
  // between.
  b->ctx->RSSetState(b->rasterizer);
  return std::unique_ptr<driver::Device>(std::move(b));
}

}  // namespace ruvo::gpu::internal::d3d11
