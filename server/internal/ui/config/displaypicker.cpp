/*
 * Draws the picker as a scrolling list above a fixed footer and turns its clicks into a result for
 * the window. Update clears the last result and reads the clicks; Layout then draws the ticks and
 * buttons from the same state, so Update belongs before Layout in a frame. Options and row
 * clickables are paired by index. In confirm mode a row click moves a pending mark that lasts
 * across frames, and OK turns it into the selection; otherwise the row click is the selection
 * itself.
 */
#include "server/internal/ui/config/displaypicker.h"

#include "ruvo/widget/material/label.h"
#include "ruvo/widget/material/list.h"
#include "server/internal/ui/config/notices.h"
#include "server/internal/ui/kit/widgets.h"

namespace kavrin::ui {

namespace layout = ruvo::layout;
namespace material = ruvo::widget::material;
using layout::Context;
using layout::Dimensions;
using ruvo::unit::Dp;
using ruvo::unit::Sp;

namespace {
constexpr float kRowInsetV = 14;
constexpr float kFooterInsetH = 24;
}  // namespace

// The clickables are sized from options_, not from the parameter, which has been moved from by
// then. This relies on options_ being declared before optionClicks_.
DisplayPickerState::DisplayPickerState(std::vector<DisplayPickerOption> options)
    : options_(std::move(options)), optionClicks_(options_.size()) {
  list_.Axis = layout::Vertical;
}

DisplayPickerState::DisplayPickerState(std::vector<DisplayPickerOption> options, const std::string& current)
    : DisplayPickerState(std::move(options)) {
  confirm_ = true;
  for (const auto& o : options_) {
    // With no match nothing is marked and hasPending_ stays false. The flag is needed because an
    // empty value is a valid choice.
    if (o.Value == current) {
      pending_ = current;
      hasPending_ = true;
      break;
    }
  }
}

DisplayPickerState NewCosmicDisplayPickerState(const std::vector<std::string>& displays) {
  // Choosing this row gives an empty string with the flag set, so a caller must test the flag and
  // not the text.
  std::vector<DisplayPickerOption> opts{{"", "Disabled"}};
  for (const auto& d : displays) opts.push_back({d, d});
  return DisplayPickerState(std::move(opts));
}

void DisplayPickerState::Update(const Context& gtx) {
  // The pending mark is left alone here, as it has to survive until OK is clicked.
  hasSelection_ = false;
  selected_.clear();
  cancelled_ = false;
  if (CancelClick.Clicked(gtx)) cancelled_ = true;
  // The loop does not stop at a hit: if two rows report clicks in one frame, the later row wins.
  for (size_t i = 0; i < options_.size(); i++) {
    if (!optionClicks_[i].Clicked(gtx)) continue;
    if (confirm_) {
      pending_ = options_[i].Value;
      hasPending_ = true;
    } else {
      selected_ = options_[i].Value;
      hasSelection_ = true;
    }
  }
  // OK with nothing marked is left to the button, which drops the click.
  if (confirm_ && hasPending_ && ConfirmClick.Clicked(gtx)) {
    // Rows were read first, so a click on row B and then OK within one frame chooses B, not the
    // row marked before.
    selected_ = pending_;
    hasSelection_ = true;
  }
}

bool DisplayPickerStyle::isTicked(const DisplayPickerOption& opt) const {
  if (State->confirm()) {
    auto [v, ok] = State->pending();
    // Without ok, an option with an empty value would be ticked while nothing is marked.
    return ok && opt.Value == v;
  }
  return opt.Value == Current;
}

Dimensions DisplayPickerStyle::Layout(const Context& gtx) const {
  const ui::Theme& th = *Theme;
  const Palette& p = th.Palette;
  DisplayPickerState& st = *State;
  Context g = gtx;
  g.Constraints.Min.X = g.Constraints.Max.X;

  auto row = [&](Context c, int i) {
    const DisplayPickerOption& opt = st.options()[static_cast<size_t>(i)];
    ruvo::widget::Clickable& click = st.optionClick(static_cast<size_t>(i));
    c.Constraints.Min.X = c.Constraints.Max.X;
    auto clickable = [&](Context rc) {
      return FocusRow(rc, th, click, [&](Context cc) {
        return LayoutBg(cc, click.Hovered() ? p.BgLight : ColorTransparent, [&](Context bc) {
          const layout::Inset in{Dp(kRowInsetV), Dp(kRowInsetV), Dp(SpaceL), Dp(SpaceL)};
          return in.Layout(bc, [&](Context ic) {
            material::LabelStyle label = material::Label(*th.Material, Sp(TextBody), opt.Label);
            label.Color = p.TextPrimary;
            return layout::Flex{.Alignment = layout::Middle}.Layout(
                ic, layout::Flexed(1, [&](Context lc) { return label.Layout(lc); }),
                layout::Rigid([&](Context tc) {
                  // An empty size leaves the label the full width in rows without a tick.
                  if (!isTicked(opt)) return Dimensions{};
                  return Tick(tc, TickSize, p.Primary);
                }));
          });
        });
      });
    };
    const bool last = static_cast<size_t>(i) + 1 == st.options().size();
    return layout::Flex{.Axis = layout::Vertical}.Layout(
        c, layout::Rigid(clickable), layout::Rigid([&](Context sc) {
          if (last) return Dimensions{};
          // Indented by SpaceL on one side, the same inset the label has.
          return layout::Inset{Dp(0), Dp(0), Dp(SpaceL), Dp(0)}.Layout(
              sc, [&](Context lc) { return Separator(lc, p.Separator); });
        }));
  };

  auto footer = [&](Context c) {
    const layout::Inset in{Dp(SpaceS), Dp(SpaceL), Dp(kFooterInsetH), Dp(kFooterInsetH)};
    return in.Layout(c, [&](Context ic) {
      ic.Constraints.Min.X = ic.Constraints.Max.X;
      if (!st.confirm()) return th.SecondaryButton(&st.CancelClick, "Cancel").Layout(ic);
      return layoutButtonPair(
          ic, [&](Context b) { return th.SecondaryButton(&st.CancelClick, "Cancel").Layout(b); },
          [&](Context b) { return th.PrimaryButton(&st.ConfirmClick, "OK").Layout(b); });
    });
  };

  return LayoutBgFull(g, p.Surface, [&](Context c) {
    // The rigid footer is measured first and the list gets the rest, so a long list scrolls and
    // does not push the buttons out.
    return layout::Flex{.Axis = layout::Vertical}.Layout(
        c,
        layout::Flexed(1,
                       [&](Context lc) {
                         return material::List(*th.Material, &st.list())
                             .Layout(lc, static_cast<int>(st.options().size()), row);
                       }),
        layout::Rigid(footer));
  });
}

Dimensions DisplayPickerLayout(const Context& gtx, const Theme& th, DisplayPickerState& state,
                               std::string title, std::string current) {
  // The style lives for this call alone; th and state are passed as pointers and stay the
  // caller's.
  return DisplayPickerStyle{&th, &state, std::move(title), std::move(current)}.Layout(gtx);
}

Dimensions CosmicDisplayPickerLayout(const Context& gtx, const Theme& th, DisplayPickerState& state,
                                     std::string current) {
  return DisplayPickerLayout(gtx, th, state, "COSMIC Display Mapping", std::move(current));
}

}  // namespace kavrin::ui
