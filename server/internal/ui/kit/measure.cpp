/*
 * Supplies a theme and a one-off layout whose reported height is the result.
 */
#include "server/internal/ui/kit/measure.h"

#include "ruvo/op/op.h"

namespace kavrin::ui {

std::unique_ptr<Theme> NewMeasureTheme() { return NewThemeMode(ThemeDark); }

int MeasureHeight(int widthPx,
                  ruvo::layout::FunctionRef<ruvo::layout::Dimensions(ruvo::layout::Context)> content) {
  ruvo::op::Ops ops;
  ruvo::layout::Context gtx;
  // Equal minimum and maximum pin the width; the height may start from zero.
  gtx.Constraints = {{widthPx, 0}, {widthPx, MeasureMaxHeight}};
  gtx.Metric = {1, 1};
  gtx.Ops = &ops;
  return content(gtx).Size.Y;
}

}  // namespace kavrin::ui
