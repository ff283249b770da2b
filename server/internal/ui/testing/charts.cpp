/*
 * Draws scrolling line charts, the titled cards that hold them and the band that arranges the
 * cards in rows, along with small helpers for spacing, canvas hints and redraw requests. A band
 * decides each card's pixel size and then calls the item's build function, which for a chart
 * computes its statistics and returns a card whose body draws the plot. Plots can keep their
 * recordings in a chartCache, rebuilt when a key of their inputs changes and otherwise replayed.
 * Recordings go through begin, drawing and end in that order before they are added to a frame.
 */
#include "server/internal/ui/testing/charts.h"

#include <unicode/unistr.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include "ruvo/font/font.h"
#include "ruvo/op/clip/clip.h"
#include "ruvo/op/paint/paint.h"
#include "ruvo/text/text.h"
#include "ruvo/widget/material/button.h"
#include "ruvo/widget/material/label.h"
#include "server/internal/ui/kit/icons.h"
#include "server/internal/ui/kit/widgets.h"

namespace kavrin::ui {
namespace {

namespace layout = ruvo::layout;
namespace clip = ruvo::op::clip;
namespace paint = ruvo::op::paint;
namespace material = ruvo::widget::material;
using ruvo::image::Point;
using ruvo::unit::Dp;
using ruvo::unit::Sp;

// Pixels of the plot: frame corner, frame and grid widths, line width, and
// the axis label's backing.
constexpr float kPlotRadius = 4;
constexpr float kFrameWidth = 1;
constexpr float kGridWidth = 0.5f;
constexpr float kLineWidth = 2;
constexpr int kAxisLabelPad = 2;
constexpr int kAxisLabelRadius = 3;
// dp between a card's title and body, and body and readings.
constexpr float kTitleGap = 4;
constexpr float kBodyGap = 6;
// dp: a canvas hint's bottom above the canvas's bottom edge.
constexpr float kHintBottom = 12;
// Labels measured alone are laid out within this square.
constexpr int kChartUnbounded = 1 << 20;

double chartSeconds(base::Duration d) { return std::chrono::duration<double>(d).count(); }

// Lays the label out inside a macro, so its size is known before anything is drawn. The minimum is
// zero and the maximum huge, which gives the text its natural size on one line. Nothing appears
// until the caller adds the returned call, normally under an offset computed from that size.
layout::Dimensions recordLabel(const layout::Context& gtx, const material::LabelStyle& l,
                               ruvo::op::CallOp* out) {
  layout::Context g = gtx;
  g.Constraints = {{}, {kChartUnbounded, kChartUnbounded}};
  ruvo::op::MacroOp m = ruvo::op::Record(*g.Ops);
  const layout::Dimensions d = l.Layout(g);
  *out = m.Stop();
  return d;
}

void strokePath(ruvo::op::Ops& o, const clip::PathSpec& spec, float width, Color c) {
  paint::FillShape(o, c, clip::Stroke{spec, width}.Op());
}

}  // namespace

layout::Dimensions spacer(const layout::Context& gtx, int hPx) { return {{gtx.Constraints.Min.X, hPx}, 0}; }
layout::Dimensions hSpacer(const layout::Context&, int wPx) { return {{wPx, 0}, 0}; }
layout::Dimensions fillSpacer(const layout::Context& gtx) { return {gtx.Constraints.Min, 0}; }

void scheduleAnimation(const layout::Context& gtx) {
  // A context whose source is disabled, like the one used to record axis labels, asks for no
  // frames.
  if (!gtx.Source.Enabled()) return;
  gtx.Source.Execute(ruvo::op::InvalidateCmd{gtx.Now + TestingFrameInterval});
}

void scheduleFrameAt(const layout::Context& gtx, base::WallTime t) {
  if (!gtx.Source.Enabled()) return;
  gtx.Source.Execute(ruvo::op::InvalidateCmd{t});
}

namespace {

material::LabelStyle canvasHint(const Theme& th, const std::string& text) {
  material::LabelStyle l = material::Label(*th.Material, Sp(TextCaption), text);
  l.Color = th.Palette.TextSecondary;
  l.Alignment = ruvo::text::Middle;
  return l;
}

// Centres horizontally and measures up from the bottom edge. On a 400 by 300 canvas at one pixel
// per dp, a 100 by 20 hint starts at (150, 268): (400 - 100) / 2 and 300 - 20 - 12.
Point canvasHintOrigin(const layout::Context& gtx, Point size) {
  const Point max = gtx.Constraints.Max;
  return {(max.X - size.X) / 2, max.Y - size.Y - gtx.Dp(Dp(kHintBottom))};
}

}  // namespace

void drawCanvasHint(const Theme& th, const std::string& text, const layout::Context& gtx) {
  ruvo::op::CallOp call;
  const Point s = recordLabel(gtx, canvasHint(th, text), &call).Size;
  ruvo::op::TransformStack t = ruvo::op::Offset(canvasHintOrigin(gtx, s)).Push(*gtx.Ops);
  call.Add(*gtx.Ops);
  t.Pop();
}

// Goes through the same label and origin helpers as drawCanvasHint, so both agree on the place.
// The recording serves for measuring alone: its call is not added, so nothing is drawn.
ruvo::image::Rectangle canvasHintBounds(const Theme& th, const std::string& text, const layout::Context& gtx) {
  ruvo::op::CallOp call;
  const Point s = recordLabel(gtx, canvasHint(th, text), &call).Size;
  const Point at = canvasHintOrigin(gtx, s);
  return {at, at + s};
}

// Splits the circle into six sectors; in each, one channel ramps by f while the other two stay at
// 0 or 1. For t = 0.25, h is 1.5, so sector 1 with f = 0.5 gives (127, 255, 0). Subtracting the
// floor also wraps negative input: -0.25 acts as 0.75.
Color rainbowColor(double t) {
  const double h = (t - std::floor(t)) * 6;
  const double whole = std::floor(h);
  // The remainder matters for a tiny negative t, whose fractional part rounds to 1.0: h is then 6,
  // which must land in sector 0 as red.
  const int k = static_cast<int>(whole) % 6;
  const double f = h - whole;
  double r = 0, g = 0, b = 0;
  switch (k) {
    case 0:
      r = 1, g = f, b = 0;
      break;
    case 1:
      r = 1 - f, g = 1, b = 0;
      break;
    case 2:
      r = 0, g = 1, b = f;
      break;
    case 3:
      r = 0, g = 1 - f, b = 1;
      break;
    case 4:
      r = f, g = 0, b = 1;
      break;
    default:
      r = 1, g = 0, b = 1 - f;
      break;
  }
  auto byte = [](double v) { return static_cast<uint8_t>(v * 255); };
  return {byte(r), byte(g), byte(b), 255};
}

// The result can be longer than the input, since some letters map to several: "ß" becomes "SS".
std::string upperText(const std::string& s) {
  ruvo::text::InitICU();
  std::string out;
  icu::UnicodeString::fromUTF8(s).toUpper().toUTF8String(out);
  return out;
}

ruvo::op::Ops& recordedOps::begin() {
  // A frame that replayed the old recording may still hold it.
  if (!ops || ops.use_count() > 1) {
    ops = std::make_shared<ruvo::op::Ops>();
  } else {
    ops->Reset();
  }
  // Stays false until end(), so a recording that was begun but not completed does not count as
  // usable.
  valid = false;
  macro_ = ruvo::op::Record(*ops);
  return *ops;
}

// Must follow begin(), whose macro it closes. The flag is set last, once the call can be replayed.
void recordedOps::end() {
  call = macro_.Stop().Owned(ops);
  valid = true;
}

// ---- instrument ----

layout::Dimensions instrument::Layout(const layout::Context& gtx) const {
  layout::Context g = gtx;
  // Minimum and maximum are both pinned to the card's width, so the column is that wide whatever
  // its children would like.
  g.Constraints.Min.X = g.Constraints.Max.X = Size.X;
  const layout::Flex col{.Axis = layout::Vertical};
  return col.Layout(
      g, layout::Rigid([&](layout::Context c) {
        // The title stays whole on one line even where the instrument is
        // narrower (it may reach into the gap beside it): a second line
        // would push this body below its neighbours'.
        c.Constraints.Min.X = 0;
        c.Constraints.Max.X = std::max(c.Constraints.Max.X, 1 << 20);
        layout::Dimensions d =
            SectionLabelStyle{Theme, upperText(Label), Theme->Palette.TextSecondary}.Layout(c);
        // Reports no more than the card's width even when the text is drawn wider, so a long title
        // does not push the next card aside.
        d.Size.X = std::min(d.Size.X, Size.X);
        return d;
      }),
      layout::Rigid([&](layout::Context c) { return spacer(c, c.Dp(Dp(kTitleGap))); }),
      layout::Rigid([&](layout::Context c) {
        // The reported size is Size whether or not there is a body, and whatever the body draws,
        // so the readings below keep their place.
        if (Body) Body(c);
        return layout::Dimensions{Size, 0};
      }),
      layout::Rigid([&](layout::Context c) { return spacer(c, c.Dp(Dp(kBodyGap))); }),
      layout::Rigid([&](layout::Context c) { return layoutReadout(c); }));
}

// The Clear button belongs to row 0, so a card without readings shows no button even when Clear is
// set.
layout::Dimensions instrument::layoutReadout(const layout::Context& gtx) const {
  const layout::Flex col{.Axis = layout::Vertical};
  return col.Layout(gtx, Readings.size(), [&](layout::Context c, size_t i) {
    return layoutReadingRow(c, Readings[i], i == 0 && Clear != nullptr);
  });
}

layout::Dimensions instrument::layoutReadingRow(const layout::Context& gtx,
                                                const std::vector<chartReading>& row, bool withClear) const {
  layout::Context g = gtx;
  g.Constraints.Min.X = g.Constraints.Max.X;
  // Readings with gaps between, then the filler and the button.
  const size_t readings = row.empty() ? 0 : row.size() * 2 - 1;
  // Even indices are readings and odd ones gaps, followed by the filler and the button. Three
  // readings take indices 0 to 4, the filler 5 and the button 6, which makes 7 children. The empty
  // row is handled apart because 0 * 2 - 1 would wrap around in size_t.
  const size_t count = readings + (withClear ? 2 : 0);
  const layout::Flex r{.Axis = layout::Horizontal, .Alignment = layout::Middle};
  return r.Layout(
      g, count,
      [&](size_t i) -> std::optional<float> {
        // The filler is the one weighted child: it takes the width left over and so pushes the
        // button to the right end.
        if (withClear && i == readings) return 1.0f;
        return std::nullopt;
      },
      [&](layout::Context c, size_t i) {
        if (i < readings) {
          if (i % 2 == 1) return hSpacer(c, c.Dp(Dp(SpaceS)));
          return layoutReading(c, row[i / 2]);
        }
        if (i == readings) return fillSpacer(c);
        material::ButtonStyle b = Theme->GhostButton(Clear, "Clear");
        // Without vertical padding the button adds as little as possible to the height of the
        // first row.
        b.Inset.Top = b.Inset.Bottom = Dp(0);
        b.Inset.Left = b.Inset.Right = Dp(SpaceM);
        c.Constraints.Min.X = 0;
        return b.Layout(c);
      });
}

layout::Dimensions instrument::layoutReading(const layout::Context& gtx, const chartReading& r) const {
  const Palette& p = Theme->Palette;
  auto value = [&](layout::Context c) {
    material::LabelStyle l = material::Label(*Theme->Material, Sp(chartStatValueSize), r.value);
    l.Color = p.TextPrimary;
    l.Font.Weight = ruvo::font::SemiBold;
    return l.Layout(c);
  };
  // An unnamed reading is the value alone. Otherwise name and value share a baseline, because they
  // are set in different text sizes.
  if (r.label.empty()) return value(gtx);
  const layout::Flex row{.Axis = layout::Horizontal, .Alignment = layout::Baseline};
  return row.Layout(
      gtx, layout::Rigid([&](layout::Context c) {
        material::LabelStyle l = material::Label(*Theme->Material, Sp(chartStatNameSize), r.label);
        l.Color = p.TextSecondary;
        return l.Layout(c);
      }),
      layout::Rigid([&](layout::Context c) { return hSpacer(c, c.Dp(Dp(SpaceXS))); }), layout::Rigid(value));
}

// ---- chart ----

instrument chartStyle::instrument() const {
  // The statistics are computed once and serve both the readings and the plot's range. The body
  // holds a copy of the style, but Theme, Cache and Clear in it are plain pointers, so what they
  // point to must outlive the card.
  const chartStatsResult st = chartStats(Series.n, Series.valueFn);
  const auto readings = chartReadings(Series.n, st.minVal, st.avg, st.maxVal);
  ui::instrument in;
  in.Theme = Theme;
  in.Label = Series.label;
  in.Size = Size;
  // The style is copied into the body: the card outlives this call.
  in.Body = [self = *this, st](const layout::Context& gtx) { self.layoutPlot(gtx, st.minVal, st.maxVal); };
  in.Readings = {{readings.begin(), readings.end()}};
  in.Clear = Clear;
  return in;
}

void chartStyle::drawFrame(ruvo::op::Ops& o, int w, int h) const {
  const Palette& p = Theme->Palette;
  clip::Path frame;
  frame.Begin(o);
  roundRect(frame, 0, 0, static_cast<float>(w), static_cast<float>(h), kPlotRadius);
  strokePath(o, frame.End(), kFrameWidth, p.Separator);
  clip::Path grid;
  grid.Begin(o);
  // Each MoveTo starts a separate line, so the whole grid is a single path with a single stroke.
  for (double f : chartGridFracs) {
    const auto y = static_cast<float>(chartGridY(f, h));
    grid.MoveTo({0, y});
    grid.LineTo({static_cast<float>(w), y});
  }
  strokePath(o, grid.End(), kGridWidth, p.Separator);
}

void chartStyle::drawLabels(const layout::Context& gtx, double lo, double hi, int h) const {
  for (const chartAxisLabel& l : chartAxisLabels(lo, hi, h)) drawAxisLabel(gtx, l.text, {l.x, l.y});
}

// Needs at least one point, because x is measured from the time of point 0. At 40 pixels per
// second, a point 2 seconds after the first gets x = 80. The current time plays no part, which is
// why the recording stays usable while the chart scrolls.
void chartStyle::drawLine(ruvo::op::Ops& o, double lo, double hi, int h) const {
  const base::WallTime t0 = Series.timeFn(0);
  clip::Path line;
  line.Begin(o);
  for (int i = 0; i < Series.n; i++) {
    const auto x = static_cast<float>(chartSeconds(Series.timeFn(i) - t0) * PxPerSec);
    const auto y = static_cast<float>(chartPointY(Series.valueFn(i), lo, hi, h));
    if (i == 0) {
      line.MoveTo({x, y});
    } else {
      line.LineTo({x, y});
    }
  }
  strokePath(o, line.End(), kLineWidth, Theme->Palette.Primary);
}

// Paints back to front: frame and grid, then the line, then the labels, so the line never covers
// the axis text. Without a cache the same steps draw straight into the frame's list.
void chartStyle::layoutPlot(const layout::Context& gtx, double minVal, double maxVal) const {
  const int w = Size.X, h = Size.Y;
  const chartRangeResult r = chartRange(minVal, maxVal);
  ruvo::op::Ops& o = *gtx.Ops;
  const Palette& p = Theme->Palette;

  // Frame, grid and labels: recorded once per range, size and look.
  const chartCache::frameKey fk{Size,
                                r.lo,
                                r.hi,
                                p.Separator,
                                p.BgLight,
                                p.TextSecondary,
                                gtx.Metric.PxPerSp,
                                Theme->Material->Shaper.get()};
  // The labels are recorded along with the frame, so the frame's flag and key stand for both. The
  // key has to hold whatever either drawing depends on; a new input to drawFrame or drawLabels
  // that is left out of it would show stale output.
  if (Cache != nullptr && (!Cache->frame.valid || !(Cache->fkey == fk))) {
    drawFrame(Cache->frame.begin(), w, h);
    Cache->frame.end();
    layout::Context lg = gtx;
    // The labels go into their own list rather than the current frame's. The source is disabled
    // because this is a drawing for later replay, not a live part of the window.
    lg.Ops = &Cache->labels.begin();
    lg.Source = gtx.Source.Disabled();
    drawLabels(lg, r.lo, r.hi, h);
    Cache->labels.end();
    Cache->fkey = fk;
    Cache->frameBuilds++;
  }

  if (Cache == nullptr) {
    drawFrame(o, w, h);
  } else {
    Cache->frame.add(o);
  }

  // One point makes no line, and an empty series must not be asked for its first time.
  if (Series.n >= 2) {
    // Points older than the plot's span end up at negative x, and the clip keeps them from being
    // painted left of the frame.
    clip::Stack c = clip::Rect{{0, 0}, {w, h}}.Push(o);
    // The line is shifted so that a point taken at Now sits on the right edge. With w = 300, 40
    // pixels per second and a first point 5 seconds old, dx is 300 - 200 = 100. A point 3 seconds
    // after the first is recorded at x = 120 and appears at 220, which is 2 seconds left of the
    // edge.
    const base::WallTime t0 = Series.timeFn(0);
    // The first point's x in the plot at this frame's time.
    const auto dx = static_cast<float>(w - chartSeconds(Now - t0) * PxPerSec);
    ruvo::op::TransformStack t = ruvo::op::Affine(ruvo::f32::AffineId().Offset({dx, 0})).Push(o);
    if (Cache == nullptr) {
      drawLine(o, r.lo, r.hi, h);
    } else {
      // Average times count gives the sum of the values, which lets the key notice changed values
      // when the count, end times and range are the same. The plot's width is not in the key,
      // since it affects dx but not the recorded line.
      const chartStatsResult st = chartStats(Series.n, Series.valueFn);
      const chartCache::lineKey lk{
          Series.n, t0, Series.timeFn(Series.n - 1), r.lo, r.hi, st.avg * Series.n, h, PxPerSec, p.Primary};
      if (!Cache->line.valid || !(Cache->lkey == lk)) {
        drawLine(Cache->line.begin(), r.lo, r.hi, h);
        Cache->line.end();
        Cache->lkey = lk;
        Cache->lineBuilds++;
      }
      Cache->line.add(o);
    }
    // Popped in the reverse order of the pushes, so the labels are neither shifted nor clipped
    // with the line.
    t.Pop();
    c.Pop();
  }

  if (Cache == nullptr) {
    drawLabels(gtx, r.lo, r.hi, h);
  } else {
    Cache->labels.add(o);
  }
}

// The x of `at` is the text's left edge and the y its vertical middle. A 30 by 10 label at (4, 50)
// is drawn from (4, 45), with its backing from x = 2 to 36. The backing is painted first and hides
// the grid and line behind the text.
void chartStyle::drawAxisLabel(const layout::Context& gtx, const std::string& text, Point at) const {
  const Palette& p = Theme->Palette;
  material::LabelStyle l = material::Label(*Theme->Material, Sp(chartAxisSize), text);
  l.Color = p.TextSecondary;
  ruvo::op::CallOp call;
  const Point s = recordLabel(gtx, l, &call).Size;
  ruvo::op::Ops& o = *gtx.Ops;
  ruvo::op::TransformStack t = ruvo::op::Offset({at.X, at.Y - s.Y / 2}).Push(o);
  paint::FillShape(
      o, p.BgLight,
      clip::UniformRRect({{-kAxisLabelPad, 0}, {s.X + kAxisLabelPad, s.Y}}, kAxisLabelRadius).Op(o));
  call.Add(o);
  t.Pop();
}

// Captures the frame's time, so the item is meant for the frame it was made in; the cache must
// still exist when build runs. Width 0 makes the item flexible, and Clear is left null for the
// band to fill in.
bandItem chartItem(const Theme* th, chartSeries series, const layout::Context& gtx, chartCache* cache) {
  const bool moving = series.n >= 2;
  const double pps = gtx.Dp(Dp(graphPxPerSec));
  return {0,
          [th, series = std::move(series), now = gtx.Now, pps, cache](Point size) {
            return chartStyle{th, series, now, pps, size, nullptr, cache}.instrument();
          },
          moving};
}

// ---- band ----

layout::Dimensions chartBandStyle::Layout(const layout::Context& gtx) const {
  layout::Context g = gtx;
  g.Constraints.Min.X = g.Constraints.Max.X;
  const int margin = g.Dp(Dp(graphMargin));
  const int bodyH = g.Dp(Dp(ItemHeight == 0 ? static_cast<float>(graphHeight) : ItemHeight));

  // Only while a line scrolls: a still band needs no frames of its own.
  bool moving = false;
  for (const auto& row : Rows)
    for (const bandItem& it : row) moving = moving || it.moving;
  if (moving) scheduleAnimation(g);

  // A lone card takes the Clear button into its first row of readings; any other arrangement gets
  // one button below the rows.
  const bool single = Rows.size() == 1 && Rows[0].size() == 1;

  auto layoutRow = [&](layout::Context c, const std::vector<bandItem>& row) {
    std::vector<int> want;
    want.reserve(row.size());
    for (const bandItem& it : row) want.push_back(it.width);
    // The widths are settled for the whole row before any card is built, as a card needs its final
    // size when its body is laid out.
    const std::vector<int> widths = bandItemWidths(want, c.Constraints.Max.X, margin);
    const layout::Flex r{.Axis = layout::Horizontal};
    const size_t count = row.empty() ? 0 : row.size() * 2 - 1;
    return r.Layout(c, count, [&](layout::Context ic, size_t i) {
      if (i % 2 == 1) return hSpacer(ic, margin);
      const size_t j = i / 2;
      ui::instrument in = row[j].build({widths[j], bodyH});
      if (single) in.Clear = Clear;
      return in.Layout(ic);
    });
  };

  auto panel = [&](layout::Context c) {
    // Header and its gap, rows with gaps between, the band's Clear.
    const size_t head = Header ? 2 : 0;
    const size_t rows = Rows.empty() ? 0 : Rows.size() * 2 - 1;
    // A header and two rows give 2 + 3 + 1 = 6 children: header, gap, row, gap, row, Clear. No gap
    // is added before the button.
    const size_t count = head + rows + (single ? 0 : 1);
    const layout::Flex col{.Axis = layout::Vertical};
    return col.Layout(c, count, [&](layout::Context ic, size_t i) {
      if (i < head) return i == 0 ? Header(ic) : spacer(ic, margin);
      // From here i counts from the first row; rows sit at even indices and gaps at odd ones.
      i -= head;
      if (i < rows) return i % 2 == 1 ? spacer(ic, margin) : layoutRow(ic, Rows[i / 2]);
      material::ButtonStyle b = Theme->GhostButton(Clear, "Clear");
      // No left padding, so the button's text lines up with the left edge of the cards.
      b.Inset.Left = Dp(0);
      b.Inset.Right = Dp(SpaceM);
      ic.Constraints.Min.X = 0;
      return b.Layout(ic);
    });
  };

  // The inset applies to the panel alone, so the separator below it runs across the full width.
  return LayoutBg(g, Theme->Palette.BgLight, [&](layout::Context c) {
    const layout::Flex col{.Axis = layout::Vertical};
    return col.Layout(
        c, layout::Rigid([&](layout::Context ic) {
          return layout::UniformInset(Dp(static_cast<float>(graphMargin))).Layout(ic, panel);
        }),
        layout::Rigid([&](layout::Context ic) { return Separator(ic, Theme->Palette.SeparatorDark); }));
  });
}

}  // namespace kavrin::ui
