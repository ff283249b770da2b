// The Direct3D 11 back end on a real device: the system's hardware device
// (under wine, wined3d on the X display's OpenGL). Every program of the
// shader set goes through D3DCompile; the draws are read back and checked.
#include <windows.h>
// windows.h first: the Direct3D headers build on it.
#include <d3d11.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "ruvo/gpu/internal/d3d11/d3d11.h"
#include "ruvo/gpu/shaders/shaders.h"

namespace ruvo::gpu::internal::d3d11 {
namespace {

namespace shaders = ruvo::gpu::shaders;
using driver::BufferBindingFramebuffer;
using driver::BufferBindingTexture;

template <typename T>
T must(base::Result<T> r) {
  if (!r) {
    ADD_FAILURE() << r.error().message();
    std::abort();
  }
  return std::move(*r);
}

// The blit program's uniform block (see shaders.h): color is the colour
// material's, color1 and color2 the gradient's.
struct BlitUniforms {
  float transform[4];
  float uvTransformR1[4];
  float uvTransformR2[4];
  float opacity;
  float fbo;
  float pad[10];
  float color1[4];
  float color[4];
};
static_assert(sizeof(BlitUniforms) == 128 && offsetof(BlitUniforms, color1) == 96 &&
              offsetof(BlitUniforms, color) == 112);

std::span<const uint8_t> bytesOf(const auto& v) { return {reinterpret_cast<const uint8_t*>(&v), sizeof(v)}; }

// The renderer's quad: position and unit coordinates per corner, as a strip.
constexpr float kQuad[16] = {-1, -1, 0, 0, 1, -1, 1, 0, -1, 1, 0, 1, 1, 1, 1, 1};

// A quadratic curve of a path: from, control and to points.
using Curve = std::array<float, 6>;

ULONG refCount(IUnknown* o) {
  o->AddRef();
  return o->Release();
}

class D3D11Test : public ::testing::Test {
 protected:
  // One device for the program, each test holding a reference of its own:
  // under wine a new device builds every program of the shader set into the
  // X display's OpenGL again, which took most of each test's time.
  static void TearDownTestSuite() {
    if (shared != nullptr) shared->Release();
    shared = nullptr;
  }

  void SetUp() override {
    if (shared == nullptr) {
      const D3D_FEATURE_LEVEL levels[] = {D3D_FEATURE_LEVEL_11_0, D3D_FEATURE_LEVEL_10_1,
                                          D3D_FEATURE_LEVEL_10_0, D3D_FEATURE_LEVEL_9_3,
                                          D3D_FEATURE_LEVEL_9_1};
      HRESULT hr = D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, levels,
                                     UINT(std::size(levels)), D3D11_SDK_VERSION, &shared, nullptr, nullptr);
      ASSERT_TRUE(SUCCEEDED(hr)) << "D3D11CreateDevice: " << std::hex << uint32_t(hr);
    }
    d3d = shared;
    d3d->AddRef();
    level = d3d->GetFeatureLevel();
    deviceRefs = refCount(d3d);
    auto d = driver::NewDevice(driver::Direct3D11{d3d});
    ASSERT_TRUE(d.has_value()) << d.error().message();
    dev = std::move(*d);
    // The renderer's first call: a frame without a target to create things in.
    dev->BeginFrame(nullptr, false, {});
  }
  void TearDown() override {
    if (dev) {
      dev->EndFrame();
      dev->Release();
      // The device is borrowed: the back end gave back what it took, no more.
      EXPECT_EQ(refCount(d3d), deviceRefs);
    }
    if (d3d != nullptr) d3d->Release();
  }

  std::unique_ptr<driver::Texture> newTarget(driver::TextureFormat format, int w, int h) {
    return must(dev->NewTexture(format, w, h, driver::FilterNearest, driver::FilterNearest,
                                BufferBindingTexture | BufferBindingFramebuffer));
  }

  void clear(driver::Texture* t, std::array<float, 4> c) {
    driver::LoadDesc d{.Action = driver::LoadActionClear};
    std::memcpy(d.ClearColor, c.data(), sizeof(d.ClearColor));
    dev->BeginRenderPass(t, d);
    dev->EndRenderPass();
  }

  std::vector<uint8_t> read(driver::Texture* t, image::Rectangle r) {
    std::vector<uint8_t> px(size_t(r.Dx() * r.Dy() * 4));
    auto res = t->ReadPixels(r, px, r.Dx() * 4);
    EXPECT_TRUE(res.has_value()) << res.error().message();
    return px;
  }

