// The Input Testing window's shared instruments: the updates-per-second chart,
// the instrument card a chart or gauge sits in, the band of cards at the top
// of the Mouse and Pencil tabs, the redraw request of animated content and
// the hint at the bottom of a test canvas.
//
// A chart's drawing is kept between frames in its owner's chartCache: the
// frame, grid and axis labels are recorded once per value range and size,
// the line once per set of points (in time relative to its first point), and
// each frame only replays them, the line moved left by the time that passed.
// Everything here runs on the testing window's task.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "ruvo/image/image.h"
#include "ruvo/layout/layout.h"
#include "ruvo/op/op.h"
#include "ruvo/widget/clickable.h"
#include "server/internal/ui/testing/samples.h"
#include "server/internal/ui/kit/theme.h"

namespace kavrin::ui {

// sp: a reading's name and value.
inline constexpr float chartStatNameSize = TextTiny;
inline constexpr float chartStatValueSize = TextCaption;

// Empty space: h pixels high across the minimum width; w pixels wide; the
// whole minimum (pushes what follows to the end of a row).
ruvo::layout::Dimensions spacer(const ruvo::layout::Context& gtx, int hPx);
ruvo::layout::Dimensions hSpacer(const ruvo::layout::Context& gtx, int wPx);
ruvo::layout::Dimensions fillSpacer(const ruvo::layout::Context& gtx);

// Asks for the next frame TestingFrameInterval after this one's time.
void scheduleAnimation(const ruvo::layout::Context& gtx);
// Asks for a frame at `t`, for content that changes by itself then while
// nothing else draws the window: a chart's last point that ages out (a band
// asks for frames only while a line scrolls), the Pencil tab's statistics
// once they have been shown for their while.
void scheduleFrameAt(const ruvo::layout::Context& gtx, base::WallTime t);
// A one-line hint centred 12 dp above the bottom of a canvas of the
// constraints' maximum size.
void drawCanvasHint(const Theme& th, const std::string& text, const ruvo::layout::Context& gtx);
// Where drawCanvasHint puts that hint, in the canvas's pixels.
ruvo::image::Rectangle canvasHintBounds(const Theme& th, const std::string& text,
                                        const ruvo::layout::Context& gtx);
// A hue ramp: t's fractional part once round the colour circle, opaque.
Color rainbowColor(double t);
// Upper case by Unicode's rules.
std::string upperText(const std::string& s);

// One recorded drawing of its own op list, replayed into frames. The list is
// shared with the frames that call it, so a frame still holding the old
// recording keeps it alive while a new one is made.
struct recordedOps {
  std::shared_ptr<ruvo::op::Ops> ops;
  ruvo::op::CallOp call;
  bool valid = false;

  // An empty list to record into (a fresh one when a frame still holds the
  // old); end() completes the recording.
  ruvo::op::Ops& begin();
  void end();
  void add(ruvo::op::Ops& o) const { call.Add(o); }

 private:
  ruvo::op::MacroOp macro_;
};

// The chart's drawing between frames, owned by the chart's owner.
struct chartCache {
  struct frameKey {
    ruvo::image::Point size;
    double lo = 0, hi = 0;
    Color separator, bg, text;
    float pxPerSp = 0;
    const void* shaper = nullptr;
    bool operator==(const frameKey&) const = default;
  };
  struct lineKey {
    int n = 0;
    base::WallTime first{}, last{};
    double lo = 0, hi = 0, sum = 0;
    int h = 0;
    double pxPerSec = 0;
    Color color;
    bool operator==(const lineKey&) const = default;
  };
  recordedOps frame;   // the frame and the grid
  recordedOps labels;  // the axis labels, drawn over the line
  frameKey fkey;
  recordedOps line;  // x 0 is the first point's time
  lineKey lkey;
  // How often each part was recorded (for tests and benchmarks).
  int frameBuilds = 0, lineBuilds = 0;
};

// A card: title, body of exactly Size, rows of readings and the optional
// Clear button at the end of the first row.
struct instrument {
  const ui::Theme* Theme = nullptr;
  std::string Label;
  ruvo::image::Point Size;
  std::function<void(const ruvo::layout::Context&)> Body;
  std::vector<std::vector<chartReading>> Readings;
  ruvo::widget::Clickable* Clear = nullptr;

  ruvo::layout::Dimensions Layout(const ruvo::layout::Context& gtx) const;
  ruvo::layout::Dimensions layoutReadout(const ruvo::layout::Context& gtx) const;
  ruvo::layout::Dimensions layoutReadingRow(const ruvo::layout::Context& gtx,
                                            const std::vector<chartReading>& row, bool withClear) const;
  ruvo::layout::Dimensions layoutReading(const ruvo::layout::Context& gtx, const chartReading& r) const;
};

struct chartStyle {
  const ui::Theme* Theme = nullptr;
  chartSeries Series;
  base::WallTime Now{};
  double PxPerSec = 0;
  ruvo::image::Point Size;
  ruvo::widget::Clickable* Clear = nullptr;
  // None: everything is recorded afresh into the frame.
  chartCache* Cache = nullptr;

  ui::instrument instrument() const;
  void layoutPlot(const ruvo::layout::Context& gtx, double minVal, double maxVal) const;
  void drawAxisLabel(const ruvo::layout::Context& gtx, const std::string& text, ruvo::image::Point at) const;

 private:
  void drawFrame(ruvo::op::Ops& o, int w, int h) const;
  void drawLabels(const ruvo::layout::Context& gtx, double lo, double hi, int h) const;
  // The line with x 0 at the first point's time.
  void drawLine(ruvo::op::Ops& o, double lo, double hi, int h) const;
};

struct bandItem {
  // Pixels; 0 or less is flexible.
  int width = 0;
  std::function<ui::instrument(ruvo::image::Point size)> build;
  // Something in it moves on its own (a chart line scrolling).
  bool moving = false;
};

// A chart of the series as a flexible band item; Now is the frame's time.
bandItem chartItem(const Theme* th, chartSeries series, const ruvo::layout::Context& gtx,
                   chartCache* cache = nullptr);

struct chartBandStyle {
  const ui::Theme* Theme = nullptr;
  ruvo::widget::Clickable* Clear = nullptr;
  std::function<ruvo::layout::Dimensions(const ruvo::layout::Context&)> Header;
  std::vector<std::vector<bandItem>> Rows;
  // dp; 0 is graphHeight.
  float ItemHeight = 0;

  ruvo::layout::Dimensions Layout(const ruvo::layout::Context& gtx) const;
};

}  // namespace kavrin::ui
