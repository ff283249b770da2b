// Laying out a scrolling list of labels per frame, against shaping the same
// visible text alone. The list lays out only the rows in view (and one
// beyond each edge), so 100 and 10,000 rows cost the same; the ratio says
// what the list, the labels and the op recording add to the shaping.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "ruvo/font/basefont/basefont.h"
#include "ruvo/layout/layout.h"
#include "ruvo/op/op.h"
#include "ruvo/op/paint/paint.h"
#include "ruvo/text/text.h"
#include "ruvo/widget/label.h"

namespace {

using namespace ruvo;

constexpr int kRows = 10'000;
constexpr image::Point kView{800, 600};
constexpr unit::Sp kTextSize{16};

const std::vector<std::string>& rows() {
  static const std::vector<std::string> r = [] {
    std::vector<std::string> v;
    for (int i = 0; i < kRows; i++)
      v.push_back("Row " + std::to_string(i) + ": a device paired over the network");
    return v;
  }();
  return r;
}

std::unique_ptr<text::Shaper> shaper() {
  return text::NewShaper({text::WithCollection(font::basefont::Collection()), text::NoSystemFonts()});
}

// One list on screen with its shaper and op list, as a window keeps them.
struct Screen {
  std::unique_ptr<text::Shaper> sh = shaper();
  op::Ops ops;
  layout::List list;
  int visible = 0;

  Screen() { list.Axis = layout::Vertical; }

  void frame(int n) {
    ops.Reset();
    layout::Context gtx;
    gtx.Constraints = {{}, kView};
    gtx.Metric = {1, 1};
    gtx.Ops = &ops;
    op::MacroOp m = op::Record(ops);
    op::paint::ColorOp{{0, 0, 0, 255}}.Add(ops);
    const op::CallOp black = m.Stop();
    visible = 0;
    list.Layout(gtx, n, [&](layout::Context g, int i) {
      visible++;
      return widget::Label{}.Layout(g, *sh, {}, kTextSize, rows()[static_cast<size_t>(i)], black);
    });
  }
};

// What the rows laid out cost to shape on their own.
int64_t shapeRows(text::Shaper& sh, int first, int count) {
  text::Parameters p;
  p.PxPerEm = 16 * 64;
  p.MaxWidth = kView.X;
  int64_t glyphs = 0;
  for (int i = first; i < first + count; i++) {
    sh.LayoutString(rows()[static_cast<size_t>(i)], p);
    while (sh.NextGlyph()) glyphs++;
  }
  return glyphs;
}

void BM_ListOfLabels(benchmark::State& state) {
  Screen s;
  const int n = static_cast<int>(state.range(0));
  s.list.Position.First = n / 2;
  for (auto _ : state) s.frame(n);
  state.counters["rows laid out"] = s.visible;
}
BENCHMARK(BM_ListOfLabels)->Arg(100)->Arg(kRows)->Unit(benchmark::kMicrosecond);

// The list scrolled by a row each frame, so new rows come into view.
void BM_ListOfLabelsScrolling(benchmark::State& state) {
  Screen s;
  int first = 0;
  for (auto _ : state) {
    s.list.Position.First = first;
    s.list.Position.Offset = 0;
    s.frame(kRows);
    first = (first + 1) % (kRows - 100);
  }
}
BENCHMARK(BM_ListOfLabelsScrolling)->Unit(benchmark::kMicrosecond);

void BM_ShapeVisibleRows(benchmark::State& state) {
  Screen s;
  s.list.Position.First = kRows / 2;
  s.frame(kRows);
  const int first = s.list.Position.First - 1, count = s.visible;
  for (auto _ : state) benchmark::DoNotOptimize(shapeRows(*s.sh, first, count));
}
BENCHMARK(BM_ShapeVisibleRows)->Unit(benchmark::kMicrosecond);

// Both in one run, alternating, with their ratio.
void BM_ListOverShaping(benchmark::State& state) {
  Screen s;
  s.list.Position.First = kRows / 2;
  s.frame(kRows);
  const int first = s.list.Position.First - 1, count = s.visible;
  using clock = std::chrono::steady_clock;
  clock::duration listTime{}, shapeTime{};
  for (auto _ : state) {
    const auto t0 = clock::now();
    s.frame(kRows);
    const auto t1 = clock::now();
    benchmark::DoNotOptimize(shapeRows(*s.sh, first, count));
    const auto t2 = clock::now();
    listTime += t1 - t0;
    shapeTime += t2 - t1;
  }
  state.counters["list/shaping"] =
      std::chrono::duration<double>(listTime).count() / std::chrono::duration<double>(shapeTime).count();
}
BENCHMARK(BM_ListOverShaping)->Unit(benchmark::kMicrosecond);

}  // namespace
