/*
 * Records accessibility facts as ops that begin with a type byte; class, selected and enabled put
 * their value in the second byte, while a label passes its text along as a string.
 */
#include "ruvo/io/semantic/semantic.h"

#include <fmt/format.h>

#include "ruvo/internal/ops/ops.h"

namespace ruvo::semantic {

namespace iops = internal::ops;

void LabelOp::Add(op::Ops& o) const {
  iops::Write1String(o.Internal, iops::TypeSemanticLabelLen, Label)[0] = iops::TypeSemanticLabel;
}

void Add(op::Ops& o, ClassOp c) {
  auto d = iops::Write(o.Internal, iops::TypeSemanticClassLen);
  d[0] = iops::TypeSemanticClass;
  d[1] = static_cast<uint8_t>(c);
}

std::string String(ClassOp c) {
  static constexpr const char* names[] = {"Unknown", "Button", "CheckBox", "Editor", "RadioButton", "Switch"};
  // The enum is based on int and may hold a negative number, so both ends are checked before
  // indexing. Switch has to stay the highest class.
  if (c >= 0 && c <= Switch) return names[c];
  return fmt::format("ClassOp({})", static_cast<int>(c));
}

void SelectedOp::Add(op::Ops& o) const {
  auto d = iops::Write(o.Internal, iops::TypeSemanticSelectedLen);
  d[0] = iops::TypeSemanticSelected;
  d[1] = Selected ? 1 : 0;
}

void EnabledOp::Add(op::Ops& o) const {
  auto d = iops::Write(o.Internal, iops::TypeSemanticEnabledLen);
  d[0] = iops::TypeSemanticEnabled;
  d[1] = Enabled ? 1 : 0;
}

}  // namespace ruvo::semantic
