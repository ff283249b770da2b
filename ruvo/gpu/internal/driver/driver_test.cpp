/*
 * Checks the driver layer's lost-device error, its choice of a device constructor and its image
 * upload, all without a GPU. The NewDevice tests pass an API value and look at the error that
 * comes back; one of them swaps the NewOpenGLDevice hook for a fake and puts it back. The
 * UploadImage tests hand over a texture that just stores its arguments, so that the span, size and
 * stride can be compared.
 */
#include "ruvo/gpu/internal/driver/driver.h"

#include <gtest/gtest.h>

namespace ruvo::gpu::internal::driver {
namespace {

TEST(ErrDeviceLostTest, WrappedStillMatches) {
  base::Error err = base::Wrap("present", base::Error(ErrDeviceLost));
  EXPECT_TRUE(base::Is(err, ErrDeviceLost));
  EXPECT_EQ(err.message(), "present: GPU device lost");
}

TEST(NewDevice, UnregisteredKindsNameTheirType) {
  struct Case {
    API api;
    const char* want;
  };
  const Case cases[] = {
      {Vulkan{}, "driver: no driver available for the API driver::Vulkan"},
      {Metal{}, "driver: no driver available for the API driver::Metal"},
  };
  for (const auto& c : cases) {
    auto dev = NewDevice(c.api);
    ASSERT_FALSE(dev.has_value());
    EXPECT_EQ(dev.error().message(), c.want);
  }
}

// The fake constructor below captures nothing, so it reports through this variable.
bool sawShared = false;

TEST(NewDevice, PassesTheConstructorsResultThrough) {
  auto saved = NewOpenGLDevice;
  NewOpenGLDevice = [](const OpenGL& api) -> base::Result<std::unique_ptr<Device>> {
    sawShared = api.Shared;
    return base::Fail("gl says no");
  };
  auto dev = NewDevice(OpenGL{.Shared = true});
  // Restored ahead of the checks, since a failing ASSERT_FALSE leaves the test at once and the
  // fake would stay in place for later tests.
  NewOpenGLDevice = saved;
  ASSERT_FALSE(dev.has_value());
  EXPECT_EQ(dev.error().message(), "gl says no");
  EXPECT_TRUE(sawShared);
}

// Records the arguments of Upload.
class recordingTexture : public Texture {
 public:
  std::string_view TypeName() const override { return "recordingTexture"; }
  base::Result<void> ReadPixels(image::Rectangle, std::span<uint8_t>, int64_t) override { return {}; }
  void Release() override {}
  void Upload(image::Point offset, image::Point size, std::span<const uint8_t> pixels,
              int64_t stride) override {
    this->offset = offset;
    this->size = size;
    this->bytes = pixels.size();
    this->first = pixels.data();
    this->stride = stride;
    ++calls;
  }
  image::Point offset, size;
  size_t bytes = 0;
  const uint8_t* first = nullptr;
  int64_t stride = 0;
  int calls = 0;
};

TEST(UploadImage, SendsRowsUpToTheEndOfTheLastRow) {
  image::RGBA img(image::Rect(0, 0, 3, 2));
  img.Stride = 20;  // wider than 4 * width, as a sub-image's is
  img.Pix.resize(40);
  recordingTexture t;
  UploadImage(&t, image::Pt(5, 6), img);
  EXPECT_EQ(t.calls, 1);
  EXPECT_EQ(t.offset, image::Pt(5, 6));
  EXPECT_EQ(t.size, image::Pt(3, 2));
  // The first row counts its full stride of 20, the last one just 3 * 4 = 12; the 8 slack bytes at
  // the end of Pix stay out.
  EXPECT_EQ(t.bytes, 20u + 12u);
  EXPECT_EQ(t.first, img.Pix.data());
  EXPECT_EQ(t.stride, 20);
}

TEST(UploadImageDeathTest, EmptyImageStops) {
  image::RGBA img(image::Rect(0, 0, 0, 4));
  recordingTexture t;
  EXPECT_DEATH(UploadImage(&t, {}, img), "empty image");
}

}  // namespace
}  // namespace ruvo::gpu::internal::driver
