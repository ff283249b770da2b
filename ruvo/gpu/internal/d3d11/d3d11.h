// The GPU device on Direct3D 11. It borrows the window's ID3D11Device (never
// releasing it) and owns one reference to its immediate context. Shaders are
// compiled from the shader set's HLSL with D3DCompile from
// d3dcompiler_47.dll, loaded on first use, once per process: later devices
// (each window's) take the bytecode kept from the first.
//
// Draw state is applied in full before every draw, without change tracking;
// buffers and textures are updated with UpdateSubresource, never mapped.
//
// Windows only; linking this library (whole) registers the back end as
// driver::NewDirect3D11Device.
#pragma once

#include <cstdint>
#include <memory>

#include "base/error.h"
#include "ruvo/gpu/internal/driver/driver.h"

namespace ruvo::gpu::internal::d3d11 {

base::Result<std::unique_ptr<driver::Device>> newDirect3D11Device(const driver::Direct3D11& api);

// How many times this process has run the HLSL compiler (for tests).
int64_t CompilerRuns();

}  // namespace ruvo::gpu::internal::d3d11
