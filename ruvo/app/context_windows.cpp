/*
 * Creates the GPU contexts that a Win32 window is drawn through, Direct3D 11 by preference and
 * OpenGL ES over EGL after it. newContextFrom runs the makers in order of priority and returns the
 * first context that can be made, or one error that joins the messages of all. The Direct3D
 * context draws into a view of the swap chain's buffer, which Refresh makes and replaces when the
 * client size changes, so a Refresh must succeed before Lock and RenderTarget have a view to use.
 * The EGL context is made current by Lock and given up by Unlock.
 */
#include "ruvo/app/context_windows.h"

// After windows.h.
#include <d3d11.h>
#include <dxgi.h>
#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "ruvo/app/internal/windows/win32.h"
#include "ruvo/gpu/gpu.h"
#include "ruvo/internal/egl/egl.h"

namespace ruvo::app {

namespace {

namespace win = ::ruvo::app::internal::windows;
namespace drv = ::ruvo::gpu::internal::driver;
namespace egl = ::ruvo::internal::egl;

// The top bit of an HRESULT marks failure. It is clear in this code, which therefore passes
// SUCCEEDED, and set in the three below.
constexpr uint32_t kStatusOccluded = 0x087A0001;
constexpr uint32_t kDeviceReset = 0x887A0007;
constexpr uint32_t kDeviceRemoved = 0x887A0005;
constexpr uint32_t kDDIDeviceRemoved = 0x88760870;

// A failed COM call: "<name>: 0x<code>".
base::Error errorCode(std::string_view name, HRESULT hr) {
  // HRESULT is signed, so a failure would print as a negative number without the cast.
  return base::Errorf("{}: {:#x}", name, static_cast<uint32_t>(hr)).WithCode(static_cast<uint32_t>(hr));
}

// Present's and ResizeBuffers' results: an occluded window is no error, a
// lost device is the renderer's device-lost error.
base::Result<void> mapError(std::string_view name, HRESULT hr) {
  const auto code = static_cast<uint32_t>(hr);
  if (hr == S_OK || code == kStatusOccluded) return base::Ok();
  if (code == kDeviceReset || code == kDeviceRemoved || code == kDDIDeviceRemoved) {
    return base::Fail(base::Wrap(fmt::format("{}: {:#x}", name, code), gpu::ErrDeviceLost));
  }
  // Other success codes besides S_OK are no error either.
  if (SUCCEEDED(hr)) return base::Ok();
  return base::Fail(errorCode(name, hr));
}

// Drops one reference and clears the caller's pointer, so a second call on the same pointer does
// nothing.
template <typename T>
void release(T*& p) {
  if (p != nullptr) {
    p->Release();
    p = nullptr;
  }
}

// D3D11CreateDevice from d3d11.dll in the system directory.
base::Result<PFN_D3D11_CREATE_DEVICE> createDeviceProc() {
  // Looked up at run time, so a missing function is an ordinary error, after which newContextFrom
  // can go on to the next maker.
  auto* fn = reinterpret_cast<PFN_D3D11_CREATE_DEVICE>(win::SystemProc(L"d3d11.dll", "D3D11CreateDevice"));
  if (fn == nullptr) {
    return base::Fail(
        base::Errorf("failed to locate D3D11CreateDevice in d3d11.dll: error {}", ::GetLastError()));
  }
  return fn;
}

// The swap chain has to come from the factory behind the device's own adapter, hence the walk from
// device to adapter to factory. Each interface is released right after the call that uses it and
// before that call's result is tested, so the error paths leak nothing. The caller owns the
// returned chain.
base::Result<IDXGISwapChain*> createSwapChain(ID3D11Device* dev, HWND hwnd) {
  IDXGIDevice* dxgiDev = nullptr;
  if (HRESULT hr = dev->QueryInterface(__uuidof(IDXGIDevice), reinterpret_cast<void**>(&dxgiDev));
      FAILED(hr)) {
    return base::Fail(errorCode("IUnknownQueryInterface", hr));
  }
  IDXGIAdapter* adapter = nullptr;
  HRESULT hr = dxgiDev->GetAdapter(&adapter);
  release(dxgiDev);
  if (FAILED(hr)) return base::Fail(errorCode("IDXGIDeviceGetAdapter", hr));
  IDXGIFactory* factory = nullptr;
  hr = adapter->GetParent(__uuidof(IDXGIFactory), reinterpret_cast<void**>(&factory));
  release(adapter);
  if (FAILED(hr)) return base::Fail(errorCode("IDXGIObjectGetParent", hr));
  // Width and height stay zero, which makes DXGI take the size of the window's client area.
  DXGI_SWAP_CHAIN_DESC desc{};
  desc.BufferDesc.Format = DXGI_FORMAT_R8G8B8A8_UNORM_SRGB;
  desc.SampleDesc.Count = 1;
  desc.BufferUsage = DXGI_USAGE_RENDER_TARGET_OUTPUT;
  desc.BufferCount = 1;
  desc.OutputWindow = hwnd;
  desc.Windowed = TRUE;
  // The buffer's content is undefined after Present, so a frame cannot build on the one before it.
  desc.SwapEffect = DXGI_SWAP_EFFECT_DISCARD;
  IDXGISwapChain* chain = nullptr;
  hr = factory->CreateSwapChain(dev, &desc, &chain);
  release(factory);
  if (FAILED(hr)) return base::Fail(errorCode("IDXGIFactory", hr));
  return chain;
}

// Takes over the caller's references to device, context and swap chain. The window is only
// referred to and must outlive this object.
class d3d11Context final : public context {
 public:
  d3d11Context(const win32Surface& w, ID3D11Device* dev, ID3D11DeviceContext* ctx, IDXGISwapChain* chain)
      : win_(w), dev_(dev), ctx_(ctx), swchain_(chain) {}
  ~d3d11Context() override { Release(); }

