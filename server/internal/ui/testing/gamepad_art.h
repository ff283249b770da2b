// The controller illustration of the Gamepad tab: a twin-stick controller's
// front view on a 372 x 302 design grid, its pressed parts in the accent
// colours and its stick caps moved by the stick axes, scaled to the space it
// is given. The outlines are built-in SVG path data, read once when the
// package starts; every frame either replays the last recording (same
// state, size and look) or records the drawing again.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "ruvo/f32/f32.h"
#include "ruvo/layout/layout.h"
#include "server/internal/ui/testing/gamepad_model.h"
#include "server/internal/ui/kit/svgpath.h"
#include "server/internal/ui/testing/charts.h"
#include "server/internal/ui/kit/theme.h"

namespace kavrin::ui {

inline constexpr float gamepadArtWidth = 372;
inline constexpr float gamepadArtHeight = 302;
// dp: the widest the illustration is drawn.
inline constexpr float gamepadArtMaxWidth = 460;
inline constexpr Color colorGamepadWellLight{228, 228, 234, 255};
inline constexpr Color colorGamepadWellDark{20, 20, 22, 255};
inline constexpr Color colorGamepadOnLight{0, 94, 204, 255};
inline constexpr Color colorGamepadOnDark{61, 155, 255, 255};

// What one frame shows of a controller.
struct gamepadArt {
  std::array<bool, gamepadPartCount> down{};
  float lx = 0, ly = 0, rx = 0, ry = 0;
  bool operator==(const gamepadArt&) const = default;
};

struct gamepadArtColors {
  Color body, part, well, line, ring, label;
  Color on, onLine, onRing, onLabel;
  bool operator==(const gamepadArtColors&) const = default;
};
gamepadArtColors gamepadArtColorsFor(const Theme& th);

struct artShape {
  std::vector<svgSeg> segs;
  ruvo::f32::Point off;
};
struct artCircle {
  ruvo::f32::Point c;
  float r = 0;
};
struct artLabel {
  std::string text;
  ruvo::f32::Point at;
  float size = 0;
  float rot = 0;
};

// The artwork, read when the package starts.
struct gamepadArtwork {
  artShape LT, RT, Body, LB, RB, DPadUp, DPadDown, DPadLeft, DPadRight, DPadOutline, ViewGlyph, MenuGlyph;
  artCircle StickLWell, StickLCap, StickLRing, StickRWell, StickRCap, StickRRing;
  artCircle BtnY, BtnA, BtnX, BtnB, BtnGuide, BtnGuideRing, BtnView, BtnMenu;
  artLabel LabelLT, LabelRT, LabelLB, LabelRB, LabelY, LabelA, LabelX, LabelB;
};
const gamepadArtwork& gamepadArtworkData();

// The built-in path data of the shapes, in the order they are read.
struct artPathData {
  const char* name;
  const char* d;
  ruvo::f32::Point off;
};
const std::vector<artPathData>& gamepadArtPaths();

gamepadArt gamepadArtOf(const GamepadControllerSnapshot& c);
ruvo::f32::Point gamepadStickOffset(float x, float y);
// The scale of the illustration in an area: pixels per design unit.
float gamepadArtScale(const ruvo::layout::Context& gtx);

// The last recording of the illustration, kept by its owner.
struct gamepadArtCache {
  struct key {
    gamepadArt art;
    float scale = 0;
    gamepadArtColors colors;
    float pxPerSp = 0;
    const void* shaper = nullptr;
    bool operator==(const key&) const = default;
  };
  recordedOps rec;
  key k;
  int builds = 0;
};

// Draws at the origin and reports the size; nothing and (0, 0) for an area
// with no room.
ruvo::layout::Dimensions layoutGamepadArt(const ruvo::layout::Context& gtx, const Theme& th,
                                          const gamepadArt& art, gamepadArtCache* cache = nullptr);

class artCanvas {
 public:
  artCanvas(const ruvo::layout::Context& gtx, const Theme& th, gamepadArtColors col, float scale)
      : gtx_(gtx), th_(th), col_(col), scale_(scale) {}

  void draw(const gamepadArt& art);
  void dpad(const gamepadArt& art);
  void stick(const artCircle& well, const artCircle& top, const artCircle& ring, ruvo::f32::Point off,
             bool down);
  void guide(bool down);
  void shapeButton(const artShape& sh, const artLabel& lb, bool down);
  void circleButton(const artCircle& ci, const artLabel& lb, bool down);
  void glyphButton(const artCircle& ci, const artShape& glyph, bool down);
  void fillShape(const artShape& sh, Color col);
  void strokeShape(const artShape& sh, float width, Color col);
  void fillCircle(const artCircle& ci, Color col);
  void strokeCircle(const artCircle& ci, float width, Color col);
  ruvo::op::clip::PathSpec circleSpec(const artCircle& ci);
  void label(const artLabel& lb, Color col);

 private:
  ruvo::op::clip::PathSpec shapeSpec(const artShape& sh);

  const ruvo::layout::Context& gtx_;
  const Theme& th_;
  gamepadArtColors col_;
  float scale_;
};

}  // namespace kavrin::ui
