// The Windows side of the desktop duplication capture: the seam of
// duplication.h implemented with DXGI 1.1 output duplication on a Direct3D 11
// device, and the display list from DXGI outputs and EnumDisplayDevicesW.
#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/widetext_windows.h"
#include "server/internal/screen/displays.h"
#include "server/internal/screen/duplication.h"

// clang-format off
#include <windows.h>
#include <d3d11.h>
#include <dxgi1_2.h>
// clang-format on

namespace kavrin::screen {
namespace {

// The enumeration calls return this code once the index runs past the last adapter or output, so
// it marks a normal end. The cast to a signed type matches HRESULT, which makes direct comparison
// work.
constexpr int32_t hrNotFound = static_cast<int32_t>(0x887A0002u);  // DXGI_ERROR_NOT_FOUND
// 4 bytes for cb, 64 for DeviceName, 256 for DeviceString, 4 for StateFlags and 256 each for
// DeviceID and DeviceKey.
constexpr DWORD displayDeviceSize = 840;                           // sizeof(DISPLAY_DEVICEW)
constexpr DWORD eddGetDeviceInterfaceName = 1;
// In order of preference: device creation takes the first level that the adapter supports.
constexpr D3D_FEATURE_LEVEL featureLevels[] = {D3D_FEATURE_LEVEL_11_0, D3D_FEATURE_LEVEL_10_1,
                                               D3D_FEATURE_LEVEL_10_0, D3D_FEATURE_LEVEL_9_1};

// Unsigned, because a failing HRESULT is negative: 0x887a0002 would otherwise print as
// -0x7785fffe.
std::string hresultText(HRESULT hr) { return fmt::format("{:#x}", static_cast<uint32_t>(hr)); }

base::Error hresultError(std::string what, HRESULT hr) {
  return base::Errorf("dxgi: {}: HRESULT {}", what, hresultText(hr)).WithCode(static_cast<uint32_t>(hr));
}

// A fixed-size field of the API, up to its first NUL.
std::string narrow(const wchar_t* s, size_t maxLen) {
  // The view is bounded by the field, so a field filled to its end without a NUL is taken whole:
  // find then gives npos, and substr stops at maxLen.
  const std::wstring_view field(s, maxLen);
  return base::FromWide(field.substr(0, field.find(L'\0')));
}

// One COM reference, released exactly once.
template <typename T>
class comRef {
 public:
  comRef() = default;
  // A copy would hold the same pointer without its own AddRef, and the object would be released
  // twice.
  comRef(const comRef&) = delete;
  comRef& operator=(const comRef&) = delete;
  ~comRef() { reset(); }
  // Takes over the caller's reference to p without AddRef.
  void reset(T* p = nullptr) {
    if (p_ != nullptr) p_->Release();
    p_ = p;
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // For out parameters. The held object is released before the call that fills the slot, so it is
  // gone even if that call fails.
  T** put() {
    reset();
    return &p_;
  }
  void swap(comRef& o) { std::swap(p_, o.p_); }

 private:
  T* p_ = nullptr;
};

// The monitor's device interface path of a GDI device, empty when unknown.
std::string monitorPathOf(const wchar_t* deviceName) {
  DISPLAY_DEVICEW dd{};
  // The call reads cb to learn the structure's size, so it must be set beforehand.
  dd.cb = displayDeviceSize;
  if (!EnumDisplayDevicesW(deviceName, 0, &dd, eddGetDeviceInterfaceName)) return {};
  return narrow(dd.DeviceID, sizeof(dd.DeviceID) / sizeof(dd.DeviceID[0]));
}

// Walks every adapter and its outputs, and returns the sorted list with a flag that turns false
// when something may have been missed. An error in EnumOutputs ends only that adapter's outputs;
// the next adapter is still tried.
std::pair<std::vector<outputInfo>, bool> enumAttachedOutputs(IDXGIFactory1* factory) {
  std::vector<outputInfo> outputs;
  bool complete = true;
  for (UINT a = 0;; ++a) {
    comRef<IDXGIAdapter1> adapter;
    const HRESULT hr = factory->EnumAdapters1(a, adapter.put());
    if (FAILED(hr)) {
      if (hr != hrNotFound) {
        base::log::Warn("dxgi: display enumeration stopped early; the display list may be short",
                        {{"call", "EnumAdapters1"}, {"index", a}, {"hresult", hresultText(hr)}});
        complete = false;
      }
      break;
    }
    for (UINT o = 0;; ++o) {
      comRef<IDXGIOutput> output;
      const HRESULT ohr = adapter->EnumOutputs(o, output.put());
      if (FAILED(ohr)) {
        if (ohr != hrNotFound) {
          base::log::Warn("dxgi: display enumeration stopped early; the display list may be short",
                          {{"call", "EnumOutputs"}, {"index", o}, {"hresult", hresultText(ohr)}});
          complete = false;
        }
        break;
      }
      DXGI_OUTPUT_DESC desc{};
      const HRESULT dhr = output->GetDesc(&desc);
      output.reset();
      if (FAILED(dhr)) {
        base::log::Warn("dxgi: an output could not be described; the display list may be short",
                        {{"adapter", a}, {"output", o}, {"hresult", hresultText(dhr)}});
        complete = false;
        continue;
      }
      // A detached output is left out on purpose and does not make the list incomplete.
      if (!desc.AttachedToDesktop) continue;
      outputInfo info;
      // Both are DXGI's own indexes, taken before sorting, so they are not positions in the
      // returned list. bindAdapter and duplicate take indexes of this kind.
      info.adapterIndex = static_cast<int>(a);
      info.raw = static_cast<int>(o);
      info.deviceName = narrow(desc.DeviceName, 32);
      info.monitorPath = monitorPathOf(desc.DeviceName);
      info.left = desc.DesktopCoordinates.left;
      info.top = desc.DesktopCoordinates.top;
      info.right = desc.DesktopCoordinates.right;
      info.bottom = desc.DesktopCoordinates.bottom;
      outputs.push_back(std::move(info));
    }
  }
  sortOutputs(outputs);
  return {std::move(outputs), complete};
}

base::Result<void> newFactory(comRef<IDXGIFactory1>& into) {
  const HRESULT hr = CreateDXGIFactory1(__uuidof(IDXGIFactory1), reinterpret_cast<void**>(into.put()));
  if (FAILED(hr)) return base::Fail(hresultError("CreateDXGIFactory1", hr));
  return base::Ok();
}

// Holds the COM objects of one capture in layers: factory, adapter with device and context,
// duplication, then frame and textures. Dropping a layer drops those built on it first. Most
// methods use their objects unchecked, so the caller keeps the order: createFactory, bindAdapter,
// duplicate, acquireNextFrame, frameTexture, createStaging, copyFrameToStaging, mapStaging.
class dxgiApi final : public duplicationApi {
 public:
  ~dxgiApi() override { releaseAll(); }

