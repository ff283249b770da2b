/*
 * Checks that a failed library load is reported with its fixed prefix and that a second attempt
 * returns the identical message.
 */
#include <gtest/gtest.h>

#include "base/win32_windows.h"
#include "ruvo/internal/egl/egl.h"

namespace ruvo::internal::egl {
namespace {

TEST(Context, WithoutLibEGLEveryContextFailsWithTheSameLoadError) {
  // Probes with the loader's own search flag, so both look in the same directories.
  if (HMODULE m = LoadLibraryExW(L"libEGL.dll", nullptr, 0x1000)) {
    FreeLibrary(m);
    GTEST_SKIP() << "this system has libEGL.dll";
  }
  auto first = Context::New(nullptr);
  ASSERT_FALSE(first.has_value());
  EXPECT_TRUE(first.error().message().starts_with("egl: failed to load libEGL.dll: "))
      << first.error().message();
  // Only the first call loads; the outcome is kept.
  auto second = Context::New(nullptr);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(), first.error().message());
}

}  // namespace
}  // namespace ruvo::internal::egl
