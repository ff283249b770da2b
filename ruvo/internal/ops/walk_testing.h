// For tests that read a recorded op list back: a replay that applies the
// transform ops as the renderer and the router apply them and hands every
// other op over with the transform in force.
#pragma once

#include <vector>

#include "ruvo/f32/f32.h"
#include "ruvo/internal/ops/ops.h"
#include "ruvo/op/op.h"

namespace ruvo::internal::ops::testing {

// Calls visit(op, transform) for each op of `o` but the transform pushes
// and pops. True when the list was read to its end and every pushed
// transform was popped (a pop without a push counts against it).
template <typename Visit>
bool walk(const op::Ops& o, Visit&& visit) {
  std::vector<f32::Affine2D> stack;
  f32::Affine2D t;
  bool balanced = true;
  Reader r;
  r.Reset(&o.Internal);
  while (auto e = r.Decode()) {
    switch (e->Data[0]) {
      case TypeTransform: {
        auto [m, push] = DecodeTransform(e->Data);
        if (push) stack.push_back(t);
        t = t.Mul(m);
        break;
      }
      case TypePopTransform:
        if (stack.empty()) {
          balanced = false;
          break;
        }
        t = stack.back();
        stack.pop_back();
        break;
      default:
        visit(*e, t);
        break;
    }
  }
  return balanced && stack.empty() && !r.Err().has_value();
}

}  // namespace ruvo::internal::ops::testing
