// The Input Testing window rendered by the real renderer (llvmpipe through a
// headless EGL context) and read back: pixels at computed positions show
// the tabs' state. With KAVRIN_UI_PNG_DIR set each frame is also written
// there as a PNG, to be looked at.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "ruvo/gpu/internal/reference/reference.h"
#include "ruvo/gpu/readback_testing.h"
#include "ruvo/widget/window_testing.h"
#include "server/internal/ui/testing_window.h"
#include "server/internal/ui/ui_testing.h"

namespace kavrin::ui {
namespace {

using namespace std::chrono_literals;
namespace layout = ruvo::layout;
namespace ref = ruvo::gpu::internal::reference;

constexpr int kW = static_cast<int>(TestingWindowWidth);
constexpr int kH = static_cast<int>(TestingWindowHeight);

struct rendered {
  std::vector<uint8_t> px;
  Color at(int x, int y) const {
    const size_t i = static_cast<size_t>((y * kW + x) * 4);
    return {px[i], px[i + 1], px[i + 2], px[i + 3]};
  }
};

bool near(Color a, Color b, int tol = 6) {
  return std::abs(a.R - b.R) <= tol && std::abs(a.G - b.G) <= tol && std::abs(a.B - b.B) <= tol;
}

struct renderWindow : ::testing::Test {
  std::unique_ptr<ruvo::gpu::testing::Readback> rb;
  std::unique_ptr<Theme> th = testing::testTheme(ThemeDark);
  ruvo::widget::testing::Window w;
  std::unique_ptr<TestingWindowState> st = NewTestingWindowState();

  void SetUp() override {
    std::string why;
    rb = ruvo::gpu::testing::Readback::New(kW, kH, &why);
    if (!rb) GTEST_SKIP() << "no headless GPU context: " << why;
    w.size = {kW, kH};
    st->Keys->WindowOpened();
  }
  void layoutOnly() {
    w.frame([&](layout::Context g) {
      st->Update(g);
      return TestingWindowStyle{th.get(), st.get()}.Layout(g);
    });
  }
  rendered frame(const std::string& name) {
    layoutOnly();
    rendered r{rb->Render(w.ops, {0, 0, 0, 255})};
    if (const char* dir = std::getenv("KAVRIN_UI_PNG_DIR")) {
      ref::WritePNG((std::filesystem::path(dir) / (name + ".png")).c_str(), r.px, kW, kH);
    }
    return r;
  }
};

TEST_F(renderWindow, MouseTabTrailAndChart) {
  MouseTestState& m = *st->Mouse;
  frame("mouse-empty");
  const int top = 660 - m.canvas.Y;
  // A minute of chart points and a stroke across the canvas.
  for (int i = 0; i < 60; i++) {
    const base::WallTime t = w.now - std::chrono::seconds(60 - i);
    m.graph.add(t, {t, 60 + 40 * std::sin(i / 5.0)});
  }
  for (int i = 0; i <= 40; i++) {
    w.move(static_cast<float>(100 + i * 10), static_cast<float>(top + 150 + 60 * std::sin(i / 6.0)));
    w.advance(8ms);
    layoutOnly();
  }
  const rendered r = frame("mouse-trail");
  // The trail's third point (left of the mouse drawing) is coloured.
  const ruvo::f32::Point p = m.trail[3].pos;
  EXPECT_FALSE(near(r.at(static_cast<int>(p.X), top + static_cast<int>(p.Y)), th->Palette.Surface, 20));
  // The canvas far from everything is Surface.
  EXPECT_TRUE(near(r.at(20, 640), th->Palette.Surface));
}

TEST_F(renderWindow, KeysTabPills) {
  st->SetTab(TestingTabKeys);
  st->Keys->HandleKeyEvent(42, true);
  st->Keys->HandleKeyEvent(30, true);
  for (int i = 0; i < 12; i++) st->Keys->HandleKeyEvent(static_cast<uint16_t>(16 + i), i % 2 == 0);
  const rendered r = frame("keys");
  // The indicator under "Keys" is Primary; under "Mouse" the tab bar's
  // Surface.
  const int keysX = 8 + 191 + 95;
  bool found = false;
  for (int y = 30; y < 50 && !found; y++) found = near(r.at(keysX, y), th->Palette.Primary, 10);
  EXPECT_TRUE(found);
}

TEST_F(renderWindow, PencilAndGamepadTabs) {
  st->SetTab(TestingTabGamepad);
  st->Gamepad->RegisterController("dev1", "Phone pad", DefaultAxisNames(), DefaultButtonNames());
  st->Gamepad->HandleButtonEvent("dev1", 0, true);
  st->Gamepad->HandleAxisEvent("dev1", 0, 20000);
  frame("gamepad");
  st->SetTab(TestingTabPencil);
  layoutOnly();
  // Two strokes of rising pressure, the pen leaning to the lower right.
  for (int stroke = 0; stroke < 2; stroke++) {
    for (int i = 0; i <= 60; i++) {
      ruvo::pointer::Event e;
      e.Kind = i == 0 ? ruvo::pointer::Press : ruvo::pointer::Drag;
      e.Source = ruvo::pointer::Source::Pen;
      e.Buttons = i == 60 ? ruvo::pointer::Buttons{} : ruvo::pointer::ButtonPrimary;
      e.Position = {static_cast<float>(80 + i * 10),
                    static_cast<float>(120 + stroke * 120 + 40 * std::sin(i / 8.0))};
      e.Pressure = static_cast<float>(i) / 60;
      e.Tilt = {30, 20};
      e.Rotation = 45;
      st->Pencil->HandlePointerEvent(e, w.now);
      w.advance(20ms);
    }
  }
  layoutOnly();
  frame("pencil");
}

}  // namespace
}  // namespace kavrin::ui
