/*
 * Builds the default theme. Each icon starts as SVG path text, is encoded to IconVG data and
 * parsed into an Icon held by shared pointer, so copies of a Theme share icons and shaper.
 */
#include "ruvo/widget/material/theme.h"

#include <string_view>

#include "ruvo/internal/fatal/fatal.h"
#include "ruvo/internal/iconvg/iconvg.h"

namespace ruvo::widget::material {
namespace {

// The Material Design glyphs on their 24-unit grid.
constexpr std::string_view kCheckBox =
    "M19 3H5c-1.11 0-2 .9-2 2v14c0 1.1.89 2 2 2h14c1.11 0 2-.9 2-2V5c0-1.1-.89-2-2-2zm-9 14l-5-5 "
    "1.41-1.41L10 "
    "14.17l7.59-7.59L19 8l-9 9z";
// The inner square (5 to 19) winds against the outer one (3 to 21), which leaves the middle hollow
// and a border 2 units wide.
constexpr std::string_view kCheckBoxOutlineBlank =
    "M19 5v14H5V5h14m0-2H5c-1.1 0-2 .9-2 2v14c0 1.1.9 2 2 2h14c1.1 0 2-.9 2-2V5c0-1.1-.9-2-2-2z";
constexpr std::string_view kRadioButtonChecked =
    "M12 7c-2.76 0-5 2.24-5 5s2.24 5 5 5 5-2.24 5-5-2.24-5-5-5zm0-5C6.48 2 2 6.48 2 12s4.48 10 10 10 10-4.48 "
    "10-10S17.52 2 12 2zm0 18c-4.42 0-8-3.58-8-8s3.58-8 8-8 8 3.58 8 8-3.58 8-8 8z";
constexpr std::string_view kRadioButtonUnchecked =
    "M12 2C6.48 2 2 6.48 2 12s4.48 10 10 10 10-4.48 10-10S17.52 2 12 2zm0 18c-4.42 0-8-3.58-8-8s3.58-8 8-8 8 "
    "3.58 8 8-3.58 8-8 8z";

// Both results are dereferenced right after their checks, so this relies on Fatal not returning.
std::shared_ptr<widget::Icon> mustIcon(std::string_view path) {
  // The view box must match the paths' 24-unit grid; the colour that shows is the one given to
  // Icon's Layout.
  auto data = internal::iconvg::EncodePath({0, 0, 24, 24}, {0, 0, 0, 255}, path);
  if (!data) internal::fatal::Fatal("material: built-in icon: " + data.error().message());
  auto ic = widget::NewIcon(*data);
  if (!ic) internal::fatal::Fatal("material: built-in icon: " + ic.error().message());
  return std::make_shared<widget::Icon>(std::move(*ic));
}

}  // namespace

Theme NewTheme() {
  // TextSize, FingerSize and Face keep the defaults from Theme's declaration.
  Theme th;
  th.Bg = {255, 255, 255, 255};
  th.Fg = {0, 0, 0, 255};
  th.ContrastBg = {63, 81, 181, 255};
  th.ContrastFg = {255, 255, 255, 255};
  th.Shaper = std::make_shared<text::Shaper>();
  th.Icon.CheckBoxChecked = mustIcon(kCheckBox);
  th.Icon.CheckBoxUnchecked = mustIcon(kCheckBoxOutlineBlank);
  th.Icon.RadioChecked = mustIcon(kRadioButtonChecked);
  th.Icon.RadioUnchecked = mustIcon(kRadioButtonUnchecked);
  return th;
}

}  // namespace ruvo::widget::material
