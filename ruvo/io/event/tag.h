// The identity of an input receiver.
//
// A Tag is made from a pointer to the receiver's state and remembers the
// pointer's static type as well as its address, so that two tagged objects
// at one address (a widget whose first member is itself tagged) stay two
// receivers. The router compares and hashes tags; it never dereferences one.
//
// The rule for widgets: a state that hands out a tag of itself (or of a
// member) must not move while the router may hold the tag, that is, from the
// frame that records or asks with it until a frame passes without it. Keep
// such states in stable storage (a non-movable type, std::deque, unique_ptr)
// and name a receiver always through the same static type.
#pragma once

#include <cstddef>
#include <functional>

#include "ruvo/internal/ops/ops.h"

namespace ruvo::event {

class Tag {
 public:
  // The empty tag: no receiver.
  constexpr Tag() = default;
  template <typename T>
  Tag(const T* p) : ref_(p == nullptr ? internal::ops::Ref() : internal::ops::Ref::Of(p)) {}  // NOLINT

  // The tag an Input op's reference carries.
  static Tag FromRef(internal::ops::Ref r) {
    Tag t;
    t.ref_ = r;
    return t;
  }
  internal::ops::Ref Ref() const { return ref_; }

  bool Empty() const { return ref_.IsNil(); }
  explicit operator bool() const { return !ref_.IsNil(); }
  size_t Hash() const noexcept { return ref_.Hash(); }
  bool operator==(const Tag&) const = default;

 private:
  internal::ops::Ref ref_;
};

struct TagHash {
  size_t operator()(const Tag& t) const noexcept { return t.Hash(); }
};

}  // namespace ruvo::event
