/*
 * Names window actions and records which of them a clip area performs.
 */
#include "ruvo/io/system/system.h"

#include "ruvo/internal/ops/ops.h"

namespace ruvo::system {

namespace iops = internal::ops;

std::string Action::String() const {
  static constexpr std::pair<Action, const char*> names[] = {{ActionMinimize, "ActionMinimize"},
                                                             {ActionMaximize, "ActionMaximize"},
                                                             {ActionUnmaximize, "ActionUnmaximize"},
                                                             {ActionClose, "ActionClose"},
                                                             {ActionMove, "ActionMove"}};
  std::string s;
  // Actions without an entry add no text, so ActionClose | ActionRaise reads "ActionClose".
  for (const auto& [a, name] : names) {
    if (!Contain(a)) continue;
    if (!s.empty()) s += '|';
    s += name;
  }
  return s;
}

void ActionInputOp::Add(op::Ops& o) const {
  auto d = iops::Write(o.Internal, iops::TypeActionInputLen);
  d[0] = iops::TypeActionInput;
  // One byte carries the whole set. ActionMove, 128, is the highest bit that fits; a constant of
  // 256 would be cut off here.
  d[1] = static_cast<uint8_t>(Action.v);
}

}  // namespace ruvo::system
