/*
 * Turns a non-empty tag into a one-byte op whose single reference carries it; an empty tag is
 * fatal.
 */
#include "ruvo/io/event/event.h"

#include "ruvo/internal/fatal/fatal.h"
#include "ruvo/internal/ops/ops.h"

namespace ruvo::event {

namespace iops = internal::ops;

void Op(op::Ops& o, Tag tag) {
  if (tag.Empty()) internal::fatal::Fatal("internal error: nil tag");
  iops::Write1(o.Internal, iops::TypeInputLen, tag.Ref())[0] = iops::TypeInput;
}

}  // namespace ruvo::event
