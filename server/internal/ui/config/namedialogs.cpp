/*
 * Turns typing and clicks into a submitted or cancelled answer for the three name dialogs, and
 * draws them. On the state side, update drains the events of the field and the buttons and latches
 * the outcome; a name counts only if TrimSpace leaves something of it. On the drawing side, each
 * style builds its rows as closures and hands them to layoutDialogColumn, with layoutDialogButtons
 * making the last row. Both sides work on the same field and Clickable objects, which live in the
 * state.
 */
#include "server/internal/ui/config/namedialogs.h"

#include <algorithm>

#include "base/text.h"
#include "ruvo/font/font.h"
#include "ruvo/widget/material/button.h"
#include "ruvo/widget/material/label.h"
#include "server/internal/ui/config/devicelist.h"
#include "server/internal/ui/kit/icons.h"

namespace kavrin::ui {
namespace {

namespace layout = ruvo::layout;
namespace material = ruvo::widget::material;
using ruvo::unit::Dp;
using ruvo::unit::Sp;

// Between the dialog buttons, and beside the column, dp.
constexpr float kNameButtonGap = 10;
// Taken off both sides: a 380 dp window leaves 380 - 48 = 332 for the rows.
constexpr float kDialogSideInset = 24;
constexpr float kPhoneIconSize = 48;

material::LabelStyle dialogLabel(const Theme& th, float sp, std::string text, Color c, ruvo::font::Weight w,
                                 ruvo::text::Alignment align) {
  material::LabelStyle l = material::Label(*th.Material, Sp(sp), std::move(text));
  l.Color = c;
  l.Font.Weight = w;
  l.Alignment = align;
  return l;
}

// The action button, greyed while there is no name (it still takes clicks,
// which the state then ignores).
material::ButtonStyle actionButton(const Theme& th, ruvo::widget::Clickable* click, std::string text,
                                   bool active) {
  material::ButtonStyle b = th.PrimaryButton(click, std::move(text));
  if (!active) b.Background = th.Palette.TextTertiary;
  return b;
}

}  // namespace

// Works on whole code points from both ends and copies what is left. For a tab, a space, "Bob" and
// U+3000 (8 bytes), the first loop moves start to 2, the second moves end from 8 to 5, and the
// three bytes between are returned. Text of white space alone ends with start == end and gives an
// empty string.
std::string TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t n = 0;
    const char32_t r = base::DecodeRune(s.substr(start), n);
    if (!ruvo::text::IsSpace(r)) break;
    start += n;
  }
  size_t end = s.size();
  while (end > start) {
    // Step back over one code point: continuation bytes, then its lead.
    size_t lead = end - 1;
    while (lead > start && (static_cast<unsigned char>(s[lead]) & 0xC0) == 0x80) --lead;
    size_t n = 0;
    const char32_t r = base::DecodeRune(s.substr(lead, end - lead), n);
    // n must cover every byte stepped over. In "a", space, 0x80 the stray byte makes lead land on
    // the space, which decodes with n = 1 while end - lead is 2; without this test the stray byte
    // would be cut off along with the space.
    if (n != end - lead || !ruvo::text::IsSpace(r)) break;
    end = lead;
  }
  return std::string(s.substr(start, end - start));
}

// Submit makes Enter arrive as a SubmitEvent, which update() relies on; SingleLine keeps the name
// to one line.
nameDialogState::nameDialogState() {
  NameInput.Editor.SingleLine = true;
  NameInput.Editor.Submit = true;
}

// The one place that sets submitted_. A blank name leaves the flag as it was, so Enter and the
// button obey the same rule.
void nameDialogState::submit() {
  if (canSubmit()) submitted_ = true;
}

// The loops run until no event is left, the field's first, so a click is judged against the text
// as this frame's typing left it. Submit and cancel are latched independently: one call can set
// both, and the reader of the flags has to settle which one wins.
void nameDialogState::update(const layout::Context& gtx, ruvo::widget::Clickable& action) {
  while (auto e = NameInput.Editor.Update(gtx)) {
    if (std::holds_alternative<ruvo::widget::SubmitEvent>(*e)) submit();
  }
  while (action.Clicked(gtx)) submit();
  while (CancelClick.Clicked(gtx)) cancelled_ = true;
}

