// Accessibility description of the current clip area: label, class,
// selected and enabled state, recorded as ops.
#pragma once

#include <string>
#include <string_view>

#include "ruvo/op/op.h"

namespace ruvo::semantic {

struct LabelOp {
  std::string_view Label;
  void Add(op::Ops& o) const;
};

enum ClassOp : int {
  Unknown = 0,
  Button = 1,
  CheckBox = 2,
  Editor = 3,
  RadioButton = 4,
  Switch = 5,
};
void Add(op::Ops& o, ClassOp c);
// "Unknown", "Button", ...; another value reads "ClassOp(n)".
std::string String(ClassOp c);

struct SelectedOp {
  bool Selected = false;
  void Add(op::Ops& o) const;
};

struct EnabledOp {
  bool Enabled = false;
  void Add(op::Ops& o) const;
};

}  // namespace ruvo::semantic
