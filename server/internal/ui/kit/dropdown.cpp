/*
 * Turns clicks into an open or closed option list and a pick reported once, and draws the row with
 * its value and the list floating over the window. Update settles Open, which both layout methods
 * read, so it runs first in a frame. LayoutRow then stores the row's size; LayoutOverlay combines
 * it with the caller's Anchor and the press position kept by Update to arm the popup's guard, so
 * the row is laid out and the anchor set before the overlay. The value and tick shown follow the
 * caller's Selected, not the state's last pick.
 */
#include "server/internal/ui/kit/dropdown.h"

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <utility>

#include "ruvo/op/clip/clip.h"
#include "ruvo/widget/material/label.h"
#include "server/internal/ui/kit/icons.h"
#include "server/internal/ui/kit/widgets.h"

namespace kavrin::ui {

namespace layout = ruvo::layout;
using ruvo::image::Point;
using ruvo::unit::Dp;
using ruvo::unit::Sp;

namespace {
constexpr float rowInsetV = 14;
// The chevron on the 24-unit icon grid.
constexpr std::array<float, 6> chevronDown{6, 9, 12, 15, 18, 9};
// chevronDown mirrored about y = 12: 9 becomes 15 and 15 becomes 9.
constexpr std::array<float, 6> chevronUp{6, 15, 12, 9, 18, 15};
}  // namespace

// Gives {index, true} in the frame an option is clicked and {0, false} otherwise, where the 0
// means nothing. The row is asked first, then the options, then the dismiss layer.
std::pair<int, bool> DropdownState::Update(const layout::Context& gtx) {
  // Cleared on each call, so a pick lasts one frame, while selected_ keeps its last value.
  picked_ = false;
  if (RowClick.Clicked(gtx)) {
    Open = !Open;
    openedAt_.reset();
    Guard.Disarm();
    // Without a press in the history no position is kept, and LayoutOverlay then leaves the guard
    // disarmed.
    if (Open && !RowClick.History().empty()) openedAt_ = RowClick.History().back().Position;
    // Opened from the keyboard: the focus goes to the list's first option.
    if (Open && RowClick.FocusShown(gtx) && !OptionClicks.empty()) {
      gtx.Source.Execute(ruvo::key::FocusCmd{&OptionClicks.front()});
    }
  }
  // Also taken when the row's click has just closed the list, so options and dismiss layer are not
  // asked in that frame.
  if (!Open) return {0, false};
  // Closed while the focus is in the list: it goes back to the row.
  auto close = [&] {
    Open = false;
    for (const auto& c : OptionClicks) {
      if (gtx.Source.Focused(&c)) gtx.Source.Execute(ruvo::key::FocusCmd{&RowClick});
    }
  };
  // The first clicked option wins and returns at once, before the dismiss layer could close the
  // list without a pick.
  for (size_t i = 0; i < OptionClicks.size(); i++) {
    if (OptionClicks[i].Clicked(gtx)) {
      selected_ = static_cast<int>(i);
      picked_ = true;
      close();
      return {selected_, true};
    }
  }
  if (DismissClicked(DismissClick, gtx)) close();
  return {0, false};
}

layout::Dimensions DropdownStyle::LayoutRow(const layout::Context& gtx) const {
  const Palette& p = Theme->Palette;
  // An index outside the options, such as -1, or 7 with three options, shows an empty value
  // instead of reading past the list.
  const bool valid = Selected >= 0 && static_cast<size_t>(Selected) < Options.size();
  const std::string value = valid ? Options[static_cast<size_t>(Selected)] : std::string();
  const bool open = State->Open;
  const layout::Dimensions dims = FocusRow(gtx, *Theme, State->RowClick, [&](layout::Context g) {
    auto content = [&](layout::Context cg) {
      const layout::Inset in{Dp(rowInsetV), Dp(rowInsetV), Dp(SpaceL), Dp(SpaceL)};
      return in.Layout(cg, [&](layout::Context ig) {
        auto label = ruvo::widget::material::Label(*Theme->Material, Sp(TextBody), Label);
        label.Color = p.TextPrimary;
        auto val = ruvo::widget::material::Label(*Theme->Material, Sp(TextBody), value);
        val.Color = p.TextSecondary;
        // The label takes the width the others leave, which pushes value, gap and chevron to the
        // right edge.
        return layout::Flex{.Alignment = layout::Middle}.Layout(
            ig, layout::Flexed(1, [&](layout::Context c) { return label.Layout(c); }),
            layout::Rigid([&](layout::Context c) { return val.Layout(c); }),
            layout::Rigid([&](layout::Context c) {
              return layout::Spacer{Dp(SpaceS), Dp(0)}.Layout(c);
            }),
            layout::Rigid([&](layout::Context c) {
              return strokeIcon(c, DropdownChevronSize, p.TextSecondary,
                                [&](ruvo::op::clip::Path& path, float s) {
                                  polyline(path, s, open ? chevronUp : chevronDown);
                                });
            }));
      });
    };
    // Open counts as well as hover, so the row stays lit once the pointer has moved on to the
    // list.
    if (State->RowClick.Hovered() || open) return LayoutBg(g, p.BgLight, content);
    return content(g);
  });
  // LayoutOverlay needs this height to find the row's top from the anchor.
  State->rowSize_ = dims.Size;
  return dims;
}

layout::Dimensions DropdownStyle::LayoutOverlay(const layout::Context& gtx) const {
  if (!State->Open) return {};
  const Palette& p = Theme->Palette;
  // An option without a click of its own cannot be picked: it is left out
  // rather than given another option's click or one past the list.
  const size_t n = std::min(Options.size(), State->OptionClicks.size());
  // The exchange empties openedAt_, so the guard is armed once per opening and not again in later
  // frames.
  if (auto at = std::exchange(State->openedAt_, std::nullopt)) {
    // The row lies above the anchor, from the left edge.
    const Point row{State->Anchor.X - gtx.Dp(Dp(SpaceL)), State->Anchor.Y - State->rowSize_.Y};
    // Moves the press from the row's coordinates to the overlay's. With a row H high, an anchor of
    // {20, H} and an inset of 20 px, the row starts at {0, 0} and a press at {100, 10} stays
    // there.
    State->Guard.Arm(row + *at);
  }
  // The extra width holds the padding on both sides, the tick and a gap before it, so a ticked
  // option's text keeps its room. Only the n options shown are measured.
  const int width = popupWidth(gtx, *Theme, DropdownMinWidth, std::span(Options).first(n),
                               2 * MenuItemPadH + SpaceS + TickSize);
  return layoutPopup(
      gtx, *Theme, State->DismissClick, width, n,
      [&](layout::Context g, size_t i) {
        // i stays below n, the smaller of the two sizes, so it is valid for the clicks and the
        // options alike.
        ruvo::widget::Clickable& click = State->OptionClicks[i];
        return FocusRow(g, *Theme, click, [&](layout::Context rg) {
          const bool hovered = click.Hovered();
          // The highlight is Primary, so text and tick turn white on it; a Primary tick would
          // vanish.
          const Color fg = hovered ? p.White : p.TextPrimary;
          auto content = [&](layout::Context cg) {
            const layout::Inset in{Dp(MenuItemPadV), Dp(MenuItemPadV), Dp(MenuItemPadH), Dp(MenuItemPadH)};
            return in.Layout(cg, [&](layout::Context ig) {
              auto text = ruvo::widget::material::Label(*Theme->Material, Sp(MenuTextSize), Options[i]);
              text.Color = fg;
              const bool ticked = Selected >= 0 && static_cast<size_t>(Selected) == i;
              return layout::Flex{.Alignment = layout::Middle}.Layout(
                  ig, layout::Flexed(1, [&](layout::Context c) { return text.Layout(c); }),
                  layout::Rigid([&](layout::Context c) {
                    // An unticked option gives the tick no width, and its text may use that room.
                    if (!ticked) return layout::Dimensions{};
                    return Tick(c, TickSize, hovered ? p.White : p.Primary);
                  }));
            });
          };
          if (!hovered) return content(rg);
          return LayoutBg(rg, p.Primary, content);
        });
      },
      [&](Point size) { return placeInside(State->Anchor, size, gtx.Constraints.Max); }, &State->Guard);
}

}  // namespace kavrin::ui
