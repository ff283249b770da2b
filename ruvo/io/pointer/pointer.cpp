/*
 * Gives the pointer values readable text and records two kinds of op: cursor requests and
 * pass-through regions. Flag sets are joined with "|", while the plain enums fall back to their
 * number when no name fits. PassOp::Push opens a region and returns the PassStack that closes it,
 * so the input areas to be let through must be recorded between the two calls, on the same op
 * list.
 */
#include "ruvo/io/pointer/pointer.h"

#include <fmt/format.h>

namespace ruvo::pointer {

namespace iops = internal::ops;

std::string Kind::String() const {
  static constexpr const char* names[] = {"Cancel", "Press", "Release", "Move",
                                          "Drag",   "Enter", "Leave",   "Scroll"};
  std::string s;
  // Starts as the full set and loses each bit that gets a name, so what remains is exactly the
  // unnamed part. For v = 0x102 the loop writes "Press", 0x100 remains, and the result is
  // "Press|Kind(0x100)".
  uint64_t rest = v;
  for (int i = 0; i < 8; i++) {
    if ((v & (uint64_t(1) << i)) == 0) continue;
    rest &= ~(uint64_t(1) << i);
    if (!s.empty()) s += '|';
    s += names[i];
  }
  // A bit without a name is a caller's bug; a log line showing it must not
  // stop the program.
  if (rest != 0) {
    if (!s.empty()) s += '|';
    s += fmt::format("Kind({:#x})", rest);
  }
  return s;
}

std::string String(Source s) {
  switch (s) {
    case Source::Mouse:
      return "Mouse";
    case Source::Touch:
      return "Touch";
    case Source::Pen:
      return "Pen";
  }
  return fmt::format("Source({})", static_cast<int>(s));
}

std::string String(Priority p) {
  switch (p) {
    case Priority::Shared:
      return "Shared";
    case Priority::Grabbed:
      return "Grabbed";
  }
  return fmt::format("Priority({})", static_cast<int>(p));
}

std::string Buttons::String() const {
  static constexpr const char* names[] = {"ButtonPrimary", "ButtonSecondary", "ButtonTertiary",
                                          "ButtonQuaternary", "ButtonQuinary"};
  std::string s;
  // Bit i belongs to names[i], so the table must keep the order of the Button constants: 5 is 1 +
  // 4 and reads "ButtonPrimary|ButtonTertiary". Higher bits add no text.
  for (int i = 0; i < 5; i++) {
    if ((v & (1 << i)) == 0) continue;
    if (!s.empty()) s += '|';
    s += names[i];
  }
  return s;
}

std::string String(Cursor c) {
  // Indexed by the enum's value, so a new cursor needs its name at the same position and
  // kNumCursors raised with it. A missing name would still compile and leave a null pointer at the
  // end.
  static constexpr const char* names[kNumCursors] = {"Default",
                                                     "None",
                                                     "Text",
                                                     "VerticalText",
                                                     "Pointer",
                                                     "Crosshair",
                                                     "AllScroll",
                                                     "ColResize",
                                                     "RowResize",
                                                     "Grab",
                                                     "Grabbing",
                                                     "NotAllowed",
                                                     "Wait",
                                                     "Progress",
                                                     "NorthWestResize",
                                                     "NorthEastResize",
                                                     "SouthWestResize",
                                                     "SouthEastResize",
                                                     "NorthSouthResize",
                                                     "EastWestResize",
                                                     "WestResize",
                                                     "EastResize",
                                                     "NorthResize",
                                                     "SouthResize",
                                                     "NorthEastSouthWestResize",
                                                     "NorthWestSouthEastResize"};
  // The enum is stored in an unsigned byte, so checking the upper bound is enough.
  if (c < kNumCursors) return names[c];
  return fmt::format("Cursor({})", static_cast<int>(c));
}

void AddCursor(op::Ops& o, Cursor c) {
  auto d = iops::Write(o.Internal, iops::TypeCursorLen);
  d[0] = iops::TypeCursor;
  d[1] = c;
}

PassStack PassOp::Push(op::Ops& o) const {
  // PopOp needs this same id and macro id later, so the PassStack carries both. It also keeps a
  // plain pointer to the op list, which must therefore outlive it.
  auto [id, macroID] = iops::PushOp(o.Internal, iops::PassStack);
  iops::Write(o.Internal, iops::TypePassLen)[0] = iops::TypePass;
  PassStack s;
  s.ops_ = &o.Internal;
  s.id_ = id;
  s.macroID_ = macroID;
  return s;
}

// Needs a PassStack that came from PassOp::Push; a default-made one holds a null ops_.
void PassStack::Pop() { iops::PopOp(*ops_, iops::PassStack, id_, macroID_); }

}  // namespace ruvo::pointer
