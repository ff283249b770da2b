// The Input Testing window's Mouse tab: what the window's own pointer events
// show of a pointer (hover, buttons, a fading trail, the scroll direction and
// an updates-per-second chart) and its drawing. One model per open window,
// touched only by that window's task (no lock).
#pragma once

#include <chrono>
#include <vector>

#include "base/clock.h"
#include "ruvo/f32/f32.h"
#include "ruvo/image/image.h"
#include "ruvo/layout/layout.h"
#include "ruvo/op/paint/paint.h"
#include "ruvo/widget/clickable.h"
#include "server/internal/ui/testing/charts.h"
#include "server/internal/ui/testing/samples.h"
#include "server/internal/ui/kit/theme.h"

namespace kavrin::ui {

// Age at which a trail point is dropped and its segment has faded out.
inline constexpr base::Duration trailWindow = std::chrono::seconds(1);
// Span of scroll events that make up the scroll direction.
inline constexpr base::Duration scrollWindow = std::chrono::milliseconds(500);
// How long a press stays visible after it started, even when released at once.
inline constexpr base::Duration minPressDuration = std::chrono::milliseconds(50);
// dp: radius of the circle around the pointer.
inline constexpr float hoverCircleRadius = 16;
inline constexpr int mouseChartCols = 1;
// dp: the chart band's card height on this tab.
inline constexpr float mouseChartHeight = 144;
inline constexpr Color colorHoverStroke{0, 122, 255, 96};
inline constexpr Color colorHoverFill{0, 122, 255, 48};
inline constexpr Color colorButtonPressed{0, 122, 255, 80};

struct scrollSample {
  ruvo::f32::Point scroll;
  base::WallTime t{};
};

struct trailSample {
  ruvo::f32::Point pos;
  base::WallTime t{};
};

struct TrailStatsResult {
  double UpdatesPerSec = 0;
};

class MouseTestState {
 public:
  MouseTestState() = default;
  MouseTestState(const MouseTestState&) = delete;
  MouseTestState& operator=(const MouseTestState&) = delete;

  // Drains this frame's pointer events for the canvas (at the frame time).
  void Update(const ruvo::layout::Context& gtx);

  void SetHover(ruvo::f32::Point pos);
  void ClearHover();
  void Press(base::WallTime t);
  bool AnyButtonPressed() const { return LeftPressed || RightPressed || MiddlePressed; }
  bool VisualPressed(base::WallTime t) const { return AnyButtonPressed() || t < pressedUntil; }
  bool VisualLeftPressed(base::WallTime t) const { return LeftPressed || (lingerLeft && t < pressedUntil); }
  bool VisualRightPressed(base::WallTime t) const {
    return RightPressed || (lingerRight && t < pressedUntil);
  }
  bool VisualMiddlePressed(base::WallTime t) const {
    return MiddlePressed || (lingerMiddle && t < pressedUntil);
  }
  bool insideCanvas(ruvo::f32::Point p) const;
  void RecordTrail(ruvo::f32::Point pos, base::WallTime t);
  void RecordScroll(ruvo::f32::Point scroll, base::WallTime t);
  void UpdateScrollDir(base::WallTime now);
  void PruneTrail(base::WallTime now);
  void sampleGraph(base::WallTime now);
  TrailStatsResult TrailStats() const;

  bool Hovering = false;
  ruvo::f32::Point HoverPos;
  bool LeftPressed = false, RightPressed = false, MiddlePressed = false;
  ruvo::f32::Point ScrollDir;
  std::vector<scrollSample> scrollHistory;  // oldest first
  std::vector<trailSample> trail;           // oldest first
  // The trail's triangles as the last frame painted them; kept for its room.
  std::vector<ruvo::op::paint::Vertex> trailMesh;
  graphBuffer<graphSample> graph;
  ruvo::widget::Clickable ClearClick;
  // The canvas size at the last layout; zero until then.
  ruvo::image::Point canvas;
  base::WallTime pressedUntil{};
  bool lingerLeft = false, lingerRight = false, lingerMiddle = false;
  // Its address is the canvas's pointer target.
  bool tag = false;
  // The chart's recording between frames.
  chartCache chart;
};

struct mouseMetrics {
  float mouseW = 0, mouseH = 0, scrollR = 0, gap = 0;
};
mouseMetrics computeMouseMetrics(ruvo::image::Point canvas);

struct MouseTabStyle {
  const ui::Theme* Theme = nullptr;
  MouseTestState* State = nullptr;

  ruvo::layout::Dimensions Layout(const ruvo::layout::Context& gtx) const;

  ruvo::layout::Dimensions chartBand(const ruvo::layout::Context& gtx) const;
  ruvo::layout::Dimensions layoutCanvas(const ruvo::layout::Context& gtx) const;
  void drawRainbowTrail(const ruvo::layout::Context& gtx) const;
  void drawHoverCircle(const ruvo::layout::Context& gtx) const;
  void drawMouseAndScroll(const ruvo::layout::Context& gtx) const;
  void drawLabel(const ruvo::layout::Context& gtx, const std::string& text, float cx, float bottom) const;
  void drawMouseTopView(const ruvo::layout::Context& gtx, float mx, float cy, const mouseMetrics& m) const;
  void drawScrollIndicator(const ruvo::layout::Context& gtx, float sx, float cy, float r) const;
  Color diagramFill() const { return Theme->Palette.Separator; }
  Color diagramStroke() const { return Theme->Palette.TextSecondary; }
};

// The colour of trail segment i of n, faded to `alpha` (0 to 1).
Color trailSegmentColor(int i, int n, double alpha);

}  // namespace kavrin::ui