  // The colour blit program with the given blending, drawing the quad.
  struct Blit {
    std::unique_ptr<driver::VertexShader> vs;
    std::unique_ptr<driver::FragmentShader> fs;
    std::unique_ptr<driver::Pipeline> pipeline;
    std::unique_ptr<driver::Buffer> verts, uniforms;
    void Release() {
      for (auto* r : {verts.get(), uniforms.get()}) r->Release();
      pipeline->Release();
      vs->Release();
      fs->Release();
    }
  };
  Blit newBlit(int material, driver::BlendDesc blend) {
    Blit b;
    b.vs = must(dev->NewVertexShader(shaders::BlitVert()));
    b.fs = must(dev->NewFragmentShader(shaders::BlitFrag()[size_t(material)]));
    driver::PipelineDesc desc;
    desc.VertexShader = b.vs.get();
    desc.FragmentShader = b.fs.get();
    desc.VertexLayout = {{{driver::DataTypeFloat, 2, 0}, {driver::DataTypeFloat, 2, 8}}, 16};
    desc.BlendDesc = blend;
    desc.Topology = driver::TopologyTriangleStrip;
    b.pipeline = must(dev->NewPipeline(desc));
    b.verts = must(dev->NewImmutableBuffer(driver::BufferBindingVertices, bytesOf(kQuad)));
    b.uniforms = must(dev->NewBuffer(driver::BufferBindingUniforms, sizeof(BlitUniforms)));
    return b;
  }
  std::vector<uint8_t> stencilMask(const std::vector<Curve>& curves, int size, float at);

  void draw(Blit& b, const BlitUniforms& u) {
    dev->BindPipeline(b.pipeline.get());
    dev->BindVertexBuffer(b.verts.get(), 0);
    b.uniforms->Upload(bytesOf(u));
    dev->BindUniforms(b.uniforms.get());
    dev->DrawArrays(0, 4);
  }

  static inline ID3D11Device* shared = nullptr;
  ID3D11Device* d3d = nullptr;
  D3D_FEATURE_LEVEL level{};
  ULONG deviceRefs = 0;
  std::unique_ptr<driver::Device> dev;
};

TEST_F(D3D11Test, ReportsWhatTheRendererNeeds) {
  auto caps = dev->Caps();
  EXPECT_FALSE(caps.BottomLeftOrigin);
  EXPECT_TRUE(caps.Features & driver::FeatureSRGB);
  EXPECT_TRUE(caps.Features & driver::FeatureFloatRenderTargets);
  if (level >= D3D_FEATURE_LEVEL_11_0) {
    EXPECT_EQ(caps.MaxTextureSize, 16384);
    EXPECT_TRUE(caps.Features & driver::FeatureCompute);
  } else {
    EXPECT_EQ(caps.MaxTextureSize, level >= D3D_FEATURE_LEVEL_9_3 ? 4096 : 2048);
    EXPECT_FALSE(caps.Features & driver::FeatureCompute);
  }
}

TEST_F(D3D11Test, ClearAndReadBackEachFormat) {
  struct Case {
    driver::TextureFormat format;
    std::array<uint8_t, 4> want;
  };
  // Linear 0.5 and 0.25 are about 188 and 137 once sRGB-encoded.
  const Case cases[] = {
      {driver::TextureFormatRGBA8, {128, 64, 255, 255}},
      {driver::TextureFormatSRGBA, {188, 137, 255, 255}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.format));
    auto t = newTarget(c.format, 5, 3);
    clear(t.get(), {0.5f, 0.25f, 1, 1});
    auto px = read(t.get(), image::Rect(0, 0, 5, 3));
    for (size_t i = 0; i < px.size(); i += 4) {
      for (size_t k = 0; k < 4; ++k) ASSERT_NEAR(px[i + k], c.want[k], 1) << "byte " << i + k;
    }
    t->Release();
  }
  // The float format cannot be read back here; it must at least take a clear.
  auto f = newTarget(driver::TextureFormatFloat, 4, 4);
  clear(f.get(), {1, 0, 0, 0});
  f->Release();
}

TEST_F(D3D11Test, UploadWithWideStrideAtAnOffset) {
  auto t = newTarget(driver::TextureFormatRGBA8, 6, 4);
  clear(t.get(), {0, 0, 0, 0});
  // A 3 × 2 region with rows 5 pixels apart; the gap holds bytes that must
  // not land anywhere.
  constexpr int kW = 3, kH = 2, kStride = 5 * 4;
  std::vector<uint8_t> src((kH - 1) * kStride + kW * 4, 0xEE);
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      uint8_t* p = &src[size_t(y * kStride + x * 4)];
      p[0] = uint8_t(10 * x + 1), p[1] = uint8_t(10 * y + 2), p[2] = 3, p[3] = 255;
    }
  }
  t->Upload({2, 1}, {kW, kH}, src, kStride);
  auto px = read(t.get(), image::Rect(0, 0, 6, 4));
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 6; ++x) {
      const uint8_t* p = &px[size_t((y * 6 + x) * 4)];
      std::array<uint8_t, 4> want{};
      if (x >= 2 && x < 2 + kW && y >= 1 && y < 1 + kH) {
        want = {uint8_t(10 * (x - 2) + 1), uint8_t(10 * (y - 1) + 2), 3, 255};
      }
      EXPECT_EQ((std::array<uint8_t, 4>{p[0], p[1], p[2], p[3]}), want) << "pixel " << x << "," << y;
    }
  }
  t->Release();
}