  base::Result<void> createFactory() override { return newFactory(factory_); }
  bool hasFactory() override { return static_cast<bool>(factory_); }
  bool factoryIsCurrent() override { return factory_->IsCurrent() != FALSE; }
  // Built beside factory_, which stays usable whether or not this succeeds.
  base::Result<void> createPendingFactory() override { return newFactory(pending_); }
  void adoptPendingFactory() override {
    factory_.swap(pending_);
    pending_.reset();
  }

  std::pair<std::vector<outputInfo>, bool> enumAttachedOutputs() override {
    // Qualified because the member of the same name hides the free function.
    return screen::enumAttachedOutputs(factory_.get());
  }

  bool hasDevice() override { return static_cast<bool>(device_); }

  // The new device is built in locals first, so a failure leaves the old adapter, device and
  // duplication in place.
  base::Result<void> bindAdapter(int index) override {
    comRef<IDXGIAdapter1> adapter;
    HRESULT hr = factory_->EnumAdapters1(static_cast<UINT>(index), adapter.put());
    if (FAILED(hr)) return base::Fail(hresultError(fmt::format("EnumAdapters1({})", index), hr));
    comRef<ID3D11Device> device;
    comRef<ID3D11DeviceContext> context;
    // D3D11 requires the UNKNOWN driver type when an explicit adapter is passed.
    hr = D3D11CreateDevice(adapter.get(), D3D_DRIVER_TYPE_UNKNOWN, nullptr, D3D11_CREATE_DEVICE_BGRA_SUPPORT,
                           featureLevels, static_cast<UINT>(std::size(featureLevels)), D3D11_SDK_VERSION,
                           device.put(), nullptr, context.put());
    if (FAILED(hr)) return base::Fail(hresultError("D3D11CreateDevice", hr));
    // The duplication and the textures belong to the old device and must not outlive the switch.
    releaseDuplication();
    context_.reset();
    device_.reset();
    adapter_.reset();
    adapter_.swap(adapter);
    device_.swap(device);
    context_.swap(context);
    return base::Ok();
  }

