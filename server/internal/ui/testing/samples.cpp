/*
 * Turns sample series into the numbers and strings a chart is drawn from. Column width divided by
 * the pixel rate gives the visible time span; the extremes found over the samples are widened into
 * a vertical range, which then places the points and labels the grid lines. The functions keep no
 * state, and the overloads taking a layout context only convert its units and call the plain
 * integer ones.
 */
#include "server/internal/ui/testing/samples.h"

#include <cmath>
#include <cstdio>

namespace kavrin::ui {

namespace {

std::string formatC(const char* f, double v) {
  char buf[512];
  const int n = std::snprintf(buf, sizeof buf, f, v);
  if (n < 0) return {};
  // snprintf returns the length the full text needs, which can exceed the buffer, so the copy is
  // capped at the 511 characters stored.
  return std::string(buf, static_cast<size_t>(std::min<int>(n, sizeof buf - 1)));
}

}  // namespace

std::string formatFixed1(double v) { return formatC("%.1f", v); }
std::string formatFixed0(double v) { return formatC("%.0f", v); }

int chartWidth(int cols, int maxWidth, int marginPx) {
  if (cols <= 0) cols = 1;
  // Margins stand between the columns and at both ends, hence cols + 1: 3 columns in 1000 px with
  // 10 px margins get (1000 - 40) / 3 = 320.
  const int64_t w = (static_cast<int64_t>(maxWidth) - static_cast<int64_t>(marginPx) * (cols + 1)) / cols;
  return w <= 0 ? 1 : static_cast<int>(w);
}

base::Duration chartVisibleDuration(int cols, int maxWidth, int marginPx, int pxPerSec) {
  if (pxPerSec <= 0) pxPerSec = 1;
  // Whole nanoseconds, truncated, without a float's rounding on the way.
  return base::Duration(static_cast<int64_t>(chartWidth(cols, maxWidth, marginPx)) * 1'000'000'000 /
                        pxPerSec);
}

int chartWidth(int cols, const ruvo::layout::Context& gtx) {
  return chartWidth(cols, gtx.Constraints.Max.X, gtx.Dp(ruvo::unit::Dp(graphMargin)));
}

base::Duration chartVisibleDuration(int cols, const ruvo::layout::Context& gtx) {
  return chartVisibleDuration(cols, gtx.Constraints.Max.X, gtx.Dp(ruvo::unit::Dp(graphMargin)),
                              gtx.Dp(ruvo::unit::Dp(graphPxPerSec)));
}

chartStatsResult chartStats(int n, const std::function<double(int)>& valueFn) {
  if (n <= 0) return {};
  chartStatsResult r;
  r.minVal = r.maxVal = valueFn(0);
  double sum = 0;
  for (int i = 0; i < n; ++i) {
    const double v = valueFn(i);
    if (v < r.minVal) r.minVal = v;
    if (v > r.maxVal) r.maxVal = v;
    sum += v;
  }
  r.avg = sum / n;
  return r;
}

std::array<chartReading, 3> chartReadings(int n, double minVal, double avg, double maxVal) {
  if (n <= 0) return {{{"Min", "—"}, {"Avg", "—"}, {"Max", "—"}}};
  return {{{"Min", formatFixed1(minVal)}, {"Avg", formatFixed1(avg)}, {"Max", formatFixed1(maxVal)}}};
}

chartRangeResult chartRange(double minVal, double maxVal) {
  chartRangeResult r;
  // A span under 1 is widened to 1 about its middle, so that chartPointY does not divide by zero
  // on a flat series.
  if (maxVal - minVal < 1) {
    const double mid = (maxVal + minVal) * 0.5;
    r.lo = mid - 0.5;
    r.hi = mid + 0.5;
    // A nearly flat non-negative series near zero shows from 0, not below.
    if (r.lo < 0 && mid >= 0) {
      // Shifts the range up whole, keeping its span: 0.2 to 0.4 gives -0.2 to 0.8, then 0 to 1.
      r.hi -= r.lo;
      r.lo = 0;
    }
    return r;
  }
  const double pad = 0.1 * (maxVal - minVal);
  r.lo = minVal - pad;
  r.hi = maxVal + pad;
  if (minVal >= 0 && r.lo < 0) r.lo = 0;
  return r;
}

std::array<chartAxisLabel, 3> chartAxisLabels(double lo, double hi, int h) {
  std::array<chartAxisLabel, 3> out;
  for (size_t i = 0; i < chartGridFracs.size(); ++i) {
    const double f = chartGridFracs[i];
    out[i] = {formatFixed1(chartGridValue(lo, hi, f)), 4, static_cast<int>(chartGridY(f, h))};
  }
  return out;
}

double chartPointX(base::WallTime now, base::WallTime t, double pxPerSec, int w) {
  const double age = std::chrono::duration<double>(now - t).count();
  // The newest moment lies at the right edge; samples older than the visible span get a negative
  // x.
  return w - age * pxPerSec;
}

double chartPointY(double v, double lo, double hi, int h) { return (1 - (v - lo) / (hi - lo)) * h; }

std::vector<int> bandItemWidths(const std::vector<int>& itemWidths, int rowWidth, int gap) {
  std::vector<int> out(itemWidths.size(), 0);
  if (itemWidths.empty()) return out;
  int64_t space = static_cast<int64_t>(rowWidth) - static_cast<int64_t>(gap) * (itemWidths.size() - 1);
  int64_t flex = 0;
  for (size_t i = 0; i < itemWidths.size(); ++i) {
    if (itemWidths[i] > 0) {
      out[i] = itemWidths[i];
      space -= itemWidths[i];
    } else {
      ++flex;
    }
  }
  if (flex > 0) {
    // Taking at least flex before dividing leaves each flexible item 1 px or more when the fixed
    // ones fill the row. With widths {100, 0, 0}, row 320 and gap 10, each gets 200 / 2 = 100; a
    // remainder stays unused.
    const int share = static_cast<int>(std::max(space, flex) / flex);
    for (size_t i = 0; i < itemWidths.size(); ++i)
      if (itemWidths[i] <= 0) out[i] = share;
  }
  return out;
}

}  // namespace kavrin::ui