// Also without the texture binding: the mipmaps are still generated, through
// a view the texture makes for itself.
TEST_F(D3D11Test, MipmappedTextureTakesAnUpload) {
  for (auto bindings : {BufferBindingTexture, BufferBindingFramebuffer}) {
    auto t = must(dev->NewTexture(driver::TextureFormatSRGBA, 300, 200, driver::FilterLinearMipmapLinear,
                                  driver::FilterLinear, bindings));
    std::vector<uint8_t> px(300 * 200 * 4, 0x80);
    t->Upload({}, {300, 200}, px, 0);
    EXPECT_EQ(read(t.get(), image::Rect(299, 199, 300, 200)), (std::vector<uint8_t>{0x80, 0x80, 0x80, 0x80}))
        << "bindings " << int(bindings);
    t->Release();
  }
}

TEST_F(D3D11Test, EveryProgramOfTheShaderSetCompiles) {
  std::vector<std::pair<const driver::ShaderSources*, bool>> programs{
      {&shaders::BlitVert(), true},       {&shaders::CoverVert(), true},
      {&shaders::IntersectVert(), true},  {&shaders::StencilVert(), true},
      {&shaders::StencilFrag(), false},   {&shaders::IntersectFrag(), false},
      {&shaders::CoverBatchVert(), true}, {&shaders::CoverBatchFrag(), false}};
  for (const auto& f : shaders::BlitFrag()) programs.emplace_back(&f, false);
  for (const auto& f : shaders::CoverFrag()) programs.emplace_back(&f, false);
  for (const auto& [src, vertex] : programs) {
    if (vertex) {
      auto s = dev->NewVertexShader(*src);
      ASSERT_TRUE(s.has_value()) << s.error().message();
      (*s)->Release();
    } else {
      auto s = dev->NewFragmentShader(*src);
      ASSERT_TRUE(s.has_value()) << s.error().message();
      (*s)->Release();
    }
  }
}

TEST_F(D3D11Test, EachProgramIsCompiledOncePerProcess) {
  // A program text of this test's own, so that no earlier test compiled it.
  std::string text = std::string(shaders::BlitVert().HLSL) + "\n// compiled once\n";
  driver::ShaderSources src = shaders::BlitVert();
  src.HLSL = text;
  const int64_t before = CompilerRuns();
  for (int i = 0; i < 2; ++i) {
    auto vs = must(dev->NewVertexShader(src));
    vs->Release();
    EXPECT_EQ(CompilerRuns() - before, 1) << "vertex shader " << i;
  }
  // A second device (another window's) takes the kept bytecode as well.
  auto other = must(driver::NewDevice(driver::Direct3D11{d3d}));
  auto vs = must(other->NewVertexShader(src));
  vs->Release();
  EXPECT_EQ(CompilerRuns() - before, 1);
  // The same text for the other stage is another program.
  std::string frag = std::string(shaders::BlitFrag()[0].HLSL) + "\n// compiled once\n";
  driver::ShaderSources fsrc = shaders::BlitFrag()[0];
  fsrc.HLSL = frag;
  for (int i = 0; i < 2; ++i) {
    auto fs = must(other->NewFragmentShader(fsrc));
    fs->Release();
    EXPECT_EQ(CompilerRuns() - before, 2) << "pixel shader " << i;
  }
  other->Release();
  // A program that does not compile says so each time.
  driver::ShaderSources broken = shaders::BlitVert();
  broken.HLSL = "this is not HLSL";
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(dev->NewVertexShader(broken).has_value());
  EXPECT_EQ(CompilerRuns() - before, 4);
}

TEST_F(D3D11Test, BlitDrawsIntoTheTopLeftQuarter) {
  auto t = newTarget(driver::TextureFormatRGBA8, 8, 8);
  auto b = newBlit(0, {});
  dev->BeginRenderPass(t.get(), {.Action = driver::LoadActionClear, .ClearColor = {1, 0, 0, 1}});
  dev->Viewport(0, 0, 8, 8);
  // Positions -1..1 scaled onto -1..0 in both axes: pixel rows and columns 0 to 3.
  BlitUniforms u{.transform = {0.5f, 0.5f, -0.5f, -0.5f}, .opacity = 1, .color = {0, 1, 0, 1}};
  draw(b, u);
  dev->EndRenderPass();
  auto px = read(t.get(), image::Rect(0, 0, 8, 8));
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 8; ++x) {
      const uint8_t* p = &px[size_t((y * 8 + x) * 4)];
      const bool inside = x < 4 && y < 4;
      EXPECT_EQ((std::array<uint8_t, 4>{p[0], p[1], p[2], p[3]}),
                (inside ? std::array<uint8_t, 4>{0, 255, 0, 255} : std::array<uint8_t, 4>{255, 0, 0, 255}))
          << "pixel " << x << "," << y;
    }
  }
  b.Release();
  t->Release();
}