  int32_t deviceRemovedReason() override { return device_ ? device_->GetDeviceRemovedReason() : 0; }

  // Failures come back in two ways: an error for the steps before DuplicateOutput, but a plain
  // HRESULT with rotation 0 when DuplicateOutput itself fails, so the caller can act on the code.
  // On success the second value is a DXGI_MODE_ROTATION, for example 1 for unrotated and 2 for 90
  // degrees.
  base::Result<std::pair<int32_t, uint32_t>> duplicate(int raw) override {
    comRef<IDXGIOutput> output;
    HRESULT hr = adapter_->EnumOutputs(static_cast<UINT>(raw), output.put());
    if (FAILED(hr)) return base::Fail(hresultError(fmt::format("EnumOutputs({})", raw), hr));
    comRef<IDXGIOutput1> output1;
    hr = output->QueryInterface(__uuidof(IDXGIOutput1), reinterpret_cast<void**>(output1.put()));
    if (FAILED(hr)) return base::Fail(hresultError("QueryInterface IDXGIOutput1", hr));
    hr = output1->DuplicateOutput(device_.get(), dup_.put());
    if (FAILED(hr)) return std::pair<int32_t, uint32_t>{hr, 0};
    DXGI_OUTDUPL_DESC desc{};
    dup_->GetDesc(&desc);
    return std::pair<int32_t, uint32_t>{hr, static_cast<uint32_t>(desc.Rotation)};
  }

  bool hasDuplication() override { return static_cast<bool>(dup_); }

  int32_t acquireNextFrame(uint32_t timeoutMS, acquiredFrame& info) override {
    DXGI_OUTDUPL_FRAME_INFO fi{};
    resource_.reset();
    const HRESULT hr = dup_->AcquireNextFrame(timeoutMS, &fi, resource_.put());
    // Only a successful acquire, not a timeout, owes a ReleaseFrame.
    if (SUCCEEDED(hr)) acquired_ = true;
    info.lastPresentTime = fi.LastPresentTime.QuadPart;
    info.totalMetadataSize = fi.TotalMetadataBufferSize;
    return hr;
  }

  // May be called with no frame held: acquired_ keeps ReleaseFrame to once per acquired frame.
  void releaseFrame() override {
    resource_.reset();
    if (acquired_ && dup_) dup_->ReleaseFrame();
    acquired_ = false;
  }

  // Sizes are in bytes, not rectangles: three moves of 24 bytes each give used = 72. It is set on
  // failure too, since DXGI reports the size needed when buf is too small.
  int32_t frameMoveRects(std::span<uint8_t> buf, uint32_t& used) override {
    UINT n = 0;
    const HRESULT hr = dup_->GetFrameMoveRects(static_cast<UINT>(buf.size()),
                                               reinterpret_cast<DXGI_OUTDUPL_MOVE_RECT*>(buf.data()), &n);
    used = n;
    return hr;
  }

  // In bytes as well, at 16 per RECT.
  int32_t frameDirtyRects(std::span<uint8_t> buf, uint32_t& used) override {
    UINT n = 0;
    const HRESULT hr =
        dup_->GetFrameDirtyRects(static_cast<UINT>(buf.size()), reinterpret_cast<RECT*>(buf.data()), &n);
    used = n;
    return hr;
  }

