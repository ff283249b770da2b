// Test helpers that tag drawings in an op list with numbers and find where
// each tagged drawing ended up, replaying the list the way its consumers do.
#pragma once

#include <gtest/gtest.h>

#include <map>

#include "base/bytes.h"
#include "ruvo/f32/f32.h"
#include "ruvo/image/image.h"
#include "ruvo/internal/ops/ops.h"
#include "ruvo/internal/ops/walk_testing.h"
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
// twice, or a list whose transforms do not balance, fails the test.
inline std::map<int, image::Point> placements(const op::Ops& o) {
  namespace iops = internal::ops;
  std::map<int, image::Point> at;
  const bool balanced = iops::testing::walk(o, [&](const iops::EncodedOp& e, const f32::Affine2D& t) {
    if (e.Data[0] != iops::TypeSave) return;
    const int id = iops::DecodeSave(e.Data);
    EXPECT_FALSE(at.contains(id)) << "drawn twice";
    at[id] = t.Transform({}).Round();
  });
  EXPECT_TRUE(balanced) << "the transforms pushed and popped do not balance";
  return at;
}

}  // namespace ruvo::layout::testing
