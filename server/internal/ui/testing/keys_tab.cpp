/*
 * Draws the tab from top to bottom: the band of key pills, a separator, the event log and the
 * hint. Layout takes one snapshot and hands it to the parts, so the band and the log agree within
 * a frame. It also registers the model's tag as the input target, which is what the model's Update
 * asks focus and events for. Pills and their backgrounds depend on sizes known only after layout,
 * so these are recorded first and replayed in painting order.
 */
#include "server/internal/ui/testing/keys_tab.h"

#include <algorithm>
#include <vector>

#include "ruvo/font/font.h"
#include "ruvo/io/event/event.h"
#include "ruvo/op/clip/clip.h"
#include "ruvo/op/paint/paint.h"
#include "ruvo/widget/material/label.h"
#include "server/internal/ui/kit/icons.h"
#include "server/internal/ui/testing/charts.h"
#include "server/internal/ui/testing/shapes.h"
#include "server/internal/ui/kit/widgets.h"

namespace kavrin::ui {
namespace {

namespace layout = ruvo::layout;
namespace clip = ruvo::op::clip;
namespace paint = ruvo::op::paint;
namespace material = ruvo::widget::material;
using ruvo::image::Point;
using ruvo::unit::Dp;
using ruvo::unit::Sp;

// dp: a pill's padding, corner, outline and outer inset.
constexpr float kPillInsetV = 4;
constexpr float kPillInsetH = 10;
constexpr float kPillRadius = 6;
constexpr float kPillBorder = 1;
constexpr float kPillOuterV = 2;
// Pixels, standing for no limit: far wider than a pill needs, yet small enough that adding insets
// cannot overflow an int.
constexpr int kUnbounded = 1 << 20;

// A one-line label centred across the full width.
layout::Dimensions centredLine(const layout::Context& gtx, material::LabelStyle l) {
  l.Alignment = ruvo::text::Middle;
  l.MaxLines = 1;
  layout::Context g = gtx;
  // Middle alignment needs spare width to work in, so the label is made to take the full width
  // instead of shrinking to its text.
  g.Constraints.Min.X = g.Constraints.Max.X;
  return l.Layout(g);
}

}  // namespace

// The fills and outlines are translucent and let the theme's background through, so they are the
// same in both modes; the opaque text and arrow colours are what switches. The faded pill uses
// half the opacity of a plain key: 12 against 24 for the fill, 32 against 64 for the outline.
keysTabColors keysColorsFor(const Theme& th) {
  const Palette& p = th.Palette;
  const bool dark = th.Mode == ThemeDark;
  keysTabColors c;
  c.keyBg = {0, 122, 255, 24};
  c.keyBorder = {0, 122, 255, 64};
  c.keyText = dark ? Color{75, 162, 255, 255} : Color{0, 94, 204, 255};
  c.modBg = {255, 159, 10, 24};
  c.modBorder = {255, 159, 10, 64};
  c.modText = dark ? Color{255, 159, 10, 255} : Color{148, 90, 0, 255};
  c.recentBg = {0, 122, 255, 12};
  c.recentBorder = {0, 122, 255, 32};
  c.recentText = p.TextSecondary;
  c.logPress = p.PrimaryText;
  c.arrowPress = dark ? p.Online : Color{32, 124, 56, 255};
  c.arrowRelease = p.DangerText;
  return c;
}

layout::Dimensions KeysTabStyle::Layout(const layout::Context& gtx) const {
  layout::Context g = gtx;
  // Takes the whole area even when there is little to show, so the background and the input area
  // cover the tab.
  g.Constraints.Min = g.Constraints.Max;
  ruvo::op::Ops& o = *g.Ops;
  clip::Stack area = clip::Rect{{0, 0}, g.Constraints.Max}.Push(o);
  // The address must be the one Update uses in its focus command and filters, or the key events
  // would not be matched to this area. The clip around it limits the target to the tab and is
  // popped before anything is drawn.
  ruvo::event::Op(o, &State->tag);
  area.Pop();
  // Uses the frame's time, so the fading follows the frame being drawn. Press times come from the
  // model's clock, and the two must share a time base for the linger time to come out right.
  const KeysSnapshot snap = State->snapshotAt(g.Now);
  // Faded pills leave on time.
  if (snap.NeedsAnim) scheduleAnimation(g);
  paint::FillShape(o, Theme->Palette.Surface, clip::Rect{{0, 0}, g.Constraints.Max}.Op());
  const layout::Flex col{.Axis = layout::Vertical};
  // The log is the only flexed child, so it gets the height that the band, the separator and the
  // hint leave over.
  return col.Layout(
      g, layout::Rigid([&](layout::Context c) { return layoutHeldKeys(c, snap); }),
      layout::Rigid([&](layout::Context c) { return Separator(c, Theme->Palette.SeparatorDark); }),
      layout::Flexed(1, [&](layout::Context c) { return layoutEventLog(c, snap); }),
      layout::Rigid([&](layout::Context c) { return layoutHint(c); }));
}

layout::Dimensions KeysTabStyle::layoutHeldKeys(const layout::Context& gtx, const KeysSnapshot& s) const {
  layout::Context g = gtx;
  g.Constraints.Min.X = g.Constraints.Max.X;
  return LayoutBg(g, Theme->Palette.BgLight, [&](layout::Context bg) {
    const layout::Inset in{Dp(SpaceM), Dp(SpaceS), Dp(SpaceM), Dp(SpaceM)};
    return in.Layout(bg, [&](layout::Context c) {
      // Both the empty and the filled band are at least this high, so the log below does not jump
      // when the first key goes down.
      const int minH = c.Dp(Dp(keysBandMinHeight));
      const int width = c.Constraints.Max.X;
      if (s.Held.empty() && s.Recent.empty()) {
        layout::Context lc = c;
        // Drops an inherited minimum height, so that the label reports its own height and the max
        // below decides.
        lc.Constraints.Min.Y = 0;
        const layout::Dimensions d =
            centredLine(lc, TextLabel(*Theme, TextCaption, "No keys held", Theme->Palette.TextSecondary));
        return layout::Dimensions{{width, std::max(d.Size.Y, minH)}, 0};
      }
      // One row, not wrapped: pills past the right edge are left out.
      std::vector<pillEntry> pills;
      // Held keys come before faded ones, so when the row is too long the tapped keys are the
      // first to be left out.
      for (uint16_t k : s.Held) pills.push_back({k, false});
      for (uint16_t k : s.Recent) pills.push_back({k, true});
      struct placed {
        ruvo::op::CallOp call;
        Point size;
      };
      // Two passes: the first records each pill and finds the tallest, the second places them,
      // since the vertical offset depends on that height.
      std::vector<placed> row;
      const int gap = c.Dp(Dp(SpaceXS));
      int x = 0, rowH = 0;
      for (const pillEntry& p : pills) {
        // Tests where a pill starts, not where it ends. With a width of 100, pills of 40 and a gap
        // of 4, the starts are 0, 44, 88 and 132: the third is kept and cut by the clip, the
        // fourth is dropped. The first pill is laid out whatever the width.
        if (!row.empty() && x >= width) break;
        layout::Context pc = c;
        // No minimum and no real maximum, so a pill near the right edge keeps its natural size and
        // is cut off rather than squeezed.
        pc.Constraints = {{}, {kUnbounded, kUnbounded}};
        ruvo::op::MacroOp m = ruvo::op::Record(*c.Ops);
        const Point sz = layoutPill(pc, p.keycode, p.faded).Size;
        row.push_back({m.Stop(), sz});
        rowH = std::max(rowH, sz.Y);
        x += sz.X + gap;
      }
      clip::Stack cl = clip::Rect{{0, 0}, {width, std::max(rowH, minH)}}.Push(*c.Ops);
      // The second pass must advance by the same size and gap as the first, or the pills would not
      // sit where the width test assumed.
      x = 0;
      for (const placed& p : row) {
        ruvo::op::TransformStack t = ruvo::op::Offset({x, (rowH - p.size.Y) / 2}).Push(*c.Ops);
        p.call.Add(*c.Ops);
        t.Pop();
        x += p.size.X + gap;
      }
      cl.Pop();
      return layout::Dimensions{{width, std::max(rowH, minH)}, 0};
    });
  });
}

layout::Dimensions KeysTabStyle::layoutPill(const layout::Context& gtx, uint16_t keycode, bool faded) const {
  const keysTabColors k = keysColorsFor(*Theme);
  const bool mod = IsModifier(keycode);
  // Faded is tested first, so a tapped Shift looks like any other tapped key; the modifier colours
  // show only while it is held.
  const Color bg = faded ? k.recentBg : mod ? k.modBg : k.keyBg;
  const Color border = faded ? k.recentBorder : mod ? k.modBorder : k.keyBorder;
  const Color fg = faded ? k.recentText : mod ? k.modText : k.keyText;
  const layout::Inset outer{Dp(kPillOuterV), Dp(kPillOuterV), Dp(0), Dp(0)};
  return outer.Layout(gtx, [&](layout::Context g) {
    ruvo::op::Ops& o = *g.Ops;
    // The text is laid out first because the pill takes its size from it, but it is recorded
    // rather than painted: the fill and the outline have to go underneath.
    ruvo::op::MacroOp m = ruvo::op::Record(o);
    const layout::Inset in{Dp(kPillInsetV), Dp(kPillInsetV), Dp(kPillInsetH), Dp(kPillInsetH)};
    const layout::Dimensions d = in.Layout(g, [&](layout::Context c) {
      return TextLabel(*Theme, TextSmall, KeyName(keycode), fg, ruvo::font::SemiBold).Layout(c);
    });
    const ruvo::op::CallOp text = m.Stop();
    const int r = g.Dp(Dp(kPillRadius));
    paint::FillShape(o, bg, clip::UniformRRect({{}, d.Size}, r).Op(o));
    clip::Path outline;
    outline.Begin(o);
    roundRect(outline, 0, 0, static_cast<float>(d.Size.X), static_cast<float>(d.Size.Y),
              static_cast<float>(r));
    strokeFill(o, outline.End(), static_cast<float>(g.Dp(Dp(kPillBorder))), border);
    text.Add(o);
    return d;
  });
}

layout::Dimensions KeysTabStyle::layoutEventLog(const layout::Context& gtx, const KeysSnapshot& s) const {
  const Point max = gtx.Constraints.Max;
  if (s.Log.empty()) {
    material::LabelStyle l =
        TextLabel(*Theme, TextBody, "Press keys to see events", Theme->Palette.TextSecondary);
    layout::Context g = gtx;
    // Raises the minimum to the full area, which gives Center the room to centre the message in.
    g.Constraints.Min = max;
    return layout::Center.Layout(g, [&](layout::Context c) { return l.Layout(c); });
  }
  // Must be the same conversion as in layoutLogRow, or the number of rows would not match their
  // drawn height.
  const int rowH = gtx.Dp(Dp(keysLogRowHeight));
  // Only the rows that fit are laid out. The log is newest first, so the ones left out are the
  // oldest.
  const auto n = static_cast<size_t>(keysVisibleLogRows(s.Log.size(), max.Y, rowH));
  const layout::Inset in{Dp(SpaceXS), Dp(SpaceXS), Dp(0), Dp(0)};
  in.Layout(gtx, [&](layout::Context c) {
    c.Constraints.Min.X = c.Constraints.Max.X;
    // The inset has taken its share of the height, while the count was made without it. With 264
    // px and 22 px rows, 12 rows need all 264, so the limit is raised again to keep the last row
    // at full height.
    c.Constraints.Max.Y = std::max(c.Constraints.Max.Y, static_cast<int>(n) * rowH);
    const layout::Flex col{.Axis = layout::Vertical};
    return col.Layout(c, n, [&](layout::Context rc, size_t i) { return layoutLogRow(rc, s.Log[i], i); });
  });
  // The rows are counted in the area before its inset, so the last may reach
  // into the space below; the log still takes its area and no more, and the
  // hint under it keeps its place.
  return {max, 0};
}

layout::Dimensions KeysTabStyle::layoutLogRow(const layout::Context& gtx, const KeyLogEntry& e,
                                              size_t index) const {
  const Palette& p = Theme->Palette;
  const keysTabColors k = keysColorsFor(*Theme);
  const int w = gtx.Constraints.Max.X;
  const int h = gtx.Dp(Dp(keysLogRowHeight));
  ruvo::op::Ops& o = *gtx.Ops;
  // The stripes go by position, not by entry: they stay in place while a new event pushes the
  // entries down one row.
  paint::FillShape(o, index % 2 == 0 ? p.Surface : p.BgLight, clip::Rect{{0, 0}, {w, h}}.Op());
  layout::Context g = gtx;
  g.Constraints = {{0, h}, {w, h}};
  const layout::Inset in{Dp(0), Dp(0), Dp(SpaceM), Dp(SpaceM)};
  in.Layout(g, [&](layout::Context c) {
    const layout::Flex row{.Axis = layout::Horizontal, .Alignment = layout::Middle};
    // Each child is the row's height, its text centred in it.
    auto tall = [h](layout::Context rc, const material::LabelStyle& l) {
      // No minimum width, so the child is as wide as its text, and the full row height as minimum,
      // so that Center has height to centre in.
      rc.Constraints.Min = {0, h};
      return layout::Center.Layout(rc, [&](layout::Context lc) { return l.Layout(lc); });
    };
    return row.Layout(c, layout::Rigid([&](layout::Context rc) {
                        // The direction of the arrow tells press from release as well as its
                        // colour does, so the row can be read without telling the colours apart.
                        auto l = TextLabel(*Theme, TextSmall, e.Pressed ? "↓" : "↑",
                                           e.Pressed ? k.arrowPress : k.arrowRelease, ruvo::font::Bold);
                        return tall(rc, l);
                      }),
                      layout::Rigid([&](layout::Context rc) {
                        return layout::Dimensions{{rc.Dp(Dp(SpaceS)), h}, 0};
                      }),
                      layout::Rigid([&](layout::Context rc) {
                        auto l = TextLabel(*Theme, TextSmall, KeyName(e.Keycode),
                                           e.Pressed ? k.logPress : p.TextSecondary, ruvo::font::Medium);
                        return tall(rc, l);
                      }));
  });
  return {{w, h}, 0};
}

layout::Dimensions KeysTabStyle::layoutHint(const layout::Context& gtx) const {
  const layout::Inset in{Dp(SpaceS), Dp(SpaceS), Dp(SpaceM), Dp(SpaceM)};
  layout::Context g = gtx;
  // Keeps the hint as low as its text and inset need, which leaves the rest of the height to the
  // log.
  g.Constraints.Min.Y = 0;
  return in.Layout(g, [&](layout::Context c) {
    return centredLine(c, TextLabel(*Theme, TextCaption, "Type on your device to test keyboard input",
                                    Theme->Palette.TextSecondary));
  });
}

}  // namespace kavrin::ui
