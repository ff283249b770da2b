/*
 * Draws the device list, or the empty state when there are no devices, and keeps each row's input
 * state tied to a device identity. DeviceListStyle::Layout pairs Devices with State->Rows by
 * index, turns each device into display text with BuildRowInfo and lets DeviceRowStyle draw it.
 * SyncRows must therefore have run on the same devices, in the same order, before the list is laid
 * out. A row's click is latched in its DeviceRowClick until Update takes it. The download code is
 * shared by the whole process and built at most once.
 */
#include "server/internal/ui/config/devicelist.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "base/log.h"
#include "ruvo/font/font.h"
#include "ruvo/io/event/event.h"
#include "ruvo/io/pointer/pointer.h"
#include "ruvo/op/clip/clip.h"
#include "ruvo/op/op.h"
#include "ruvo/op/paint/paint.h"
#include "ruvo/widget/material/label.h"
#include "ruvo/widget/material/list.h"
#include "server/internal/ui/kit/icons.h"
#include "server/internal/ui/qrcode/qrimage.h"
#include "server/internal/ui/kit/widgets.h"

#ifndef KAVRIN_APP_STORE_URL
#define KAVRIN_APP_STORE_URL ""
#endif

namespace kavrin::ui {
namespace {

namespace layout = ruvo::layout;
namespace material = ruvo::widget::material;
namespace clip = ruvo::op::clip;
namespace paint = ruvo::op::paint;
namespace pointer = ruvo::pointer;
using ruvo::image::Point;
using ruvo::image::Rectangle;
using ruvo::unit::Dp;
using ruvo::unit::Sp;

// The mobile app's store page, encoded unchanged in the download code.
constexpr std::string_view kAppStoreURL = KAVRIN_APP_STORE_URL;

constexpr float kRowInsetV = 14;
constexpr float kModeIconSize = 16;
constexpr float kEmptyHintGap = 24;

}  // namespace

// ---- Row click detector ----

void DeviceRowClick::processEvents(const layout::Context& gtx) {
  // The detector's own address is the event tag, the same one that Layout registers. It must not
  // change while the row is in use, which is why Rows holds pointers and not the states
  // themselves.
  const pointer::Filter f{
      .Target = this,
      .Kinds = pointer::Cancel | pointer::Press | pointer::Release | pointer::Enter | pointer::Leave};
  while (auto ev = gtx.Source.Event(f)) {
    const auto* e = std::get_if<pointer::Event>(&*ev);
    if (e == nullptr) continue;
    if (e->Kind == pointer::Enter) {
      hovered_ = true;
    } else if (e->Kind == pointer::Leave) {
      hovered_ = false;
    } else if (e->Kind == pointer::Cancel) {
      // A cancelled press is forgotten, so a release that follows it makes no click. A click
      // already pending stays.
      pressed_ = false;
    } else if (e->Kind == pointer::Press) {
      // A mouse clicks with one button at a time: left and right together
      // are no click.
      if (e->Source != pointer::Source::Mouse || e->Buttons == pointer::ButtonPrimary ||
          e->Buttons == pointer::ButtonSecondary) {
        pressed_ = true;
      }
    } else if (e->Kind == pointer::Release && pressed_) {
      // Cleared whether or not the release counts, so one press gives at most one click.
      pressed_ = false;
      // Touch has no hover; a mouse released off the row clicks nothing.
      if (hovered_ || e->Source == pointer::Source::Touch) pendingClick_ = true;
    }
  }
}

// Takes in new events first, then hands over the latch, which may also hold a click that Layout
// drained earlier. Several clicks between two calls are reported as one.
bool DeviceRowClick::Update(const layout::Context& gtx) {
  processEvents(gtx);
  const bool c = pendingClick_;
  pendingClick_ = false;
  return c;
}

layout::Dimensions DeviceRowClick::Layout(const layout::Context& gtx, layout::Widget w) {
  // Events are drained before the content runs, because the content reads Hovered() to choose its
  // colours and would otherwise draw the state of an earlier frame.
  processEvents(gtx);
  // The content is recorded rather than drawn at once: the clip needs its size, which is known
  // only after w has run. The recording is then replayed inside the clip.
  ruvo::op::MacroOp m = ruvo::op::Record(*gtx.Ops);
  const layout::Dimensions d = w(gtx);
  const ruvo::op::CallOp call = m.Stop();
  clip::Stack area = clip::Rect{{0, 0}, d.Size}.Push(*gtx.Ops);
  // Registered while the clip is pushed, so the row's input area is the size of its content.
  ruvo::event::Op(*gtx.Ops, this);
  call.Add(*gtx.Ops);
  area.Pop();
  return d;
}

// ---- Row states ----

DeviceListState::DeviceListState() { List.Axis = layout::Vertical; }

void DeviceListState::SyncRows(std::span<const ConfigDevice> devices) {
  // The size test must come first: this form of std::equal takes no end for the second range and
  // would read past devices if Rows were longer.
  const bool match = Rows.size() == devices.size() && std::equal(Rows.begin(), Rows.end(), devices.begin(),
                                                                 [](const auto& r, const ConfigDevice& d) {
                                                                   return r->DeviceID == d.DeviceID;
                                                                 });
  if (match) return;
  // Existing states are moved, not copied, so a device that changes place keeps its hover, press
  // and pending click as well as its address. For rows A, B and devices B, C, the state of B moves
  // to index 0, C gets a new one, and A is destroyed with this map on return. Pointers into A's
  // state must not outlive the call.
  std::unordered_map<std::string, std::unique_ptr<DeviceRowState>> old;
  // A repeated identity keeps its later row.
  for (auto& r : Rows) old[r->DeviceID] = std::move(r);
  std::vector<std::unique_ptr<DeviceRowState>> rows;
  rows.reserve(devices.size());
  for (const ConfigDevice& d : devices) {
    auto it = old.find(d.DeviceID);
    // The entry stays in the map with a null pointer once its state has been taken. If devices
    // lists A twice, the first A takes the old state and the second finds null and gets a fresh
    // one.
    if (it != old.end() && it->second) {
      rows.push_back(std::move(it->second));
    } else {
      rows.push_back(std::make_unique<DeviceRowState>());
      // The identity must be stored, as the next call compares it to decide whether anything
      // changed.
      rows.back()->DeviceID = d.DeviceID;
    }
  }
  Rows = std::move(rows);
}

// ---- Row text ----

std::string FormatLatency(uint32_t us) {
  // Division drops the remainder: 999 gives "< 1 ms", while 1000 and 1999 both give "1 ms".
  if (us < 1000) return "< 1 ms";
  return fmt::format("{} ms", us / 1000);
}

// Latency, InputMode and ViaUSB are filled in only for a connected device; otherwise they keep
// their defaults and the row leaves out those parts. A connected device has a latency text even at
// 0 µs. NeedsRepair is copied in either case, so an offline row can carry the badge too.
DeviceRowInfo BuildRowInfo(base::WallTime now, const ConfigDevice& d) {
  DeviceRowInfo info;
  info.Name = d.Name;
  info.Online = d.Connected;
  info.NeedsRepair = d.NeedsRepair;
  if (d.Connected) {
    info.Subtitle = "Connected";
    info.Latency = FormatLatency(d.LatencyUS);
    info.InputMode = d.InputMode;
    info.ViaUSB = d.ViaUSB;
  } else if (d.LastSeen != base::WallTime{}) {
    info.Subtitle = "Last seen " + FormatRelativeTime(d.LastSeen, now);
  } else {
    info.Subtitle = "Never connected";
  }
  return info;
}

// ---- Glyphs ----

layout::Dimensions layoutAlertTriangleIcon(const layout::Context& gtx, float sizeDp, Color c) {
  // The outline starts and ends at the same point, in the middle of the bottom edge. Each QuadTo
  // rounds one corner, with its control point beyond the curve: the lower right one bends from
  // (20.107, 19.996) to (21.743, 17.126) around (23.463, 19.996). The last line and dot form the
  // exclamation mark.
  return strokeIcon(gtx, sizeDp, c, [](clip::Path& p, float s) {
    p.MoveTo(pt(12, 19.996f, s));
    p.LineTo(pt(20.107f, 19.996f, s));
    p.QuadTo(pt(23.463f, 19.996f, s), pt(21.743f, 17.126f, s));
    p.LineTo(pt(13.637f, 3.59f, s));
    p.QuadTo(pt(12, 0.859f, s), pt(10.363f, 3.591f, s));
    p.LineTo(pt(2.257f, 17.125f, s));
    p.QuadTo(pt(0.537f, 19.996f, s), pt(3.893f, 19.996f, s));
    p.LineTo(pt(12, 19.996f, s));
    line(p, s, 12, 9, 12, 13);
    dot(p, s, 12, 16);
  });
}

layout::Dimensions layoutPhoneIcon(const layout::Context& gtx, float sizeDp, Color c) {
  const int S = gtx.Dp(Dp(sizeDp));
  // Coordinates are given on a 64-unit square and scaled to S pixels, dropping fractions. At S =
  // 64 the body spans x 18 to 46 and y 4 to 56; at S = 32 it spans 9 to 23 and 2 to 28.
  auto px = [S](float v) { return static_cast<int>(v * static_cast<float>(S) / 64.0f); };
  const int L = px(18), R = px(46), T = px(4), B = px(56), r = px(6);
  // The floor of one pixel keeps the stroke from vanishing at small sizes: at S = 16, 2.5 scales
  // to 0.625 and would be cut to 0.
  const int w = std::max(1, px(2.5f));
  const int cx = (L + R) / 2;
  ruvo::op::Ops& o = *gtx.Ops;
  paint::FillShape(o, c, clip::UniformRRect({{L, T}, {R, T + w + r}}, r).Op(o));
  paint::FillShape(o, c, clip::UniformRRect({{L, B - r - w}, {R, B}}, r).Op(o));
  // The sides overlap the end bars by the stroke width. At S = 64 they run from y 10 to 50, while
  // the top bar ends at 12 and the bottom one starts at 48.
  paint::FillShape(o, c, clip::Rect{{L, T + r}, {L + w, B - r}}.Op());
  paint::FillShape(o, c, clip::Rect{{R - w, T + r}, {R, B - r}}.Op());
  const int cy = B - px(5);
  paint::FillShape(o, c, clip::Ellipse{{cx - w, cy - w}, {cx + w, cy + w}}.Op(o));
  const int slot = px(8);
  const int h = std::max(1, px(1.5f));
  const int x0 = cx - slot / 2;
  paint::FillShape(o, c, clip::UniformRRect({{x0, 2 * T}, {x0 + slot, 2 * T + h}}, h / 2).Op(o));
  return {{S, S}, 0};
}

// ---- Download code ----

std::shared_ptr<const ruvo::image::Image> downloadQR() {
  // The first call settles the result for the run. A failure is final as well: img stays null, the
  // warning is logged once, and later calls return at once, so layout code can ask on every frame.
  static std::once_flag once;
  static std::shared_ptr<const ruvo::image::Image> img;
  std::call_once(once, [] {
    // A build that names no store page offers no code, and says nothing.
    if (kAppStoreURL.empty()) return;
    auto r = qrcode::GenerateQR(kAppStoreURL, downloadQRPixels);
    if (!r) {
      base::log::Warn("failed to build download QR code", {{"url", kAppStoreURL}, {"error", r.error()}});
      return;
    }
    img = *r;
  });
  return img;
}

namespace {

// The download code's drawing, made once: a new one every frame was a new
// image to the renderer, uploaded and drawn again.
const qrcode::CodeDrawing& downloadQRDrawing() {
  // Can be kept for good because downloadQR never changes its answer after the first call.
  // layoutDownloadQR gets here only once it has seen an image, so the drawing is not built from
  // null.
  static const qrcode::CodeDrawing d = qrcode::NewCodeDrawing(downloadQR());
  return d;
}

layout::Dimensions layoutDownloadQR(const layout::Context& gtx, const Theme& th) {
  auto img = downloadQR();
  if (!img) return {};
  const int side = gtx.Dp(Dp(DownloadQRSize));
  auto code = [&](layout::Context c) {
    qrcode::DrawCode(*c.Ops, downloadQRDrawing(), side);
    // The closure reports the square's size itself, so that the column places the caption below
    // the code.
    return layout::Dimensions{{side, side}};
  };
  auto caption = [&](layout::Context c) {
    return layout::Inset{Dp(SpaceS), {}, {}, {}}.Layout(c, [&](layout::Context c) {
      auto l = TextLabel(th, TextSmall, "Download the App", th.Palette.TextSecondary);
      l.Alignment = ruvo::text::Middle;
      return l.Layout(c);
    });
  };
  return layout::Flex{layout::Vertical, layout::SpaceEnd, layout::Middle}.Layout(gtx, layout::Rigid(code),
                                                                                 layout::Rigid(caption));
}

layout::Dimensions layoutEmpty(const layout::Context& gtx, const Theme& th, DeviceListState& st) {
  const Palette& p = th.Palette;
  return layout::Center.Layout(gtx, [&](layout::Context g) {
    auto phone = [&](layout::Context c) {
      return layout::Inset{{}, Dp(SpaceL), {}, {}}.Layout(
          c, [&](layout::Context c) { return layoutPhoneIcon(c, phoneIconEmptySize, p.TextTertiary); });
    };
    auto heading = [&](layout::Context c) {
      return layout::Inset{{}, Dp(SpaceS), {}, {}}.Layout(c, [&](layout::Context c) {
        auto l = TextLabel(th, TextTitle, "No Devices Paired", p.TitleText);
        l.Font.Weight = ruvo::font::SemiBold;
        l.Alignment = ruvo::text::Middle;
        return l.Layout(c);
      });
    };
    auto hint = [&](layout::Context c) {
      return layout::Inset{{}, Dp(kEmptyHintGap), {}, {}}.Layout(c, [&](layout::Context c) {
        c.Constraints.Max.X = std::min(c.Constraints.Max.X, c.Dp(Dp(hintMaxWidth)));
        // Keeps the minimum within the narrowed maximum, so the hint can wrap at hintMaxWidth even
        // when the incoming minimum is wider.
        c.Constraints.Min.X = std::min(c.Constraints.Min.X, c.Constraints.Max.X);
        auto l = TextLabel(th, TextCaption,
                           "Add a device and scan the QR code from the kavrin app on your iPhone.",
                           p.TextSecondary);
        l.Alignment = ruvo::text::Middle;
        return l.Layout(c);
      });
    };
    auto add = [&](layout::Context c) { return th.PrimaryButton(&st.AddClick, "Add Device").Layout(c); };
    auto qr = [&](layout::Context c) {
      // Tested here although layoutDownloadQR tests it too: the inset would otherwise still add
      // its SpaceXL gap below the button and shift the centred block.
      if (!downloadQR()) return layout::Dimensions{};
      return layout::Inset{Dp(SpaceXL), {}, {}, {}}.Layout(
          c, [&](layout::Context c) { return layoutDownloadQR(c, th); });
    };
    return layout::Flex{layout::Vertical, layout::SpaceEnd, layout::Middle}.Layout(
        g, layout::Rigid(phone), layout::Rigid(heading), layout::Rigid(hint), layout::Rigid(add),
        layout::Rigid(qr));
  });
}

}  // namespace

// ---- Row layout ----

layout::Dimensions DeviceRowStyle::Layout(const layout::Context& gtx) const {
  const Palette& p = Theme->Palette;
  const DeviceRowInfo& in = Info;
  // The detector wraps the background and the insets, so the padding around the text is clickable
  // too.
  return ActionClick->Layout(gtx, [&](layout::Context g) {
    // The idle colour is the hover colour with zero alpha, so both states go through the same
    // LayoutBg call and differ only in that value.
    const Color bg = ActionClick->Hovered() ? p.BgLight : Color{p.BgLight.R, p.BgLight.G, p.BgLight.B, 0};
    return LayoutBg(g, bg, [&](layout::Context g) {
      const layout::Inset inset{Dp(kRowInsetV), Dp(kRowInsetV), Dp(SpaceL), Dp(SpaceL)};
      return inset.Layout(g, [&](layout::Context g) {
        auto status = [&](layout::Context c) {
          return layout::Inset{{}, {}, {}, Dp(SpaceM)}.Layout(c, [&](layout::Context c) {
            auto dot = [&](layout::Context c) { return Theme->StatusDot(in.Online).Layout(c); };
            auto usb = [&](layout::Context c) {
              if (!(in.Online && in.ViaUSB)) return layout::Dimensions{};
              return layout::Inset{Dp(SpaceXS), {}, {}, {}}.Layout(
                  c, [&](layout::Context c) { return layoutUSBIcon(c, USBBadgeSize, p.TextSecondary); });
            };
            return layout::Flex{layout::Vertical, layout::SpaceEnd, layout::Middle}.Layout(
                c, layout::Rigid(dot), layout::Rigid(usb));
          });
        };
        auto mode = [&](layout::Context c) {
          // A null icon means an offline device or a mode without a glyph. The closure then
          // returns zero size before the inset, so the text moves left instead of leaving a hole.
          const IconFunc icon = in.Online ? ModeIcon(in.InputMode) : nullptr;
          if (icon == nullptr) return layout::Dimensions{};
          return layout::Inset{{}, {}, {}, Dp(SpaceM)}.Layout(
              c, [&](layout::Context c) { return icon(c, kModeIconSize, p.TextSecondary); });
        };
        auto text = [&](layout::Context c) {
          auto nameLine = [&](layout::Context c) {
            auto name = [&](layout::Context c) {
              if (in.NeedsRepair) {
                // The badge stays visible beside a long name.
                c.Constraints.Max.X = std::max(0, c.Constraints.Max.X - c.Dp(Dp(RepairBadgeSize + SpaceS)));
                // Follows the reduced maximum. If 200 px are available and badge and gap take 24,
                // the name gets at most 176, and a minimum of 200 would contradict that.
                c.Constraints.Min.X = std::min(c.Constraints.Min.X, c.Constraints.Max.X);
              }
              auto l = TextLabel(*Theme, TextBody, in.Name, p.TextPrimary);
              l.Font.Weight = ruvo::font::SemiBold;
              // A long name keeps the row one line high.
              l.MaxLines = 1;
              l.Truncator = "…";
              return l.Layout(c);
            };
            auto badge = [&](layout::Context c) {
              if (!in.NeedsRepair) return layout::Dimensions{};
              return layout::Inset{{}, {}, Dp(SpaceS), {}}.Layout(c, [&](layout::Context c) {
                return RepairHover->Layout(c, [&](layout::Context c) {
                  return layoutAlertTriangleIcon(c, RepairBadgeSize, ColorWarning);
                });
              });
            };
            return layout::Flex{layout::Horizontal, layout::SpaceEnd, layout::Middle}.Layout(
                c, layout::Rigid(name), layout::Rigid(badge));
          };
          auto subtitle = [&](layout::Context c) {
            return TextLabel(*Theme, TextSmall, in.Subtitle, p.TextSecondary).Layout(c);
          };
          return layout::Flex{layout::Vertical, layout::SpaceEnd, layout::Start}.Layout(
              c, layout::Rigid(nameLine), layout::Rigid(subtitle));
        };
        auto latency = [&](layout::Context c) {
          if (in.Latency.empty()) return layout::Dimensions{};
          return layout::Inset{{}, {}, {}, Dp(SpaceS)}.Layout(
              c, [&](layout::Context c) {
                // A local copy of the style, so the hover colour set below affects this row only.
                LatencyBadgeStyle b = Theme->LatencyBadge(in.Latency);
                // On the hover band (BgLight) the badge keeps its outline.
                if (ActionClick->Hovered()) b.Bg = p.Surface;
                return b.Layout(c);
              });
        };
        // Text is the only flexed child: it takes the width that the rigid ones leave, which
        // pushes the latency badge to the row's right end.
        return layout::Flex{layout::Horizontal, layout::SpaceEnd, layout::Middle}.Layout(
            g, layout::Rigid(status), layout::Rigid(mode), layout::Flexed(1, text), layout::Rigid(latency));
      });
    });
  });
}

// ---- List ----

layout::Dimensions DeviceListStyle::Layout(const layout::Context& gtx) const {
  // Returns before Rows or Cursor is used, so the empty state needs no synced rows.
  if (Devices.empty()) return layoutEmpty(gtx, *Theme, *State);
  return State->Cursor.Layout(gtx, [&](layout::Context g) {
    // One time serves the whole frame, so row texts, the scheduled redraw and the tooltip agree.
    const base::WallTime now = g.Now;
    const size_t n = Devices.size();
    return material::List(*Theme->Material, &State->List)
        .Layout(g, static_cast<int>(n), [&](layout::Context c, int idx) {
          const auto i = static_cast<size_t>(idx);
          // The index is not checked: Rows must hold at least as many entries as Devices, which
          // SyncRows ensures.
          DeviceRowState& row = *State->Rows[i];
          // The redraw test below mirrors BuildRowInfo's "Last seen" branch, since the other
          // subtitles do not depend on the time. A new subtitle that does would need the same
          // scheduling.
          const DeviceRowInfo info = BuildRowInfo(now, Devices[i]);
          // "Last seen …" moves on by itself: a frame when its text changes.
          if (!Devices[i].Connected && Devices[i].LastSeen != base::WallTime{})
            c.Source.Execute(ruvo::op::InvalidateCmd{RelativeTimeChangesAt(Devices[i].LastSeen, now)});
          auto rowW = [&](layout::Context c) {
            return DeviceRow(Theme, info, &row.ActionClick, &row.RepairHover).Layout(c);
          };
          auto sep = [&](layout::Context c) {
            // Separators go between rows only: with three devices, rows 0 and 1 draw one and row 2
            // does not; a single device has none.
            if (i + 1 >= n) return layout::Dimensions{};
            return layout::Inset{{}, {}, Dp(SpaceL), Dp(SpaceL)}.Layout(
                c, [&](layout::Context c) { return Separator(c, Theme->Palette.Separator); });
          };
          const layout::Dimensions d =
              layout::Flex{layout::Vertical}.Layout(c, layout::Rigid(rowW), layout::Rigid(sep));
          if (Tooltip != nullptr && info.NeedsRepair && row.RepairHover.Hovered()) {
            // The cursor position is relative to the list, so OriginY converts it to window
            // coordinates: y 40 in a list that starts at 100 becomes 140.
            const Point at = State->Cursor.Pos();
            Tooltip->Show(kRepairTip, {at.X, at.Y + OriginY}, now);
          }
          return d;
        });
  });
}

}  // namespace kavrin::ui
