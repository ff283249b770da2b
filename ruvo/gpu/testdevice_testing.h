// For the renderer's reference tests: the platform's real GPU device, made
// the way a window's context makes it (Linux: OpenGL ES on a headless EGL
// context; Windows: the system's Direct3D 11 device).
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "ruvo/gpu/internal/driver/driver.h"

namespace ruvo::gpu::testing {

class TestDevice {
 public:
  virtual ~TestDevice() = default;
  // The device API value that driver::NewDevice turns into a device.
  virtual internal::driver::API API() const = 0;
  // The back end's name, for messages.
  virtual std::string Name() const = 0;
};

// The device, or why this machine has none.
base::Result<std::unique_ptr<TestDevice>> NewTestDevice();

}  // namespace ruvo::gpu::testing
