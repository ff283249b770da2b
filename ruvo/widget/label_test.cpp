#include "ruvo/widget/label.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string_view>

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

// The width of `txt` on one line at `ppem` (26.6), from the shaper: the sum
// of its glyphs' advances, unrounded.
text::Int26_6 lineWidth(text::Shaper& sh, text::Int26_6 ppem, std::string_view txt) {
  text::Parameters p;
  p.PxPerEm = ppem;
  p.MaxWidth = 100000;
  sh.LayoutString(txt, p);
  text::Int26_6 w = 0;
  while (auto g = sh.NextGlyph()) w = std::max(w, g->X + g->Advance);
  return w;
}

// At every scale a label's text is as wide as its size scaled says: a line
// that fits its room exactly, or with less than a pixel to spare, stays one
// line, and the label is never wider than its room. The text size was
// rounded to whole pixels, 15 sp at 1.5x to 23 px instead of 22.5, and the
// line wrapped its last word in the room it had at 22.5 px.
TEST(Label, ScaledTextFitsTheRoomItsScaledWidthNeeds) {
  auto sh = builtinShaper();
  op::Ops o;
  Label l;
  const std::string_view txt = "Scan this QR code with the kavrin app";
  for (float scale : {1.0f, 1.25f, 1.5f, 1.75f, 2.0f}) {
    SCOPED_TRACE(::testing::Message() << "scale " << scale);
    const auto ppem = static_cast<text::Int26_6>(std::lround(15.0 * scale * 64));
    const text::Int26_6 w = lineWidth(*sh, ppem, txt);
    const int room = (w + 63) / 64;
    auto at = [&](int maxWidth) {
      auto gtx = context(o, {maxWidth, 1000});
      gtx.Metric.PxPerSp = scale;
      return l.Layout(gtx, *sh, {}, unit::Sp(15), txt, {});
    };
    const layout::Dimensions free = at(100000);
    EXPECT_EQ(free.Size.X, room);
    const layout::Dimensions fitted = at(room);
    EXPECT_EQ(fitted.Size.Y, free.Size.Y)
        << "the line wrapped in " << room << " px for " << w / 64.0 << " px";
    EXPECT_LE(fitted.Size.X, room);
    // A pixel less and the last word goes to a second line.
    EXPECT_GT(at(room - 1).Size.Y, free.Size.Y);
    for (int maxWidth : {room - 1, room * 3 / 4, room / 2, room / 4}) {
      EXPECT_LE(at(maxWidth).Size.X, maxWidth) << maxWidth;
    }
  }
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
