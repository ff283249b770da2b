// The Input Testing window's Pencil tab: the pen gauges, the statistics line,
// the chart band and the canvas with the fading pressure trail, the dotted
// background and the pen's mark and tilt shadow. Drawn on the window's task
// from the model's snapshot; the costly layers are kept recorded in the
// model's caches.
#pragma once

#include "ruvo/layout/layout.h"
#include "server/internal/ui/pencil_model.h"
#include "server/internal/ui/theme.h"

namespace kavrin::ui {

struct PencilTabStyle {
  const ui::Theme* Theme = nullptr;
  PencilTestState* State = nullptr;

  ruvo::layout::Dimensions Layout(const ruvo::layout::Context& gtx) const;
};

}  // namespace kavrin::ui
