// The 36-byte segment commands that clip paths are stored as: a command
// number and up to four points as float32 bit patterns.
#pragma once

#include <array>
#include <cstdint>

#include "ruvo/f32/f32.h"

namespace ruvo::internal::scene {

using Point = ruvo::f32::Point;

enum Op : uint32_t {
  OpNop = 0,
  OpLine = 1,
  OpQuad = 2,
  OpCubic = 3,
  OpFillColor = 4,
  OpLineWidth = 5,
  OpTransform = 6,
  OpBeginClip = 7,
  OpEndClip = 8,
  OpFillImage = 9,
  OpSetFillMode = 10,
  OpGap = 11,
};

enum FillMode : uint32_t { FillModeNonzero = 0, FillModeStroke = 1 };

inline constexpr int CommandSize = 36;

struct Command {
  std::array<uint32_t, 9> words{};

  scene::Op Op() const { return static_cast<scene::Op>(words[0]); }
  bool operator==(const Command&) const = default;
};

Command Line(Point from, Point to);
Command Gap(Point from, Point to);
Command Quad(Point from, Point ctrl, Point to);
Command Cubic(Point from, Point ctrl0, Point ctrl1, Point to);

struct LineArgs {
  Point from, to;
};
struct QuadArgs {
  Point from, ctrl, to;
};
struct CubicArgs {
  Point from, ctrl0, ctrl1, to;
};

// Each stops with the fatal error "invalid command" for a command of another number.
LineArgs DecodeLine(const Command& c);
LineArgs DecodeGap(const Command& c);
QuadArgs DecodeQuad(const Command& c);
CubicArgs DecodeCubic(const Command& c);

// Little-endian storage of a command in 36 bytes.
void EncodeCommand(uint8_t* out, const Command& c);
Command DecodeCommand(const uint8_t* in);

}  // namespace ruvo::internal::scene
