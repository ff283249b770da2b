/*
 * Builds the texts and layouts of three notices: an app that cannot see the pen, a firewall that
 * may block the tablet, and a computer with no usable network address. Each state's Update turns
 * button clicks into flags that stay set, and each style draws its state as a centred column
 * through noticeFrame. The firewall wording is chosen by free functions from the need. The two
 * height functions run the same styles over a throwaway state and a measuring theme, so a height
 * can be worked out from the text to be shown.
 */
#include "server/internal/ui/config/notices.h"

#include <algorithm>

#include "ruvo/text/text.h"
#include "ruvo/widget/material/checkbox.h"
#include "ruvo/widget/material/label.h"
#include "server/internal/ui/kit/icons.h"
#include "server/internal/ui/kit/measure.h"
#include "server/internal/ui/kit/widgets.h"

namespace kavrin::ui {

namespace layout = ruvo::layout;
namespace material = ruvo::widget::material;
using layout::Context;
using layout::Dimensions;
using ruvo::unit::Dp;
using ruvo::unit::Sp;

namespace {

// The notices' margins, dp.
constexpr float kInsetH = 24;
// Widths of the notices' paragraphs and controls, dp.
constexpr float kParagraphWidth = 360;
constexpr float kNoNetworkParagraphWidth = 340;
constexpr float kCheckRowWidth = 360;
constexpr float kCloseWidth = 160;
constexpr float kOKWidth = 200;
constexpr float kCheckIconSize = 26;
constexpr float kButtonGap = 10;

// `w` exactly `widthDp` wide (or the room there is, when less).
Dimensions exactWidth(const Context& gtx, float widthDp, layout::Widget w) {
  Context c = gtx;
  // First a cap, then a fixed width: at one pixel per dp, 360 in a room of 400 gives 360, and in a
  // room of 332 gives 332. Raising the minimum as well keeps `w` from coming out narrower.
  c.Constraints.Max.X = std::min(c.Constraints.Max.X, gtx.Dp(Dp(widthDp)));
  c.Constraints.Min.X = c.Constraints.Max.X;
  return w(c);
}

// A centred, wrapping text; `widthDp` 0 takes the whole width.
Dimensions paragraph(const Context& gtx, const Theme& th, const std::string& text, float sp, Color color,
                     ruvo::font::Weight weight = ruvo::font::Normal, float widthDp = 0) {
  material::LabelStyle l = material::Label(*th.Material, Sp(sp), text);
  l.Color = color;
  l.Font.Weight = weight;
  l.Alignment = ruvo::text::Middle;
  if (widthDp == 0) return l.Layout(gtx);
  return exactWidth(gtx, widthDp, [&](Context c) { return l.Layout(c); });
}

Dimensions gap(const Context& gtx, float dp) { return layout::Spacer{Dp(0), Dp(dp)}.Layout(gtx); }

// The frame the three notices share: the whole area on Surface, the content
// inset and laid out at its natural height as one centred column.
template <typename... C>
Dimensions noticeFrame(const Context& gtx, const Theme& th, const C&... column) {
  Context g = gtx;
  // Raising the minimum to the maximum makes Surface span the full width even when the column is
  // narrower.
  g.Constraints.Min.X = g.Constraints.Max.X;
  return LayoutBgFit(g, th.Palette.Surface, [&](Context c) {
    const layout::Inset in{Dp(SpaceXL), Dp(SpaceXL), Dp(kInsetH), Dp(kInsetH)};
    return in.Layout(c, [&](Context ic) {
      return layout::Flex{.Axis = layout::Vertical, .Alignment = layout::Middle}.Layout(ic, column...);
    });
  });
}

}  // namespace

// Maps a plain number to the UI's enum. 0, negative numbers and values from 4 up take the default
// and read as nothing needed, so a new kind of need goes unnoticed until it gets a case here.
FirewallNeed firewallNeedUI(int need) {
  switch (need) {
    case 1:
      return FirewallNeedCreate;
    case 2:
      return FirewallNeedReplace;
    case 3:
      return FirewallNeedUnknown;
    default:
      return FirewallNeedNothing;
  }
}

std::string AppNoticeHeading(const std::string& app) { return app + " cannot see your pen"; }

std::string AppNoticeSuppressLabel(const std::string& app) { return "Don't tell me about " + app + " again"; }

std::string FirewallHeading(FirewallNeed need) {
  if (need == FirewallNeedReplace) return "kavrin has moved";
  if (need == FirewallNeedUnknown) return "Can your tablet reach this computer?";
  return "Let your tablet reach this computer?";
}

// Replace is answered first because its text names no firewall. The other needs fall back to
// FirewallDefaultName when `firewall` is empty, so the sentence does not lose its subject; Create
// and Nothing both end in firewallMissingText.
std::string FirewallExplanation(FirewallNeed need, const std::string& firewall) {
  if (need == FirewallNeedReplace)
    return "The firewall rules kavrin added no longer match where it is or the port it listens on, so your "
           "tablet cannot reach it. kavrin can point them at the program and port in use now.";
  const std::string name = firewall.empty() ? std::string(FirewallDefaultName) : firewall;
  if (need == FirewallNeedUnknown)
    return "kavrin cannot tell whether " + name +
           " lets your tablet reach it: only an administrator can "
           "read its rules. kavrin can look with administrator rights and add what is missing.";
  return firewallMissingText(name);
}

// Both needs that call for a rule change read as Blocked. There is no default case: a value that
// matches none of the labels drops out of the switch and reads as Allowed.
std::string FirewallRowValue(FirewallNeed need) {
  switch (need) {
    case FirewallNeedCreate:
    case FirewallNeedReplace:
      return "Blocked";
    case FirewallNeedUnknown:
      return "Cannot tell";
    case FirewallNeedNothing:
      break;
  }
  return "Allowed";
}

const char* const NoNetworkText =
    "kavrin found no network address for this computer, so it cannot make a pairing code. Pairing needs an "
    "IPv4 address, or an IPv6 address that is not link-local. Connect this computer to a network, then try "
    "again.";

// One test a call is enough, since a further click could only set the same flag again.
void AppNoticeState::Update(const Context& gtx) {
  if (CloseClick.Clicked(gtx)) closed_ = true;
}

// The two answers are tested apart, so one call can set both flags; whoever reads them decides
// which goes first.
void FirewallNoticeState::Update(const Context& gtx) {
  if (AllowClick.Clicked(gtx)) allowed_ = true;
  if (DeclineClick.Clicked(gtx)) declined_ = true;
}

void NoNetworkState::Update(const Context& gtx) {
  if (OKClick.Clicked(gtx)) dismissed_ = true;
}

// Splits the room less the gap into two whole-pixel halves: 332 with a gap of 10 gives 161 each,
// and an odd remainder leaves one pixel unused at the right. The clamp keeps a row narrower than
// the gap from asking for a negative width.
Dimensions layoutButtonPair(const Context& gtx, layout::Widget left, layout::Widget right) {
  const int gapPx = gtx.Dp(Dp(kButtonGap));
  const int w = std::max(0, (gtx.Constraints.Max.X - gapPx) / 2);
  auto exact = [&](Context c, int px, layout::Widget child) {
    // Equal minimum and maximum make both buttons the same width whatever their labels.
    c.Constraints.Min.X = c.Constraints.Max.X = px;
    return child(c);
  };
  return layout::Flex{}.Layout(gtx, layout::Rigid([&](Context c) { return exact(c, w, left); }),
                               layout::Rigid([&](Context) {
                                 return layout::Dimensions{{gapPx, 0}};
                               }),
                               layout::Rigid([&](Context c) { return exact(c, w, right); }));
}

// The checkbox is bound straight to State->Suppress, so Update has no part in it: the choice is
// read from that field.
Dimensions AppNoticeStyle::Layout(const Context& gtx) const {
  const ui::Theme& th = *Theme;
  const Palette& p = th.Palette;
  return noticeFrame(
      gtx, th, layout::Rigid([&](Context c) { return DialogWarningIcon(c, AppNoticeIconSize, p.Primary); }),
      layout::Rigid([&](Context c) { return gap(c, 16); }), layout::Rigid([&](Context c) {
        return paragraph(c, th, AppNoticeHeading(State->app()), TextTitle, p.TextPrimary,
                         ruvo::font::SemiBold);
      }),
      layout::Rigid([&](Context c) { return gap(c, SpaceS); }), layout::Rigid([&](Context c) {
        return paragraph(c, th, State->remedy(), TextCaption, p.TextSecondary, ruvo::font::Normal,
                         kParagraphWidth);
      }),
      layout::Rigid([&](Context c) { return gap(c, 20); }), layout::Rigid([&](Context c) {
        return exactWidth(c, kCheckRowWidth, [&](Context cc) {
          material::CheckBoxStyle box =
              material::CheckBox(*th.Material, &State->Suppress, AppNoticeSuppressLabel(State->app()));
          box.Color = p.TextSecondary;
          box.IconColor = p.Primary;
          box.TextSize = Sp(TextCaption);
          box.Size = Dp(kCheckIconSize);
          return box.Layout(cc);
        });
      }),
      layout::Rigid([&](Context c) { return gap(c, 20); }), layout::Rigid([&](Context c) {
        return exactWidth(c, kCloseWidth, [&](Context cc) {
          return th.PrimaryButton(&State->CloseClick, "Close").Layout(cc);
        });
      }));
}

Dimensions FirewallNoticeStyle::Layout(const Context& gtx) const {
  const ui::Theme& th = *Theme;
  const Palette& p = th.Palette;
  // Read once, so the heading and the explanation below speak of the same need.
  const FirewallNeed need = State->need();
  return noticeFrame(
      gtx, th, layout::Rigid([&](Context c) { return DialogWarningIcon(c, FirewallIconSize, p.Primary); }),
      layout::Rigid([&](Context c) { return gap(c, 16); }), layout::Rigid([&](Context c) {
        return paragraph(c, th, FirewallHeading(need), TextTitle, p.TextPrimary, ruvo::font::SemiBold);
      }),
      layout::Rigid([&](Context c) { return gap(c, SpaceS); }), layout::Rigid([&](Context c) {
        return paragraph(c, th, FirewallExplanation(need, State->firewall()), TextCaption, p.TextSecondary,
                         ruvo::font::Normal, kParagraphWidth);
      }),
      layout::Rigid([&](Context c) { return gap(c, SpaceS); }), layout::Rigid([&](Context c) {
        return paragraph(c, th, FirewallApprovalNote, TextCaption, p.TextSecondary, ruvo::font::Normal,
                         kParagraphWidth);
      }),
      layout::Rigid([&](Context c) { return gap(c, 24); }), layout::Rigid([&](Context c) {
        // Clicks land in the state's two Clickables and take effect when its Update next runs.
        return layoutButtonPair(
            c, [&](Context b) { return th.SecondaryButton(&State->DeclineClick, "Not Now").Layout(b); },
            [&](Context b) { return th.PrimaryButton(&State->AllowClick, "Allow").Layout(b); });
      }));
}

// The state supplies nothing but the OK button's Clickable; the text is fixed.
Dimensions NoNetworkStyle::Layout(const Context& gtx) const {
  const ui::Theme& th = *Theme;
  const Palette& p = th.Palette;
  return noticeFrame(
      gtx, th,
      layout::Rigid([&](Context c) { return DialogWarningIcon(c, NoNetworkIconSize, ColorDotMinimize); }),
      layout::Rigid([&](Context c) { return gap(c, 16); }), layout::Rigid([&](Context c) {
        return paragraph(c, th, NoNetworkText, TextCaption, p.TextSecondary, ruvo::font::Normal,
                         kNoNetworkParagraphWidth);
      }),
      layout::Rigid([&](Context c) { return gap(c, 24); }), layout::Rigid([&](Context c) {
        return exactWidth(c, kOKWidth,
                          [&](Context cc) { return th.PrimaryButton(&State->OKClick, "OK").Layout(cc); });
      }));
}

// Lays the real style out and returns the height it took, so a name or remedy that wraps onto more
// lines gives a taller result. The local state gets no Update. Theme and state have to live until
// MeasureHeight returns, since the style holds pointers to both.
int AppNoticeHeight(const std::string& app, const std::string& remedy) {
  auto th = NewMeasureTheme();
  AppNoticeState st(app, remedy);
  return MeasureHeight(static_cast<int>(AppNoticeDialogWidth), [&](Context c) {
    return AppNoticeStyle{th.get(), &st}.Layout(c);
  });
}

// Pass the need and firewall name that the window will show: the explanation depends on both, and
// another text can wrap to another height.
int FirewallNoticeHeight(FirewallNeed need, const std::string& firewall) {
  auto th = NewMeasureTheme();
  FirewallNoticeState st(need, firewall);
  return MeasureHeight(static_cast<int>(FirewallDialogWidth), [&](Context c) {
    return FirewallNoticeStyle{th.get(), &st}.Layout(c);
  });
}

}  // namespace kavrin::ui
