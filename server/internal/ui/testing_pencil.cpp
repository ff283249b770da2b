#include "server/internal/ui/testing_pencil.h"

#include "server/internal/ui/widgets.h"

namespace kavrin::ui {

ruvo::layout::Dimensions PencilTabStyle::Layout(const ruvo::layout::Context& gtx) const {
  return LayoutBgFull(gtx, Theme->Palette.Surface, [&](ruvo::layout::Context c) {
    return ruvo::layout::Dimensions{c.Constraints.Max, 0};
  });
}

}  // namespace kavrin::ui
