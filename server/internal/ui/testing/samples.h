// The data side of the Input Testing window's charts: the time-windowed sample
// buffer a tab keeps between frames, and what a chart shows of it (value
// range, grid values, axis labels, readings, point positions). Drawing lives
// elsewhere; everything here is plain arithmetic so it can be checked alone.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "ruvo/layout/layout.h"

namespace kavrin::ui {

using namespace std::chrono_literals;

// Shortest time between two points of a chart.
inline constexpr base::Duration graphSampleInterval = 500ms;
// dp of the time axis per second.
inline constexpr int graphPxPerSec = 20;
// dp: chart margins, gaps between cards and between rows.
inline constexpr int graphMargin = 8;
// dp: default card body height of a band.
inline constexpr int graphHeight = 60;
// Delay of the redraw an animated tab asks for.
inline constexpr base::Duration TestingFrameInterval = 16ms;
// Grid lines, as fractions of the value range counted from the bottom.
inline constexpr std::array<double, 3> chartGridFracs{0.25, 0.5, 0.75};
// sp: axis label text size.
inline constexpr int chartAxisSize = 11;

// One chart point of the Mouse tab.
struct graphSample {
  base::WallTime t{};
  double ups = 0;
  base::WallTime timestamp() const { return t; }
};

// Points of one chart, oldest first (any sample type with timestamp()). Its owner keeps it between frames and is
// the only one that touches it (no lock).
template <class Sample>
class graphBuffer {
 public:
  // Whether a new point may be taken at `now`: at once after creation or
  // clear, else once graphSampleInterval has passed since the last one.
  bool due(base::WallTime now) const { return last == base::WallTime{} || now - last >= graphSampleInterval; }
  void add(base::WallTime now, Sample s) {
    samples.push_back(std::move(s));
    last = now;
  }
  // Keeps the points strictly younger than `span` at `now`, in place.
  void prune(base::WallTime now, base::Duration span) {
    const base::WallTime cutoff = now - span;
    std::erase_if(samples, [&](const Sample& s) { return !(s.timestamp() > cutoff); });
  }
  void clear() {
    samples.clear();
    last = base::WallTime{};
  }

  std::vector<Sample> samples;
  base::WallTime last{};
};

// One series of a chart: its points are read through the owner's samples,
// index 0 the oldest.
struct chartSeries {
  std::string label;
  int n = 0;
  std::function<base::WallTime(int)> timeFn;
  std::function<double(int)> valueFn;
};

// A chart series over a buffer's samples, value read by `value`.
template <class Sample, class ValueFn>
chartSeries seriesOf(std::string label, const std::vector<Sample>& samples, ValueFn value) {
  return chartSeries{std::move(label), static_cast<int>(samples.size()),
                     [&samples](int i) { return samples[static_cast<size_t>(i)].timestamp(); },
                     [&samples, value](int i) { return value(samples[static_cast<size_t>(i)]); }};
}

struct chartReading {
  std::string label;
  std::string value;
  bool operator==(const chartReading&) const = default;
};

struct chartStatsResult {
  double minVal = 0;
  double maxVal = 0;
  double avg = 0;
};

struct chartRangeResult {
  double lo = 0;
  double hi = 0;
};

// "%.1f" and "%.0f" as C's printf writes them (its rounding of exact binary
// values, ties to even), which the window's texts follow.
std::string formatFixed1(double v);
std::string formatFixed0(double v);

// Width in whole pixels of one of `cols` charts side by side across
// `maxWidth` pixels, with margins of `marginPx` around and between; never
// below 1.
int chartWidth(int cols, int maxWidth, int marginPx);
// How much time a chart of that width shows at `pxPerSec` pixels a second.
base::Duration chartVisibleDuration(int cols, int maxWidth, int marginPx, int pxPerSec);
// The same for a frame: across its maximum width, with its display's margins.
int chartWidth(int cols, const ruvo::layout::Context& gtx);
base::Duration chartVisibleDuration(int cols, const ruvo::layout::Context& gtx);

chartStatsResult chartStats(int n, const std::function<double(int)>& valueFn);
// "Min", "Avg", "Max" with one decimal, or dashes for an empty series.
std::array<chartReading, 3> chartReadings(int n, double minVal, double avg, double maxVal);
// The value range a chart spans for its data.
chartRangeResult chartRange(double minVal, double maxVal);
inline double chartGridValue(double lo, double hi, double frac) { return lo + frac * (hi - lo); }

// One axis label: its text and the point (in plot pixels) it is centred on.
struct chartAxisLabel {
  std::string text;
  int x = 0;
  int y = 0;
  bool operator==(const chartAxisLabel&) const = default;
};
// The labels of the three grid lines of a plot `h` pixels high.
std::array<chartAxisLabel, 3> chartAxisLabels(double lo, double hi, int h);
// y of a grid line at `frac` of a plot `h` pixels high.
inline double chartGridY(double frac, int h) { return (1 - frac) * h; }

// Where a point lands in a plot of w x h pixels, seen at `now`: its age moves
// it left from the right edge; the value range maps bottom to top.
double chartPointX(base::WallTime now, base::WallTime t, double pxPerSec, int w);
double chartPointY(double v, double lo, double hi, int h);

// One width per band item (an item of width 0 or less shares what the fixed
// ones leave, at least a pixel each); fixed widths are never reduced.
std::vector<int> bandItemWidths(const std::vector<int>& itemWidths, int rowWidth, int gap);

}  // namespace kavrin::ui
