// The choice among the rendering-context makers, with fakes and with the
// system's own (under wine: Direct3D 11 on wined3d, and no libEGL.dll).
#include "ruvo/app/context_windows.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ruvo::app {
namespace {

struct surface final : win32Surface {
  HWND h = nullptr;
  HWND Handle() const override { return h; }
  image::Point ClientSize() const override { return {64, 48}; }
  HDC DC() const override { return nullptr; }
};

class fakeContext final : public context {
 public:
  explicit fakeContext(std::string n) : name(std::move(n)) {}
  gpu::internal::driver::API API() override { return gpu::internal::driver::OpenGL{}; }
  base::Result<void> Lock() override { return base::Ok(); }
  base::Result<void> Present() override { return base::Ok(); }
  base::Result<void> Refresh() override { return base::Ok(); }
  void Release() override {}
  base::Result<gpu::internal::driver::RenderTarget*> RenderTarget() override { return nullptr; }
  void Unlock() override {}
  std::string name;
};

gpuAPI makes(int priority, std::string name, std::vector<std::string>* tried) {
  return {priority, [=](const win32Surface&) -> base::Result<std::unique_ptr<context>> {
            tried->push_back(name);
            return std::unique_ptr<context>(new fakeContext(name));
          }};
}
gpuAPI fails(int priority, std::string text, std::vector<std::string>* tried) {
  return {priority, [=](const win32Surface&) -> base::Result<std::unique_ptr<context>> {
            tried->push_back(text);
            return base::Fail(base::Error(text));
          }};
}

TEST(NewContext, MakersByPriorityFirstSuccessWins) {
  surface s;
  std::vector<std::string> tried;
  auto c = newContextFrom({makes(2, "egl", &tried), fails(1, "d3d11: no device", &tried)}, s);
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_EQ(static_cast<fakeContext&>(**c).name, "egl");
  EXPECT_EQ(tried, (std::vector<std::string>{"d3d11: no device", "egl"}));

  tried.clear();
  c = newContextFrom({makes(2, "egl", &tried), makes(1, "d3d11", &tried)}, s);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(static_cast<fakeContext&>(**c).name, "d3d11");
  EXPECT_EQ(tried, std::vector<std::string>{"d3d11"});
}

TEST(NewContext, NoneOrAllFailing) {
  surface s;
  auto none = newContextFrom({}, s);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "NewContext: no available GPU drivers");
  std::vector<std::string> tried;
  auto all = newContextFrom({fails(2, "second", &tried), fails(1, "first", &tried)}, s);
  ASSERT_FALSE(all.has_value());
  EXPECT_EQ(all.error().message(), "NewContext: failed to create a GPU device, tried: first, second");
}

// The system's makers for a window that is none: Direct3D 11 cannot make a
// swap chain, and EGL is tried after it.
TEST(NewContext, SystemMakersReportEachFailureInOrder) {
  surface s;
  auto c = newWindowsContext(s);
  ASSERT_FALSE(c.has_value());
  const std::string msg = c.error().message();
  EXPECT_TRUE(msg.starts_with("NewContext: failed to create a GPU device, tried: NewContext: ")) << msg;
  // The EGL error second; where the system has no libEGL.dll, its load.
  const auto egl = msg.find(", egl");
  EXPECT_NE(egl, std::string::npos) << msg;
  if (!LoadLibraryExW(L"libEGL.dll", nullptr, 0x1000)) {
    EXPECT_NE(msg.find(", egl: failed to load libEGL.dll: "), std::string::npos) << msg;
  }
}

}  // namespace
}  // namespace ruvo::app
