#include <windows.h>
// windows.h first: the Direct3D headers build on it.
#include <d3d11.h>
#include <fmt/format.h>

#include "ruvo/gpu/testdevice_testing.h"

namespace ruvo::gpu::testing {

namespace {

class d3dDevice final : public TestDevice {
 public:
  explicit d3dDevice(ID3D11Device* dev) : dev_(dev) {}
  ~d3dDevice() override { dev_->Release(); }
  internal::driver::API API() const override { return internal::driver::Direct3D11{dev_}; }
  std::string Name() const override { return "Direct3D 11"; }

 private:
  ID3D11Device* dev_;  // owned, as a window's context owns it
};

}  // namespace

base::Result<std::unique_ptr<TestDevice>> NewTestDevice() {
  const D3D_FEATURE_LEVEL levels[] = {D3D_FEATURE_LEVEL_11_0, D3D_FEATURE_LEVEL_10_1, D3D_FEATURE_LEVEL_10_0,
                                      D3D_FEATURE_LEVEL_9_3, D3D_FEATURE_LEVEL_9_1};
  ID3D11Device* dev = nullptr;
  HRESULT hr = D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, levels,
                                 UINT(std::size(levels)), D3D11_SDK_VERSION, &dev, nullptr, nullptr);
  if (FAILED(hr)) return base::Fail(fmt::format("D3D11CreateDevice: {:#x}", uint32_t(hr)));
  return std::unique_ptr<TestDevice>(std::make_unique<d3dDevice>(dev));
}

}  // namespace ruvo::gpu::testing
