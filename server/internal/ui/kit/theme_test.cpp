/*
 * Pins the words, colours, zoom limits and age texts of the theme code to literal values. Mode
 * tests cover both directions between enum and word, including values that match nothing. Palette
 * tests hold a full table of both palettes, so changing a colour means changing its row here as
 * well. The theme tests look at what a new theme copies into its material theme and at how zoom
 * acts on a context. The age tests sit on both sides of the thresholds where the wording changes.
 */
#include "server/internal/ui/kit/theme.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace kavrin::ui {
namespace {

using namespace std::chrono_literals;

TEST(ThemeMode, TextsAndParsing) {
  EXPECT_EQ(String(ThemeLight), "light");
  EXPECT_EQ(String(ThemeDark), "dark");
  EXPECT_EQ(String(ThemeSystem), "system");
  // ThemeMode has int as its fixed underlying type, so casting 5 to it is well defined and reaches
  // the default branch.
  EXPECT_EQ(String(static_cast<ThemeMode>(5)), "light");
  EXPECT_EQ(Label(static_cast<ThemeMode>(5)), "Light");
  EXPECT_EQ(Label(ThemeDark), "Dark");
  EXPECT_EQ(Label(ThemeSystem), "System Default");
  EXPECT_EQ(DefaultThemeMode, ThemeDark);
  EXPECT_EQ(ThemeModes, (std::array<ThemeMode, 3>{ThemeLight, ThemeDark, ThemeSystem}));

  struct Case {
    std::string in;
    ThemeMode want;
  };
  // Trimming touches the ends alone, so "li ght" stays unknown, and the whole word must match, so
  // "systems" is not "system". Unknown words give dark.
  const std::vector<Case> cases = {
      {"light", ThemeLight}, {"  LiGhT\t\n", ThemeLight}, {"SYSTEM", ThemeSystem}, {" system ", ThemeSystem},
      {"", ThemeDark},       {"Dark", ThemeDark},         {"auto", ThemeDark},     {"systems", ThemeDark},
      {"li ght", ThemeDark},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseThemeMode(c.in), c.want) << "'" << c.in << "'";
  // Every mode survives the configuration's round trip.
  for (ThemeMode m : ThemeModes) EXPECT_EQ(ParseThemeMode(String(m)), m);

  // The desktop's setting counts for ThemeSystem alone; the explicit modes below are asked with
  // the opposite setting and must not change.
  EXPECT_EQ(Resolve(ThemeSystem, true), ThemeDark);
  EXPECT_EQ(Resolve(ThemeSystem, false), ThemeLight);
  EXPECT_EQ(Resolve(ThemeLight, true), ThemeLight);
  EXPECT_EQ(Resolve(ThemeDark, false), ThemeDark);
}

TEST(Palette, Values) {
  const Palette l = LightPalette(), d = DarkPalette();
  struct Case {
    const char* name;
    // A pointer to member lets one loop read the same field from both palettes, with the name kept
    // for the failure message.
    Color Palette::*field;
    Color light, dark;
  };
  const std::vector<Case> cases = {
      {"Primary", &Palette::Primary, {0, 104, 218, 255}, {0, 104, 218, 255}},
      {"Danger", &Palette::Danger, {216, 11, 0, 255}, {216, 11, 0, 255}},
      {"PrimaryText", &Palette::PrimaryText, {0, 104, 218, 255}, {64, 156, 255, 255}},
      {"DangerText", &Palette::DangerText, {216, 11, 0, 255}, {255, 105, 97, 255}},
      {"SuccessFill", &Palette::SuccessFill, {35, 134, 60, 255}, {35, 134, 60, 255}},
      {"Online", &Palette::Online, {52, 199, 89, 255}, {52, 199, 89, 255}},
      {"Offline", &Palette::Offline, {99, 99, 102, 255}, {176, 176, 181, 255}},
      {"TextPrimary", &Palette::TextPrimary, {28, 28, 30, 255}, {255, 255, 255, 255}},
      {"TextSecondary", &Palette::TextSecondary, {99, 99, 102, 255}, {176, 176, 181, 255}},
      {"TextTertiary", &Palette::TextTertiary, {174, 174, 178, 255}, {142, 142, 147, 255}},
      {"TitleText", &Palette::TitleText, {28, 28, 30, 255}, {255, 255, 255, 255}},
      {"Surface", &Palette::Surface, {255, 255, 255, 255}, {28, 28, 30, 255}},
      {"BgLight", &Palette::BgLight, {240, 240, 245, 255}, {44, 44, 46, 255}},
      {"BgLighter", &Palette::BgLighter, {240, 240, 245, 255}, {44, 44, 46, 255}},
      {"Separator", &Palette::Separator, {220, 220, 224, 255}, {63, 63, 66, 255}},
      {"SeparatorDark", &Palette::SeparatorDark, {220, 220, 224, 255}, {63, 63, 66, 255}},
      {"White", &Palette::White, {255, 255, 255, 255}, {255, 255, 255, 255}},
      {"TooltipBg", &Palette::TooltipBg, {28, 28, 30, 255}, {240, 240, 245, 255}},
      {"TooltipFg", &Palette::TooltipFg, {255, 255, 255, 255}, {28, 28, 30, 255}},
  };
  // Together with the size check below, this makes a new colour show up: adding a field to Palette
  // stops the build until the count is raised, and the raised count then asks for another row.
  ASSERT_EQ(cases.size(), 19u);
  static_assert(sizeof(Palette) == 19 * sizeof(Color), "every colour is in the table");
  for (const auto& c : cases) {
    EXPECT_EQ(l.*c.field, c.light) << c.name;
    EXPECT_EQ(d.*c.field, c.dark) << c.name;
  }
  EXPECT_EQ(PaletteFor(ThemeDark), d);
  EXPECT_EQ(PaletteFor(ThemeLight), l);
  // PaletteFor does not consult the desktop: an unresolved ThemeSystem, like the unknown value 7,
  // gets the light palette.
  EXPECT_EQ(PaletteFor(ThemeSystem), l);
  EXPECT_EQ(PaletteFor(static_cast<ThemeMode>(7)), l);
  EXPECT_EQ(d.DecorationColors().Bg, d.BgLight);
  EXPECT_EQ(d.DecorationColors().Fg, d.TextPrimary);
  EXPECT_EQ(ColorWarning, (Color{254, 188, 46, 255}));
  EXPECT_EQ(ColorTransparent, (Color{0, 0, 0, 0}));
}

TEST(Theme, NewThemeMode) {
  // Passing ThemeSystem shows that the mode is stored as given while the colours are already those
  // of the light palette.
  auto th = NewThemeMode(ThemeSystem);
  EXPECT_EQ(th->Mode, ThemeSystem);
  EXPECT_EQ(th->Palette, LightPalette());
  EXPECT_EQ(th->FontScale, 1);
  ASSERT_TRUE(th->Material && th->Material->Shaper);
  EXPECT_EQ(th->Material->Fg, th->Palette.TextPrimary);
  EXPECT_EQ(th->Material->Bg, th->Palette.Surface);
  EXPECT_EQ(th->Material->ContrastBg, th->Palette.Primary);
  EXPECT_EQ(th->Material->ContrastFg, th->Palette.White);
  // The size is TextBody in sp, before any zoom: FontScale acts on the context's metric and not on
  // this value.
  EXPECT_EQ(th->Material->TextSize.V, 17);
  EXPECT_EQ(th->Material->FingerSize.V, 38) << "the material defaults stay";

  auto dark = NewThemeMode(ThemeDark);
  EXPECT_EQ(dark->Palette, DarkPalette());
  EXPECT_EQ(dark->Material->Fg, (Color{255, 255, 255, 255}));
  EXPECT_NE(dark->Material->Shaper, th->Material->Shaper) << "a shaper per theme";
}

// Fifteen steps overshoot both bounds: from 1 they would reach 2.5 going up and -0.5 going down.
// Exact comparison works because the bound itself is assigned.
TEST(Theme, Zoom) {
  Theme th;
  for (int i = 0; i < 15; i++) th.ZoomIn();
  EXPECT_EQ(th.FontScale, 2.0f);
  th.ResetZoom();
  EXPECT_EQ(th.FontScale, 1.0f);
  for (int i = 0; i < 15; i++) th.ZoomOut();
  EXPECT_EQ(th.FontScale, 0.5f);
  th.ZoomIn();
  // A step away from the bound is a float sum again, so it is compared with a tolerance.
  EXPECT_NEAR(th.FontScale, 0.6f, 1e-6);

  th.FontScale = 1.5f;
  ruvo::layout::Context gtx;
  gtx.Metric = {2, 2};
  // Text pixels per sp become 2 × 1.5 = 3.
  const ruvo::layout::Context scaled = th.ScaleContext(gtx);
  EXPECT_EQ(scaled.Metric.PxPerSp, 3);
  EXPECT_EQ(scaled.Metric.PxPerDp, 2) << "lengths stay";
}

TEST(FormatRelativeTime, Boundaries) {
  // Forty years past the clock's zero point, so that subtracting the largest age, 800 days, still
  // gives a time after zero.
  const base::WallTime now = base::WallTime{} + std::chrono::hours(24 * 365 * 40);
  constexpr auto day = std::chrono::hours(24);
  struct Case {
    base::Duration ago;
    std::string want;
  };
  // Thresholds come in pairs, such as 59s and 60s or 359 and 360 days, to catch a comparison that
  // is off by one. The negative age stands for a time five seconds ahead of the clock.
  const std::vector<Case> cases = {
      {-5s, "Just now"},
      {0s, "Just now"},
      {59s, "Just now"},
      {60s, "1 min ago"},
      {90s, "1 min ago"},
      {119s, "1 min ago"},
      {120s, "2 min ago"},
      {59min + 59s, "59 min ago"},
      {3600s, "1 hour ago"},
      {2h + 30min, "2 hours ago"},
      {23h + 59min, "23 hours ago"},
      {24h, "1 day ago"},
      {47h, "1 day ago"},
      {48h, "2 days ago"},
      {29 * day, "29 days ago"},
      {30 * day, "1 month ago"},
      {59 * day, "1 month ago"},
      {60 * day, "2 months ago"},
      {359 * day, "11 months ago"},
      {360 * day, "1 year ago"},
      {719 * day, "1 year ago"},
      {800 * day, "2 years ago"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(FormatRelativeTime(now - c.ago, now), c.want) << c.ago.count() << " ns";
}

}  // namespace
}  // namespace kavrin::ui
