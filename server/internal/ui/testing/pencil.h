// The Input Testing window's Pencil tab: the pen gauges (pressure bar,
// barrel-roll dial, tilt plane), the statistics line, the chart band and the
// canvas with the fading pressure trail over a dotted background, and the
// pen's mark and tilt shadow. Drawn on the window's task from the model's
// snapshot; the dotted background, the trail and the chart stay recorded in
// the model's caches between frames and windows.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ruvo/image/image.h"
#include "ruvo/layout/layout.h"
#include "ruvo/op/paint/paint.h"
#include "server/internal/ui/testing/pencil_model.h"
#include "server/internal/ui/testing/charts.h"
#include "server/internal/ui/kit/theme.h"

namespace kavrin::ui {

// dp.
inline constexpr float pencilCircleRadius = 35;
inline constexpr float pencilDotSpacing = 20;
inline constexpr float pencilDotRadius = 1.5f;
inline constexpr float pencilStatsBandHeight = 26;
inline constexpr float pencilBarWidth = 76;
inline constexpr float pencilGaugeHeight = 104;
inline constexpr int trailAlphaStep = 8;
inline constexpr int trailHueSteps = 24;
inline constexpr int trailHueTurns = 1;
inline constexpr base::Duration trailFadeTick = std::chrono::milliseconds(80);
inline constexpr uint8_t pencilShadowAlpha = 60;
// Pixels: decimation spacing and width step of the trail.
inline constexpr float trailMinSpacing = 2.5f;
inline constexpr float trailWidthStep = 1.5f;
// Share of the trail's life it stays fully opaque.
inline constexpr double trailOpaqueShare = 0.35;

// ---- gauges ----

float clampUnit(float v);
double rollAngle(float rotation);
double planeCoord(float v);

struct pressureBar {
  const ui::Theme* Theme = nullptr;
  float Pressure = 0;
  ruvo::image::Point Size;

  ui::instrument instrument() const;
  void draw(const ruvo::layout::Context& gtx) const;
};

struct rollDial {
  const ui::Theme* Theme = nullptr;
  float Rotation = 0;
  ruvo::image::Point Size;

  ui::instrument instrument() const;
  void draw(const ruvo::layout::Context& gtx) const;
};

struct tiltPlane {
  const ui::Theme* Theme = nullptr;
  float TiltX = 0, TiltY = 0;
  ruvo::image::Point Size;

  ui::instrument instrument() const;
  void draw(const ruvo::layout::Context& gtx) const;
};

// A band item `widthDp` wide whose card `build` makes at the item's size.
bandItem gaugeItem(const ruvo::layout::Context& gtx, float widthDp,
                   std::function<ui::instrument(ruvo::image::Point)> build);

// ---- canvas ----

struct trailRun {
  uint8_t alpha = 0;
  uint8_t hue = 0;
  float width = 0;
  int start = 0, end = 0;
  bool operator==(const trailRun&) const = default;
};

struct trailCacheKey {
  int count = 0;
  base::WallTime last{};
  int64_t gen = 0;
  float circleR = 0;
  bool operator==(const trailCacheKey&) const = default;
};

struct dottedBackgroundCache {
  recordedOps rec;
  ruvo::image::Point size;
  int spacing = 0;
  float radius = 0;
  Color color;
  // The dots left out round the canvas's hint.
  ruvo::image::Rectangle hole;
  int builds = 0;
};

struct trailCache {
  recordedOps rec;
  trailCacheKey key;
  std::vector<pencilTrailSample> decimated;
  std::vector<trailRun> runs;
  std::vector<ruvo::op::paint::Vertex> mesh;
  int builds = 0;
};

struct pencilRenderCache {
  dottedBackgroundCache dots;
  trailCache trailRender;
  chartCache chart;
};

struct penShadowShape {
  float angle = 0, tipLen = 0, bodyLen = 0, halfW = 0;
  float length() const { return tipLen + bodyLen; }
};

double trailAlpha(base::WallTime now, base::WallTime t);
uint8_t quantizeU8(double v, int step);
float quantizeF32(float v, float step);
uint8_t trailHue(int i, int n);
Color trailColor(uint8_t hue, uint8_t alpha);

// Keeps stroke starts and ends and samples at least minSpacing apart; built
// in dst's storage.
std::vector<pencilTrailSample> decimateTrail(const std::vector<pencilTrailSample>& trail,
                                             std::vector<pencilTrailSample> dst, float minSpacing);
std::vector<trailRun> trailRuns(const std::vector<pencilTrailSample>& trail, base::WallTime now,
                                std::vector<trailRun> dst, float circleR);
// Records the runs of `trail` as one set of painted triangles, each run
// shaped as a round-joined stroke of its width and colour; runs and mesh
// reuse their storage.
void buildTrailOps(ruvo::op::Ops& o, const std::vector<pencilTrailSample>& trail, base::WallTime now,
                   std::vector<trailRun>& runs, std::vector<ruvo::op::paint::Vertex>& mesh, float circleR);
std::optional<penShadowShape> penShadow(float tiltX, float tiltY, float r);

// The statistics line.
std::string pencilStatsText(const PencilStatsResult& s, double cumUPS);

struct PencilTabStyle {
  const ui::Theme* Theme = nullptr;
  PencilTestState* State = nullptr;

  ruvo::layout::Dimensions Layout(const ruvo::layout::Context& gtx) const;
  ruvo::layout::Dimensions chartBand(const ruvo::layout::Context& gtx, const PencilSnapshot& snap) const;
  ruvo::layout::Dimensions layoutStats(const ruvo::layout::Context& gtx) const;
  ruvo::layout::Dimensions layoutCanvas(const ruvo::layout::Context& gtx, const PencilSnapshot& snap) const;
  void drawDottedBackground(ruvo::image::Point size, ruvo::image::Rectangle hint,
                            const ruvo::layout::Context& gtx) const;
  void drawPencilTrail(const std::vector<pencilTrailSample>& trail, float circleR,
                       const ruvo::layout::Context& gtx) const;
  void drawPenShadow(float circleR, const ruvo::layout::Context& gtx, const PencilSnapshot& snap) const;

  pencilRenderCache& cache() const;
};

}  // namespace kavrin::ui