TEST_F(D3D11Test, FrameIntoTheWindowsRenderTarget) {
  // The window's swap chain hands over a render-target view of its own
  // texture, which the device only borrows.
  D3D11_TEXTURE2D_DESC td{};
  td.Width = 4;
  td.Height = 4;
  td.MipLevels = 1;
  td.ArraySize = 1;
  td.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
  td.SampleDesc.Count = 1;
  td.Usage = D3D11_USAGE_DEFAULT;
  td.BindFlags = D3D11_BIND_RENDER_TARGET;
  ID3D11Texture2D* backBuffer = nullptr;
  ASSERT_TRUE(SUCCEEDED(d3d->CreateTexture2D(&td, nullptr, &backBuffer)));
  ID3D11RenderTargetView* rtv = nullptr;
  ASSERT_TRUE(SUCCEEDED(d3d->CreateRenderTargetView(backBuffer, nullptr, &rtv)));
  const ULONG rtvRefs = refCount(rtv);

  auto b = newBlit(0, {});
  dev->EndFrame();
  driver::Direct3D11RenderTarget target(rtv);
  driver::Texture* out = dev->BeginFrame(&target, true, {4, 4});
  dev->BeginRenderPass(out, {.Action = driver::LoadActionClear, .ClearColor = {0, 0, 1, 1}});
  dev->Viewport(0, 0, 4, 4);
  BlitUniforms u{.transform = {0.5f, 0.5f, 0.5f, 0.5f}, .opacity = 1, .color = {1, 1, 0, 1}};
  draw(b, u);
  dev->EndRenderPass();
  dev->EndFrame();
  dev->BeginFrame(nullptr, false, {});
  EXPECT_EQ(refCount(rtv), rtvRefs);

  // Read back through a staging copy.
  td.Usage = D3D11_USAGE_STAGING;
  td.BindFlags = 0;
  td.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
  ID3D11Texture2D* staging = nullptr;
  ASSERT_TRUE(SUCCEEDED(d3d->CreateTexture2D(&td, nullptr, &staging)));
  ID3D11DeviceContext* ctx = nullptr;
  d3d->GetImmediateContext(&ctx);
  ctx->CopyResource(staging, backBuffer);
  D3D11_MAPPED_SUBRESOURCE m{};
  ASSERT_TRUE(SUCCEEDED(ctx->Map(staging, 0, D3D11_MAP_READ, 0, &m)));
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 4; ++x) {
      const uint8_t* p = static_cast<const uint8_t*>(m.pData) + y * m.RowPitch + x * 4;
      // The quad's transform puts it in the bottom-right quarter.
      const bool inside = x >= 2 && y >= 2;
      EXPECT_EQ((std::array<uint8_t, 4>{p[0], p[1], p[2], p[3]}),
                (inside ? std::array<uint8_t, 4>{255, 255, 0, 255} : std::array<uint8_t, 4>{0, 0, 255, 255}))
          << "pixel " << x << "," << y;
    }
  }
  ctx->Unmap(staging, 0);
  ctx->Release();
  staging->Release();
  b.Release();
  rtv->Release();
  backBuffer->Release();
}

TEST_F(D3D11Test, GradientEndsComeFromTheirOffsets) {
  auto t = newTarget(driver::TextureFormatRGBA8, 2, 2);
  auto b = newBlit(1, {});
  dev->BeginRenderPass(t.get(), {.Action = driver::LoadActionClear});
  dev->Viewport(0, 0, 2, 2);
  // The left column at u = 0 (color1), the right one at u = 1 (color2, which
  // the uniform block names color2 and the colour material color).
  BlitUniforms u{
      .transform = {0.5f, 1, -0.5f, 0}, .opacity = 1, .color1 = {1, 0, 0, 1}, .color = {0, 0, 1, 1}};
  draw(b, u);
  u.transform[2] = 0.5f;
  u.uvTransformR1[2] = 1;
  draw(b, u);
  dev->EndRenderPass();
  EXPECT_EQ(read(t.get(), image::Rect(0, 0, 2, 1)), (std::vector<uint8_t>{255, 0, 0, 255, 0, 0, 255, 255}));
  b.Release();
  t->Release();
}

TEST_F(D3D11Test, BlendsPremultipliedOver) {
  auto t = newTarget(driver::TextureFormatRGBA8, 4, 4);
  auto b = newBlit(0, {.Enable = true,
                       .SrcFactor = driver::BlendFactorOne,
                       .DstFactor = driver::BlendFactorOneMinusSrcAlpha});
  dev->BeginRenderPass(t.get(), {.Action = driver::LoadActionClear, .ClearColor = {1, 0, 0, 1}});
  dev->Viewport(0, 0, 4, 4);
  // Half-transparent green at opacity 1, premultiplied, over opaque red.
  BlitUniforms u{.transform = {1, 1, 0, 0}, .opacity = 1, .color = {0, 0.5f, 0, 0.5f}};
  draw(b, u);
  dev->EndRenderPass();
  auto px = read(t.get(), image::Rect(1, 1, 2, 2));
  EXPECT_NEAR(px[0], 128, 1);
  EXPECT_NEAR(px[1], 128, 1);
  EXPECT_EQ(px[2], 0);
  EXPECT_EQ(px[3], 255);
  b.Release();
  t->Release();
}

