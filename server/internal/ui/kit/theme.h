// Package ui: the look that every window of the program shares. This file
// holds the theme mode the user picks, the two fixed palettes, the shared
// colours and design tokens (lengths in dp, text sizes in sp), and Theme,
// one per window, which every style value of the kit points at.
//
// Palettes, colours and tokens are fixed when the program starts and only
// read afterwards, so every window task reads them without locking. A Theme
// belongs to its window's task.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "ruvo/image/image.h"
#include "ruvo/layout/layout.h"
#include "ruvo/widget/clickable.h"
#include "ruvo/widget/material/button.h"
#include "ruvo/widget/material/theme.h"

namespace kavrin::ui {

// The kit's style values (widgets.h).
struct IconButtonStyle;
struct SectionHeaderStyle;
struct StatusDotStyle;
struct LatencyBadgeStyle;

using Color = ruvo::image::NRGBA;

// An icon (icons.h): (frame context, size in dp, colour) → its square.
using IconFunc = ruvo::layout::Dimensions (*)(const ruvo::layout::Context& gtx, float sizeDp, Color c);

// The look the user chose; ThemeSystem follows the desktop.
enum ThemeMode : int { ThemeLight = 0, ThemeDark = 1, ThemeSystem = 2 };

inline constexpr ThemeMode DefaultThemeMode = ThemeDark;
// In the order the settings window lists them.
inline constexpr std::array<ThemeMode, 3> ThemeModes{ThemeLight, ThemeDark, ThemeSystem};

// The word stored in the configuration: "light", "dark" or "system";
// unknown values read as "light".
std::string String(ThemeMode m);
// The text shown in the theme choice.
std::string Label(ThemeMode m);
// ThemeSystem becomes light or dark; other modes are returned unchanged.
ThemeMode Resolve(ThemeMode m, bool systemDark);
// Case and surrounding space do not matter; anything unknown is dark.
ThemeMode ParseThemeMode(std::string_view s);

// The colours every widget of the kit draws with.
struct Palette {
  Color Primary, Danger, PrimaryText, DangerText, SuccessFill, Online, Offline, TextPrimary, TextSecondary,
      TextTertiary, TitleText, Surface, BgLight, BgLighter, Separator, SeparatorDark, White, TooltipBg,
      TooltipFg;

  struct Decoration {
    Color Bg, Fg;
  };
  // The colours of a window's title bar.
  Decoration DecorationColors() const { return {BgLight, TextPrimary}; }
  bool operator==(const Palette&) const = default;
};

Palette LightPalette();
Palette DarkPalette();
// The dark palette for ThemeDark, the light one otherwise (resolve
// ThemeSystem first).
Palette PaletteFor(ThemeMode m);

// Shared colours.
inline constexpr Color accentBlue{0, 104, 218, 255};
inline constexpr Color accentRed{216, 11, 0, 255};
inline constexpr Color successGreen{35, 134, 60, 255};
inline constexpr Color ColorTransparent{0, 0, 0, 0};
inline constexpr Color ColorDotMinimize{254, 188, 46, 255};
// The colour of warning glyphs and badges.
inline const Color ColorWarning = ColorDotMinimize;

// Design tokens: text sizes in sp, lengths in dp.
inline constexpr float TextLarge = 21;
inline constexpr float TextTitle = 20;
inline constexpr float TextBody = 17;
inline constexpr float TextButton = 16;
inline constexpr float TextCaption = 15;
inline constexpr float TextSmall = 14;
inline constexpr float TextTiny = 13;
inline constexpr float SpaceXS = 4;
inline constexpr float SpaceS = 8;
inline constexpr float SpaceM = 14;
inline constexpr float SpaceL = 20;
inline constexpr float SpaceXL = 28;
inline constexpr float SpaceXXL = 32;
inline constexpr float ButtonRadius = 8;
inline constexpr float ButtonInsetV = 11;
inline constexpr float InputRadius = 8;
inline constexpr float InputBorder = 1.5f;
inline constexpr float BadgeRadius = 4;
inline constexpr float DotSizeLarge = 10;
inline constexpr float USBBadgeSize = 14;
inline constexpr float RepairBadgeSize = 14;
inline constexpr float IconButtonSize = 20;
inline constexpr float IconButtonPad = 6;
inline constexpr float IconButtonGap = 4;
inline constexpr float CheckboxSize = 20;
inline constexpr float TickSize = 18;

// Text grows with FontScale between these bounds, in these steps.
inline constexpr float kMinFontScale = 0.5f;
inline constexpr float kMaxFontScale = 2.0f;
inline constexpr float kFontScaleStep = 0.1f;

// One per window: made when the window opens, replaced when the effective
// mode changes (which starts the new theme at scale 1).
struct Theme {
  std::shared_ptr<ruvo::widget::material::Theme> Material;
  ThemeMode Mode = DefaultThemeMode;
  ui::Palette Palette;
  float FontScale = 1;

  void ZoomIn();
  void ZoomOut();
  void ResetZoom() { FontScale = 1; }
  // The context with text scaled by FontScale; dp lengths stay.
  ruvo::layout::Context ScaleContext(ruvo::layout::Context gtx) const;

  // Buttons in the kit's four looks; they keep the material button's hover,
  // press and disabled tints.
  ruvo::widget::material::ButtonStyle PrimaryButton(ruvo::widget::Clickable* click, std::string text) const;
  ruvo::widget::material::ButtonStyle SecondaryButton(ruvo::widget::Clickable* click, std::string text) const;
  ruvo::widget::material::ButtonStyle DangerButton(ruvo::widget::Clickable* click, std::string text) const;
  ruvo::widget::material::ButtonStyle GhostButton(ruvo::widget::Clickable* click, std::string text) const;
  // `draw` is an icon function (icons.h) drawn in `c` while idle.
  IconButtonStyle IconButton(ruvo::widget::Clickable* click, Color c, IconFunc draw) const;
  SectionHeaderStyle SectionHeader(std::string text) const;
  StatusDotStyle StatusDot(bool online) const;
  LatencyBadgeStyle LatencyBadge(std::string text) const;
};

// A theme for `mode` (kept as given, also ThemeSystem) with a new shaper on
// the built-in fonts and the system's.
std::unique_ptr<Theme> NewThemeMode(ThemeMode mode);

// How long ago `t` was, as the device list shows it: "Just now",
// "5 min ago", "1 hour ago", "3 days ago", … up to years of 360 days.
std::string FormatRelativeTime(base::WallTime t, base::WallTime now);
// The first moment after `now` at which FormatRelativeTime(t, …) reads
// differently: when a text showing it needs drawing again.
base::WallTime RelativeTimeChangesAt(base::WallTime t, base::WallTime now);

}  // namespace kavrin::ui
