// The Input Testing window rendered by the real renderer (llvmpipe through a
// headless EGL context) and read back: pixels at computed positions show
// the tabs' state. With KAVRIN_UI_PNG_DIR set each frame is also written
// there as a PNG, to be looked at.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ruvo/gpu/batch_testing.h"
#include "ruvo/gpu/internal/reference/reference.h"
#include "ruvo/gpu/readback_testing.h"
#include "ruvo/widget/window_testing.h"
#include "server/internal/ui/testing/gamepad.h"
#include "server/internal/ui/testing/pencil.h"
#include "server/internal/ui/testing/window.h"
#include "server/internal/ui/kit/texts_testing.h"
#include "server/internal/ui/kit/ui_testing.h"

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
  // The window's ops drawn again, whole: after a frame of nothing, every
  // draw is new. (The window paints its whole background, which the
  // renderer takes as the frame's clear colour, so another clear colour
  // alone would change nothing, and nothing would be drawn.)
  std::vector<uint8_t> drawnWhole() {
    ruvo::op::Ops none;
    (void)rb->Render(none, {1, 2, 3, 255});
    return rb->Render(w.ops, {0, 0, 0, 255});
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

TEST_F(renderWindow, MouseTabPressedButtonLightsItsShape) {
  MouseTestState& m = *st->Mouse;
  const rendered idle = frame("mouse-idle");
  const int top = 660 - m.canvas.Y;
  const mouseMetrics mm = computeMouseMetrics(m.canvas);
  const float left = (static_cast<float>(m.canvas.X) - (mm.gap + mm.mouseW + 2 * mm.scrollR)) * 0.5f;
  const float mx = left + 0.5f * mm.mouseW, cy = 0.5f * static_cast<float>(m.canvas.Y);
  const float btop = cy - mm.mouseH / 2, divY = btop + 0.35f * mm.mouseH;
  // The left button's box, 4 px in from its edges.
  const int x0 = static_cast<int>(left) + 4, x1 = static_cast<int>(mx) - 4;
  const int y0 = top + static_cast<int>(btop) + 4, y1 = top + static_cast<int>(divY) - 4;
  w.press(40, static_cast<float>(top + 40));
  const rendered lit = frame("mouse-left-pressed");
  // Lit up to the middle line and the division, in the corners there too;
  // only the body's own corner is rounded.
  EXPECT_FALSE(near(lit.at(x1, y1), idle.at(x1, y1), 10)) << "by the middle, at the division";
  EXPECT_FALSE(near(lit.at(x0, y1), idle.at(x0, y1), 10)) << "at the side, at the division";
  EXPECT_FALSE(near(lit.at(x1, y0), idle.at(x1, y0), 10)) << "by the middle, at the top";
  EXPECT_TRUE(near(lit.at(x0, y0), idle.at(x0, y0), 10)) << "outside the body's rounded corner";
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

// The gamepad tab lights the pressed button and the axis bar; the pencil tab
// draws the trail where the pen went and fills the pressure bar.
TEST_F(renderWindow, PencilAndGamepadTabs) {
  const Palette& pal = th->Palette;
  st->SetTab(TestingTabGamepad);
  st->Gamepad->RegisterController("dev1", "Phone pad", DefaultAxisNames(), DefaultButtonNames());
  st->Gamepad->HandleButtonEvent("dev1", 0, true);  // A
  st->Gamepad->HandleAxisEvent("dev1", 0, 20000);
  const rendered r = frame("gamepad");
  const auto v = ruvo::widget::testing::view(w.ops);
  // The first axis bar: its track, and the fill from its middle to where
  // the value puts it.
  const int barH = static_cast<int>(gamepadAxisBarHeight);
  std::optional<ruvo::image::Rectangle> track;
  for (const auto& f : testing::fillsIn(v, pal.BgLight)) {
    if (f.clip.Dy() == barH && (!track || f.clip.Min.Y < track->Min.Y)) track = f.clip;
  }
  ASSERT_TRUE(track);
  const int W = track->Dx();
  const axisFill want = axisBarFill(20000, W);
  ASSERT_GT(want.right, want.left);
  const int y = (track->Min.Y + track->Max.Y) / 2;
  EXPECT_TRUE(near(r.at(track->Min.X + (want.left + want.right) / 2, y), pal.Primary));
  EXPECT_TRUE(near(r.at(track->Min.X + want.right + 3, y), pal.BgLight));
  EXPECT_TRUE(near(r.at(track->Min.X + W / 4, y), pal.BgLight));
  // The one lit part of the illustration, below the picker and above the
  // axis bars, is drawn in the accent; released, it is not.
  std::vector<ruvo::image::Rectangle> lit;
  for (const auto& f : testing::fillsIn(v, pal.Primary)) {
    if (f.clip.Min.Y > 100 && f.clip.Max.Y < track->Min.Y) lit.push_back(f.clip);
  }
  ASSERT_EQ(lit.size(), 1u);
  // Its disc, off the letter at its middle.
  const ruvo::image::Point c = testing::centre(lit[0]);
  const ruvo::image::Point a{c.X, c.Y + lit[0].Dy() / 3};
  EXPECT_GT(a.X, kW / 2) << "A sits right of the middle";
  EXPECT_TRUE(near(r.at(a.X, a.Y), pal.Primary));
  st->Gamepad->HandleButtonEvent("dev1", 0, false);
  const rendered off = frame("gamepad-released");
  EXPECT_FALSE(near(off.at(a.X, a.Y), pal.Primary, 40));

  st->SetTab(TestingTabPencil);
  layoutOnly();
  layoutOnly();
  // Pen strokes across the canvas at window rows, through the window's
  // router; the second stays down.
  constexpr int kRows[] = {470, 590};
  auto penAt = [&](ruvo::pointer::Kind k, float x, float y, float pressure) {
    ruvo::pointer::Event e = w.ptr(k, x, y);
    e.Source = ruvo::pointer::Source::Pen;
    e.Buttons = k == ruvo::pointer::Release ? ruvo::pointer::Buttons{} : ruvo::pointer::ButtonPrimary;
    e.Pressure = pressure;
    e.Tilt = {30, 20};
    e.Rotation = 45;
    w.r.Queue(e);
  };
  for (int row : kRows) {
    for (int x = 80; x <= 680; x += 10) {
      penAt(x == 80 ? ruvo::pointer::Press : ruvo::pointer::Move, static_cast<float>(x), static_cast<float>(row),
            0.25f);
      w.advance(10ms);
      layoutOnly();
    }
    if (row == kRows[0]) penAt(ruvo::pointer::Release, 680, static_cast<float>(row), 0);
  }
  const rendered pr = frame("pencil");
  // The trail runs where the pen went, in its hues; between the strokes the
  // canvas stays plain.
  auto coloured = [](Color c) { return std::max({c.R, c.G, c.B}) - std::min({c.R, c.G, c.B}) > 60; };
  for (int row : kRows) {
    for (int x : {200, 400, 600}) EXPECT_TRUE(coloured(pr.at(x, row))) << x << "," << row;
  }
  EXPECT_FALSE(coloured(pr.at(400, (kRows[0] + kRows[1]) / 2)));
  // The pressure bar fills from its bottom in proportion to the pressure.
  auto bar = [&]() -> std::optional<ruvo::image::Rectangle> {
    std::optional<ruvo::image::Rectangle> b;
    for (const auto& f : testing::fillsIn(ruvo::widget::testing::view(w.ops), pal.Primary)) {
      if (f.clip.Min.Y > 60 && f.clip.Max.Y < kRows[0] - 100) b = f.clip;
    }
    return b;
  };
  const auto quarter = bar();
  ASSERT_TRUE(quarter);
  const ruvo::image::Point qc = testing::centre(*quarter);
  EXPECT_TRUE(near(pr.at(qc.X, qc.Y), pal.Primary));
  EXPECT_FALSE(near(pr.at(qc.X, quarter->Min.Y - 3), pal.Primary, 40));
  penAt(ruvo::pointer::Move, 690, static_cast<float>(kRows[1]), 1);
  const rendered full = frame("pencil-full");
  const auto whole = bar();
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->Max.Y, quarter->Max.Y);
  EXPECT_NEAR(whole->Dy(), 4 * quarter->Dy(), 4);
  EXPECT_TRUE(near(full.at(qc.X, quarter->Min.Y - 3), pal.Primary));
  EXPECT_TRUE(near(full.at(qc.X, whole->Min.Y + 2), pal.Primary));
}

// The pen drawing, frame after frame, with a pressure that changes at every
// sample (so every segment of the trail is a path of its own, and a new
// sample recolours runs all along the trail): each frame, drawn over the last
// one where it changed, equals the same frame drawn whole.
TEST_F(renderWindow, PencilTrailDrawnOverTheLastFrameEqualsItDrawnWhole) {
  st->SetTab(TestingTabPencil);
  layoutOnly();
  layoutOnly();
  int i = 0;
  auto pen = [&] {
    const double a = i++ / 6.0;
    ruvo::pointer::Event e = w.ptr(i == 1 ? ruvo::pointer::Press : ruvo::pointer::Move,
                                   static_cast<float>(390 + 300 * std::cos(a)),
                                   static_cast<float>(480 + 140 * std::sin(a * 1.7)));
    e.Source = ruvo::pointer::Source::Pen;
    e.Buttons = ruvo::pointer::ButtonPrimary;
    e.Pressure = static_cast<float>(0.5 + 0.5 * std::sin(a * 3));
    w.r.Queue(e);
    w.advance(16ms);
  };
  for (int k = 0; k < 150; k++) {
    pen();
    layoutOnly();
  }
  for (int f = 0; f < 8; f++) {
    pen();
    const rendered kept = frame("pencil-drawing-" + std::to_string(f));
    const std::vector<uint8_t> whole = drawnWhole();
    int maxd = 0, n = 0;
    for (size_t k = 0; k < whole.size(); k++) {
      const int d = std::abs(int(kept.px[k]) - int(whole[k]));
      n += d != 0;
      maxd = std::max(maxd, d);
    }
    // A mask placed elsewhere in its page may round a pixel the other way.
    EXPECT_LE(maxd, 1) << "frame " << f << ": " << n << " bytes differ";
  }
  const rendered last = frame("pencil-drawing-end");
  auto coloured = [](Color c) { return std::max({c.R, c.G, c.B}) - std::min({c.R, c.G, c.B}) > 60; };
  EXPECT_TRUE(coloured(last.at(690, 480)));
}

// A pen stroke along a row and then down a column, at one pressure, so that
// its hue changes every other sample: every point of the trail is painted
// once, in its segment's colour at the young trail's alpha over the canvas,
// at the boundaries of the colours and inside the bend alike.
TEST_F(renderWindow, PencilTrailPaintsEachPointOnceInItsSegmentsColour) {
  st->SetTab(TestingTabPencil);
  layoutOnly();
  layoutOnly();
  std::vector<ruvo::f32::Point> path;
  for (int x = 100; x <= 400; x += 10) path.push_back({static_cast<float>(x), 400});
  for (int y = 410; y <= 520; y += 10) path.push_back({400, static_cast<float>(y)});
  for (size_t k = 0; k < path.size(); k++) {
    ruvo::pointer::Event e = w.ptr(k == 0 ? ruvo::pointer::Press : ruvo::pointer::Move, path[k].X, path[k].Y);
    e.Source = ruvo::pointer::Source::Pen;
    e.Buttons = ruvo::pointer::ButtonPrimary;
    e.Pressure = 0.25f;
    w.r.Queue(e);
    w.advance(10ms);
    layoutOnly();
  }
  const rendered r = frame("pencil-bend");
  const PencilSnapshot snap = st->Pencil->Snapshot();
  const std::vector<pencilTrailSample> trail = decimateTrail(snap.Trail, {}, 2.5f);
  ASSERT_EQ(trail.size(), path.size());
  const ruvo::f32::Point off = path[0] - trail[0].pos;
  const int n = static_cast<int>(trail.size());
  auto srgb = [](float l) {
    const float v = l <= 0.0031308f ? l * 12.92f : 1.055f * std::pow(l, 1 / 2.4f) - 0.055f;
    return static_cast<uint8_t>(std::lround(255 * v));
  };
  // Segment i's colour over the canvas, blended once in linear light.
  auto once = [&](int i) {
    const ref::Color c = ref::Linear(trailColor(trailHue(i, n), 248));
    const ref::Color bg = ref::Linear(th->Palette.Surface);
    return Color{srgb(c[0] + bg[0] * (1 - c[3])), srgb(c[1] + bg[1] * (1 - c[3])), srgb(c[2] + bg[2] * (1 - c[3])),
                 255};
  };
  const int bend = static_cast<int>(std::find(path.begin(), path.end(), ruvo::f32::Point{400, 400}) - path.begin());
  // Each segment's middle and a point 5 px to its side (the band is 21 px
  // wide), away from the pen's mark at the end and from the two segments at
  // the bend, which is sharper than the band is wide: there the second
  // covers half the first. (A dot of the canvas under the trail may add a
  // few levels.)
  for (int i = 1; i < n - 2; i++) {
    if (i == bend || i == bend + 1) continue;
    const ruvo::f32::Point a = trail[static_cast<size_t>(i - 1)].pos + off, b = trail[static_cast<size_t>(i)].pos + off;
    const ruvo::f32::Point mid = (a + b) * 0.5f;
    const ruvo::f32::Point side = a.Y == b.Y ? ruvo::f32::Point{0, 5} : ruvo::f32::Point{-5, 0};
    for (const ruvo::f32::Point p : {mid, mid + side}) {
      const Color got = r.at(static_cast<int>(p.X), static_cast<int>(p.Y));
      EXPECT_TRUE(near(got, once(i), 5)) << "segment " << i << " at " << p.X << "," << p.Y << ": got "
                                         << int(got.R) << " " << int(got.G) << " " << int(got.B) << ", want "
                                         << int(once(i).R) << " " << int(once(i).G) << " " << int(once(i).B);
    }
  }
  // Inside the bend, below its diagonal: the first segment down, once.
  const Color inner = r.at(396, 407);
  EXPECT_TRUE(near(inner, once(bend + 1), 5)) << int(inner.R) << " " << int(inner.G) << " " << int(inner.B);
}

// The Pencil tab while the pen draws and the Mouse tab with its trail, in
// both themes: drawn with covers of one colour batched, exactly as drawn
// with every cover on its own.
struct tabCase {
  const char* name;
  ThemeMode theme;
  TestingTab tab;
};

struct renderTabs : renderWindow, ::testing::WithParamInterface<tabCase> {};

TEST_P(renderTabs, BatchedCoversDrawWhatCoversDrawnAloneDraw) {
  const tabCase& tc = GetParam();
  th = testing::testTheme(tc.theme);
  st->SetTab(tc.tab);
  layoutOnly();
  layoutOnly();
  for (int i = 0; i < 150; i++) {
    const double a = i / 6.0;
    const auto x = static_cast<float>(390 + 300 * std::cos(a));
    const auto y = static_cast<float>(480 + 140 * std::sin(a * 1.7));
    if (tc.tab == TestingTabPencil) {
      ruvo::pointer::Event e = w.ptr(i == 0 ? ruvo::pointer::Press : ruvo::pointer::Move, x, y);
      e.Source = ruvo::pointer::Source::Pen;
      e.Buttons = ruvo::pointer::ButtonPrimary;
      e.Pressure = static_cast<float>(0.5 + 0.5 * std::sin(a * 3));
      w.r.Queue(e);
    } else {
      w.move(x, y);
    }
    w.advance(8ms);
    layoutOnly();
  }
  const rendered batched = frame(tc.name);
  ruvo::gpu::testing::DrawEachCoverAlone(rb->Renderer());
  const std::vector<uint8_t> alone = drawnWhole();
  size_t n = 0;
  for (size_t k = 0; k < alone.size(); k++) n += alone[k] != batched.px[k];
  EXPECT_EQ(n, 0u) << "bytes differ";
}

INSTANTIATE_TEST_SUITE_P(Tabs, renderTabs,
                         ::testing::Values(tabCase{"pencil-light", ThemeLight, TestingTabPencil},
                                           tabCase{"pencil-dark", ThemeDark, TestingTabPencil},
                                           tabCase{"mouse-light", ThemeLight, TestingTabMouse},
                                           tabCase{"mouse-dark", ThemeDark, TestingTabMouse}),
                         [](const auto& info) {
                           std::string n = info.param.name;
                           std::replace(n.begin(), n.end(), '-', '_');
                           return n;
                         });

}  // namespace
}  // namespace kavrin::ui