// The stencil program sums the curves of a closed contour into its coverage
// (read back through the intersect program, which multiplies it into an
// 8-bit target).
// A closed contour's quadratic curves (from, control, to), stenciled into a
// size × size float mask at `at`, then read back through the intersect
// program into 8 bits: one byte of coverage per pixel, row 0 at the top.
std::vector<uint8_t> D3D11Test::stencilMask(const std::vector<Curve>& curves, int size, float at) {
  auto vs = must(dev->NewVertexShader(shaders::StencilVert()));
  auto fs = must(dev->NewFragmentShader(shaders::StencilFrag()));
  driver::PipelineDesc desc;
  desc.VertexShader = vs.get();
  desc.FragmentShader = fs.get();
  desc.VertexLayout = {{{driver::DataTypeFloat, 1, 0},
                        {driver::DataTypeFloat, 1, 4},
                        {driver::DataTypeFloat, 2, 8},
                        {driver::DataTypeFloat, 2, 16},
                        {driver::DataTypeFloat, 2, 24}},
                       32};
  desc.BlendDesc = {.Enable = true, .SrcFactor = driver::BlendFactorOne, .DstFactor = driver::BlendFactorOne};
  desc.PixelFormat = driver::TextureFormatFloat;
  desc.Topology = driver::TopologyTriangles;
  auto pipe = must(dev->NewPipeline(desc));
  vs->Release();
  fs->Release();
  float maxy = 0;
  for (const auto& c : curves) maxy = std::max({maxy, c[1], c[3], c[5]});
  std::vector<float> v;
  for (const auto& c : curves) {
    for (float corner : {0.5f, 0.75f, 0.0f, 0.25f}) {
      v.insert(v.end(), {corner, maxy, c[0], c[1], c[2], c[3], c[4], c[5]});
    }
  }
  std::vector<uint16_t> idx;
  for (uint16_t i = 0; i < uint16_t(curves.size()); ++i) {
    idx.insert(idx.end(), {uint16_t(4 * i), uint16_t(4 * i + 1), uint16_t(4 * i + 2), uint16_t(4 * i + 2),
                           uint16_t(4 * i + 1), uint16_t(4 * i + 3)});
  }
  auto verts = must(dev->NewImmutableBuffer(driver::BufferBindingVertices,
                                            {reinterpret_cast<const uint8_t*>(v.data()), v.size() * 4}));
  auto indices = must(dev->NewImmutableBuffer(
      driver::BufferBindingIndices, {reinterpret_cast<const uint8_t*>(idx.data()), idx.size() * 2}));
  auto ubuf = must(dev->NewBuffer(driver::BufferBindingUniforms, 32));
  // Pixels (0, 0)-(size, size) onto clip space; the path sits at `at`.
  const float fs2 = 2.0f / float(size);
  const float u[8] = {fs2, fs2, -1, -1, at, at, 0, 0};
  ubuf->Upload({reinterpret_cast<const uint8_t*>(u), sizeof(u)});
  auto mask = newTarget(driver::TextureFormatFloat, size, size);
  dev->BeginRenderPass(mask.get(), {.Action = driver::LoadActionClear});
  dev->Viewport(0, 0, size, size);
  dev->BindPipeline(pipe.get());
  dev->BindIndexBuffer(indices.get());
  dev->BindUniforms(ubuf.get());
  dev->BindVertexBuffer(verts.get(), 0);
  dev->DrawElements(0, int64_t(idx.size()));
  dev->EndRenderPass();
  dev->PrepareTexture(mask.get());

  auto ivs = must(dev->NewVertexShader(shaders::IntersectVert()));
  auto ifs = must(dev->NewFragmentShader(shaders::IntersectFrag()));
  driver::PipelineDesc idesc;
  idesc.VertexShader = ivs.get();
  idesc.FragmentShader = ifs.get();
  idesc.VertexLayout = {{{driver::DataTypeFloat, 2, 0}, {driver::DataTypeFloat, 2, 8}}, 16};
  idesc.BlendDesc = {
      .Enable = true, .SrcFactor = driver::BlendFactorDstColor, .DstFactor = driver::BlendFactorZero};
  auto ipipe = must(dev->NewPipeline(idesc));
  const float identity[8] = {1, 1, 0, 0, 1, 1, 0, 0};  // uvTransform, subUVTransform
  auto iub = must(dev->NewBuffer(driver::BufferBindingUniforms, sizeof(identity)));
  iub->Upload(bytesOf(identity));
  auto quad = must(dev->NewImmutableBuffer(driver::BufferBindingVertices, bytesOf(kQuad)));
  auto out = newTarget(driver::TextureFormatRGBA8, size, size);
  dev->BeginRenderPass(out.get(), {.Action = driver::LoadActionClear, .ClearColor = {1, 1, 1, 1}});
  dev->Viewport(0, 0, size, size);
  dev->BindPipeline(ipipe.get());
  dev->BindVertexBuffer(quad.get(), 0);
  dev->BindUniforms(iub.get());
  dev->BindTexture(0, mask.get());
  dev->DrawArrays(0, 4);
  dev->EndRenderPass();
  auto px = read(out.get(), image::Rect(0, 0, size, size));
  std::vector<uint8_t> red(size_t(size * size));
  for (size_t i = 0; i < red.size(); ++i) red[i] = px[i * 4];
  for (driver::Texture* t : {out.get(), mask.get()}) t->Release();
  for (driver::Buffer* b : {quad.get(), iub.get(), ubuf.get(), indices.get(), verts.get()}) b->Release();
  for (driver::Pipeline* p : {ipipe.get(), pipe.get()}) p->Release();
  ivs->Release();
  ifs->Release();
  return red;
}

