/*
 * Lays out a scrolling list along one axis, calling for just enough elements to cover the view and
 * its edges. Layout applies scroll input in init, then alternates next, the element callback and
 * end until nextDir asks for nothing more, and layout places what was recorded. During that loop
 * children_ holds consecutive elements from Position.First on, maxSize_ is the sum of their main
 * sizes, and Position.Offset is the distance from the first one's start to the view's start.
 */
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>

#include "ruvo/internal/fatal/fatal.h"
#include "ruvo/layout/layout.h"
#include "ruvo/op/clip/clip.h"

namespace ruvo::layout {
namespace {

// The main-axis bound of an element: large instead of unbounded, so sums of
// a few elements stay far from overflow.
constexpr int kInf = 1'000'000;

int mainOf(Axis a, image::Point p) { return a.Convert(p).X; }
int crossOf(Axis a, image::Point p) { return a.Convert(p).Y; }

int saturate(int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, INT_MIN, INT_MAX)); }

}  // namespace

Dimensions List::Layout(Context gtx, int len, ListElement w) {
  init(gtx, len);
  const int crossMin = crossOf(Axis, gtx.Constraints.Min);
  const int crossMax = crossOf(Axis, gtx.Constraints.Max);
  Context cgtx = gtx;
  // Zero to kInf on the main axis lets an element choose its own length; the cross limits are
  // passed on.
  cgtx.Constraints = {Axis.Convert({0, crossMin}), Axis.Convert({kInf, crossMax})};
  // Holds back everything drawn below until layout has pushed the clip, whose size depends on the
  // elements.
  op::MacroOp macro = op::Record(*gtx.Ops);
  for (next(); dir_ != iterateNone; next()) {
    const int i = index();
    op::MacroOp child = op::Record(*gtx.Ops);
    const Dimensions dims = w(cgtx, i);
    end(dims, child.Stop());
  }
  return layout(*gtx.Ops, macro);
}

void List::init(const Context& gtx, int len) {
  if (dir_ != iterateNone) internal::fatal::Fatal("unfinished child");
  cs_ = gtx.Constraints;
  maxSize_ = 0;
  children_.clear();
  len_ = std::max(len, 0);
  // Combines the new len_ with Count and OffsetLast of the previous layout, so len_ has to be set
  // first.
  update(gtx);
  if (Position.First < 0) {
    Position.First = 0;
    Position.Offset = 0;
  }
  if ((ScrollToEnd && !Position.BeforeEnd) || Position.First > len_) {
    // Starting at len_ with nothing stored makes nextDir walk backwards: First 50 of ten 100 px
    // elements in a 230 px view lays out 9, 8, 7, 6.
    Position.First = len_;
    Position.Offset = 0;
  }
}

void List::update(const Context& gtx) {
  pointer::ScrollRange bounds{-kInf, kInf};
  // The room to scroll is known only at an edge: with First 0 and Offset 30 the list can go back
  // 30 px.
  if (Position.First == 0) bounds.Min = std::min(0, -Position.Offset);
  if (Position.First + Position.Count == len_) bounds.Max = std::max(0, -Position.OffsetLast);
  pointer::ScrollRange x{}, y{};
  gesture::Axis axis = Axis == Horizontal ? gesture::Horizontal : gesture::Vertical;
  if (ScrollAnyAxis) {
    axis = gesture::Both;
    x = y = bounds;
  } else if (Axis == Horizontal) {
    x = bounds;
  } else {
    y = bounds;
  }
  scrollDelta_ = scroll_.Update(gtx.Metric, gtx.Source, gtx.Now, axis, x, y);
  Position.Offset = saturate(int64_t{Position.Offset} + scrollDelta_);
}

void List::next() {
  dir_ = nextDir();
  // A user who scrolls back from the end leaves it: the end clamp of nextDir
  // took the scroll away, so it is applied once more.
  if (ScrollToEnd && !Position.BeforeEnd && dir_ == iterateNone && scrollDelta_ < 0) {
    Position.BeforeEnd = true;
    Position.Offset += scrollDelta_;
    dir_ = nextDir();
  }
}

// Covers the end of the view before its start. With 100 px elements, a 230 px view, First 3 and
// Offset 50, it asks for 3, 4, 5, 6 and then 2.
List::iterationDir List::nextDir() {
  const int vsize = mainOf(Axis, cs_.Max);
  const int stored = static_cast<int>(children_.size());
  const int last = Position.First + stored;
  // No scrolling past the end.
  if (maxSize_ - Position.Offset < vsize && last == len_) Position.Offset = maxSize_ - vsize;
  // Has to follow the end clamp, which gives a list shorter than the view a negative offset: two
  // 100 px elements in 230 px get -30, then 0 here.
  if (Position.Offset < 0 && Position.First == 0) Position.Offset = 0;
  // The elements at the edges count as not covering, so one beyond each
  // edge of the view is laid out whenever it exists.
  const int firstSize = stored > 0 && Position.First > 0 ? mainOf(Axis, children_.front().size) : 0;
  const int lastSize = stored > 0 && last < len_ ? mainOf(Axis, children_.back().size) : 0;
  if (stored == len_) return iterateNone;
  if (maxSize_ - Position.Offset - lastSize < vsize) return iterateForward;
  if (Position.Offset - firstSize < 0) return iterateBackward;
  return iterateNone;
}

