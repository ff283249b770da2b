// Reading the path data of SVG (the `d` attribute's syntax: M, L, H, V, Q,
// C and Z with their relative forms) into absolute segments once, and
// replaying them into clip paths under a scale and an offset each frame.
//
// Only path strings built into the program are read, while the package
// starts; the segment lists are then shared read-only by every window.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "ruvo/f32/f32.h"
#include "ruvo/op/clip/clip.h"
#include "ruvo/op/op.h"

namespace kavrin::ui {

enum svgSegOp : uint8_t {
  svgMoveTo = 'M',
  svgLineTo = 'L',
  svgQuadTo = 'Q',
  svgCubeTo = 'C',
  svgClose = 'Z'
};

// One segment with absolute points: M and L use Pts[0]; Q its control and
// end; C its two controls and end; Z none.
struct svgSeg {
  svgSegOp Op = svgMoveTo;
  std::array<ruvo::f32::Point, 3> Pts{};

  bool operator==(const svgSeg&) const = default;
};

// Reads one text; errors name the byte position where reading stopped.
struct svgPathReader {
  std::string_view d;
  size_t i = 0;
  // The current command letter; 0 before the first.
  char cmd = 0;
  ruvo::f32::Point pen;
  // Where the current sub-path started.
  ruvo::f32::Point start;
  std::vector<svgSeg> segs;

  base::Result<std::vector<svgSeg>> parse();

 private:
  base::Result<void> run();
  base::Result<float> number();
  base::Result<ruvo::f32::Point> point(bool relative, ruvo::f32::Point base);
  void skipSeparators();
};

// A path point p becomes (p + Offset) × Scale + Origin.
struct svgTransform {
  float Scale = 1;
  ruvo::f32::Point Origin;
  ruvo::f32::Point Offset;
};

base::Result<std::vector<svgSeg>> parseSVGPath(std::string_view d);
// For path data built into the program: a malformed text stops the program
// before any window opens.
std::vector<svgSeg> mustParseSVGPath(std::string_view d);
// Records `segs` as a path into `ops`, ready to be filled or stroked.
ruvo::op::clip::PathSpec svgPathSpec(ruvo::op::Ops& ops, const std::vector<svgSeg>& segs,
                                     const svgTransform& t);
// Replays `segs` into an open path.
void svgReplay(ruvo::op::clip::Path& p, const std::vector<svgSeg>& segs, const svgTransform& t);

}  // namespace kavrin::ui
