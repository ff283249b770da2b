#include "ruvo/widget/label.h"

#include <gtest/gtest.h>

#include "ruvo/widget/testutil_test.h"

namespace ruvo::widget {
namespace {

using testing::builtinShaper;
using testing::context;

TEST(Label, Truncation) {
  auto sh = builtinShaper();
  op::Ops o;
  Label l;
  l.MaxLines = 1;
  auto [dims, info] = l.LayoutDetailed(context(o, {60, 1000}), *sh, {}, unit::Sp(16), "aaaa bbbb cccc", {});
  EXPECT_GT(info.Truncated, 0);
  EXPECT_LE(dims.Size.X, 60);
  l.MaxLines = 0;
  auto [dims2, info2] = l.LayoutDetailed(context(o, {60, 1000}), *sh, {}, unit::Sp(16), "aaaa bbbb cccc", {});
  EXPECT_EQ(info2.Truncated, 0);
  EXPECT_GT(dims2.Size.Y, dims.Size.Y);
}

TEST(Label, Sizes) {
  auto sh = builtinShaper();
  op::Ops o;
  Label l;
  // A minimum wider than the text wins.
  auto d = l.Layout(context(o, {1000, 1000}, {200, 0}), *sh, {}, unit::Sp(16), "ab", {});
  EXPECT_EQ(d.Size.X, 200);
  auto small = l.Layout(context(o, {1000, 1000}), *sh, {}, unit::Sp(16), "ab", {});
  EXPECT_GT(small.Size.X, 0);
  EXPECT_LT(small.Size.X, 40);
  EXPECT_GT(small.Baseline, 0);
  EXPECT_LT(small.Baseline, small.Size.Y);
  // Ten sp at twice the pixels per sp lays out like twenty sp.
  auto gtx = context(o, {1000, 1000});
  gtx.Metric.PxPerSp = 2;
  auto twice = l.Layout(gtx, *sh, {}, unit::Sp(10), "ab", {});
  auto twenty = l.Layout(context(o, {1000, 1000}), *sh, {}, unit::Sp(20), "ab", {});
  EXPECT_EQ(twice, twenty);
  // Empty text still has a line's height.
  auto empty = l.Layout(context(o, {1000, 1000}), *sh, {}, unit::Sp(16), "", {});
  EXPECT_EQ(empty.Size.Y, small.Size.Y);
}

}  // namespace
}  // namespace ruvo::widget

#include "ruvo/op/paint/paint.h"
#include "ruvo/widget/opsview_testing.h"

namespace ruvo::widget {
namespace {

// The glyphs are painted with the material, inside the label's box grown by
// the ink's overhang, and only the lines within the constraints.
TEST(Label, PaintsVisibleLines) {
  auto sh = builtinShaper();
  const image::NRGBA ink{1, 2, 3, 255};
  auto paintsFor = [&](image::Point max) {
    op::Ops o;
    auto m = op::Record(o);
    op::paint::ColorOp{ink}.Add(o);
    const op::CallOp material = m.Stop();
    Label l;
    auto d = l.Layout(context(o, max), *sh, {}, unit::Sp(16), "one\ntwo\nthree\nfour", material);
    auto v = testing::view(o);
    for (const auto& p : v.paints) {
      EXPECT_EQ(p.color, ink);
      EXPECT_LE(p.clip.Max.Y, max.Y + 8);
    }
    return std::pair{v.paints.size(), d};
  };
  auto [all, dAll] = paintsFor({300, 300});
  auto [two, dTwo] = paintsFor({300, 30});
  EXPECT_EQ(all, 4u);  // a batch per line
  EXPECT_LT(two, all);
  EXPECT_EQ(dTwo.Size.Y, 30);
  EXPECT_GT(dAll.Size.Y, 60);
}

}  // namespace
}  // namespace ruvo::widget
