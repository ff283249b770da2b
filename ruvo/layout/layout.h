// The per-frame layout context and the arrangers that windows are built from:
// Flex, Inset, Direction, Spacer, Stack and Background, and the scrolling
// List.
//
// Layout is immediate: a widget is a function that receives a Context with
// size constraints and the frame's op list, records its drawing at the
// origin and returns the size it took. Arrangers record each child into a
// macro, learn its size, and replay it under an offset transform. Nothing
// here keeps state between frames but a List's position, and nothing locks.
#pragma once

#include <any>
#include <array>
#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "ruvo/f32/f32.h"
#include "ruvo/gesture/gesture.h"
#include "ruvo/image/image.h"
#include "ruvo/io/input/router.h"
#include "ruvo/op/op.h"
#include "ruvo/unit/unit.h"

namespace ruvo::layout {

// A non-owning reference to a callable: the callable must outlive every call
// through the reference. Widgets are called at once by the arranger they are
// handed to, so a lambda written in the call's argument list is enough, and
// nothing is allocated per frame.
template <typename Sig>
class FunctionRef;

template <typename R, typename... A>
class FunctionRef<R(A...)> {
 public:
  template <typename F>
  requires(!std::same_as<std::remove_cvref_t<F>, FunctionRef> && std::is_invocable_r_v<R, F&, A...>)
      FunctionRef(F&& f)
  noexcept  // NOLINT(google-explicit-constructor): callables convert implicitly.
      : obj_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* obj, A... args) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(obj))(std::forward<A>(args)...);
        }) {}

  R operator()(A... args) const { return call_(obj_, std::forward<A>(args)...); }

 private:
  void* obj_;
  R (*call_)(void*, A...);
};

// Size bounds in pixels.
struct Constraints {
  image::Point Min;
  image::Point Max;

  // Raises each axis to Min, then lowers it to Max: Max wins when they cross.
  image::Point Constrain(image::Point size) const;
  bool operator==(const Constraints&) const = default;
};

// Constraints that allow exactly `size`.
inline Constraints Exact(image::Point size) { return {size, size}; }

struct Dimensions {
  image::Point Size;
  // Distance from the bottom edge up to the text baseline; 0 means none.
  int Baseline = 0;
  bool operator==(const Dimensions&) const = default;
};

// Text direction of a locale.
enum TextDirection : uint8_t { LTR = 0, RTL = 2 };

struct Locale {
  std::string Language;
  TextDirection Direction = LTR;
};

struct Context {
  layout::Constraints Constraints;
  unit::Metric Metric;
  base::WallTime Now;
  layout::Locale Locale;
  // Carried unchanged to every child; shared, so copies are cheap.
  std::shared_ptr<const std::map<std::string, std::any>> Values;
  // The frame's input; the zero Source is inert (layouts measured off
  // screen have no window).
  input::Source Source;
  op::Ops* Ops = nullptr;

  // Whole pixels, rounded half away from zero; each call rounds on its own.
  int Dp(unit::Dp v) const { return Metric.Dp(v); }
  int Sp(unit::Sp v) const { return Metric.Sp(v); }
  // Empties the op list.
  void Reset() const { Ops->Reset(); }
  // A copy whose Source yields no events and executes no commands.
  Context Disabled() const {
    Context c = *this;
    c.Source = Source.Disabled();
    return c;
  }
};

using Widget = FunctionRef<Dimensions(Context)>;

class Axis {
 public:
  constexpr explicit Axis(uint8_t v = 0) : v_(v) {}

  // The point in main/cross coordinates: unchanged for Horizontal, swapped for Vertical.
  image::Point Convert(image::Point pt) const { return v_ == 0 ? pt : image::Point{pt.Y, pt.X}; }
  f32::Point FConvert(f32::Point pt) const { return v_ == 0 ? pt : f32::Point{pt.Y, pt.X}; }
  constexpr uint8_t value() const { return v_; }
  constexpr bool operator==(const Axis&) const = default;

 private:
  uint8_t v_;
};

inline constexpr Axis Horizontal{0};
inline constexpr Axis Vertical{1};

// An integer point as a float point.
inline f32::Point FPt(image::Point p) { return {static_cast<float>(p.X), static_cast<float>(p.Y)}; }

// Cross-axis placement.
enum Alignment : uint8_t { Start = 0, End = 1, Middle = 2, Baseline = 3 };

// Use of the free main-axis space.
enum Spacing : uint8_t {
  SpaceEnd = 0,
  SpaceStart = 1,
  SpaceSides = 2,
  SpaceAround = 3,
  SpaceBetween = 4,
  SpaceEvenly = 5,
};

class Direction {
 public:
  constexpr explicit Direction(uint8_t v = 0) : v_(v) {}

  // Lays `w` out with the minimum relaxed and places it inside the original minimum.
  Dimensions Layout(Context gtx, Widget w) const;
  // Where a widget of size `widget` goes inside `bounds`.
  image::Point Position(image::Point widget, image::Point bounds) const;
  constexpr uint8_t value() const { return v_; }
  constexpr bool operator==(const Direction&) const = default;

 private:
  uint8_t v_;
};

inline constexpr Direction NW{0};
inline constexpr Direction N{1};
inline constexpr Direction NE{2};
inline constexpr Direction E{3};
inline constexpr Direction SE{4};
inline constexpr Direction S{5};
inline constexpr Direction SW{6};
inline constexpr Direction W{7};
inline constexpr Direction Center{8};

// A child given by its index, for child lists whose length is known only
// when the frame is laid out (one row per device, one line per log entry):
// the container calls it with each index in turn, so nothing the children
// are built from has to outlive a list of references.
using IndexedWidget = FunctionRef<Dimensions(Context, size_t)>;