namespace kavrin::ui {
namespace {

// A trail along a row whose pen pressure changes at its middle sample:
// each segment keeps its own run's width up to that sample, as a stroke of
// that width with round ends would, on both sides of the change.
TEST(PencilTrailWidths, EachSegmentKeepsItsOwnWidthWherePressureChanges) {
  std::string why;
  auto rb = ruvo::gpu::testing::Readback::New(300, 300, &why);
  if (!rb) GTEST_SKIP() << "no headless GPU context: " << why;
  const base::WallTime now = base::WallTime{} + std::chrono::hours(1000);
  struct probe {
    int x, y;
    bool painted;
  };
  struct widthCase {
    const char* name;
    float first, second;  // the pressure of the middle and the last sample
    std::vector<probe> probes;
  };
  // R = 35: pressure 0.1 gives 12 px, 1 gives 69 px. The change is at
  // (150, 150); the narrow half is 6 px from the row on each side, the wide
  // one 34.5, and so is the wide run's round end around (150, 150).
  const std::vector<widthCase> cases = {
      {"narrow, then wide",
       0.1f,
       1,
       {{100, 150, true}, {100, 160, false}, {110, 168, false}, {190, 178, true}, {160, 180, true}}},
      {"wide, then narrow",
       1,
       0.1f,
       {{200, 150, true}, {200, 160, false}, {190, 168, false}, {110, 178, true}, {140, 180, true}}},
  };
  for (const widthCase& c : cases) {
    const std::vector<pencilTrailSample> trail{{{40, 150}, now, c.first, false},
                                               {{150, 150}, now, c.first, false},
                                               {{260, 150}, now, c.second, false}};
    ruvo::op::Ops o;
    std::vector<trailRun> runs;
    std::vector<ruvo::op::paint::Vertex> mesh;
    buildTrailOps(o, trail, now, runs, mesh, 35);
    const std::vector<uint8_t> px = rb->Render(o, {255, 255, 255, 255});
    for (const probe& p : c.probes) {
      const uint8_t* q = &px[static_cast<size_t>((p.y * 300 + p.x) * 4)];
      const bool white = q[0] > 250 && q[1] > 250 && q[2] > 250;
      EXPECT_EQ(!white, p.painted) << c.name << " at " << p.x << "," << p.y << ": " << int(q[0]) << " "
                                   << int(q[1]) << " " << int(q[2]);
    }
  }
}

// A fading trail whose pen pressure changes at every sample, along a row:
// each segment's middle shows its colour blended once over the paper, as a
// stroke of one width would; where the width changes nothing is painted
// twice over the neighbouring segments.
TEST(PencilTrailWidths, ChangingPressurePaintsTheTrailOnce) {
  constexpr int kSide = 300;
  std::string why;
  auto rb = ruvo::gpu::testing::Readback::New(kSide, kSide, &why);
  if (!rb) GTEST_SKIP() << "no headless GPU context: " << why;
  const base::WallTime now = base::WallTime{} + std::chrono::hours(1000);
  // Nine seconds old: the trail is fading, well short of opaque, so a pixel
  // painted twice is darker by far.
  const base::WallTime t = now - 9s;
  std::vector<pencilTrailSample> trail;
  for (int i = 0; i < 30; i++) {
    trail.push_back({{static_cast<float>(60 + 6 * i), 150}, t, i % 2 == 0 ? 0.2f : 0.3f, false});
  }
  ruvo::op::Ops o;
  std::vector<trailRun> runs;
  std::vector<ruvo::op::paint::Vertex> mesh;
  buildTrailOps(o, trail, now, runs, mesh, 35);
  const std::vector<uint8_t> px = rb->Render(o, {255, 255, 255, 255});
  auto srgb = [](float l) {
    const float v = l <= 0.0031308f ? l * 12.92f : 1.055f * std::pow(l, 1 / 2.4f) - 0.055f;
    return static_cast<int>(std::lround(255 * v));
  };
  const int n = static_cast<int>(trail.size());
  for (int i = 2; i < n - 2; i++) {
    const ref::Color c = ref::Linear(trailColor(trailHue(i, n), runs.front().alpha));
    const int x = 60 + 6 * i - 3, y = 150;
    const uint8_t* q = &px[static_cast<size_t>((y * kSide + x) * 4)];
    for (int k = 0; k < 3; k++) {
      const int want = srgb(c[static_cast<size_t>(k)] + (1 - c[3]));
      EXPECT_NEAR(q[k], want, 4) << "segment " << i << " at " << x << " channel " << k;
    }
  }
}

// A lit d-pad arm stops where the cross's centre begins: no sliver of the
// accent shows inside the centre, whichever arm is lit.
TEST_F(renderWindow, LitDPadArmStaysOutOfTheCentre) {
  const Palette& pal = th->Palette;
  st->SetTab(TestingTabGamepad);
  st->Gamepad->RegisterController("dev1", "Phone pad", DefaultAxisNames(), DefaultButtonNames());
  struct Case {
    const char* name;
    int axis;
    int value;
  };
  for (const Case c : {Case{"up", 5, -32767}, Case{"down", 5, 32767}, Case{"left", 4, -32767},
                       Case{"right", 4, 32767}}) {
    SCOPED_TRACE(c.name);
    st->Gamepad->HandleAxisEvent("dev1", 4, 0);
    st->Gamepad->HandleAxisEvent("dev1", 5, 0);
    st->Gamepad->HandleAxisEvent("dev1", c.axis, c.value);
    const rendered r = frame(std::string("gamepad-dpad-") + c.name);
    std::vector<ruvo::image::Rectangle> lit;
    for (const auto& f : testing::fillsIn(ruvo::widget::testing::view(w.ops), pal.Primary)) {
      if (f.clip.Min.Y > 100 && f.clip.Max.Y < 460) lit.push_back(f.clip);
    }
    ASSERT_EQ(lit.size(), 1u);
    const ruvo::image::Rectangle arm = lit[0];
    // The centre: the square as wide as the arm, beyond the arm's part
    // outside it (16.39 of the arm's 22.14 width on the design grid),
    // counted from the arm's outer end.
    const bool vertical = c.axis == 5;
    const int side = vertical ? arm.Dx() : arm.Dy();
    const int out = static_cast<int>(std::lround(16.39 / 22.14 * side));
    ruvo::image::Rectangle centre;
    if (vertical && c.value < 0) centre = {{arm.Min.X, arm.Min.Y + out}, {arm.Max.X, arm.Min.Y + out + side}};
    if (vertical && c.value > 0) centre = {{arm.Min.X, arm.Max.Y - out - side}, {arm.Max.X, arm.Max.Y - out}};
    if (!vertical && c.value < 0) centre = {{arm.Min.X + out, arm.Min.Y}, {arm.Min.X + out + side, arm.Max.Y}};
    if (!vertical && c.value > 0) centre = {{arm.Max.X - out - side, arm.Min.Y}, {arm.Max.X - out, arm.Max.Y}};
    // 1 px in from the centre's edges (its edge with the arm is the arm's
    // own, smoothed; the outline's stroke covers its sides).
    int leaks = 0;
    for (int y = centre.Min.Y + 1; y < centre.Max.Y - 1; y++) {
      for (int x = centre.Min.X + 1; x < centre.Max.X - 1; x++) leaks += near(r.at(x, y), pal.Primary, 60);
    }
    EXPECT_EQ(leaks, 0) << "accent pixels in the centre " << centre.Min.X << "," << centre.Min.Y << " - "
                        << centre.Max.X << "," << centre.Max.Y;
    // The arm itself, midway along its outside part, is lit.
    const int half = out / 2;
    const ruvo::image::Point in = vertical ? ruvo::image::Point{testing::centre(arm).X,
                                                                c.value < 0 ? arm.Min.Y + half : arm.Max.Y - half}
                                           : ruvo::image::Point{c.value < 0 ? arm.Min.X + half : arm.Max.X - half,
                                                                testing::centre(arm).Y};
    EXPECT_TRUE(near(r.at(in.X, in.Y), pal.Primary)) << in.X << "," << in.Y;
  }
}

// The pencil canvas's hint stands on the plain canvas: the dot grid leaves
// out the dots round it, which fell between its words.
TEST_F(renderWindow, PencilHintStandsOffTheDotGrid) {
  for (ThemeMode mode : {ThemeDark, ThemeLight}) {
    SCOPED_TRACE(mode == ThemeDark ? "dark" : "light");
    th = testing::testTheme(mode);
    const Palette& pal = th->Palette;
    st->SetTab(TestingTabPencil);
    layoutOnly();
    const rendered r = frame(mode == ThemeDark ? "pencil-hint-dark" : "pencil-hint-light");
    const std::string hint = "Use your pencil inside the window";
    const std::vector<testing::DrawnText> texts = testing::drawnTexts(w.ops);
    const auto* at = testing::findText(texts, hint);
    ASSERT_NE(at, nullptr);
    const ruvo::image::Point size = testing::labelSize(*th, TextCaption, hint);
    // A dot is a disc round a pixel corner on the 20 px grid from the
    // canvas's left edge (the window's); the four pixels at the corner are
    // the dots' colour. The grid's rows are found above the hint.
    constexpr int kSpacing = static_cast<int>(pencilDotSpacing);
    auto dotAt = [&](int x, int y) { return near(r.at(x - 1, y - 1), pal.Separator, 2); };
    std::optional<int> row;
    for (int y = at->at.Y - 3 * kSpacing; y < at->at.Y - kSpacing && !row; y++) {
      if (dotAt(kSpacing, y)) row = y;
    }
    ASSERT_TRUE(row) << "no dot grid above the hint";
    // Every grid place in the hint's box and 4 px round it is dotless.
    int places = 0, dots = 0;
    for (int y = *row; y < at->at.Y + size.Y + 4; y += kSpacing) {
      if (y < at->at.Y - 4) continue;
      for (int x = kSpacing; x < at->at.X + size.X + 4; x += kSpacing) {
        if (x < at->at.X - 4) continue;
        places++;
        dots += dotAt(x, y);
      }
    }
    EXPECT_GT(places, 10);
    EXPECT_EQ(dots, 0) << "of " << places << " grid places in the hint's box";
  }
}

}  // namespace
}  // namespace kavrin::ui
