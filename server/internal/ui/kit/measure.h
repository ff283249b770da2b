// The off-screen height measure of windows whose height follows their
// content (the notices and Settings): the content is laid out once, before
// its window opens, in a scratch context of its own, and the window opens
// at the height that results. Everything it makes is its own and dropped
// afterwards, so any task may measure at any time.
#pragma once

#include <memory>

#include "ruvo/layout/layout.h"
#include "server/internal/ui/kit/theme.h"

namespace kavrin::ui {

// The height limit handed to a measured layout; only the discarded
// background fill is bounded by it, the content's height is not.
inline constexpr int MeasureMaxHeight = 4000;

// A dark theme with the fonts the windows draw with: the built-in ones and
// the system's for scripts they lack (taller lines, other widths), so a name
// in such a script is measured as it will be drawn. The light and dark looks
// differ only in colours, so it measures either.
std::unique_ptr<Theme> NewMeasureTheme();

// Lays `content` out once at `widthPx` x (0 .. MeasureMaxHeight) pixels, 1
// pixel per dp and per sp, with no time, locale, input or values, into an
// op list that is then dropped; returns the height it reports.
int MeasureHeight(int widthPx,
                  ruvo::layout::FunctionRef<ruvo::layout::Dimensions(ruvo::layout::Context)> content);

}  // namespace kavrin::ui
