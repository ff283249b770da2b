#include "server/internal/ui/kit/dialog.h"

#include <algorithm>

#include "ruvo/io/key/key.h"
#include "ruvo/op/clip/clip.h"
#include "ruvo/op/paint/paint.h"
#include "ruvo/widget/material/label.h"

namespace kavrin::ui {

using ruvo::layout::Context;
using ruvo::layout::Dimensions;
using ruvo::unit::Dp;
using ruvo::unit::Sp;

bool MessageDialogState::Update(const Context& gtx) {
  namespace key = ruvo::key;
  bool done = false;
  // Every key event of this frame is read, so none is left for the next.
  const key::Filter keys[] = {{.Name = key::NameReturn}, {.Name = key::NameEnter}, {.Name = key::NameEscape}};
  while (auto ev = gtx.Source.Event(keys[0], keys[1], keys[2])) {
    const auto* e = std::get_if<key::Event>(&*ev);
    if (e != nullptr && e->State == key::State::Press) done = true;
  }
  return OK.Clicked(gtx) || done;
}

Dimensions MessageDialogStyle::Layout(const Context& gtx) const {
  ruvo::op::paint::Fill(*gtx.Ops, Theme->Palette.Surface);
  const ruvo::image::Point area = gtx.Constraints.Max;

  // The message and the button are measured first (recorded and dropped), so
  // that the message can be centred in the room the button leaves.
  // Lines break only at spaces: a path ("/dev/uinput") stays whole.
  auto label = ruvo::widget::material::Label(*Theme->Material, Sp(TextBody), Message);
  label.Color = TextColor;
  label.WrapPolicy = ruvo::text::WrapSpaces;
  auto heading = ruvo::widget::material::Label(*Theme->Material, Sp(TextTitle), Heading);
  heading.Color = Theme->Palette.TextPrimary;
  heading.Font.Weight = ruvo::font::Bold;
  heading.WrapPolicy = ruvo::text::WrapSpaces;
  auto message = [&](Context c) {
    return ruvo::layout::UniformInset(Dp(SpaceXL)).Layout(c, [&](Context c) {
      if (Heading.empty()) return label.Layout(c);
      return ruvo::layout::Flex{ruvo::layout::Vertical}.Layout(
          c, ruvo::layout::Rigid([&](Context c) { return heading.Layout(c); }),
          ruvo::layout::Rigid([&](Context c) { return ruvo::layout::Spacer{Dp(0), Dp(SpaceS)}.Layout(c); }),
          ruvo::layout::Rigid([&](Context c) { return label.Layout(c); }));
    });
  };
  auto button = Theme->PrimaryButton(&State->OK, "OK");
  button.Inset.Left = button.Inset.Right = Dp(SpaceXL);
  auto buttonRow = [&](Context c) {
    return ruvo::layout::Inset{Dp(0), Dp(SpaceL), Dp(SpaceL), Dp(SpaceL)}.Layout(
        c, [&](Context c) { return button.Layout(c); });
  };

  Context loose = gtx;
  loose.Constraints.Min = {};
  loose.Constraints.Max.Y = 1 << 24;
  Dimensions msgDims, rowDims;
  {
    auto m = ruvo::op::Record(*gtx.Ops);
    msgDims = message(loose);
    rowDims = buttonRow(loose);
    (void)m.Stop();
  }
  const int content = msgDims.Size.Y + rowDims.Size.Y;

  // The message centred in the space above the button row. A window lower
  // than the message (the user may shrink it to its minimum) cuts the
  // message there and keeps OK at its bottom edge, where it can be pressed.
  const int room = std::max(area.Y - rowDims.Size.Y, 0);
  {
    auto clip = ruvo::op::clip::Rect{{}, {area.X, room}}.Push(*gtx.Ops);
    Context c = gtx;
    c.Constraints = ruvo::layout::Exact({area.X, std::max(room, msgDims.Size.Y)});
    ruvo::layout::Center.Layout(c, [&](Context c) { return message(c); });
    clip.Pop();
  }
  // The button at the bottom right.
  {
    auto t = ruvo::op::Offset({std::max(area.X - rowDims.Size.X, 0), room}).Push(*gtx.Ops);
    Context c = gtx;
    c.Constraints.Min = {};
    c.Constraints.Max = {area.X, rowDims.Size.Y};
    buttonRow(c);
    t.Pop();
  }
  return {{area.X, content}};
}

}  // namespace kavrin::ui
