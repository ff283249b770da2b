/*
 * Turns theme modes into words and palettes, builds a window's theme, and words the age of a
 * moment. A stored word goes through ParseThemeMode, then Resolve replaces the system mode, and
 * PaletteFor picks the colours. NewThemeMode copies those colours into the material theme, so the
 * two agree at creation but are separate values afterwards. FormatRelativeTime and
 * RelativeTimeChangesAt share the same thresholds and must be changed together.
 */
#include "server/internal/ui/kit/theme.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>

#include "ruvo/font/basefont/basefont.h"
#include "ruvo/text/text.h"

namespace kavrin::ui {

// The default branch serves ThemeLight and values outside the enum alike, so 5 gives "light".
// Parsing falls back the other way, to dark.
std::string String(ThemeMode m) {
  switch (m) {
    case ThemeDark:
      return "dark";
    case ThemeSystem:
      return "system";
    default:
      return "light";
  }
}

std::string Label(ThemeMode m) {
  switch (m) {
    case ThemeDark:
      return "Dark";
    case ThemeSystem:
      return "System Default";
    default:
      return "Light";
  }
}

ThemeMode Resolve(ThemeMode m, bool systemDark) {
  if (m != ThemeSystem) return m;
  return systemDark ? ThemeDark : ThemeLight;
}

ThemeMode ParseThemeMode(std::string_view s) {
  // The cast matters: std::isspace is undefined for a negative char, which bytes above 127 are
  // where char is signed. The same holds for std::tolower below.
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  std::string lower(s);
  std::ranges::transform(lower, lower.begin(), [](char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  });
  if (lower == "light") return ThemeLight;
  if (lower == "system") return ThemeSystem;
  // "dark" has no test of its own; it lands here with the empty string and unknown words.
  return ThemeDark;
}

// Designated initialisers must follow the order in which Palette declares its fields, so a new
// colour goes at the same place here, in DarkPalette and in the struct.
Palette LightPalette() {
  return {
      .Primary = accentBlue,
      .Danger = accentRed,
      .PrimaryText = accentBlue,
      .DangerText = accentRed,
      .SuccessFill = successGreen,
      .Online = {52, 199, 89, 255},
      .Offline = {99, 99, 102, 255},
      .TextPrimary = {28, 28, 30, 255},
      .TextSecondary = {99, 99, 102, 255},
      .TextTertiary = {174, 174, 178, 255},
      .TitleText = {28, 28, 30, 255},
      .Surface = {255, 255, 255, 255},
      .BgLight = {240, 240, 245, 255},
      .BgLighter = {240, 240, 245, 255},
      .Separator = {220, 220, 224, 255},
      .SeparatorDark = {220, 220, 224, 255},
      .White = {255, 255, 255, 255},
      .TooltipBg = {28, 28, 30, 255},
      .TooltipFg = {255, 255, 255, 255},
  };
}

// The fills keep their light-mode values because white text sits on them, while PrimaryText and
// DangerText turn brighter to be read on the dark surface.
Palette DarkPalette() {
  return {
      .Primary = accentBlue,
      .Danger = accentRed,
      .PrimaryText = {64, 156, 255, 255},
      .DangerText = {255, 105, 97, 255},
      .SuccessFill = successGreen,
      .Online = {52, 199, 89, 255},
      .Offline = {176, 176, 181, 255},
      .TextPrimary = {255, 255, 255, 255},
      .TextSecondary = {176, 176, 181, 255},
      .TextTertiary = {142, 142, 147, 255},
      .TitleText = {255, 255, 255, 255},
      .Surface = {28, 28, 30, 255},
      .BgLight = {44, 44, 46, 255},
      .BgLighter = {44, 44, 46, 255},
      .Separator = {63, 63, 66, 255},
      .SeparatorDark = {63, 63, 66, 255},
      .White = {255, 255, 255, 255},
      .TooltipBg = {240, 240, 245, 255},
      .TooltipFg = {28, 28, 30, 255},
  };
}

Palette PaletteFor(ThemeMode m) { return m == ThemeDark ? DarkPalette() : LightPalette(); }

void Theme::ZoomIn() {
  FontScale += kFontScaleStep;
  // Repeated steps of 0.1f gather rounding errors; assigning the bound makes the end of the range
  // exact.
  if (FontScale > kMaxFontScale) FontScale = kMaxFontScale;
}

void Theme::ZoomOut() {
  FontScale -= kFontScaleStep;
  if (FontScale < kMinFontScale) FontScale = kMinFontScale;
}

// Works on its own copy of the context, so the caller's metric keeps its scale. With PxPerSp 2 and
// FontScale 1.5 the copy has 3.
ruvo::layout::Context Theme::ScaleContext(ruvo::layout::Context gtx) const {
  gtx.Metric.PxPerSp *= FontScale;
  return gtx;
}

std::unique_ptr<Theme> NewThemeMode(ThemeMode mode) {
  auto th = std::make_unique<Theme>();
  // Set before the material colours, which are read from it below. An unresolved ThemeSystem gets
  // the light palette here.
  th->Palette = PaletteFor(mode);
  th->Material = std::make_shared<ruvo::widget::material::Theme>(ruvo::widget::material::NewTheme());
  // The built-in fonts first; the system's stay available for scripts they
  // lack.
  th->Material->Shaper =
      ruvo::text::NewShaper({ruvo::text::WithCollection(ruvo::font::basefont::Collection())});
  th->Material->Fg = th->Palette.TextPrimary;
  th->Material->Bg = th->Palette.Surface;
  th->Material->ContrastBg = th->Palette.Primary;
  th->Material->ContrastFg = th->Palette.White;
  th->Material->TextSize = ruvo::unit::Sp(TextBody);
  th->Mode = mode;
  return th;
}

// Units are cut off, not rounded: 47 hours is one whole day and reads "1 day ago". A negative age,
// from a time ahead of the clock, falls under the first test.
std::string FormatRelativeTime(base::WallTime t, base::WallTime now) {
  using namespace std::chrono;
  const auto d = now - t;
  if (d < minutes(1)) return "Just now";
  auto counted = [](long long n, std::string_view unit) {
    if (n == 1) return fmt::format("1 {} ago", unit);
    return fmt::format("{} {}s ago", n, unit);
  };
  if (d < hours(1)) {
    const long long m = duration_cast<minutes>(d).count();
    // "min" takes no plural s, so minutes do not go through `counted`.
    return m == 1 ? std::string("1 min ago") : fmt::format("{} min ago", m);
  }
  const long long h = duration_cast<hours>(d).count();
  if (d < hours(24)) return counted(h, "hour");
  const long long days = h / 24;
  if (days < 30) return counted(days, "day");
  // Months are 30 days and years twelve of them: 359 days give 11 months, 360 give 1 year, and 800
  // give 26 months, hence 2 years.
  const long long months = days / 30;
  if (months < 12) return counted(months, "month");
  return counted(months / 12, "year");
}

// Finds the whole units already passed and adds one more. At an age of 90 seconds that is t + 2
// minutes. The last step of a unit meets the next threshold: 59 minutes lead to 60, 29 days to 30,
// and 11 months to 360 days.
base::WallTime RelativeTimeChangesAt(base::WallTime t, base::WallTime now) {
  using namespace std::chrono;
  constexpr hours day{24};
  const auto d = now - t;
  // A time ahead of the clock reads "Just now" up to a minute after it.
  if (d < minutes(1)) return t + minutes(1);
  if (d < hours(1)) return t + duration_cast<minutes>(d) + minutes(1);
  if (d < day) return t + duration_cast<hours>(d) + hours(1);
  const long long days = duration_cast<hours>(d).count() / 24;
  if (days < 30) return t + (days + 1) * day;
  const long long months = days / 30;
  if (months < 12) return t + (months + 1) * 30 * day;
  // At 800 days, 26 / 12 + 1 = 3, so the text next changes at 1080 days.
  return t + (months / 12 + 1) * 360 * day;
}

}  // namespace kavrin::ui
