#include "server/internal/ui/testing/samples.h"

#include <gtest/gtest.h>

#include <vector>

#include "server/internal/ui/testing/pencil_model.h"

namespace kavrin::ui {
namespace {

const base::WallTime T0 = base::WallTime(std::chrono::seconds(1'800'000'000));

TEST(GraphBuffer, DueEveryIntervalAndAtOnceAfterClear) {
  graphBuffer<graphSample> b;
  EXPECT_TRUE(b.due(T0));
  b.add(T0, {T0, 1});
  EXPECT_FALSE(b.due(T0 + 499ms));
  EXPECT_TRUE(b.due(T0 + 500ms));
  b.add(T0 + 600ms, {T0 + 600ms, 2});
  EXPECT_FALSE(b.due(T0 + 700ms));
  b.clear();
  // A point added a moment ago does not hold back the first one after clear.
  EXPECT_TRUE(b.due(T0 + 700ms));
  EXPECT_TRUE(b.samples.empty());
  EXPECT_EQ(b.last, base::WallTime{});
}

TEST(GraphBuffer, PruneDropsPointsAsOldAsTheSpan) {
  graphBuffer<pencilGraphSample> b;
  const base::Duration span = 10s;
  b.add(T0, {T0, 1});              // exactly as old as the span at T0+10s
  b.add(T0 + 1ns, {T0 + 1ns, 2});  // a nanosecond younger
  b.add(T0 + 5s, {T0 + 5s, 3});
  b.prune(T0 + span, span);
  ASSERT_EQ(b.samples.size(), 2u);
  EXPECT_EQ(b.samples[0].ups, 2);
  EXPECT_EQ(b.samples[1].ups, 3);
  b.prune(T0 + 20s, span);
  EXPECT_TRUE(b.samples.empty());
}

TEST(ChartRange, Table) {
  struct Case {
    double minVal, maxVal, lo, hi;
  } cases[] = {
      {0, 0, 0, 1},             // empty series: stats are all 0
      {3, 3, 2.5, 3.5},         // one point
      {10, 20, 9, 21},          // padded by a tenth on each side
      {0, 100, 0, 110},         // the pad would go below 0
      {-5, 5, -6, 6},           // a negative series keeps its pad
      {0.2, 0.4, 0, 1},         // flat, non-negative, below 0.5: shifted to start at 0
      {-0.4, -0.2, -0.8, 0.2},  // flat and negative: centred
      {4, 4.5, 3.75, 4.75},
  };
  for (const auto& c : cases) {
    const auto r = chartRange(c.minVal, c.maxVal);
    EXPECT_DOUBLE_EQ(r.lo, c.lo) << c.minVal << ".." << c.maxVal;
    EXPECT_DOUBLE_EQ(r.hi, c.hi) << c.minVal << ".." << c.maxVal;
  }
}

TEST(ChartStats, EmptySinglePointAndSeries) {
  std::vector<double> vals;
  auto fn = [&](int i) { return vals[static_cast<size_t>(i)]; };
  auto s = chartStats(0, fn);
  EXPECT_EQ(s.minVal, 0);
  EXPECT_EQ(s.maxVal, 0);
  EXPECT_EQ(s.avg, 0);
  auto r = chartReadings(0, s.minVal, s.avg, s.maxVal);
  EXPECT_EQ(r[0], (chartReading{"Min", "—"}));
  EXPECT_EQ(r[1], (chartReading{"Avg", "—"}));
  EXPECT_EQ(r[2], (chartReading{"Max", "—"}));

  vals = {3};
  s = chartStats(1, fn);
  r = chartReadings(1, s.minVal, s.avg, s.maxVal);
  for (const auto& x : r) EXPECT_EQ(x.value, "3.0");

  vals = {12, 7, 20, 9};
  s = chartStats(4, fn);
  EXPECT_EQ(s.minVal, 7);
  EXPECT_EQ(s.maxVal, 20);
  EXPECT_EQ(s.avg, 12);
  r = chartReadings(4, s.minVal, s.avg, s.maxVal);
  EXPECT_EQ(r[0].label, "Min");
  EXPECT_EQ(r[1].label, "Avg");
  EXPECT_EQ(r[2].label, "Max");
  EXPECT_EQ(r[0].value, "7.0");
  EXPECT_EQ(r[1].value, "12.0");
  EXPECT_EQ(r[2].value, "20.0");
}

TEST(ChartFormat, FollowsPrintfRounding) {
  struct Case {
    double v;
    const char* one;
    const char* zero;
  } cases[] = {
      {0.25, "0.2", "0"},                                  // exact binary tie: to even
      {0.75, "0.8", "1"},                                  // exact tie: to even
      {0.35, "0.3", "0"},                                  // 0.35 is a little below in binary
      {2.5, "2.5", "2"},                                   // %.0f tie to even
      {3.5, "3.5", "4"},           {-0.04, "-0.0", "-0"},  // the sign stays, as printf writes it
      {1234.56, "1234.6", "1235"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatFixed1(c.v), c.one) << c.v;
    EXPECT_EQ(formatFixed0(c.v), c.zero) << c.v;
  }
}

TEST(ChartAxisLabels, EmptySeriesShowsQuartersOfZeroToOne) {
  const auto r = chartRange(0, 0);
  const auto labels = chartAxisLabels(r.lo, r.hi, 60);
  // Grid values 0.25, 0.5, 0.75 at y = 45, 30, 15 (truncated), x = 4.
  EXPECT_EQ(labels[0], (chartAxisLabel{"0.2", 4, 45}));
  EXPECT_EQ(labels[1], (chartAxisLabel{"0.5", 4, 30}));
  EXPECT_EQ(labels[2], (chartAxisLabel{"0.8", 4, 15}));
}

TEST(ChartAxisLabels, RangeOfTenToTwentyAndOddHeight) {
  const auto r = chartRange(10, 20);  // 9..21
  const auto labels = chartAxisLabels(r.lo, r.hi, 75);
  EXPECT_EQ(labels[0], (chartAxisLabel{"12.0", 4, 56}));  // 56.25
  EXPECT_EQ(labels[1], (chartAxisLabel{"15.0", 4, 37}));  // 37.5
  EXPECT_EQ(labels[2], (chartAxisLabel{"18.0", 4, 18}));  // 18.75
}

TEST(ChartPoints, AgeMovesLeftAndValueRangeMapsUp) {
  const base::WallTime now = T0 + 10s;
  EXPECT_DOUBLE_EQ(chartPointX(now, now, 20, 400), 400);
  EXPECT_DOUBLE_EQ(chartPointX(now, now - 2500ms, 20, 400), 350);
  EXPECT_DOUBLE_EQ(chartPointX(now, now - 30s, 20, 400), -200);  // clipped by the plot
  EXPECT_DOUBLE_EQ(chartPointY(9, 9, 21, 60), 60);
  EXPECT_DOUBLE_EQ(chartPointY(21, 9, 21, 60), 0);
  EXPECT_DOUBLE_EQ(chartPointY(15, 9, 21, 60), 30);
}

TEST(ChartTimeAxis, WidthAndVisibleDuration) {
  // 780 dp window at scale 1: one column of 764 px shows 38.2 s.
  EXPECT_EQ(chartWidth(1, 780, 8), 764);
  EXPECT_EQ(chartVisibleDuration(1, 780, 8, 20), 38200ms);
  // At scale 2 the same window gives the same span.
  EXPECT_EQ(chartWidth(1, 1560, 16), 1528);
  EXPECT_EQ(chartVisibleDuration(1, 1560, 16, 40), 38200ms);
  // Columns share the width, integer division.
  EXPECT_EQ(chartWidth(3, 780, 8), 249);
  EXPECT_EQ(chartWidth(0, 780, 8), 764);
  EXPECT_EQ(chartWidth(-2, 780, 8), 764);
  // Narrower than the two margins: one pixel, and a short span.
  EXPECT_EQ(chartWidth(1, 10, 8), 1);
  EXPECT_EQ(chartVisibleDuration(1, 10, 8, 20), 50ms);
  // A zero pixel rate counts as one pixel a second.
  EXPECT_EQ(chartVisibleDuration(1, 12, 1, 0), 10s);
}

TEST(BandItemWidths, Table) {
  struct Case {
    std::vector<int> items;
    int row, gap;
    std::vector<int> want;
  } cases[] = {
      {{0, 76, 104, 104}, 744, 8, {436, 76, 104, 104}},
      {{0}, 744, 8, {744}},
      {{0, 0}, 745, 8, {368, 368}},
      {{0, -1, 0}, 100, 8, {28, 28, 28}},
      {{500, 400, 0}, 744, 8, {500, 400, 1}},  // fixed widths never shrink; flexible at least 1
      {{300, 300}, 100, 8, {300, 300}},
      {{}, 100, 8, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(bandItemWidths(c.items, c.row, c.gap), c.want);
}

TEST(ChartSeries, ReadsTheOwnersSamplesInOrder) {
  graphBuffer<graphSample> b;
  b.add(T0, {T0, 5});
  b.add(T0 + 1s, {T0 + 1s, 7});
  const chartSeries s = seriesOf("Updates/s", b.samples, [](const graphSample& x) { return x.ups; });
  ASSERT_EQ(s.n, 2);
  EXPECT_EQ(s.timeFn(1), T0 + 1s);
  EXPECT_EQ(s.valueFn(0), 5);
  EXPECT_EQ(chartStats(s.n, s.valueFn).avg, 6);
}

}  // namespace
}  // namespace kavrin::ui
