/*
 * Creates a headless context, loads the GL functions and checks that the parsed version string is
 * flagged as OpenGL ES with a major version of at least 3; without a context it skips.
 */
#include "ruvo/internal/egl/egl.h"

#include <gtest/gtest.h>

#include "ruvo/internal/gl/gl.h"

namespace ruvo::internal::egl {
namespace {

TEST(HeadlessContext, ReportsAnOpenGLESVersion) {
  auto ctx = HeadlessContext::New();
  if (!ctx) GTEST_SKIP() << "no headless EGL context: " << ctx.error().message();
  auto f = gl::NewFunctions(nullptr, false);
  ASSERT_TRUE(f.has_value()) << f.error().message();
  auto ver = gl::ParseGLVersion(f->GetString(gl::GL_VERSION));
  ASSERT_TRUE(ver.has_value()) << ver.error().message();
  EXPECT_TRUE(ver->second);
  EXPECT_GE(ver->first.Major, 3);
}

}  // namespace
}  // namespace ruvo::internal::egl
