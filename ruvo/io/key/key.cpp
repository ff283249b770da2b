/*
 * Turns modifier sets and key states into readable text, and records an input hint as a type byte
 * and a hint byte, with the tag attached as the op's reference.
 */
#include "ruvo/io/key/key.h"

#include <fmt/format.h>

#include "ruvo/internal/ops/ops.h"

namespace ruvo::key {

namespace iops = internal::ops;

std::string Modifiers::String() const {
  static constexpr std::pair<Modifiers, const char*> names[] = {
      {ModCtrl, "Ctrl"}, {ModCommand, "⌘"}, {ModShift, "Shift"}, {ModAlt, "Alt"}, {ModSuper, "Super"}};
  std::string s;
  // Bits without an entry add nothing: Modifiers{5} reads "Ctrl-Shift" and Modifiers{32} gives
  // empty text.
  for (const auto& [m, name] : names) {
    if (!Contain(m)) continue;
    if (!s.empty()) s += '-';
    s += name;
  }
  return s;
}

std::string String(State s) {
  switch (s) {
    case State::Press:
      return "Press";
    case State::Release:
      return "Release";
  }
  return fmt::format("State({})", static_cast<int>(s));
}

void InputHintOp::Add(op::Ops& o) const {
  auto d = iops::Write1(o.Internal, iops::TypeKeyInputHintLen, Tag.Ref());
  d[0] = iops::TypeKeyInputHint;
  d[1] = Hint;
}

}  // namespace ruvo::key