  drv::API API() override { return drv::Direct3D11{dev_}; }
  base::Result<drv::RenderTarget*> RenderTarget() override {
    // Filled in on each call because Refresh may have replaced the view. The returned pointer is
    // to a member, so it is good only while this context lives.
    target_.RenderTarget = renderTarget_;
    return &target_;
  }
  // The sync interval of 1 ties presenting to the display's vertical blank.
  base::Result<void> Present() override { return mapError("IDXGISwapChainPresent", swchain_->Present(1, 0)); }
  base::Result<void> Refresh() override;
  base::Result<void> Lock() override {
    ctx_->OMSetRenderTargets(1, &renderTarget_, nullptr);
    return base::Ok();
  }
  void Unlock() override {}
  // May run twice, once by hand and again from the destructor, as release clears each pointer.
  // Present, Refresh and Lock go through those pointers and must not be called afterwards.
  void Release() override {
    release(renderTarget_);
    release(swchain_);
    release(ctx_);
    release(dev_);
    width_ = height_ = 0;
  }

 private:
  const win32Surface& win_;
  ID3D11Device* dev_;
  ID3D11DeviceContext* ctx_;
  IDXGISwapChain* swchain_;
  ID3D11RenderTargetView* renderTarget_ = nullptr;
  int width_ = 0, height_ = 0;
  drv::Direct3D11RenderTarget target_;
};

base::Result<void> d3d11Context::Refresh() {
  const image::Point size = win_.ClientSize();
  // The view is tested as well as the size: a rebuild that failed leaves it null, so the next
  // Refresh tries again even if the window has not changed.
  if (renderTarget_ != nullptr && size.X == width_ && size.Y == height_) return base::Ok();
  // The buffers cannot be resized while a view of them lives, and the
  // immediate context holds the view Lock and the renderer bound. The
  // renderer binds all its state again every frame.
  ctx_->OMSetRenderTargets(0, nullptr, nullptr);
  ctx_->ClearState();
  release(renderTarget_);
  // Views released are destroyed once the queued work that used them is.
  ctx_->Flush();
  if (beforeResizeBuffers) beforeResizeBuffers(ctx_, swchain_);
  // Zeros and the unknown format keep the buffer count and format and take the size from the
  // client area.
  if (auto r =
          mapError("IDXGISwapChainResizeBuffers", swchain_->ResizeBuffers(0, 0, 0, DXGI_FORMAT_UNKNOWN, 0));
      !r) {
    return r;
  }
  width_ = size.X;
  height_ = size.Y;
  ID3D11Texture2D* tex = nullptr;
  if (HRESULT hr = swchain_->GetBuffer(0, __uuidof(ID3D11Texture2D), reinterpret_cast<void**>(&tex));
      FAILED(hr)) {
    return base::Fail(errorCode("IDXGISwapChainGetBuffer", hr));
  }
  HRESULT hr = dev_->CreateRenderTargetView(tex, nullptr, &renderTarget_);
  // The view holds its own reference to the buffer. Keeping this one too would make the next
  // ResizeBuffers fail.
  release(tex);
  if (FAILED(hr)) {
    renderTarget_ = nullptr;
    return base::Fail(errorCode("DeviceCreateRenderTargetView", hr));
  }
  return base::Ok();
}

// Until the context object exists, device and immediate context belong to this function, which
// releases both if no swap chain can be made.
base::Result<std::unique_ptr<context>> newD3D11Context(const win32Surface& w) {
  auto create = createDeviceProc();
  if (!create) return base::Fail(base::Wrap("NewContext", create.error()));
  ID3D11Device* dev = nullptr;
  ID3D11DeviceContext* ctx = nullptr;
  D3D_FEATURE_LEVEL level{};
  // Asks for a hardware device only: without one this fails, and the next maker gets its turn
  // instead of a software renderer.
  HRESULT hr = (*create)(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0, D3D11_SDK_VERSION, &dev,
                         &level, &ctx);
  if (FAILED(hr)) return base::Fail(base::Wrap("NewContext", errorCode("D3D11CreateDevice", hr)));
  auto chain = createSwapChain(dev, w.Handle());
  if (!chain) {
    release(ctx);
    release(dev);
    return base::Fail(base::Wrap("NewContext", chain.error()));
  }
  return std::unique_ptr<context>(new d3d11Context(w, dev, ctx, *chain));
}

// OpenGL ES on the window's EGL surface, which follows the window's size by
// itself. Current on the window thread from its Lock on.
class glContext final : public context {
 public:
  explicit glContext(std::unique_ptr<egl::Context> c) : c_(std::move(c)) {}
  ~glContext() override { Release(); }
  drv::API API() override { return drv::OpenGL{}; }
  base::Result<void> Lock() override { return c_->MakeCurrent(); }
  base::Result<void> Present() override { return c_->Present(); }
  base::Result<void> Refresh() override { return base::Ok(); }
  void Release() override {
    if (c_ != nullptr) c_->Release();
    c_.reset();
  }
  base::Result<drv::RenderTarget*> RenderTarget() override { return &target_; }
  // The null test allows an Unlock that comes after Release.
  void Unlock() override {
    if (c_ != nullptr) c_->ReleaseCurrent();
  }

