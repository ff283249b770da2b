// One hover tip per window: hovered rows and buttons publish the tip they
// want each frame; the style draws it once the same text has been published
// without a break for TooltipDelay, placed next to its anchor and kept
// inside the window. Used only by its window's task.
#pragma once

#include <chrono>
#include <string>

#include "base/clock.h"
#include "ruvo/image/image.h"
#include "ruvo/layout/layout.h"
#include "server/internal/ui/kit/theme.h"

namespace kavrin::ui {

inline constexpr base::Duration TooltipDelay = std::chrono::milliseconds(400);
// Between the anchor and the tip, dp.
inline constexpr float TooltipGap = 6;
// Around the tip's text, dp.
inline constexpr float TooltipPadV = 5;
inline constexpr float TooltipPadH = 9;
inline constexpr float TooltipRound = 6;

class TooltipState {
 public:
  // Before any row is laid out.
  void BeginFrame() { published_ = false; }
  // A hovered widget wants `text` at `anchor` (pixels, in the coordinates
  // the tip is laid out in). The same text again keeps the delay running.
  void Show(std::string text, ruvo::image::Point anchor, base::WallTime now);
  // For tips published before their row's height was known.
  void SetAnchorY(int y) { anchor_.Y = y; }
  bool Visible(base::WallTime now) const { return !text_.empty() && now >= since_ + TooltipDelay; }

  const std::string& text() const { return text_; }
  ruvo::image::Point anchor() const { return anchor_; }
  base::WallTime since() const { return since_; }
  // Forgets a tip nobody published this frame; the anchor stays.
  void settle();

 private:
  std::string text_;
  ruvo::image::Point anchor_;
  base::WallTime since_{};
  bool published_ = false;
};

struct TooltipStyle {
  const ui::Theme* Theme = nullptr;
  TooltipState* State = nullptr;
  base::WallTime Now{};

  // Laid out last, over the window's content, in the anchors' coordinates.
  // Reports the tip's size (zero while there is none or it is still
  // waiting for its delay).
  ruvo::layout::Dimensions Layout(const ruvo::layout::Context& gtx) const;
};

}  // namespace kavrin::ui
