// Test helpers that tag drawings in an op list with numbers and find where
// each tagged drawing ended up, replaying the list the way its consumers do.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "base/bytes.h"
#include "ruvo/f32/f32.h"
#include "ruvo/image/image.h"
#include "ruvo/internal/ops/ops.h"
#include "ruvo/op/op.h"

namespace ruvo::layout::testing {

// Tags what is drawn next with `id` (a Save op that carries it).
inline void mark(op::Ops& o, int id) {
  namespace iops = internal::ops;
  auto d = iops::Write(o.Internal, iops::TypeSaveLen);
  d[0] = iops::TypeSave;
  base::StoreLE32(&d[1], static_cast<uint32_t>(id));
}

// Where each tag was drawn (the transform's origin in pixels); a tag drawn
// twice fails the test.
inline std::map<int, image::Point> placements(const op::Ops& o) {
  namespace iops = internal::ops;
  std::map<int, image::Point> at;
  std::vector<f32::Affine2D> stack;
  f32::Affine2D t;
  iops::Reader r;
  r.Reset(&o.Internal);
  while (auto e = r.Decode()) {
    switch (e->Data[0]) {
      case iops::TypeTransform: {
        auto [m, push] = iops::DecodeTransform(e->Data);
        if (push) stack.push_back(t);
        t = t.Mul(m);
        break;
      }
      case iops::TypePopTransform:
        t = stack.back();
        stack.pop_back();
        break;
      case iops::TypeSave:
        EXPECT_FALSE(at.contains(iops::DecodeSave(e->Data))) << "drawn twice";
        at[iops::DecodeSave(e->Data)] = t.Transform({}).Round();
        break;
    }
  }
  return at;
}

}  // namespace ruvo::layout::testing
