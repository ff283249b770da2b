// For tests: opacity layers, which the toolkit's own calls do not record yet,
// written into an op list by hand.
#pragma once

#include <bit>
#include <cstdint>

#include "base/bytes.h"
#include "ruvo/internal/ops/ops.h"
#include "ruvo/op/op.h"

namespace ruvo::gpu::testing {

struct Opacity {
  ::ruvo::internal::ops::StackID id;
  uint32_t macro;
};

inline Opacity PushOpacity(op::Ops& o, float a) {
  namespace iops = ::ruvo::internal::ops;
  auto [id, m] = iops::PushOp(o.Internal, iops::OpacityStack);
  auto d = iops::Write(o.Internal, iops::TypePushOpacityLen);
  d[0] = iops::TypePushOpacity;
  base::StoreLE32(&d[1], std::bit_cast<uint32_t>(a));
  return {id, m};
}

inline void PopOpacity(op::Ops& o, Opacity s) {
  namespace iops = ::ruvo::internal::ops;
  iops::PopOp(o.Internal, iops::OpacityStack, s.id, s.macro);
}

}  // namespace ruvo::gpu::testing