// The field starts with the present name, and saving it unchanged is possible: only a blank name
// is refused.
RenameDeviceState::RenameDeviceState(std::string deviceID, std::string_view currentName)
    : deviceID_(std::move(deviceID)) {
  NameInput.Editor.SetText(currentName);
}

RenameServerState::RenameServerState(std::string_view currentName) { NameInput.Editor.SetText(currentName); }

// The state can be neither copied nor moved, so it is made on the heap: the pointer can change
// hands while the state's address stays the same.
std::unique_ptr<AddDeviceState> NewAddDeviceState() { return std::make_unique<AddDeviceState>(); }

std::unique_ptr<RenameDeviceState> NewRenameDeviceState(std::string deviceID, std::string_view currentName) {
  return std::make_unique<RenameDeviceState>(std::move(deviceID), currentName);
}

std::unique_ptr<RenameServerState> NewRenameServerState(std::string_view currentName) {
  return std::make_unique<RenameServerState>(currentName);
}

layout::Dimensions layoutDialogButtons(const layout::Context& gtx, const material::ButtonStyle& cancel,
                                       const material::ButtonStyle& action) {
  const int gap = gtx.Dp(Dp(kNameButtonGap));
  // Rounds down: 332 px with a gap of 10 gives 161 each; 333 gives 161 too and leaves one pixel
  // free on the right. A row narrower than the gap gives 0, not a negative width.
  const int w = std::max(0, (gtx.Constraints.Max.X - gap) / 2);
  auto exactly = [&](layout::Context c, const material::ButtonStyle& b) {
    c.Constraints.Min.X = w;
    c.Constraints.Max.X = w;
    return b.Layout(c);
  };
  layout::Context row = gtx;
  // Lets the row be as low as its buttons, whatever minimum height was passed in.
  row.Constraints.Min.Y = 0;
  return layout::Flex{layout::Horizontal}.Layout(
      row, layout::Rigid([&](layout::Context c) { return exactly(c, cancel); }),
      layout::Rigid([&](layout::Context) {
        return layout::Dimensions{{gap, 0}};
      }),
      layout::Rigid([&](layout::Context c) { return exactly(c, action); }));
}

layout::Dimensions layoutDialogColumn(const layout::Context& gtx, const Theme& th, float insetV,
                                      layout::Alignment align, std::span<const dialogRow> rows) {
  layout::Context g = gtx;
  g.Constraints.Min.X = g.Constraints.Max.X;
  return LayoutBgFit(g, th.Palette.Surface, [&](layout::Context bg) {
    const layout::Inset in{Dp(insetV), Dp(insetV), Dp(kDialogSideInset), Dp(kDialogSideInset)};
    return in.Layout(bg, [&](layout::Context col) {
      return layout::Flex{layout::Vertical, layout::SpaceEnd, align}.Layout(
          col, rows.size(), [&](layout::Context c, size_t i) {
            return layout::Inset{{}, Dp(rows[i].gapBelow), {}, {}}.Layout(c, rows[i].widget);
          });
    });
  });
}