  // Needs an acquired frame. tex_ keeps a reference of its own until releaseFrameTexture.
  base::Result<textureInfo> frameTexture() override {
    if (!resource_) return base::Fail("dxgi: AcquireNextFrame reported success with no frame");
    const HRESULT hr =
        resource_->QueryInterface(__uuidof(ID3D11Texture2D), reinterpret_cast<void**>(tex_.put()));
    if (FAILED(hr)) return base::Fail(hresultError("QueryInterface ID3D11Texture2D", hr));
    D3D11_TEXTURE2D_DESC desc{};
    tex_->GetDesc(&desc);
    return textureInfo{static_cast<int>(desc.Width), static_cast<int>(desc.Height),
                       static_cast<uint32_t>(desc.Format)};
  }

  void releaseFrameTexture() override { tex_.reset(); }

  bool hasStaging() override { return static_cast<bool>(staging_); }

  // CopyResource needs matching size and format, so pass the values that frameTexture returned.
  // The zeroed bind flags matter: a staging texture may have none.
  int32_t createStaging(int w, int h, uint32_t format) override {
    staging_.reset();
    D3D11_TEXTURE2D_DESC desc{};
    desc.Width = static_cast<UINT>(w);
    desc.Height = static_cast<UINT>(h);
    desc.MipLevels = 1;
    desc.ArraySize = 1;
    desc.Format = static_cast<DXGI_FORMAT>(format);
    desc.SampleDesc.Count = 1;
    desc.Usage = D3D11_USAGE_STAGING;
    desc.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
    return device_->CreateTexture2D(&desc, nullptr, staging_.put());
  }

  void copyFrameToStaging() override { context_->CopyResource(staging_.get(), tex_.get()); }

  // Waits until the GPU has finished the copy. Rows are out.pitch bytes apart, which can exceed
  // width times 4. The data pointer holds until unmapStaging; on failure out is untouched.
  int32_t mapStaging(mappedSurface& out) override {
    D3D11_MAPPED_SUBRESOURCE m{};
    const HRESULT hr = context_->Map(staging_.get(), 0, D3D11_MAP_READ, 0, &m);
    if (FAILED(hr)) return hr;
    out.data = static_cast<const uint8_t*>(m.pData);
    out.pitch = static_cast<int>(m.RowPitch);
    return hr;
  }

  void unmapStaging() override { context_->Unmap(staging_.get(), 0); }

  // The frame goes first, while dup_ still exists: with dup_ already empty, releaseFrame would
  // clear acquired_ without calling ReleaseFrame. Empty members are fine here.
  void releaseDuplication() override {
    releaseFrame();
    tex_.reset();
    staging_.reset();
    dup_.reset();
  }

  void releaseDevice() override {
    releaseDuplication();
    context_.reset();
    device_.reset();
    adapter_.reset();
  }

  void releaseAll() override {
    releaseDevice();
    pending_.reset();
    factory_.reset();
  }

 private:
  comRef<IDXGIFactory1> factory_, pending_;
  comRef<IDXGIAdapter1> adapter_;
  comRef<ID3D11Device> device_;
  comRef<ID3D11DeviceContext> context_;
  comRef<IDXGIOutputDuplication> dup_;
  comRef<ID3D11Texture2D> staging_;
  comRef<IDXGIResource> resource_;  // held only while a frame is acquired
  comRef<ID3D11Texture2D> tex_;
  bool acquired_ = false;
};

}  // namespace

base::Result<std::shared_ptr<Backend>> New(const Options& opts) {
  return newDuplicationBackend(std::make_unique<dxgiApi>(), opts, base::Clock::Real(),
                               {.displays = Displays, .open = New});
}

// Uses a factory of its own, so it needs no open backend and disturbs none. The completeness flag
// is dropped, so the list may be short.
std::vector<Display> Displays() {
  comRef<IDXGIFactory1> factory;
  if (auto r = newFactory(factory); !r) {
    base::log::Debug("dxgi: cannot enumerate displays", {{"error", r.error()}});
    return {};
  }
  return displaysFrom(enumAttachedOutputs(factory.get()).first);
}

// Nothing is prepared in advance here; false means that nothing was warmed, not that capture is
// impossible.
base::Result<bool> Warm() { return false; }

}  // namespace kavrin::screen
