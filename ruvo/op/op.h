// Recording into an op list: the list itself, macros and calls, and
// transforms with their push/pop stack.
//
// An Ops is recorded by one task during a frame, handed to the window for
// reading, and Reset before the next frame. Pushes return plain handles whose
// Pop must come in reverse order within the same macro; misuse stops the
// program.
#pragma once

#include <chrono>
#include <memory>

#include "ruvo/f32/f32.h"
#include "ruvo/image/image.h"
#include "ruvo/internal/ops/ops.h"

namespace ruvo::op {

// The frame's op list. Call ops address the list, so it must not move while
// recorded calls into it are read.
struct Ops {
  internal::ops::Ops Internal;

  // Empties the list for reuse; see internal::ops::Ops::Reset.
  void Reset() { Internal.Reset(); }
};

// A recorded span, ready to be replayed with Add. Valid while its list is
// not reset. The zero value adds nothing.
class CallOp {
 public:
  CallOp() = default;

  // Appends a Call op that replays the span at this place of `o`; a call
  // with an owner keeps it alive in `o` until `o` is reset.
  void Add(Ops& o) const;

  // The same call, owning `owner` (what keeps the recorded list alive): a
  // cache that made the list may then drop it while lists that call it are
  // still read.
  CallOp Owned(std::shared_ptr<const void> owner) const;

 private:
  friend class MacroOp;
  const internal::ops::Ops* ops_ = nullptr;
  std::shared_ptr<const void> owner_;
  internal::ops::PC start_;
  internal::ops::PC end_;
};

// An open recording; Stop it (in reverse order of Record) to get its CallOp.
class MacroOp {
 public:
  CallOp Stop();

 private:
  friend MacroOp Record(Ops& o);
  internal::ops::Ops* ops_ = nullptr;
  internal::ops::StackID id_;
  internal::ops::PC pc_;
};

// Starts recording a span of `o`.
MacroOp Record(Ops& o);

// A pushed transform; Pop restores the transform current at the push.
class TransformStack {
 public:
  void Pop();

 private:
  friend class TransformOp;
  internal::ops::StackID id_;
  uint32_t macroID_ = 0;
  internal::ops::Ops* ops_ = nullptr;
};

class TransformOp {
 public:
  TransformOp() = default;
  explicit TransformOp(f32::Affine2D t) : t_(t) {}

  // Multiplies the transform into the current one until the Pop.
  TransformStack Push(Ops& o) const;
  // Multiplies it into the current one until the enclosing push is popped.
  void Add(Ops& o) const;

 private:
  void add(Ops& o, bool push) const;
  f32::Affine2D t_;
};

// A translation by the integer offset `p`.
TransformOp Offset(image::Point p);
TransformOp Affine(f32::Affine2D a);

// A request to the router for a new frame at At, at once when zero.
struct InvalidateCmd {
  std::chrono::system_clock::time_point At;
};

}  // namespace ruvo::op
