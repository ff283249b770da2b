// The notice texts of Windows: the pen's driver.
#include "server/cmd/zemblar-server/app.h"

namespace kavrin {

// Picks the notice text by the level of pen support. PenNone gets the text about mouse emulation;
// any other value falls through to the missing-driver text, so ask only when pen support is
// lacking.
NoticeText penSupportNotice(input::PenSupport support) {
  if (support == input::PenNone) {
    return {"kavrin cannot send pen input on this computer",
            "Pencil mode can still move the pointer and click. Turn on mouse emulation on the tablet to use "
            "it that "
            "way."};
  }
  return {"kavrin is not sending your pen as a tablet",
          "The pen tablet driver is missing, so drawing programs see a mouse instead of a pen and get no "
          "pressure. "
          "Run the kavrin installer again to put it back."};
}

}  // namespace kavrin