 private:
  std::unique_ptr<egl::Context> c_;
  drv::OpenGLRenderTarget target_{0};
};

// The order matters: the surface must exist before the context is made current on it, and the swap
// interval is set on the current context. Each failure after creation releases the context before
// returning.
base::Result<std::unique_ptr<context>> newEGLContext(const win32Surface& w) {
  auto c = egl::Context::New(w.DC());
  if (!c) return base::Fail(c.error());
  auto& ctx = *c;
  if (auto r = ctx->CreateSurface(reinterpret_cast<uintptr_t>(w.Handle())); !r) {
    ctx->Release();
    return base::Fail(r.error());
  }
  if (auto r = ctx->MakeCurrent(); !r) {
    ctx->Release();
    return base::Fail(r.error());
  }
  ctx->EnableVSync(true);
  // Made current again by Lock.
  ctx->ReleaseCurrent();
  return std::unique_ptr<context>(new glContext(std::move(ctx)));
}

}  // namespace

// The lower number is tried first.
std::vector<gpuAPI> drivers() { return {{1, newD3D11Context}, {2, newEGLContext}}; }

base::Result<std::unique_ptr<context>> newContextFrom(std::vector<gpuAPI> makers, const win32Surface& w) {
  if (makers.empty()) return base::Fail("NewContext: no available GPU drivers");
  // Stable, so makers of equal priority keep the order they were given in. The list is a copy, and
  // the caller's stays as it was.
  std::ranges::stable_sort(makers, {}, &gpuAPI::priority);
  std::string tried;
  for (const auto& d : makers) {
    auto c = d.maker(w);
    // Errors of earlier makers are dropped once one succeeds.
    if (c) return c;
    if (!tried.empty()) tried += ", ";
    tried += c.error().message();
  }
  return base::Fail(base::Errorf("NewContext: failed to create a GPU device, tried: {}", tried));
}

}  // namespace ruvo::app
