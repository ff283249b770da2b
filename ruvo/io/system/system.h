// Window actions that areas of a frame perform (minimise, close, move the
// window as a title bar does ...) and the locale's text direction.
#pragma once

#include <cstdint>
#include <string>

#include "ruvo/op/op.h"

namespace ruvo::system {

// A bit set of window actions.
struct Action {
  uint64_t v = 0;

  constexpr bool Contain(Action o) const { return (v & o.v) == o.v; }
  constexpr Action operator|(Action o) const { return {v | o.v}; }
  constexpr bool operator==(const Action&) const = default;
  // The named actions of the set bits joined by "|".
  std::string String() const;
};

inline constexpr Action ActionMinimize{1};
inline constexpr Action ActionMaximize{2};
inline constexpr Action ActionUnmaximize{4};
inline constexpr Action ActionFullscreen{8};
inline constexpr Action ActionRaise{16};
inline constexpr Action ActionCenter{32};
inline constexpr Action ActionClose{64};
inline constexpr Action ActionMove{128};

// Marks the current clip area as performing the action when activated.
struct ActionInputOp {
  system::Action Action;
  void Add(op::Ops& o) const;
};

enum TextAxis : uint8_t { Horizontal = 0, Vertical = 1 };
enum TextProgression : uint8_t { FromOrigin = 0, TowardOrigin = 1 };

// Axis in bit 0, progression in bit 1.
struct TextDirection {
  uint8_t v = 0;

  constexpr TextProgression Progression() const { return static_cast<TextProgression>((v >> 1) & 1); }
  constexpr TextAxis Axis() const { return static_cast<TextAxis>(v & 1); }
  constexpr bool operator==(const TextDirection&) const = default;
  // "RTL" for RTL, "LTR" for every other value.
  std::string String() const { return v == 2 ? "RTL" : "LTR"; }
};

inline constexpr TextDirection LTR{0};
inline constexpr TextDirection RTL{2};

struct Locale {
  std::string Language;
  TextDirection Direction;
};

}  // namespace ruvo::system