int List::index() const {
  switch (dir_) {
    case iterateForward:
      return Position.First + static_cast<int>(children_.size());
    case iterateBackward:
      return Position.First - 1;
    case iterateNone:
      break;
  }
  internal::fatal::Fatal("Index called before Next");
}

void List::end(Dimensions dims, op::CallOp call) {
  const int mainSize = mainOf(Axis, dims.Size);
  switch (dir_) {
    case iterateForward:
      children_.push_back({dims.Size, std::move(call)});
      break;
    case iterateBackward:
      children_.insert(children_.begin(), {dims.Size, std::move(call)});
      // First and Offset change together so the view keeps its place: First 5 with Offset -30
      // becomes First 4 with Offset 70 for a 100 px element.
      Position.First--;
      Position.Offset += mainSize;
      break;
    case iterateNone:
      internal::fatal::Fatal("call Next before End");
  }
  maxSize_ += mainSize;
  dir_ = iterateNone;
}

Dimensions List::layout(op::Ops& ops, op::MacroOp macro) {
  const int mainMin = mainOf(Axis, cs_.Min), mainMax = mainOf(Axis, cs_.Max);
  const int crossMin = crossOf(Axis, cs_.Min), crossMax = crossOf(Axis, cs_.Max);
  const int laidOut = static_cast<int>(children_.size());
  // An estimate from the average size laid out: 500 px over 5 of 10 elements gives 1000.
  Position.Length = laidOut == 0 ? 0 : saturate(int64_t{len_} * maxSize_ / laidOut);

  // Elements wholly before the view leave it; the last of them is still
  // drawn, just before the view.
  size_t first = 0;
  const scrollChild* before = nullptr;
  while (first < children_.size()) {
    const int sz = mainOf(Axis, children_[first].size);
    if (Position.Offset < sz) break;
    before = &children_[first];
    first++;
    Position.First++;
    Position.Offset -= sz;
  }
  // The elements in view, up to the first that reaches the view's end.
  size_t kept = children_.size();
  int pos = -Position.Offset;
  int maxCross = 0;
  for (size_t i = first; i < children_.size(); i++) {
    pos += mainOf(Axis, children_[i].size);
    maxCross = std::max(maxCross, crossOf(Axis, children_[i].size));
    if (pos >= mainMax) {
      kept = i + 1;
      break;
    }
  }
  const scrollChild* after = kept < children_.size() ? &children_[kept] : nullptr;
  Position.Count = static_cast<int>(kept - first);
  // Negative when the last element in view sticks out past the end, positive when space is left
  // after it.
  Position.OffsetLast = mainMax - pos;
  // Moves a short list to the end of the view: three 50 px elements in 230 px leave 80, so the
  // first is drawn at 80.
  if (ScrollToEnd && Position.OffsetLast > 0) Position.Offset -= Position.OffsetLast;

  pos = -Position.Offset;
  auto place = [&](const scrollChild& c, int at) {
    const int cross = crossOf(Axis, c.size);
    int crossPos = 0;
    if (Alignment == End) crossPos = maxCross - cross;
    if (Alignment == Middle) crossPos = (maxCross - cross) / 2;
    op::TransformStack t = op::Offset(Axis.Convert({at, crossPos})).Push(ops);
    c.call.Add(ops);
    t.Pop();
  };
  if (before != nullptr) place(*before, pos - mainOf(Axis, before->size));
  for (size_t i = first; i < kept; i++) {
    place(children_[i], pos);
    pos += mainOf(Axis, children_[i].size);
  }
  if (after != nullptr) {
    place(*after, pos);
    pos += mainOf(Axis, after->size);
  }

  const bool atStart = Position.First == 0 && Position.Offset <= 0;
  const bool atEnd = Position.First + Position.Count == len_ && pos <= mainMax;
  // A fling that pushes against an edge would otherwise go on asking for frames.
  if ((atStart && scrollDelta_ < 0) || (atEnd && scrollDelta_ > 0)) scroll_.Stop();
  Position.BeforeEnd = !atEnd;

  // pos may include the element after the view, hence the upper limit; the inner min keeps the
  // clamp's bounds in order when mainMin exceeds mainMax.
  const int mainSize = std::clamp(pos, std::min(mainMin, mainMax), mainMax);
  const int crossSize = std::min(std::max(maxCross, crossMin), crossMax);
  const image::Point size = Axis.Convert({mainSize, crossSize});
  op::CallOp call = macro.Stop();
  op::clip::Stack c = op::clip::Rect{{}, size}.Push(ops);
  scroll_.Add(ops);
  call.Add(ops);
  c.Pop();
  return {size, 0};
}

void List::ScrollBy(float num) {
  double whole = 0;
  // Both parts keep the sign of num. With an average size of 50 px, 1.5 adds 1 to First and 25 to
  // Offset, and -0.9 only takes 45 from Offset.
  const double frac = std::modf(static_cast<double>(num), &whole);
  Position.First = saturate(static_cast<int64_t>(std::clamp(whole, -1e9, 1e9)) + Position.First);
  if (len_ > 0) {
    const double px = std::round(static_cast<double>(Position.Length) / len_ * frac);
    Position.Offset = saturate(static_cast<int64_t>(px) + Position.Offset);
  }
  // Without this, init would send a ScrollToEnd list straight back to its end.
  Position.BeforeEnd = true;
}

}  // namespace ruvo::layout
