// The pairing window through the real renderer: the code as the screen
// shows it, and what a frame that changed nothing draws again.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "ruvo/gpu/readback_testing.h"
#include "ruvo/widget/window_testing.h"
#include "server/internal/ui/kit/ui_testing.h"
#include "server/internal/ui/qrcode/qrcode.h"

namespace kavrin::qrcode {
namespace {

constexpr int kW = 340, kH = 500;

// A phone's camera reads the code off the screen: at every scale and in
// both themes each module is the same whole number of pixels, exactly
// black or white, with the white quiet zone of four modules all round.
TEST(QRWindowDrawn, EveryModuleIsWholePixelsOfOneColourAtEveryScale) {
  const std::string payload =
      R"({"v":4,"sid":"2YCRR1MVhZfpo7-TFyWdnw","n":"Desk","did":"DaD_qO5-gDCoqZgJhlk9PA",)"
      R"("pk":"eKW9GPfEKPM3IEmP_X8illjk06fGaMyAriXS4qyKjd4","spk":"k1hGnjB8m-7K1Z8i15S3mu2-QcZfCWCuMOmdTTQvXnE",)"
      R"("ip":"192.168.1.20:7000","tk":["o9FfLHXQOhYwCE0X4TTsx1fYStL_b3x-TglQwXAXw9o"]})";
  auto code = GenerateQR(payload, 400);
  auto modules = GenerateQR(payload, 1);
  ASSERT_TRUE(code && modules);
  const int n = (*modules)->Bounds().Dx();
  ASSERT_EQ(n, 73) << "version 12 and its quiet zone";
  struct scale {
    float pxPerDp;
    int module;  // pixels: the code's square over its 73 modules
  };
  // The square is 245, 341 and 490 px: at 1.5x the text rows above and
  // below it round up to whole pixels.
  for (const scale sc : {scale{1, 3}, scale{1.5f, 4}, scale{2, 6}}) {
    for (const ui::ThemeMode mode : {ui::ThemeDark, ui::ThemeLight}) {
      SCOPED_TRACE(testing::Message() << sc.pxPerDp << "x, " << (mode == ui::ThemeDark ? "dark" : "light"));
      const int w = static_cast<int>(kW * sc.pxPerDp), h = static_cast<int>(kH * sc.pxPerDp);
      std::string why;
      auto rb = ruvo::gpu::testing::Readback::New(w, h, &why);
      if (!rb) GTEST_SKIP() << "no headless GPU context: " << why;
      auto th = ui::testing::testTheme(mode);
      QRCodeState st;
      ruvo::widget::testing::Window win;
      win.size = {w, h};
      win.pxPerDp = sc.pxPerDp;
      win.frame([&](ruvo::layout::Context g) {
        return QRCodeLayout(th.get(), &st, {"Pixel", *code}).Layout(g);
      });
      const std::vector<uint8_t> px = rb->Render(win.ops, {0, 0, 0, 255});
      auto at = [&](int x, int y) {
        const size_t i = (static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)) * 4;
        return ruvo::image::NRGBA{px[i], px[i + 1], px[i + 2], px[i + 3]};
      };
      constexpr ruvo::image::NRGBA black{0, 0, 0, 255}, white{255, 255, 255, 255};
      // The first black pixel is the top-left finder's corner; its top edge
      // is seven modules long, and four modules of quiet zone come before.
      int fx = -1, fy = -1;
      for (int y = 0; y < h && fy < 0; ++y)
        for (int x = 0; x < w; ++x)
          if (at(x, y) == black) {
            fx = x, fy = y;
            break;
          }
      ASSERT_GE(fy, 0) << "no code drawn";
      int run = 0;
      while (fx + run < w && at(fx + run, fy) == black) ++run;
      ASSERT_EQ(run % 7, 0) << "the finder's edge is " << run << " px";
      const int m = run / 7;
      EXPECT_EQ(m, sc.module) << "as large as the square allows";
      const int x0 = fx - 4 * m, y0 = fy - 4 * m;
      ASSERT_GE(x0, 0);
      ASSERT_LE(x0 + n * m, w);
      int wrong = 0;
      for (int y = 0; y < n * m; ++y)
        for (int x = 0; x < n * m; ++x) {
          const bool dark = (*modules)->At(x / m, y / m).R == 0;
          if (at(x0 + x, y0 + y) != (dark ? black : white)) ++wrong;
        }
      EXPECT_EQ(wrong, 0) << "pixels off their module's colour, of " << n * m * n * m << "; module " << m
                          << " px at (" << x0 << "," << y0 << ")";
      // Centred in the window's width: the square in the column and the
      // code in the square, each to a whole pixel.
      EXPECT_LE(std::abs(x0 - (w - n * m - x0)), 2) << x0;
    }
  }
}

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
