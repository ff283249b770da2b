// Pointer vocabulary: the pointer event (mouse, touch and pen, with the pen's
// pressure, tilt, rotation and eraser), its filter and scroll ranges, the
// grab command, cursor shapes and pass-through regions. Plain values; the
// op writers belong to the task that records the frame.
#pragma once

#include <cstdint>
#include <string>

#include "base/clock.h"
#include "ruvo/f32/f32.h"
#include "ruvo/internal/ops/ops.h"
#include "ruvo/io/event/tag.h"
#include "ruvo/io/key/key.h"
#include "ruvo/op/op.h"

namespace ruvo::pointer {

// Event kinds, a bit set so that filters can combine them; an event has one.
struct Kind {
  uint64_t v = 0;

  constexpr bool Contain(Kind o) const { return (v & o.v) == o.v; }
  constexpr Kind operator|(Kind o) const { return {v | o.v}; }
  constexpr Kind operator&(Kind o) const { return {v & o.v}; }
  constexpr bool operator==(const Kind&) const = default;
  // The names of the set bits joined by "|"; unknown bits read "Kind(0x..)".
  std::string String() const;
};

inline constexpr Kind Cancel{1};
inline constexpr Kind Press{2};
inline constexpr Kind Release{4};
inline constexpr Kind Move{8};
inline constexpr Kind Drag{16};
inline constexpr Kind Enter{32};
inline constexpr Kind Leave{64};
inline constexpr Kind Scroll{128};

enum class Source : uint8_t { Mouse = 0, Touch = 1, Pen = 2 };
// "Mouse", "Touch", "Pen"; another value reads "Source(n)".
std::string String(Source s);

using ID = uint16_t;

enum class Priority : uint8_t { Shared = 0, Grabbed = 1 };
// "Shared", "Grabbed"; another value reads "Priority(n)".
std::string String(Priority p);

struct Buttons {
  uint8_t v = 0;

  constexpr bool Contain(Buttons o) const { return (v & o.v) == o.v; }
  constexpr Buttons operator|(Buttons o) const { return {static_cast<uint8_t>(v | o.v)}; }
  constexpr bool operator==(const Buttons&) const = default;
  std::string String() const;
};

inline constexpr Buttons ButtonPrimary{1};
inline constexpr Buttons ButtonSecondary{2};
inline constexpr Buttons ButtonTertiary{4};
inline constexpr Buttons ButtonQuaternary{8};
inline constexpr Buttons ButtonQuinary{16};

// One pointer event. Position is in the receiver's coordinates (window
// pixels when the window produces it). The last four fields are the pen's.
struct Event {
  pointer::Kind Kind;
  pointer::Source Source = Source::Mouse;
  ID PointerID = 0;
  pointer::Priority Priority = Priority::Shared;
  // Since an arbitrary origin; only differences count.
  base::Duration Time{0};
  pointer::Buttons Buttons;
  f32::Point Position;
  // Per axis: positive Y scrolls towards the end of the content.
  f32::Point Scroll;
  key::Modifiers Modifiers;
  float Pressure = 0;  // 0 to 1
  f32::Point Tilt;     // degrees, -90 to 90
  float Rotation = 0;  // whole degrees, 0 to 359
  bool Eraser = false;

  bool operator==(const Event&) const = default;
};

// How much of a scroll a receiver takes on one axis, whole pixels.
struct ScrollRange {
  int Min = 0;
  int Max = 0;

  ScrollRange Union(ScrollRange o) const { return {Min < o.Min ? Min : o.Min, Max > o.Max ? Max : o.Max}; }
  bool operator==(const ScrollRange&) const = default;
};

// The receiver wants pointer events of these kinds.
struct Filter {
  event::Tag Target;
  pointer::Kind Kinds;
  ScrollRange ScrollX;
  ScrollRange ScrollY;
};

// Asks to become the only receiver of the pressed pointer ID.
struct GrabCmd {
  event::Tag Tag;
  pointer::ID ID = 0;
};

enum Cursor : uint8_t {
  CursorDefault = 0,
  CursorNone,
  CursorText,
  CursorVerticalText,
  CursorPointer,
  CursorCrosshair,
  CursorAllScroll,
  CursorColResize,
  CursorRowResize,
  CursorGrab,
  CursorGrabbing,
  CursorNotAllowed,
  CursorWait,
  CursorProgress,
  CursorNorthWestResize,
  CursorNorthEastResize,
  CursorSouthWestResize,
  CursorSouthEastResize,
  CursorNorthSouthResize,
  CursorEastWestResize,
  CursorWestResize,
  CursorEastResize,
  CursorNorthResize,
  CursorSouthResize,
  CursorNorthEastSouthWestResize,
  CursorNorthWestSouthEastResize,
};
inline constexpr int kNumCursors = 26;

// The name without "Cursor"; another value reads "Cursor(n)".
std::string String(Cursor c);
// Asks for cursor `c` over the current clip area.
void AddCursor(op::Ops& o, Cursor c);

// An open pass-through region; Pop closes it.
class PassStack {
 public:
  void Pop();

 private:
  friend struct PassOp;
  internal::ops::Ops* ops_ = nullptr;
  internal::ops::StackID id_;
  uint32_t macroID_ = 0;
};

// Input areas recorded inside a pass-through region let hits continue to
// the areas beneath.
struct PassOp {
  PassStack Push(op::Ops& o) const;
};

}  // namespace ruvo::pointer
