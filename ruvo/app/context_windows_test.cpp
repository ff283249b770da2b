// The choice among the rendering-context makers, with fakes and with the
// system's own (under wine: Direct3D 11 on wined3d, and no libEGL.dll).
#include "ruvo/app/context_windows.h"

// After windows.h.
#include <d3d11.h>
#include <dxgi.h>
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "ruvo/gpu/gpu.h"
#include "ruvo/op/clip/clip.h"
#include "ruvo/op/paint/paint.h"

namespace ruvo::app {
namespace {

struct surface final : win32Surface {
  HWND h = nullptr;
  HWND Handle() const override { return h; }
  image::Point ClientSize() const override { return {64, 48}; }
  HDC DC() const override { return nullptr; }
};

class fakeContext final : public context {
 public:
  explicit fakeContext(std::string n) : name(std::move(n)) {}
  gpu::internal::driver::API API() override { return gpu::internal::driver::OpenGL{}; }
  base::Result<void> Lock() override { return base::Ok(); }
  base::Result<void> Present() override { return base::Ok(); }
  base::Result<void> Refresh() override { return base::Ok(); }
  void Release() override {}
  base::Result<gpu::internal::driver::RenderTarget*> RenderTarget() override { return nullptr; }
  void Unlock() override {}
  std::string name;
};

gpuAPI makes(int priority, std::string name, std::vector<std::string>* tried) {
  return {priority, [=](const win32Surface&) -> base::Result<std::unique_ptr<context>> {
            tried->push_back(name);
            return std::unique_ptr<context>(new fakeContext(name));
          }};
}
gpuAPI fails(int priority, std::string text, std::vector<std::string>* tried) {
  return {priority, [=](const win32Surface&) -> base::Result<std::unique_ptr<context>> {
            tried->push_back(text);
            return base::Fail(base::Error(text));
          }};
}

TEST(NewContext, MakersByPriorityFirstSuccessWins) {
  surface s;
  std::vector<std::string> tried;
  auto c = newContextFrom({makes(2, "egl", &tried), fails(1, "d3d11: no device", &tried)}, s);
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_EQ(static_cast<fakeContext&>(**c).name, "egl");
  EXPECT_EQ(tried, (std::vector<std::string>{"d3d11: no device", "egl"}));

  tried.clear();
  c = newContextFrom({makes(2, "egl", &tried), makes(1, "d3d11", &tried)}, s);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(static_cast<fakeContext&>(**c).name, "d3d11");
  EXPECT_EQ(tried, std::vector<std::string>{"d3d11"});
}

TEST(NewContext, NoneOrAllFailing) {
  surface s;
  auto none = newContextFrom({}, s);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "NewContext: no available GPU drivers");
  std::vector<std::string> tried;
  auto all = newContextFrom({fails(2, "second", &tried), fails(1, "first", &tried)}, s);
  ASSERT_FALSE(all.has_value());
  EXPECT_EQ(all.error().message(), "NewContext: failed to create a GPU device, tried: first, second");
}

// The system's makers for a window that is none: Direct3D 11 cannot make a
// swap chain, and EGL is tried after it.
TEST(NewContext, SystemMakersReportEachFailureInOrder) {
  surface s;
  auto c = newWindowsContext(s);
  ASSERT_FALSE(c.has_value());
  const std::string msg = c.error().message();
  EXPECT_TRUE(msg.starts_with("NewContext: failed to create a GPU device, tried: NewContext: ")) << msg;
  // The EGL error second; where the system has no libEGL.dll, its load.
  const auto egl = msg.find(", egl");
  EXPECT_NE(egl, std::string::npos) << msg;
  if (!LoadLibraryExW(L"libEGL.dll", nullptr, 0x1000)) {
    EXPECT_NE(msg.find(", egl: failed to load libEGL.dll: "), std::string::npos) << msg;
  }
}

// A pop-up window of the test's own, without a frame, so that its client
// area is the size the test gives it.
class realSurface final : public win32Surface {
 public:
  realSurface() {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"ContextTestSurface";
    RegisterClassExW(&wc);
    h_ = CreateWindowExW(0, wc.lpszClassName, L"context test", WS_POPUP | WS_VISIBLE, 0, 0, 120, 90, nullptr,
                         nullptr, wc.hInstance, nullptr);
    resize(120, 90);
  }
  ~realSurface() override {
    if (h_ != nullptr) DestroyWindow(h_);
  }
  void resize(int w, int h) {
    SetWindowPos(h_, nullptr, 0, 0, w, h, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    RECT r{};
    GetClientRect(h_, &r);
    size_ = {int(r.right - r.left), int(r.bottom - r.top)};
  }
  HWND Handle() const override { return h_; }
  image::Point ClientSize() const override { return size_; }
  HDC DC() const override { return nullptr; }

 private:
  HWND h_ = nullptr;
  image::Point size_;
};

ULONG refCount(IUnknown* o) {
  o->AddRef();
  return o->Release();
}

// What the context held of its swap chain's buffers each time it resized
// them, and the chain itself for reading the frames back.
struct resizes {
  ID3D11DeviceContext* ctx = nullptr;
  IDXGISwapChain* chain = nullptr;
  std::vector<bool> viewBound;
  std::vector<ULONG> bufferRefs;
};

// The top-left pixel of the back buffer and the one at (x, y), RGBA.
std::array<std::array<uint8_t, 4>, 2> readBack(const resizes& r, int x, int y) {
  ID3D11Texture2D* back = nullptr;
  if (FAILED(r.chain->GetBuffer(0, __uuidof(ID3D11Texture2D), reinterpret_cast<void**>(&back)))) return {};
  D3D11_TEXTURE2D_DESC td{};
  back->GetDesc(&td);
  td.Usage = D3D11_USAGE_STAGING;
  td.BindFlags = 0;
  td.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
  td.MiscFlags = 0;
  ID3D11Device* dev = nullptr;
  back->GetDevice(&dev);
  ID3D11Texture2D* staging = nullptr;
  std::array<std::array<uint8_t, 4>, 2> out{};
  if (SUCCEEDED(dev->CreateTexture2D(&td, nullptr, &staging))) {
    r.ctx->CopyResource(staging, back);
    D3D11_MAPPED_SUBRESOURCE m{};
    if (SUCCEEDED(r.ctx->Map(staging, 0, D3D11_MAP_READ, 0, &m))) {
      const auto* p = static_cast<const uint8_t*>(m.pData);
      std::copy_n(p, 4, out[0].begin());
      std::copy_n(p + y * m.RowPitch + x * 4, 4, out[1].begin());
      r.ctx->Unmap(staging, 0);
    }
    staging->Release();
  }
  dev->Release();
  back->Release();
  return out;
}

// A window that changes size between frames: before each resize of the swap
// chain's buffers no view of them is bound and none is left besides the
// chain's own (Direct3D refuses the resize otherwise; wine lets it pass), and
// every frame after one draws in full at the new size.
TEST(D3D11Context, ResizesWithNoViewOfTheBuffersLeft) {
  realSurface w;
  resizes seen;
  beforeResizeBuffers = [&seen](ID3D11DeviceContext* ctx, IDXGISwapChain* chain) {
    seen.ctx = ctx;
    seen.chain = chain;
    ID3D11RenderTargetView* bound = nullptr;
    ctx->OMGetRenderTargets(1, &bound, nullptr);
    seen.viewBound.push_back(bound != nullptr);
    if (bound != nullptr) bound->Release();
    ID3D11Texture2D* back = nullptr;
    if (SUCCEEDED(chain->GetBuffer(0, __uuidof(ID3D11Texture2D), reinterpret_cast<void**>(&back)))) {
      seen.bufferRefs.push_back(refCount(back) - 1);
      back->Release();
    }
  };
  struct unhook {
    ~unhook() { beforeResizeBuffers = nullptr; }
  } unhooked;

  auto c = newContextFrom({drivers().front()}, w);
  ASSERT_TRUE(c.has_value()) << c.error().message();
  context& ctx = **c;
  auto g = gpu::New(ctx.API());
  ASSERT_TRUE(g.has_value()) << g.error().message();
  const image::NRGBA red{255, 0, 0, 255}, blue{0, 0, 255, 255};
  for (const image::Point size : {image::Point{120, 90}, image::Point{200, 150}, image::Point{160, 240}}) {
    SCOPED_TRACE(::testing::Message() << size.X << "x" << size.Y);
    w.resize(size.X, size.Y);
    ASSERT_EQ(w.ClientSize(), size);
    ASSERT_TRUE(ctx.Lock().has_value());
    auto refreshed = ctx.Refresh();
    ASSERT_TRUE(refreshed.has_value()) << refreshed.error().message();
    auto rt = ctx.RenderTarget();
    ASSERT_TRUE(rt.has_value());
    op::Ops ops;
    (*g)->Clear(red);
    // A path, drawn through the stencil and cover programs.
    op::paint::FillShape(ops, blue, op::clip::UniformRRect(image::Rect(10, 10, size.X - 10, size.Y - 10), 8).Op(ops));
    ASSERT_TRUE((*g)->Frame(ops, *rt, size).has_value());
    const auto px = readBack(seen, size.X / 2, size.Y - 12);
    EXPECT_EQ(px[0], (std::array<uint8_t, 4>{255, 0, 0, 255}));
    EXPECT_EQ(px[1], (std::array<uint8_t, 4>{0, 0, 255, 255}));
    ASSERT_TRUE(ctx.Present().has_value());
    ctx.Unlock();
  }
  (*g)->Release();
  ctx.Release();

  ASSERT_EQ(seen.viewBound.size(), 3u);
  EXPECT_EQ(seen.viewBound, (std::vector<bool>{false, false, false}));
  ASSERT_EQ(seen.bufferRefs.size(), 3u);
  EXPECT_EQ(seen.bufferRefs[1], seen.bufferRefs[0]) << "a view of the buffer outlived the resize";
  EXPECT_EQ(seen.bufferRefs[2], seen.bufferRefs[0]);
}

}  // namespace
}  // namespace ruvo::app
