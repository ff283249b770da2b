// The pairing window through the real renderer: what a frame that changed
// nothing draws again.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ruvo/gpu/readback_testing.h"
#include "ruvo/widget/window_testing.h"
#include "server/internal/ui/kit/ui_testing.h"
#include "server/internal/ui/qrcode/qrcode.h"

namespace kavrin::qrcode {
namespace {

constexpr int kW = 340, kH = 500;

// A frame that shows the same code again draws nothing; a new code is drawn
// over the code's square, and only there.
TEST(QRWindowDrawn, TheCodeIsDrawnAgainOnlyWhenItChanges) {
  std::string why;
  auto rb = ruvo::gpu::testing::Readback::New(kW, kH, &why);
  if (!rb) GTEST_SKIP() << "no headless GPU context: " << why;
  auto code = [](const std::string& text) {
    auto img = GenerateQR(text, 400);
    EXPECT_TRUE(img.has_value());
    return img ? std::shared_ptr<const ruvo::image::Image>(*img) : nullptr;
  };
  const auto first = code("first pairing"), second = code("second pairing");
  auto th = ui::testing::testTheme(ui::ThemeDark);
  QRCodeState st;
  ruvo::widget::testing::Window w;
  w.size = {kW, kH};
  auto draw = [&](std::shared_ptr<const ruvo::image::Image> img) {
    w.frame([&](ruvo::layout::Context g) {
      st.Update(g);
      return QRCodeLayout(th.get(), &st, {"Pixel", img}).Layout(g);
    });
    (void)rb->Render(w.ops, {0, 0, 0, 255});
    return rb->Renderer().Changed();
  };
  const ruvo::image::Rectangle whole = draw(first);
  ASSERT_EQ(whole, (ruvo::image::Rectangle{{}, {kW, kH}}));
  struct step {
    const char* name;
    std::shared_ptr<const ruvo::image::Image> img;
    bool drawn;
  };
  for (const step& s : {step{"the same code", first, false}, step{"the same code again", first, false},
                        step{"a new code", second, true}, step{"the new code again", second, false}}) {
    const ruvo::image::Rectangle changed = draw(s.img);
    if (!s.drawn) {
      EXPECT_TRUE(changed.Empty()) << s.name << ": drew " << changed.Dx() << "x" << changed.Dy();
      continue;
    }
    // The square and its edge's pixels, well inside the window.
    EXPECT_FALSE(changed.Empty()) << s.name;
    EXPECT_LE(changed.Dx(), kW / 4 * 3) << s.name;
    EXPECT_LE(changed.Dy(), kH / 2) << s.name;
  }
}

}  // namespace
}  // namespace kavrin::qrcode
