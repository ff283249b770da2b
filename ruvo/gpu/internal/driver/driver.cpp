/*
 * Turns a graphics API value into a device at run time and copies whole images into textures. Back
 * ends fill the four constructor pointers; NewDevice visits the variant, picks the pointer
 * matching the held kind and calls it, so registration must come before the first call. An
 * unregistered kind gives an error, while bad image data stops the program.
 */
#include "ruvo/gpu/internal/driver/driver.h"

#include <fmt/format.h>

#include "ruvo/internal/fatal/fatal.h"

namespace ruvo::gpu::internal::driver {

Constructor<Direct3D11> NewDirect3D11Device;
Constructor<OpenGL> NewOpenGLDevice;
Constructor<Vulkan> NewVulkanDevice;
Constructor<Metal> NewMetalDevice;

namespace {

std::string_view typeName(const Direct3D11&) { return "driver::Direct3D11"; }
std::string_view typeName(const OpenGL&) { return "driver::OpenGL"; }
std::string_view typeName(const Vulkan&) { return "driver::Vulkan"; }
std::string_view typeName(const Metal&) { return "driver::Metal"; }

template <typename A>
const Constructor<A>& constructorFor() {
  if constexpr (std::is_same_v<A, Direct3D11>) {
    return NewDirect3D11Device;
  } else if constexpr (std::is_same_v<A, OpenGL>) {
    return NewOpenGLDevice;
  } else if constexpr (std::is_same_v<A, Vulkan>) {
    return NewVulkanDevice;
  } else {
    // Metal is what remains; a fifth kind in API would land here and fail to compile, since the
    // pointer types differ.
    return NewMetalDevice;
  }
}

}  // namespace

std::string_view APITypeName(const API& api) {
  return std::visit([](const auto& a) { return typeName(a); }, api);
}

base::Result<std::unique_ptr<Device>> NewDevice(const API& api) {
  return std::visit(
      [](const auto& a) -> base::Result<std::unique_ptr<Device>> {
        // decay_t strips the const reference so the is_same_v tests match the plain kind.
        const auto& ctor = constructorFor<std::decay_t<decltype(a)>>();
        if (ctor) return ctor(a);
        return base::Fail(base::Errorf("driver: no driver available for the API {}", typeName(a)));
      },
      api);
}

void UploadImage(Texture* t, image::Point offset, const image::RGBA& img) {
  image::Point size = img.Rect.Size();
  // Must precede the size computation: with zero rows, size.Y - 1 would wrap to a huge size_t.
  if (img.Rect.Empty()) ruvo::internal::fatal::Fatal("driver: UploadImage of an empty image");
  // From the first pixel up to the end of the last row: the stride's slack
  // after the last row may be absent.
  size_t n =
      static_cast<size_t>(size.Y - 1) * static_cast<size_t>(img.Stride) + 4 * static_cast<size_t>(size.X);
  // A 3x2 image with stride 16 needs 16 + 12 = 28 bytes, not 32. A stride under 12 would make its
  // rows overlap.
  if (img.Stride < 4 * size.X || img.Pix.size() < n) {
    ruvo::internal::fatal::Fatal(fmt::format("driver: image data {} shorter than {}", img.Pix.size(), n));
  }
  t->Upload(offset, size, std::span<const uint8_t>(img.Pix.data(), n), img.Stride);
}

}  // namespace ruvo::gpu::internal::driver