// A straight line as a quadratic curve: the control point at the middle.
Curve line(float x0, float y0, float x1, float y1) { return {x0, y0, (x0 + x1) / 2, (y0 + y1) / 2, x1, y1}; }

TEST_F(D3D11Test, StencilProgramCoversAClosedContour) {
  // A square 8 pixels wide on whole pixels.
  auto px = stencilMask({line(0, 0, 8, 0), line(8, 0, 8, 8), line(8, 8, 0, 8), line(0, 8, 0, 0)}, 16, 4);
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 16; ++x) {
      bool inside = x >= 4 && x < 12 && y >= 4 && y < 12;
      EXPECT_NEAR(px[size_t(y * 16 + x)], inside ? 255 : 0, 1) << x << "," << y;
    }
  }
}

TEST_F(D3D11Test, StencilProgramGivesEdgePixelsTheirShareOfTheArea) {
  // Edges that cross pixels part way: each pixel holds the share of its area
  // inside the contour (found here by sampling 64 × 64 points per pixel).
  struct Shape {
    const char* name;
    std::vector<Curve> curves;
    std::function<bool(float, float)> inside;  // in the path's own space
  };
  const Shape shapes[] = {
      {"a triangle's diagonal",
       {line(0, 0, 16, 0), line(16, 0, 0, 16), line(0, 16, 0, 0)},
       [](float x, float y) { return x >= 0 && y >= 0 && x + y <= 16; }},
      {"shallow and steep slopes",
       {line(1, 1, 15, 3), line(15, 3, 14, 15), line(14, 15, 2, 13), line(2, 13, 1, 1)},
       [](float x, float y) {
         auto left = [](float ax, float ay, float bx, float by, float px, float py) {
           return (bx - ax) * (py - ay) - (by - ay) * (px - ax) >= 0;
         };
         return left(1, 1, 15, 3, x, y) && left(15, 3, 14, 15, x, y) && left(14, 15, 2, 13, x, y) &&
                left(2, 13, 1, 1, x, y);
       }},
      // y = 8 - 2x + x²/8 for x from 0 to 16, closed by the line y = 8.
      {"a quadratic curve",
       {{0, 8, 8, -8, 16, 8}, line(16, 8, 0, 8)},
       [](float x, float y) { return x >= 0 && x <= 16 && y <= 8 && y >= 8 - 2 * x + x * x / 8; }},
  };
  constexpr int kSize = 24, kS = 64;
  constexpr float kAt = 3.25f;  // off the pixel grid
  for (const Shape& s : shapes) {
    auto px = stencilMask(s.curves, kSize, kAt);
    int worst = 0;
    std::string where;
    for (int y = 0; y < kSize; ++y) {
      for (int x = 0; x < kSize; ++x) {
        int n = 0;
        for (int j = 0; j < kS; ++j) {
          for (int i = 0; i < kS; ++i) {
            n += s.inside(float(x) + (float(i) + 0.5f) / kS - kAt, float(y) + (float(j) + 0.5f) / kS - kAt);
          }
        }
        const int want = int(std::lround(255.0 * n / (kS * kS)));
        const int got = px[size_t(y * kSize + x)];
        if (std::abs(got - want) > worst) {
          worst = std::abs(got - want);
          where = fmt::format("pixel {},{}: {} for {}", x, y, got, want);
        }
      }
    }
    EXPECT_LE(worst, 3) << s.name << ", " << where;
  }
}

