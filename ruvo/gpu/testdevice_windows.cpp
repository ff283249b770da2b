#include <windows.h>
// windows.h first: the Direct3D headers build on it.
#include <d3d11.h>
#include <fmt/format.h>

#include <cstdint>
#include <iterator>
#include <mutex>

#include "ruvo/gpu/testdevice_testing.h"

namespace ruvo::gpu::testing {

namespace {

class d3dDevice final : public TestDevice {
 public:
  explicit d3dDevice(ID3D11Device* dev) : dev_(dev) { dev_->AddRef(); }
  ~d3dDevice() override { dev_->Release(); }
  internal::driver::API API() const override { return internal::driver::Direct3D11{dev_}; }
  std::string Name() const override { return "Direct3D 11"; }

 private:
  ID3D11Device* dev_;  // a reference of its own, as a window's context holds one
};

}  // namespace

base::Result<std::unique_ptr<TestDevice>> NewTestDevice() {
  // One device for the whole test program, each test taking a reference of
  // its own: every test's renderer then starts on a device whose driver has
  // already built the programs the shader set turns into (under wine each
  // new device builds them again, which took most of a test's time).
  static std::once_flag once;
  static ID3D11Device* shared = nullptr;  // kept for the process
  static HRESULT made = S_OK;
  std::call_once(once, [] {
    const D3D_FEATURE_LEVEL levels[] = {D3D_FEATURE_LEVEL_11_0, D3D_FEATURE_LEVEL_10_1,
                                        D3D_FEATURE_LEVEL_10_0, D3D_FEATURE_LEVEL_9_3, D3D_FEATURE_LEVEL_9_1};
    made = D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, levels, UINT(std::size(levels)),
                             D3D11_SDK_VERSION, &shared, nullptr, nullptr);
  });
  if (FAILED(made)) return base::Fail(fmt::format("D3D11CreateDevice: {:#x}", uint32_t(made)));
  return std::unique_ptr<TestDevice>(std::make_unique<d3dDevice>(shared));
}

}  // namespace ruvo::gpu::testing
