/*
 * Arranges widgets in rows or columns, in layers, inside insets or at an aligned spot. Content
 * whose place depends on its size runs inside a macro first, which yields the size, and the
 * recording is replayed at an offset once the place is known. Inset knows its offset beforehand
 * and runs its child directly under it. The shorter Flex and Stack overloads forward to one
 * routine each, which reaches children by index. Baselines are measured upwards from a widget's
 * bottom edge.
 */
#include "ruvo/layout/layout.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

namespace ruvo::layout {
namespace {

// Up to this many children are recorded without allocating.
constexpr size_t kScratchChildren = 32;

// One child's recording and size, kept until it is replayed, and what the
// child list said of it.
struct scratchSpace {
  op::CallOp call;
  Dimensions dims;
  std::optional<float> weight;
  bool expanded = false;
};

// Scratch room for n children: on the stack up to kScratchChildren.
class scratchRoom {
 public:
  explicit scratchRoom(size_t n) {
    // Either array holds all the entries, never a mix: with 33 children the stack array stays
    // unused. An empty heap_ is what sends operator[] to fixed_.
    if (n > fixed_.size()) heap_.resize(n);
  }
  scratchSpace& operator[](size_t i) { return heap_.empty() ? fixed_[i] : heap_[i]; }

 private:
  std::array<scratchSpace, kScratchChildren> fixed_;
  std::vector<scratchSpace> heap_;
};

std::pair<int, int> mainConstraint(Axis a, const Constraints& cs) {
  if (a == Horizontal) return {cs.Min.X, cs.Max.X};
  return {cs.Min.Y, cs.Max.Y};
}

std::pair<int, int> crossConstraint(Axis a, const Constraints& cs) {
  if (a == Horizontal) return {cs.Min.Y, cs.Max.Y};
  return {cs.Min.X, cs.Max.X};
}

Constraints constraints(Axis a, int mainMin, int mainMax, int crossMin, int crossMax) {
  if (a == Horizontal) return {{mainMin, crossMin}, {mainMax, crossMax}};
  return {{crossMin, mainMin}, {crossMax, mainMax}};
}

// Lays `w` out into its own macro.
scratchSpace record(const Context& gtx, const Widget& w) {
  op::MacroOp m = op::Record(*gtx.Ops);
  Dimensions dims = w(gtx);
  return {m.Stop(), dims};
}

// Lays child i out into its own macro, into `into`'s call and size.
void recordIndexed(const Context& gtx, const IndexedWidget& w, size_t i, scratchSpace& into) {
  op::MacroOp m = op::Record(*gtx.Ops);
  into.dims = w(gtx, i);
  into.call = m.Stop();
}

// v rounded down into [lo, hi]; NaN gives lo.
int clampToInt(float v, int lo, int hi) {
  // The negated test is what catches NaN, since comparing with NaN is false. Both bounds come
  // before the cast because converting a float outside int's range is undefined.
  if (!(v >= static_cast<float>(lo))) return lo;
  if (v >= static_cast<float>(hi)) return hi;
  return static_cast<int>(v);
}

void replay(const Context& gtx, const op::CallOp& call, image::Point at) {
  op::TransformStack t = op::Offset(at).Push(*gtx.Ops);
  call.Add(*gtx.Ops);
  t.Pop();
}

}  // namespace

image::Point Constraints::Constrain(image::Point size) const {
  // Max is applied last and wins over a larger Min: width 50 with Min 80 and Max 60 becomes 60.
  size.X = std::min(std::max(size.X, Min.X), Max.X);
  size.Y = std::min(std::max(size.Y, Min.Y), Max.Y);
  return size;
}

Dimensions Flex::Layout(Context gtx, std::span<const FlexChild> children) const {
  return Layout(
      std::move(gtx), children.size(),
      [children](size_t i) {
        return children[i].flex ? std::optional<float>(children[i].weight) : std::nullopt;
      },
      [children](Context c, size_t i) { return children[i].widget(std::move(c)); });
}

Dimensions Flex::Layout(Context gtx, size_t count, IndexedWidget child) const {
  return Layout(
      std::move(gtx), count, [](size_t) { return std::optional<float>(); }, child);
}

Dimensions Flex::Layout(Context gtx, size_t count, FunctionRef<std::optional<float>(size_t)> weight,
                        IndexedWidget child) const {
  // Kept because place overwrites gtx.Constraints for each child, while the spacing and the final
  // size need the original limits.
  const Constraints cs = gtx.Constraints;
  auto [mainMin, mainMax] = mainConstraint(Axis, cs);
  auto [crossMin, crossMax] = crossConstraint(Axis, cs);
  int remaining = mainMax;
  int size = 0;
  float totalWeight = 0;
  scratchRoom scratch(count);

  auto place = [&](size_t i, int lo, int hi) {
    gtx.Constraints = constraints(Axis, lo, hi, crossMin, crossMax);
    recordIndexed(gtx, child, i, scratch[i]);
    int sz = Axis.Convert(scratch[i].dims.Size).X;
    size += sz;
    // A child may report more than it was offered. Stopping at 0 gives later children an empty
    // range instead of a negative one.
    remaining = std::max(remaining - sz, 0);
  };

  // Weights are asked for once; the flexed pass reads them back from here.
  for (size_t i = 0; i < count; i++) {
    // Children without a weight are laid out in this pass, each offered what the earlier ones
    // left. Weighted ones wait until the leftover room is known, so in a mixed list the widgets do
    // not run in index order; the replay below restores it.
    scratch[i].weight = weight(i);
    if (scratch[i].weight) {
      totalWeight += *scratch[i].weight;
      continue;
    }
    place(i, 0, remaining);
  }
  // A WeightSum above the total leaves room unused: with WeightSum 4, a lone child of weight 1
  // gets a quarter.
  float weightSum = WeightSum != 0 ? WeightSum : totalWeight;
  int flexTotal = remaining;
  float fraction = 0;
  for (size_t i = 0; i < count; i++) {
    if (!scratch[i].weight) continue;
    int flexSize = 0;
    if (remaining > 0 && weightSum > 0) {
      float childSize = static_cast<float>(flexTotal) * *scratch[i].weight / weightSum;
      // Weights are the caller's floats: an infinite or NaN share is clamped
      // into the room before it becomes pixels.
      flexSize = clampToInt(childSize + fraction + 0.5f, 0, flexTotal);
      // Carries the rounding error into the next share. Three weights of 1 in 100 pixels ask for
      // 33.33 each: the first gets 33 and carries 0.33, the second gets 34 and carries -0.67, the
      // third gets 33, and the sum is 100. A share that is not finite carries nothing, so it
      // cannot spoil the next one.
      fraction = std::isfinite(childSize) ? childSize - static_cast<float>(flexSize) : 0;
      // Shares are cut from flexTotal, which ignores what flexed children have already used, so
      // the room really left is checked too.
      flexSize = std::min(flexSize, remaining);
    }
    place(i, flexSize, flexSize);
  }

  int maxCross = crossMin;
  int maxBaseline = 0;
  for (size_t i = 0; i < count; i++) {
    const Dimensions& d = scratch[i].dims;
    maxCross = std::max(maxCross, Axis.Convert(d.Size).Y);
    // Size.Y - Baseline is the distance from a child's top edge down to its baseline.
    maxBaseline = std::max(maxBaseline, d.Size.Y - d.Baseline);
  }

  const int n = static_cast<int>(count);
  // Only a shortfall against the minimum is spread out; room between the minimum and the maximum
  // is not claimed.
  const int space = size < mainMin ? mainMin - size : 0;
  int mainPos = 0;
  // Lead, gaps and tail come from three switches that must agree. For three children and 60 spare
  // pixels, SpaceAround gives 10, 20, 20, 10, SpaceEvenly gives 15 four times, and SpaceBetween
  // gives two gaps of 30.
  switch (Spacing) {
    case SpaceStart:
      mainPos += space;
      break;
    case SpaceSides:
      mainPos += space / 2;
      break;
    case SpaceAround:
      if (n > 0) mainPos += space / (n * 2);
      break;
    case SpaceEvenly:
      mainPos += space / (n + 1);
      break;
    case SpaceEnd:
    case SpaceBetween:
      break;
  }
  for (size_t i = 0; i < count; i++) {
    const Dimensions& d = scratch[i].dims;
    int crossSize = Axis.Convert(d.Size).Y;
    int cross = 0;
    switch (Alignment) {
      case End:
        cross = maxCross - crossSize;
        break;
      case Middle:
        cross = (maxCross - crossSize) / 2;
        break;
      case Baseline:
        // Moves a child down until its baseline meets the lowest one: top-to-baseline distances of
        // 20 and 14 give offsets 0 and 6. In a column the cross axis is X, so children stay at the
        // start.
        if (Axis == Horizontal) cross = maxBaseline - (d.Size.Y - d.Baseline);
        break;
      case Start:
        break;
    }
    replay(gtx, scratch[i].call, Axis.Convert({mainPos, cross}));
    mainPos += Axis.Convert(d.Size).X;
    // Passing this test means n is at least 2, so the division by n - 1 below cannot be by zero.
    if (static_cast<int>(i) < n - 1) {
      switch (Spacing) {
        case SpaceAround:
          mainPos += space / n;
          break;
        case SpaceBetween:
          mainPos += space / (n - 1);
          break;
        case SpaceEvenly:
          mainPos += space / (n + 1);
          break;
        default:
          break;
      }
    }
  }
  switch (Spacing) {
    case SpaceEnd:
      mainPos += space;
      break;
    case SpaceSides:
      mainPos += space / 2;
      break;
    case SpaceAround:
      if (n > 0) mainPos += space / (n * 2);
      break;
    case SpaceEvenly:
      mainPos += space / (n + 1);
      break;
    default:
      break;
  }
  image::Point sz = cs.Constrain(Axis.Convert({mainPos, maxCross}));
  return {sz, sz.Y - maxBaseline};
}

Dimensions Inset::Layout(Context gtx, Widget w) const {
  int top = gtx.Dp(Top), right = gtx.Dp(Right), bottom = gtx.Dp(Bottom), left = gtx.Dp(Left);
  Constraints mcs = gtx.Constraints;
  mcs.Max.X -= left + right;
  // Insets that do not fit are dropped for the whole axis, not shrunk: 30 + 30 in a Max of 50
  // leaves the child 0 pixels and adds nothing to the reported width.
  if (mcs.Max.X < 0) {
    left = right = 0;
    mcs.Max.X = 0;
  }
  // The insets are not taken off Min; it is only lowered where it would exceed the reduced Max.
  mcs.Min.X = std::min(mcs.Min.X, mcs.Max.X);
  mcs.Max.Y -= top + bottom;
  if (mcs.Max.Y < 0) {
    top = bottom = 0;
    mcs.Max.Y = 0;
  }
  mcs.Min.Y = std::min(mcs.Min.Y, mcs.Max.Y);
  op::TransformStack t = op::Offset({left, top}).Push(*gtx.Ops);
  gtx.Constraints = mcs;
  Dimensions dims = w(gtx);
  t.Pop();
  return {dims.Size.Add({left + right, top + bottom}), dims.Baseline + bottom};
}

Dimensions Direction::Layout(Context gtx, Widget w) const {
  const image::Point min = gtx.Constraints.Min;
  // The child is freed from the minimum on the axes where it is to be aligned, so that it can be
  // smaller than the area. N and S keep the minimum width, E and W the minimum height.
  if (*this == N || *this == S) {
    gtx.Constraints.Min.Y = 0;
  } else if (*this == E || *this == W) {
    gtx.Constraints.Min.X = 0;
  } else {
    gtx.Constraints.Min = {};
  }
  scratchSpace child = record(gtx, w);
  image::Point sz = {std::max(child.dims.Size.X, min.X), std::max(child.dims.Size.Y, min.Y)};
  image::Point p = Position(child.dims.Size, sz);
  replay(gtx, child.call, p);
  // Adds the gap below the child. Height 20 and baseline 5, placed at Y 10 in an area 40 high,
  // give 5 + 40 - 20 - 10 = 15.
  return {sz, child.dims.Baseline + sz.Y - child.dims.Size.Y - p.Y};
}

image::Point Direction::Position(image::Point widget, image::Point bounds) const {
  image::Point p;
  // The axes are settled separately, and one that matches no case stays at 0. A widget larger than
  // the bounds gets a negative offset: 120 centred in 100 starts at -10.
  if (*this == N || *this == S || *this == Center) {
    p.X = (bounds.X - widget.X) / 2;
  } else if (*this == NE || *this == E || *this == SE) {
    p.X = bounds.X - widget.X;
  }
  if (*this == E || *this == W || *this == Center) {
    p.Y = (bounds.Y - widget.Y) / 2;
  } else if (*this == SE || *this == S || *this == SW) {
    p.Y = bounds.Y - widget.Y;
  }
  return p;
}

Dimensions Spacer::Layout(const Context& gtx) const {
  return {gtx.Constraints.Constrain({gtx.Dp(Width), gtx.Dp(Height)}), 0};
}

Dimensions Stack::Layout(Context gtx, std::span<const StackChild> children) const {
  return Layout(
      std::move(gtx), children.size(), [children](size_t i) { return children[i].expanded; },
      [children](Context c, size_t i) { return children[i].widget(std::move(c)); });
}

Dimensions Stack::Layout(Context gtx, size_t count, IndexedWidget child) const {
  return Layout(
      std::move(gtx), count, [](size_t) { return false; }, child);
}

Dimensions Stack::Layout(Context gtx, size_t count, FunctionRef<bool(size_t)> expanded,
                         IndexedWidget child) const {
  const Constraints cs = gtx.Constraints;
  image::Point maxSZ;
  scratchRoom scratch(count);
  auto grow = [&maxSZ](image::Point s) { maxSZ = {std::max(maxSZ.X, s.X), std::max(maxSZ.Y, s.Y)}; };

  gtx.Constraints.Min = {};
  // Children that are not expanded go first, without a minimum, because their largest size becomes
  // the minimum of the expanded ones.
  for (size_t i = 0; i < count; i++) {
    scratch[i].expanded = expanded(i);
    if (scratch[i].expanded) continue;
    recordIndexed(gtx, child, i, scratch[i]);
    grow(scratch[i].dims.Size);
  }
  for (size_t i = 0; i < count; i++) {
    if (!scratch[i].expanded) continue;
    // maxSZ still grows during this pass, so an expanded child can raise the minimum for those
    // after it.
    gtx.Constraints = {maxSZ, cs.Max};
    recordIndexed(gtx, child, i, scratch[i]);
    grow(scratch[i].dims.Size);
  }

  maxSZ = cs.Constrain(maxSZ);
  int baseline = 0;
  for (size_t i = 0; i < count; i++) {
    const Dimensions& d = scratch[i].dims;
    image::Point p = Alignment.Position(d.Size, maxSZ);
    replay(gtx, scratch[i].call, p);
    // A reported baseline of 0 counts as none; the first child that yields a non-zero result sets
    // the stack's.
    if (baseline == 0 && d.Baseline != 0) baseline = d.Baseline + maxSZ.Y - d.Size.Y - p.Y;
  }
  return {maxSZ, baseline};
}

Dimensions Background::Layout(Context gtx, Widget background, Widget widget) const {
  // The content runs first because the background needs its size, but it is added to the ops last
  // so that it is drawn on top.
  scratchSpace w = record(gtx, widget);
  Context bg = gtx;
  bg.Constraints.Min = gtx.Constraints.Constrain(w.dims.Size);
  Dimensions bdims = background(bg);
  int baseline = w.dims.Baseline;
  if (bdims.Size != w.dims.Size) {
    image::Point p = bdims.Size.Sub(w.dims.Size);
    p = {p.X / 2, p.Y / 2};
    baseline += p.Y;
    replay(gtx, w.call, p);
  } else {
    w.call.Add(*gtx.Ops);
  }
  return {bdims.Size, baseline};
}

}  // namespace ruvo::layout