TEST_F(D3D11Test, FloatTargetAccumulatesAndIntersectMultiplies) {
  // Two additive draws of 0.25 into the float format, as the stencil program
  // accumulates coverage; then the intersect program multiplies the result
  // into an 8-bit target, as clip intersections do.
  auto mask = newTarget(driver::TextureFormatFloat, 2, 2);
  auto b =
      newBlit(0, {.Enable = true, .SrcFactor = driver::BlendFactorOne, .DstFactor = driver::BlendFactorOne});
  dev->BeginRenderPass(mask.get(), {.Action = driver::LoadActionClear});
  dev->Viewport(0, 0, 2, 2);
  BlitUniforms u{.transform = {1, 1, 0, 0}, .opacity = 1, .color = {0.25f, 0, 0, 0}};
  draw(b, u);
  draw(b, u);
  dev->EndRenderPass();
  dev->PrepareTexture(mask.get());

  auto vs = must(dev->NewVertexShader(shaders::IntersectVert()));
  auto fs = must(dev->NewFragmentShader(shaders::IntersectFrag()));
  driver::PipelineDesc desc;
  desc.VertexShader = vs.get();
  desc.FragmentShader = fs.get();
  desc.VertexLayout = {{{driver::DataTypeFloat, 2, 0}, {driver::DataTypeFloat, 2, 8}}, 16};
  desc.BlendDesc = {
      .Enable = true, .SrcFactor = driver::BlendFactorDstColor, .DstFactor = driver::BlendFactorZero};
  auto p = must(dev->NewPipeline(desc));
  const float identity[8] = {1, 1, 0, 0, 1, 1, 0, 0};  // uvTransform, subUVTransform
  auto ub = must(dev->NewBuffer(driver::BufferBindingUniforms, sizeof(identity)));
  ub->Upload(bytesOf(identity));

  auto t = newTarget(driver::TextureFormatRGBA8, 2, 2);
  dev->BeginRenderPass(t.get(), {.Action = driver::LoadActionClear, .ClearColor = {1, 0.5f, 1, 1}});
  dev->Viewport(0, 0, 2, 2);
  dev->BindPipeline(p.get());
  dev->BindVertexBuffer(b.verts.get(), 0);
  dev->BindUniforms(ub.get());
  dev->BindTexture(0, mask.get());
  dev->DrawArrays(0, 4);
  dev->EndRenderPass();
  auto px = read(t.get(), image::Rect(0, 0, 2, 2));
  const uint8_t want[4] = {128, 64, 128, 128};
  for (size_t i = 0; i < px.size(); ++i) EXPECT_NEAR(px[i], want[i % 4], 1) << "byte " << i;
  t->Release();
  ub->Release();
  p->Release();
  vs->Release();
  fs->Release();
  b.Release();
  mask->Release();
}

TEST_F(D3D11Test, TextureBlitSamplesRowZeroFirst) {
  // A 2 × 2 image drawn over a 2 × 2 target with nearest filtering comes out
  // as it went in.
  auto src = must(dev->NewTexture(driver::TextureFormatRGBA8, 2, 2, driver::FilterNearest,
                                  driver::FilterNearest, BufferBindingTexture));
  const std::vector<uint8_t> img{255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 255};
  src->Upload({}, {2, 2}, img, 0);
  auto t = newTarget(driver::TextureFormatRGBA8, 2, 2);
  auto b = newBlit(2, {});
  dev->BeginRenderPass(t.get(), {.Action = driver::LoadActionClear});
  dev->Viewport(0, 0, 2, 2);
  dev->BindTexture(0, src.get());
  BlitUniforms u{
      .transform = {1, 1, 0, 0}, .uvTransformR1 = {1, 0, 0, 0}, .uvTransformR2 = {0, 1, 0, 0}, .opacity = 1};
  draw(b, u);
  dev->EndRenderPass();
  EXPECT_EQ(read(t.get(), image::Rect(0, 0, 2, 2)), img);
  b.Release();
  t->Release();
  src->Release();
}

TEST_F(D3D11Test, DrawElementsWithIndices) {
  auto t = newTarget(driver::TextureFormatRGBA8, 4, 4);
  auto b = newBlit(0, {});
  b.pipeline->Release();
  driver::PipelineDesc desc;
  desc.VertexShader = b.vs.get();
  desc.FragmentShader = b.fs.get();
  desc.VertexLayout = {{{driver::DataTypeFloat, 2, 0}, {driver::DataTypeFloat, 2, 8}}, 16};
  desc.Topology = driver::TopologyTriangles;
  b.pipeline = must(dev->NewPipeline(desc));
  // Only the first triangle of the quad: the corners top left, top right and
  // bottom left of the target, so the bottom-right pixel stays clear.
  const uint16_t idx[6] = {0, 1, 2, 1, 3, 2};
  auto ib = must(dev->NewImmutableBuffer(driver::BufferBindingIndices, bytesOf(idx)));
  dev->BeginRenderPass(t.get(), {.Action = driver::LoadActionClear});
  dev->Viewport(0, 0, 4, 4);
  dev->BindIndexBuffer(ib.get());
  dev->BindPipeline(b.pipeline.get());
  dev->BindVertexBuffer(b.verts.get(), 0);
  BlitUniforms u{.transform = {1, 1, 0, 0}, .opacity = 1, .color = {0, 0, 1, 1}};
  b.uniforms->Upload(bytesOf(u));
  dev->BindUniforms(b.uniforms.get());
  dev->DrawElements(0, 3);
  dev->EndRenderPass();
  auto px = read(t.get(), image::Rect(0, 0, 4, 4));
  EXPECT_EQ(px[2], 255) << "top left";
  EXPECT_EQ(px[(3 * 4 + 3) * 4 + 2], 0) << "bottom right";
  // The rest of the indices draw the other half.
  dev->BeginRenderPass(t.get(), {});
  dev->DrawElements(3, 3);
  dev->EndRenderPass();
  px = read(t.get(), image::Rect(3, 3, 4, 4));
  EXPECT_EQ(px[2], 255) << "bottom right";
  ib->Release();
  b.Release();
  t->Release();
}

