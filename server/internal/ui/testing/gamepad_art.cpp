/*
 * Turns a controller snapshot into a vector picture of that controller. gamepadArtOf reduces the
 * snapshot to pressed parts and stick positions, and layoutGamepadArt picks a scale and colours
 * and either draws through artCanvas or replays a cached recording. The artwork is parsed once
 * into a shared object that later calls only read. Coordinates, radii and line widths stay in
 * design units until artCanvas multiplies them by the scale. Drawing order matters, since later
 * shapes cover earlier ones.
 */
#include "server/internal/ui/testing/gamepad_art.h"

#include <algorithm>
#include <cmath>

#include "ruvo/font/font.h"
#include "ruvo/op/clip/clip.h"
#include "ruvo/op/paint/paint.h"
#include "ruvo/widget/material/label.h"

namespace kavrin::ui {
namespace {

namespace layout = ruvo::layout;
namespace clip = ruvo::op::clip;
namespace paint = ruvo::op::paint;
namespace material = ruvo::widget::material;
using PointF = ruvo::f32::Point;

// The shapes' outlines on the design grid. Bumpers and triggers are bars
// with round ends (quadratic quarter turns); the body is a smooth closed
// curve through its outline points; the d-pad arms and their plus-shaped
// contour have corners of radius 4.
const std::vector<artPathData>& paths() {
  // Order is significant: readArtwork pairs these entries with its shapes by index and doesn't
  // look at the name. The vector is allocated once and never freed, so references to it stay valid
  // until the process ends.
  static const auto* p = new std::vector<artPathData>{
      {"LT",
       "M97.35 30.34 L108.19 28.69 Q123.02 26.43 125.27 41.26 Q127.53 56.09 112.7 58.35 L101.86 60 "
       "Q87.03 62.26 84.78 47.42 Q82.52 32.6 97.35 30.34 Z",
       {0.5294f, -1.5881f}},
      {"RT",
       "M274.65 30.34 L263.81 28.69 Q248.98 26.43 246.73 41.26 Q244.47 56.09 259.3 58.35 L270.14 60 "
       "Q284.97 62.26 287.22 47.42 Q289.48 32.6 274.65 30.34 Z",
       {4.4996f, -1.3234f}},
      {"Body",
       "M185.8 46 C228.28 46 270 58.17 311.3 68.1 C316.25 69.29 319.71 74.36 322.2 78.8 "
       "C329.08 91.07 334.44 104.2 339 117.5 C349.36 147.69 366.45 177.18 366.9 209.1 "
       "C367.32 238.64 366.03 277.54 341.5 294 C324.4 305.47 304.74 274.69 289.1 261.3 "
       "C283.06 256.13 285.53 243.51 278.4 240 C259.32 230.62 237.27 228.99 216.3 225.5 "
       "C206.53 223.87 196.5 224.7 186.6 224.7 C176.3 224.7 165.87 223.83 155.7 225.5 "
       "C134.73 228.95 112.68 230.62 93.6 240 C86.47 243.51 88.94 256.13 82.9 261.3 "
       "C67.26 274.69 47.6 305.47 30.5 294 C5.97 277.54 4.68 238.64 5.1 209.1 "
       "C5.55 177.18 22.64 147.69 33 117.5 C37.56 104.2 42.92 91.07 49.8 78.8 "
       "C52.29 74.36 55.75 69.29 60.7 68.1 C101.87 58.17 143.45 46 185.8 46 Z",
       {0.5294f, -1.5881f}},
      {"LB",
       "M98.64 57.45 L149.82 49.67 Q159.21 48.24 160.64 57.63 Q162.07 67.02 152.68 68.45 L101.5 76.24 "
       "Q92.11 77.67 90.68 68.27 Q89.25 58.88 98.64 57.45 Z",
       {-19.5863f, -6.8817f}},
      {"RB",
       "M273.36 57.45 L222.18 49.67 Q212.79 48.24 211.36 57.63 Q209.93 67.02 219.32 68.45 L270.5 76.24 "
       "Q279.89 77.67 281.32 68.27 Q282.75 58.88 273.36 57.45 Z",
       {21.1744f, -6.8817f}},
      // Each arm is its part of the cross outside the centre square, which
      // belongs to none of them: a lit arm ends where the centre begins.
      {"DPadUp",
       "M124.01 136.58 L138.15 136.58 Q142.15 136.58 142.15 140.58 L142.15 152.97 L120.01 152.97 "
       "L120.01 140.58 Q120.01 136.58 124.01 136.58 Z",
       {2.1174f, 13.7634f}},
      {"DPadDown",
       "M120.01 175.1 L142.15 175.1 L142.15 187.5 Q142.15 191.5 138.15 191.5 L124.01 191.5 "
       "Q120.01 191.5 120.01 187.5 L120.01 175.1 Z",
       {2.1174f, 13.7634f}},
      {"DPadLeft",
       "M107.62 152.97 L120.01 152.97 L120.01 175.1 L107.62 175.1 Q103.62 175.1 103.62 171.1 "
       "L103.62 156.97 Q103.62 152.97 107.62 152.97 Z",
       {2.1174f, 13.7634f}},
      {"DPadRight",
       "M142.15 152.97 L154.54 152.97 Q158.54 152.97 158.54 156.97 L158.54 171.1 Q158.54 175.1 154.54 175.1 "
       "L142.15 175.1 L142.15 152.97 Z",
       {2.1174f, 13.7634f}},
      {"DPadOutline",
       "M124.01 136.58 L138.15 136.58 Q142.15 136.58 142.15 140.58 L142.15 148.97 Q142.15 152.97 146.15 "
       "152.97 "
       "L154.54 152.97 Q158.54 152.97 158.54 156.97 L158.54 171.1 Q158.54 175.1 154.54 175.1 L146.15 175.1 "
       "Q142.15 175.1 142.15 179.1 L142.15 187.5 Q142.15 191.5 138.15 191.5 L124.01 191.5 Q120.01 191.5 "
       "120.01 "
       "187.5 L120.01 179.1 Q120.01 175.1 116.01 175.1 L107.62 175.1 Q103.62 175.1 103.62 171.1 L103.62 "
       "156.97 "
       "Q103.62 152.97 107.62 152.97 L116.01 152.97 Q120.01 152.97 120.01 148.97 L120.01 140.58 "
       "Q120.01 136.58 124.01 136.58 Z",
       {2.1174f, 13.7634f}},
      {"ViewGlyph", "M156.99 99.36 h4.6 v4.6 h-4.6 Z M159.59 101.86 h4.6 v4.6 h-4.6 Z", {-6.8817f, 14.2927f}},
      {"MenuGlyph", "M207.81 99.76 h7.2 M207.81 102.56 h7.2 M207.81 105.36 h7.2", {11.6459f, 16.4102f}},
  };
  return *p;
}

// The labels' lean, matching the bumpers and triggers.
constexpr float kLabelLean = 0.15097098f;
// A quarter of full scale lights a d-pad arm or a trigger from its axis.
constexpr float kAxisLit = 0.25f;
// Design units a stick cap moves at full deflection. It equals the well radius minus the cap
// radius, 25 - 18.44, so a fully pushed cap just touches the well's edge.
constexpr float kStickTravel = 6.56f;
// Control point distance, as a fraction of the radius, at which one cubic curve closely follows a
// quarter circle.
constexpr float kCircleArcControl = 0.5522848f;
// Widths in design units.
constexpr float kBodyLine = 2.2f;
constexpr float kPartLine = 1.6f;
constexpr float kRingLine = 1.2f;
constexpr float kGlyphLine = 1.4f;
// Pixels; large enough that a label's constraints never wrap or shrink it.
constexpr int kLabelUnbounded = 1 << 20;

gamepadArtwork readArtwork() {
  gamepadArtwork a;
  // Must list the same shapes in the same order as paths(), twelve in each. The loop below runs
  // over the path data, so an entry added there without a pointer here would index past this
  // array.
  artShape* shapes[] = {&a.LT,       &a.RT,       &a.Body,      &a.LB,          &a.RB,        &a.DPadUp,
                        &a.DPadDown, &a.DPadLeft, &a.DPadRight, &a.DPadOutline, &a.ViewGlyph, &a.MenuGlyph};
  const auto& data = paths();
  for (size_t i = 0; i < data.size(); i++) *shapes[i] = {mustParseSVGPath(data[i].d), data[i].off};
  // Well, cap and ring of a stick share one centre, which makes them concentric at rest; only the
  // cap and ring are shifted later.
  const PointF stickL{81.2645f, 116.2195f}, stickR{244.0962f, 177.5387f};
  a.StickLWell = {stickL, 25};
  a.StickLCap = {stickL, 18.44f};
  a.StickLRing = {stickL, 12.44f};
  a.StickRWell = {stickR, 25};
  a.StickRCap = {stickR, 18.44f};
  a.StickRRing = {stickR, 12.44f};
  a.BtnY = {{293.647f, 95.5997f}, 11.07f};
  a.BtnA = {{293.647f, 144.7797f}, 11.07f};
  a.BtnX = {{269.057f, 120.1897f}, 11.07f};
  a.BtnB = {{318.237f, 120.1897f}, 11.07f};
  a.BtnGuide = {{188.9115f, 95.3816f}, 12.3f};
  a.BtnGuideRing = {{188.9115f, 95.1169f}, 6.8f};
  a.BtnView = {{153.7083f, 116.8527f}, 6.97f};
  a.BtnMenu = {{223.0559f, 118.9702f}, 6.97f};
  // The lean is in radians, about 8.65 degrees, and has opposite signs on the two sides because
  // the right half mirrors the left.
  a.LabelLT = {"LT", {104.9894f, 39.0519f}, 10, -kLabelLean};
  a.LabelRT = {"RT", {272.0396f, 39.3166f}, 10, kLabelLean};
  a.LabelLB = {"LB", {106.0737f, 56.0683f}, 10, -kLabelLean};
  a.LabelRB = {"RB", {267.5144f, 56.0683f}, 10, kLabelLean};
  // The face button letters are anchored half a unit below their circle's centre: Y sits at
  // 96.0997 in a circle centred on 95.5997.
  a.LabelY = {"Y", {293.647f, 96.0997f}, 12, 0};
  a.LabelA = {"A", {293.647f, 145.2797f}, 12, 0};
  a.LabelX = {"X", {269.057f, 120.6897f}, 12, 0};
  a.LabelB = {"B", {318.237f, 120.6897f}, 12, 0};
  return a;
}

// Only alpha changes, rounding down: 255 becomes 127.
Color halfAlpha(Color c) {
  c.A = static_cast<uint8_t>(c.A >> 1);
  return c;
}

PointF moved(PointF c, PointF off) { return {c.X + off.X, c.Y + off.Y}; }

// Read when the package starts, after the name tables: a malformed built-in
// path stops the program before any window opens.
[[maybe_unused]] const bool artworkRead = (gamepadPartNames(), gamepadArtworkData(), true);

}  // namespace

const std::vector<artPathData>& gamepadArtPaths() { return paths(); }

// Built on the first call and then shared; never freed, so the reference can be kept.
const gamepadArtwork& gamepadArtworkData() {
  static const auto* a = new gamepadArtwork(readArtwork());
  return *a;
}

gamepadArtColors gamepadArtColorsFor(const Theme& th) {
  const Palette& p = th.Palette;
  const bool dark = th.Mode == ThemeDark;
  // Filled by position: body, part, well, line, ring and label, then the pressed set on, onLine,
  // onRing and onLabel. Reordering the struct's fields would swap colours without an error
  // wherever the types match, and here they're all Color.
  return {p.BgLight,
          p.Surface,
          dark ? colorGamepadWellDark : colorGamepadWellLight,
          p.TextSecondary,
          halfAlpha(p.TextSecondary),
          p.TextSecondary,
          p.Primary,
          dark ? colorGamepadOnDark : colorGamepadOnLight,
          halfAlpha(p.White),
          p.White};
}

// Starts with everything released and centred, then applies buttons and axes. Both can light the
// same part, and neither clears what the other lit.
gamepadArt gamepadArtOf(const GamepadControllerSnapshot& c) {
  gamepadArt a;
  // Gives an empty name when the list is null or shorter than the values, so unnamed inputs go
  // through the same lookups without an out-of-range read.
  auto nameAt = [](const gamepadNames& names, size_t i) -> std::string_view {
    if (!names || i >= names->size()) return {};
    return (*names)[i];
  };
  for (size_t i = 0; i < c.Buttons.size(); i++) {
    if (!c.Buttons[i]) continue;
    // A name that maps to no part is ignored, and several buttons mapping to one part light it if
    // one of them is down.
    if (auto part = gamepadPartForName(nameAt(c.ButtonNames, i))) a.down[static_cast<size_t>(*part)] = true;
  }
  auto lit = [&](gamepadPart p) { a.down[static_cast<size_t>(p)] = true; };
  for (size_t i = 0; i < c.Axes.size(); i++) {
    const gamepadAxisRole role = gamepadAxisRoleForName(nameAt(c.AxisNames, i));
    if (role == axisNone) continue;
    // The negative range is one step longer than the positive: -32768 / 32767 is about -1.00003,
    // which the clamp brings back to -1.
    const float u = std::max(static_cast<float>(c.Axes[i]) / 32767.0f, -1.0f);
    switch (role) {
      case axisLeftX:
        a.lx = u;
        break;
      case axisLeftY:
        a.ly = u;
        break;
      case axisRightX:
        a.rx = u;
        break;
      case axisRightY:
        a.ry = u;
        break;
      case axisDPadX:
        // The comparison is strict, at 0.25 * 32767 = 8191.75: a value of 8192 lights the right
        // arm, -8192 the left, and 8191 neither.
        if (std::abs(u) > kAxisLit) lit(u < 0 ? partDLeft : partDRight);
        break;
      case axisDPadY:
        // Negative is up, matching screen coordinates where y grows downwards.
        if (std::abs(u) > kAxisLit) lit(u < 0 ? partDUp : partDDown);
        break;
      case axisLeftTrigger:
        // No absolute value here, unlike the d-pad: a trigger axis resting at zero or at its
        // negative end must not look pressed.
        if (u > kAxisLit) lit(partLT);
        break;
      case axisRightTrigger:
        if (u > kAxisLit) lit(partRT);
        break;
      case axisNone:
        break;
    }
  }
  return a;
}

// Maps axis values in -1..1 to a cap offset in design units, limited to a circle. Full deflection
// on both axes gives (6.56, 6.56), length about 9.28, which is scaled back to about (4.64, 4.64);
// (0.5, 0) stays (3.28, 0).
PointF gamepadStickOffset(float x, float y) {
  float dx = kStickTravel * x, dy = kStickTravel * y;
  const auto h = static_cast<float>(std::hypot(static_cast<double>(dx), static_cast<double>(dy)));
  // Shortens both parts by one factor, which keeps the direction. The division is reached only
  // with h above the travel, so never with zero.
  if (h > kStickTravel) {
    dx *= kStickTravel / h;
    dy *= kStickTravel / h;
  }
  return {dx, dy};
}

float gamepadArtScale(const layout::Context& gtx) {
  // The width is capped in dp, the height only by the area. The smaller ratio wins so the whole
  // grid fits: at 1 px per dp, an 800 x 302 area gives min(460 / 372, 302 / 302) = 1.
  const int w = std::min(gtx.Constraints.Max.X, gtx.Dp(ruvo::unit::Dp(gamepadArtMaxWidth)));
  return std::min(static_cast<float>(w) / gamepadArtWidth,
                  static_cast<float>(gtx.Constraints.Max.Y) / gamepadArtHeight);
}

layout::Dimensions layoutGamepadArt(const layout::Context& gtx, const Theme& th, const gamepadArt& art,
                                    gamepadArtCache* cache) {
  const float scale = gamepadArtScale(gtx);
  // Written as a negation so that NaN is rejected along with zero and negative scales; the cache
  // is left untouched.
  if (!(scale > 0)) return {};
  const gamepadArtColors col = gamepadArtColorsFor(th);
  if (cache == nullptr) {
    artCanvas(gtx, th, col, scale).draw(art);
  } else {
    // The key has to hold everything the recorded ops depend on. A new input to the drawing must
    // be added here, or a stale picture would be replayed. The shaper is compared by address only.
    const gamepadArtCache::key k{art, scale, col, gtx.Metric.PxPerSp, th.Material->Shaper.get()};
    if (!cache->rec.valid || !(cache->k == k)) {
      // The copy sends the drawing into the cache's op list instead of the frame's, and with a
      // disabled source, since the result is replayed in later frames.
      layout::Context g = gtx;
      g.Ops = &cache->rec.begin();
      g.Source = gtx.Source.Disabled();
      artCanvas(g, th, col, scale).draw(art);
      cache->rec.end();
      cache->k = k;
      cache->builds++;
    }
    // Runs on a hit and after a rebuild alike: recording alone puts nothing in the frame.
    cache->rec.add(*gtx.Ops);
  }
  // Fractions are cut off: at scale 1.25 the size is 465 x 377, from 377.5.
  return {{static_cast<int>(gamepadArtWidth * scale), static_cast<int>(gamepadArtHeight * scale)}, 0};
}

// ---- canvas ----

void artCanvas::draw(const gamepadArt& art) {
  const gamepadArtwork& a = gamepadArtworkData();
  auto down = [&](gamepadPart p) { return art.down[static_cast<size_t>(p)]; };
  // Triggers go first so that the body, and then the bumpers, overlap their lower edges.
  shapeButton(a.LT, a.LabelLT, down(partLT));
  shapeButton(a.RT, a.LabelRT, down(partRT));
  fillShape(a.Body, col_.body);
  strokeShape(a.Body, kBodyLine, col_.line);
  shapeButton(a.LB, a.LabelLB, down(partLB));
  shapeButton(a.RB, a.LabelRB, down(partRB));
  dpad(art);
  // The stick's click lights its cap; the axes only move it.
  stick(a.StickLWell, a.StickLCap, a.StickLRing, gamepadStickOffset(art.lx, art.ly), down(partL3));
  stick(a.StickRWell, a.StickRCap, a.StickRRing, gamepadStickOffset(art.rx, art.ry), down(partR3));
  circleButton(a.BtnY, a.LabelY, down(partY));
  circleButton(a.BtnA, a.LabelA, down(partA));
  circleButton(a.BtnX, a.LabelX, down(partX));
  circleButton(a.BtnB, a.LabelB, down(partB));
  guide(down(partGuide));
  glyphButton(a.BtnView, a.ViewGlyph, down(partView));
  glyphButton(a.BtnMenu, a.MenuGlyph, down(partMenu));
}

void artCanvas::dpad(const gamepadArt& art) {
  const gamepadArtwork& a = gamepadArtworkData();
  const std::pair<const artShape*, gamepadPart> arms[] = {
      {&a.DPadUp, partDUp}, {&a.DPadDown, partDDown}, {&a.DPadLeft, partDLeft}, {&a.DPadRight, partDRight}};
  // The whole cross, then the lit arms over it: the centre is no arm's.
  fillShape(a.DPadOutline, col_.part);
  // Arms are tested independently, so opposite or adjacent ones can be lit together.
  for (const auto& [sh, p] : arms) {
    if (art.down[static_cast<size_t>(p)]) fillShape(*sh, col_.on);
  }
  // Stroked last, because a lit arm's fill would otherwise cover the inner half of the contour.
  // The line colour stays the same when arms are pressed.
  strokeShape(a.DPadOutline, kPartLine, col_.line);
}

void artCanvas::stick(const artCircle& well, const artCircle& top, const artCircle& ring, PointF off,
                      bool down) {
  fillCircle(well, col_.well);
  strokeCircle(well, kPartLine, col_.line);
  // The offset is in design units and gets scaled with the centre. Cap and ring take the same
  // offset, so they move as one while the well stays put.
  const artCircle cap{moved(top.c, off), top.r};
  fillCircle(cap, down ? col_.on : col_.part);
  strokeCircle(cap, kPartLine, down ? col_.onLine : col_.line);
  strokeCircle({moved(ring.c, off), ring.r}, kRingLine, down ? col_.onRing : col_.ring);
}

void artCanvas::guide(bool down) {
  const gamepadArtwork& a = gamepadArtworkData();
  fillCircle(a.BtnGuide, down ? col_.on : col_.part);
  strokeCircle(a.BtnGuide, kPartLine, down ? col_.onLine : col_.line);
  strokeCircle(a.BtnGuideRing, kRingLine, down ? col_.onRing : col_.ring);
}

void artCanvas::shapeButton(const artShape& sh, const artLabel& lb, bool down) {
  fillShape(sh, down ? col_.on : col_.part);
  strokeShape(sh, kPartLine, down ? col_.onLine : col_.line);
  label(lb, down ? col_.onLabel : col_.label);
}

void artCanvas::circleButton(const artCircle& ci, const artLabel& lb, bool down) {
  fillCircle(ci, down ? col_.on : col_.part);
  strokeCircle(ci, kPartLine, down ? col_.onLine : col_.line);
  label(lb, down ? col_.onLabel : col_.label);
}

void artCanvas::glyphButton(const artCircle& ci, const artShape& glyph, bool down) {
  fillCircle(ci, down ? col_.on : col_.part);
  strokeCircle(ci, kPartLine, down ? col_.onLine : col_.line);
  // The glyph is stroked, not filled: the menu glyph is three open lines, which enclose no area.
  strokeShape(glyph, kGlyphLine, down ? col_.onLabel : col_.label);
}

// Writes the path into the op list on each call, so filling and stroking one shape builds it
// twice.
clip::PathSpec artCanvas::shapeSpec(const artShape& sh) {
  return svgPathSpec(*gtx_.Ops, sh.segs, svgTransform{scale_, {}, sh.off});
}

void artCanvas::fillShape(const artShape& sh, Color col) {
  paint::FillShape(*gtx_.Ops, col, clip::Outline{shapeSpec(sh)}.Op());
}

void artCanvas::strokeShape(const artShape& sh, float width, Color col) {
  // Line widths grow with the picture: 1.6 units at scale 1.25 make 2 px.
  paint::FillShape(*gtx_.Ops, col, clip::Stroke{shapeSpec(sh), width * scale_}.Op());
}

void artCanvas::fillCircle(const artCircle& ci, Color col) {
  paint::FillShape(*gtx_.Ops, col, clip::Outline{circleSpec(ci)}.Op());
}

void artCanvas::strokeCircle(const artCircle& ci, float width, Color col) {
  paint::FillShape(*gtx_.Ops, col, clip::Stroke{circleSpec(ci), width * scale_}.Op());
}

// Four cubic quarter arcs, starting at the rightmost point and passing the bottom, left and top.
// For r = 25 the control points lie about 13.81 units along the tangents.
clip::PathSpec artCanvas::circleSpec(const artCircle& ci) {
  const float s = scale_;
  const float cx = ci.c.X, cy = ci.c.Y, r = ci.r, k = kCircleArcControl * ci.r;
  auto at = [s](float x, float y) { return PointF{x * s, y * s}; };
  clip::Path p;
  p.Begin(*gtx_.Ops);
  p.MoveTo(at(cx + r, cy));
  p.CubeTo(at(cx + r, cy + k), at(cx + k, cy + r), at(cx, cy + r));
  p.CubeTo(at(cx - k, cy + r), at(cx - r, cy + k), at(cx - r, cy));
  p.CubeTo(at(cx - r, cy - k), at(cx - k, cy - r), at(cx, cy - r));
  p.CubeTo(at(cx + k, cy - r), at(cx + r, cy - k), at(cx + r, cy));
  p.Close();
  return p.End();
}

// Lays the text out into a macro to learn its size, then replays it centred on the anchor and
// turned by the label's angle.
void artCanvas::label(const artLabel& lb, Color col) {
  const float px = lb.size * scale_;
  // Text below one pixel is skipped.
  if (px < 1) return;
  // Label takes sp, so the pixel size is divided by the density to come out unchanged: 10 units at
  // scale 1.25 are 12.5 px, or 6.25 sp at 2 px per sp. A ratio that isn't positive counts as 1.
  const float perSp = gtx_.Metric.PxPerSp > 0 ? gtx_.Metric.PxPerSp : 1;
  material::LabelStyle l = material::Label(*th_.Material, ruvo::unit::Sp(px / perSp), lb.text);
  l.Color = col;
  l.Font.Weight = ruvo::font::SemiBold;
  l.MaxLines = 1;
  layout::Context g = gtx_;
  // Zero minimum and a huge maximum make the reported size that of the text itself, which the
  // centring relies on.
  g.Constraints = {{}, {kLabelUnbounded, kLabelUnbounded}};
  ruvo::op::MacroOp m = ruvo::op::Record(*g.Ops);
  const ruvo::image::Point size = l.Layout(g).Size;
  const ruvo::op::CallOp call = m.Stop();
  const PointF a{lb.at.X * scale_, lb.at.Y * scale_};
  // Pushed before the offset, so the text is first centred on the anchor and then rotated about
  // that same point.
  ruvo::op::TransformStack rot = ruvo::op::Affine(ruvo::f32::AffineId().Rotate(a, lb.rot)).Push(*g.Ops);
  // Whole pixels: an anchor at (104.99, 39.05) with 14 x 12 text puts its corner at (97, 33).
  ruvo::op::TransformStack off =
      ruvo::op::Offset({static_cast<int>(a.X) - size.X / 2, static_cast<int>(a.Y) - size.Y / 2}).Push(*g.Ops);
  call.Add(*g.Ops);
  // Transforms are popped in the reverse of the order they were pushed, leaving the op list's
  // state as it was for the next shape.
  off.Pop();
  rot.Pop();
}

}  // namespace kavrin::ui