// A child of a Flex. Holds its widget by reference: build it in the call to
// Layout, or use the indexed form of Layout.
struct FlexChild {
  bool flex = false;
  float weight = 0;
  Widget widget;
};

inline FlexChild Rigid(Widget w) { return {false, 0, w}; }
inline FlexChild Flexed(float weight, Widget w) { return {true, weight, w}; }

// A row or column of rigid and weighted children.
struct Flex {
  layout::Axis Axis = Horizontal;
  layout::Spacing Spacing = SpaceEnd;
  layout::Alignment Alignment = Start;
  // 0 means the sum of the children's weights.
  float WeightSum = 0;

  Dimensions Layout(Context gtx, std::span<const FlexChild> children) const;
  template <typename... C>
  requires(std::same_as<C, FlexChild>&&...) Dimensions Layout(Context gtx, const C&... children)
  const {
    const std::array<FlexChild, sizeof...(C)> list{children...};
    return Layout(std::move(gtx), std::span<const FlexChild>(list));
  }
  // `count` children by index: child i is flexed with the weight that
  // weight(i) gives, or rigid when it gives none.
  Dimensions Layout(Context gtx, size_t count, FunctionRef<std::optional<float>(size_t)> weight,
                    IndexedWidget child) const;
  // `count` rigid children by index.
  Dimensions Layout(Context gtx, size_t count, IndexedWidget child) const;
};

// Empty space around a widget, in dp.
struct Inset {
  unit::Dp Top, Bottom, Left, Right;

  Dimensions Layout(Context gtx, Widget w) const;
};

inline Inset UniformInset(unit::Dp v) { return {v, v, v, v}; }

// Empty space, in dp.
struct Spacer {
  unit::Dp Width, Height;

  Dimensions Layout(const Context& gtx) const;
};

struct StackChild {
  bool expanded = false;
  Widget widget;
};

// A child laid out first; the stack takes its size from these.
inline StackChild Stacked(Widget w) { return {false, w}; }
// A child laid out after the stacked ones, at least as large as they are.
inline StackChild Expanded(Widget w) { return {true, w}; }

// Children on top of each other, later ones drawn over earlier ones.
struct Stack {
  Direction Alignment = NW;

  Dimensions Layout(Context gtx, std::span<const StackChild> children) const;
  template <typename... C>
  requires(std::same_as<C, StackChild>&&...) Dimensions Layout(Context gtx, const C&... children)
  const {
    const std::array<StackChild, sizeof...(C)> list{children...};
    return Layout(std::move(gtx), std::span<const StackChild>(list));
  }
  // `count` children by index; child i is expanded when expanded(i) says so.
  Dimensions Layout(Context gtx, size_t count, FunctionRef<bool(size_t)> expanded, IndexedWidget child) const;
  // `count` stacked children by index.
  Dimensions Layout(Context gtx, size_t count, IndexedWidget child) const;
};

// A widget drawn over a background that is at least its size.
struct Background {
  Dimensions Layout(Context gtx, Widget background, Widget widget) const;
};

// One element of a List, laid out by its index.
using ListElement = FunctionRef<Dimensions(Context, int)>;

// Where a List's view is. Callers read it for scroll bars and may set it to
// scroll; the next layout brings a position out of range back.
struct Position {
  // The end of the list is not in view.
  bool BeforeEnd = false;
  // The first element in view.
  int First = 0;
  // Pixels by which the first element in view starts before the view;
  // negative for an end-aligned list shorter than the view.
  int Offset = 0;
  // Pixels from the end of the last element in view to the end of the view;
  // negative when that element reaches past it.
  int OffsetLast = 0;
  // Elements in view.
  int Count = 0;
  // Estimated length of all elements along the axis, in pixels.
  int Length = 0;

  bool operator==(const Position&) const = default;
};

// A scrolling list that lays out only the elements in view and one beyond
// each edge, so any length costs what is visible. Keep one per list on
// screen between frames: it holds the scroll position and the scroll
// gesture, which is an input tag, so a List must stay where it is (see
// event/tag.h). Not safe for concurrent use; one Layout at a time.
class List {
 public:
  layout::Axis Axis = Horizontal;
  // Aligned to its end, and kept at the end until the user scrolls back.
  bool ScrollToEnd = false;
  // Cross-axis placement of the elements (Baseline places like Start).
  layout::Alignment Alignment = Start;
  // Scroll gestures along either axis move the list.
  bool ScrollAnyAxis = false;
  layout::Position Position;

  List() = default;
  List(const List&) = delete;
  List& operator=(const List&) = delete;

  Dimensions Layout(Context gtx, int len, ListElement w);
  // Scrolls by a number of elements, fractions and negatives allowed.
  void ScrollBy(float num);

 private:
  enum iterationDir : uint8_t { iterateNone = 0, iterateForward = 1, iterateBackward = 2 };
  struct scrollChild {
    image::Point size;
    op::CallOp call;
  };

  void init(const Context& gtx, int len);
  void update(const Context& gtx);
  void next();
  iterationDir nextDir();
  int index() const;
  void end(Dimensions dims, op::CallOp call);
  Dimensions layout(op::Ops& ops, op::MacroOp macro);

  Constraints cs_;
  gesture::Scroll scroll_;
  int scrollDelta_ = 0;
  int len_ = 0;
  int maxSize_ = 0;
  // The elements of this layout in index order; the storage is reused.
  std::vector<scrollChild> children_;
  iterationDir dir_ = iterateNone;
};

}  // namespace ruvo::layout
