/*
 * Backs the test device with a headless EGL context that the device object owns, so both end
 * together.
 */
#include "ruvo/gpu/testdevice_testing.h"
#include "ruvo/internal/egl/egl.h"

namespace ruvo::gpu::testing {

namespace {

class glDevice final : public TestDevice {
 public:
  explicit glDevice(std::unique_ptr<::ruvo::internal::egl::HeadlessContext> ctx) : ctx_(std::move(ctx)) {}
  internal::driver::API API() const override { return internal::driver::OpenGL{}; }
  std::string Name() const override { return "OpenGL ES"; }

 private:
  std::unique_ptr<::ruvo::internal::egl::HeadlessContext> ctx_;  // current on the test's thread
};

}  // namespace

base::Result<std::unique_ptr<TestDevice>> NewTestDevice() {
  auto c = ::ruvo::internal::egl::HeadlessContext::New({});
  // Without a context there is no device; the cause travels up in the wrapped error.
  if (!c) return base::Fail(base::Wrap("no headless GL context", c.error()));
  // Moves the context out of the result, making the device its sole owner.
  return std::unique_ptr<TestDevice>(std::make_unique<glDevice>(std::move(*c)));
}

}  // namespace ruvo::gpu::testing