TEST_F(D3D11Test, ShortBufferUploadKeepsTheRest) {
  auto t = newTarget(driver::TextureFormatRGBA8, 4, 4);
  auto b = newBlit(0, {});
  auto verts = must(dev->NewBuffer(driver::BufferBindingVertices, sizeof(kQuad)));
  // The left half as a strip, then the first three corners (48 of the 64
  // bytes) of the whole target: the last corner stays at the bottom middle.
  const float left[16] = {-1, -1, 0, 0, 0, -1, 0, 0, -1, 1, 0, 0, 0, 1, 0, 0};
  verts->Upload(bytesOf(left));
  verts->Upload(std::span(bytesOf(kQuad)).first(48));
  dev->BeginRenderPass(t.get(), {.Action = driver::LoadActionClear});
  dev->Viewport(0, 0, 4, 4);
  dev->BindPipeline(b.pipeline.get());
  dev->BindVertexBuffer(verts.get(), 0);
  BlitUniforms u{.transform = {1, 1, 0, 0}, .opacity = 1, .color = {0, 0, 1, 1}};
  b.uniforms->Upload(bytesOf(u));
  dev->BindUniforms(b.uniforms.get());
  dev->DrawArrays(0, 4);
  dev->EndRenderPass();
  auto px = read(t.get(), image::Rect(0, 0, 4, 4));
  auto blue = [&](int x, int y) { return px[size_t((y * 4 + x) * 4 + 2)] == 255; };
  EXPECT_TRUE(blue(2, 0)) << "first triangle, from the new corners";
  EXPECT_TRUE(blue(1, 3)) << "second triangle, up to the kept corner";
  EXPECT_FALSE(blue(3, 3)) << "beyond the kept corner";
  verts->Release();
  b.Release();
  t->Release();
}

TEST_F(D3D11Test, CreationErrors) {
  auto filter = dev->NewTexture(driver::TextureFormatRGBA8, 4, 4, driver::FilterNearest, driver::FilterLinear,
                                BufferBindingTexture);
  ASSERT_FALSE(filter.has_value());
  EXPECT_EQ(filter.error().message(), "unsupported texture filter combination 0, 1");
  auto format = dev->NewTexture(driver::TextureFormatOutput, 4, 4, driver::FilterNearest,
                                driver::FilterNearest, BufferBindingTexture);
  ASSERT_FALSE(format.has_value());
  EXPECT_EQ(format.error().message(), "unsupported texture format 3");

  struct BufferCase {
    driver::BufferBinding typ;
    int64_t size;
    const char* want;
  };
  const BufferCase buffers[] = {
      {driver::BufferBindingUniforms, 40, "constant buffer size is 40, expected a multiple of 16"},
      {driver::BufferBindingUniforms | driver::BufferBindingVertices, 32,
       "uniform buffers cannot have other bindings"},
  };
  for (const auto& c : buffers) {
    auto b = dev->NewBuffer(c.typ, c.size);
    ASSERT_FALSE(b.has_value());
    EXPECT_EQ(b.error().message(), c.want);
  }

  auto vs = must(dev->NewVertexShader(shaders::BlitVert()));
  auto fs = must(dev->NewFragmentShader(shaders::BlitFrag()[0]));
  driver::PipelineDesc desc;
  desc.VertexShader = vs.get();
  desc.FragmentShader = fs.get();
  desc.VertexLayout = {{{driver::DataTypeFloat, 2, 0}}, 8};
  auto p = dev->NewPipeline(desc);
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().message(), "NewInputLayout: got 1 inputs, expected 2");
  vs->Release();
  fs->Release();
}

TEST_F(D3D11Test, MisuseIsFatal) {
  driver::OpenGLRenderTarget gl;
  EXPECT_DEATH(dev->BeginFrame(&gl, false, {}),
               "d3d11: invalid render target type: driver::OpenGLRenderTarget");
  auto* out = dev->BeginFrame(nullptr, false, {4, 4});
  EXPECT_DEATH(out->Release(), "texture not created by NewTexture");
}

}  // namespace
}  // namespace ruvo::gpu::internal::d3d11