layout::Dimensions AddDeviceStyle::Layout(const layout::Context& gtx) const {
  const Palette& p = Theme->Palette;
  // Typed names are centred like the rest of the dialog.
  State->NameInput.Editor.Alignment = ruvo::text::Middle;
  auto icon = [&](layout::Context c) { return layoutPhoneIcon(c, kPhoneIconSize, p.Primary); };
  auto title = [&](layout::Context c) {
    return dialogLabel(*Theme, TextBody, "Name this device", p.TextPrimary, ruvo::font::SemiBold,
                       ruvo::text::Middle)
        .Layout(c);
  };
  auto hint = [&](layout::Context c) {
    return dialogLabel(*Theme, TextCaption, "A friendly name to identify the device.", p.TextSecondary,
                       ruvo::font::Normal, ruvo::text::Middle)
        .Layout(c);
  };
  auto field = [&](layout::Context c) {
    return TextInputStyle{Theme, &State->NameInput, "e.g. My iPhone"}.Layout(c);
  };
  // CanGenerate is asked anew on each layout, so the button's colour follows the text as it is
  // typed.
  auto buttons = [&](layout::Context c) {
    return layoutDialogButtons(
        c, Theme->SecondaryButton(&State->CancelClick, "Cancel"),
        actionButton(*Theme, &State->GenerateClick, "Generate QR", State->CanGenerate()));
  };
  const dialogRow rows[] = {{icon, 12}, {title, 4}, {hint, 24}, {field, 24}, {buttons, 0}};
  return layoutDialogColumn(gtx, *Theme, SpaceXXL, layout::Middle, rows);
}

namespace {

// Rename Device and Rename Server: a caption, the field, perhaps a note,
// and the buttons, aligned to the start.
layout::Dimensions layoutRename(const layout::Context& gtx, const Theme& th, nameDialogState& st,
                                ruvo::widget::Clickable& save, const char* caption, const char* note) {
  const Palette& p = th.Palette;
  // At the field's limit the caption's line ends in a count of what it
  // holds ("64/64"), in the border's colour: typing on changes nothing, and
  // this says why.
  const bool full = st.NameInput.AtLimit();
  auto label = [&](layout::Context c) {
    // Full width is forced so that the flexed caption pushes the count to the right edge.
    c.Constraints.Min.X = c.Constraints.Max.X;
    return layout::Flex{.Alignment = layout::Baseline}.Layout(
        c,
        layout::Flexed(1,
                       [&](layout::Context lc) {
                         return dialogLabel(th, TextCaption, caption, p.TextSecondary, ruvo::font::SemiBold,
                                            ruvo::text::Start)
                             .Layout(lc);
                       }),
        layout::Rigid([&](layout::Context cc) {
          if (!full) return layout::Dimensions{};
          const std::string count = std::to_string(st.NameInput.Editor.Len()) + "/" +
                                    std::to_string(st.NameInput.Editor.MaxLen);
          return dialogLabel(th, TextCaption, count, p.DangerText, ruvo::font::SemiBold, ruvo::text::End)
              .Layout(cc);
        }));
  };
  auto field = [&](layout::Context c) { return TextInputStyle{&th, &st.NameInput, ""}.Layout(c); };
  auto noteLabel = [&](layout::Context c) {
    return dialogLabel(th, TextTiny, note, p.TextSecondary, ruvo::font::Normal, ruvo::text::Start).Layout(c);
  };
  // The same trimmed test that submit() applies, so a field of spaces greys Save and is refused as
  // well.
  const bool active = !st.Name().empty();
  auto buttons = [&](layout::Context c) {
    return layoutDialogButtons(c, th.SecondaryButton(&st.CancelClick, "Cancel"),
                               actionButton(th, &save, "Save", active));
  };
  st.NameInput.Editor.Alignment = ruvo::text::Start;
  // noteLabel must stay out of the rows here: it would build a string from a null pointer.
  if (note == nullptr) {
    const dialogRow rows[] = {{label, SpaceS}, {field, 20}, {buttons, 0}};
    return layoutDialogColumn(gtx, th, SpaceXL, layout::Start, rows);
  }
  const dialogRow rows[] = {{label, SpaceS}, {field, SpaceS}, {noteLabel, 20}, {buttons, 0}};
  return layoutDialogColumn(gtx, th, SpaceXL, layout::Start, rows);
}

}  // namespace

layout::Dimensions RenameDeviceStyle::Layout(const layout::Context& gtx) const {
  return layoutRename(gtx, *Theme, *State, State->SaveClick, "Device Name", nullptr);
}

layout::Dimensions RenameServerStyle::Layout(const layout::Context& gtx) const {
  return layoutRename(gtx, *Theme, *State, State->SaveClick, "Server Name",
                      "This name is shown to devices when they connect.");
}

}  // namespace kavrin::ui
